// Pure helpers for the conversation list: which age group a conversation falls in (by
// local calendar midnight) and the short "how long ago" label shown under its title.
// Both take the current time in milliseconds so they can be checked without a clock.

export const MINUTE_MS = 60_000;
export const HOUR_MS = 3_600_000;
export const DAY_MS = 86_400_000;
export const WEEK_MS = 604_800_000;

export type GroupLabel = "Today" | "Yesterday" | "This Week" | "Older";

/** Group labels in the order the list shows them. */
export const GROUP_ORDER: readonly GroupLabel[] = ["Today", "Yesterday", "This Week", "Older"];

export interface ConversationGroup<T> {
  label: GroupLabel;
  items: T[];
}

/** The local midnight that began the day containing `now`. */
export function startOfLocalDay(now: number): number {
  const day = new Date(now);
  day.setHours(0, 0, 0, 0);
  return day.getTime();
}

/** The group of a conversation last updated at `updatedAt`, given today's local midnight. */
export function groupLabelFor(updatedAt: number, todayStart: number): GroupLabel {
  if (updatedAt >= todayStart) return "Today";
  if (updatedAt >= todayStart - DAY_MS) return "Yesterday";
  if (updatedAt >= todayStart - WEEK_MS) return "This Week";
  return "Older";
}

/**
 * The non-empty groups in display order; within a group the conversations keep the order
 * they have in `conversations`.
 */
export function groupConversations<T extends { updated_at: number }>(
  conversations: readonly T[],
  todayStart: number,
): ConversationGroup<T>[] {
  const byLabel = new Map<GroupLabel, T[]>();
  for (const conversation of conversations) {
    const label = groupLabelFor(conversation.updated_at, todayStart);
    const items = byLabel.get(label);
    if (items) items.push(conversation);
    else byLabel.set(label, [conversation]);
  }
  return GROUP_ORDER.flatMap((label) => {
    const items = byLabel.get(label);
    return items ? [{ label, items }] : [];
  });
}

/** "Just now", "12m ago", "5h ago", "3d ago", or the date in the user's locale after a week. */
export function relativeTimeLabel(updatedAt: number, now: number): string {
  const elapsed = now - updatedAt;
  const minutes = Math.floor(elapsed / MINUTE_MS);
  const hours = Math.floor(elapsed / HOUR_MS);
  const days = Math.floor(elapsed / DAY_MS);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes}m ago`;
  if (hours < 24) return `${hours}h ago`;
  if (days < 7) return `${days}d ago`;
  return new Date(updatedAt).toLocaleDateString();
}
