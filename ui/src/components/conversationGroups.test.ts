import { describe, expect, it } from "vitest";
import {
  DAY_MS,
  HOUR_MS,
  MINUTE_MS,
  WEEK_MS,
  groupConversations,
  groupLabelFor,
  relativeTimeLabel,
  startOfLocalDay,
} from "./conversationGroups";

// Local wall-clock times, so the cases hold in every time zone (mid-June: no DST switch nearby).
const local = (day: number, hour = 0, minute = 0, second = 0, ms = 0) =>
  new Date(2024, 5, day, hour, minute, second, ms).getTime();

describe("startOfLocalDay", () => {
  it.each([
    { now: local(12, 0, 5), midnight: local(12) },
    { now: local(12), midnight: local(12) },
    { now: local(12, 23, 59, 59, 999), midnight: local(12) },
    { now: local(13), midnight: local(13) },
  ])("$now -> $midnight", ({ now, midnight }) => {
    expect(startOfLocalDay(now)).toBe(midnight);
  });
});

describe("groupLabelFor", () => {
  const T = local(12);
  it.each([
    { at: T + 5 * HOUR_MS, label: "Today" },
    { at: T, label: "Today" },
    { at: T - 1, label: "Yesterday" },
    { at: local(11, 23, 50), label: "Yesterday" },
    { at: T - DAY_MS, label: "Yesterday" },
    { at: T - DAY_MS - 1, label: "This Week" },
    { at: T - WEEK_MS, label: "This Week" },
    { at: T - WEEK_MS - 1, label: "Older" },
    { at: 0, label: "Older" },
  ])("updated $at -> $label", ({ at, label }) => {
    expect(groupLabelFor(at, T)).toBe(label);
  });
});

describe("groupConversations", () => {
  const T = local(12);
  const conv = (id: string, updated_at: number) => ({ id, updated_at });

  it.each([
    { name: "no conversations", list: [], groups: [] },
    {
      name: "groups in fixed order, list order kept inside a group",
      list: [
        conv("old", T - 30 * DAY_MS),
        conv("y1", T - HOUR_MS),
        conv("t1", T + HOUR_MS),
        conv("w", T - 3 * DAY_MS),
        conv("t2", T + 2 * HOUR_MS),
        conv("y2", T - 1),
      ],
      groups: [
        ["Today", "t1", "t2"],
        ["Yesterday", "y1", "y2"],
        ["This Week", "w"],
        ["Older", "old"],
      ],
    },
    {
      name: "empty groups left out",
      list: [conv("a", T - 8 * DAY_MS), conv("b", T)],
      groups: [
        ["Today", "b"],
        ["Older", "a"],
      ],
    },
  ])("$name", ({ list, groups }) => {
    const shown = groupConversations(list, T).map((g) => [g.label, ...g.items.map((c) => c.id)]);
    expect(shown).toEqual(groups);
  });
});

describe("relativeTimeLabel", () => {
  const now = local(12, 15, 30);
  it.each([
    { ago: 0, label: "Just now" },
    { ago: 30_000, label: "Just now" },
    { ago: MINUTE_MS - 1, label: "Just now" },
    { ago: MINUTE_MS, label: "1m ago" },
    { ago: 59 * MINUTE_MS, label: "59m ago" },
    { ago: HOUR_MS - 1, label: "59m ago" },
    { ago: HOUR_MS, label: "1h ago" },
    { ago: 23 * HOUR_MS, label: "23h ago" },
    { ago: DAY_MS - 1, label: "23h ago" },
    { ago: DAY_MS, label: "1d ago" },
    { ago: 6 * DAY_MS, label: "6d ago" },
    { ago: WEEK_MS - 1, label: "6d ago" },
    { ago: -MINUTE_MS, label: "Just now" },
  ])("$ago ms ago -> $label", ({ ago, label }) => {
    expect(relativeTimeLabel(now - ago, now)).toBe(label);
  });

  it.each([{ ago: WEEK_MS }, { ago: 8 * DAY_MS }, { ago: 400 * DAY_MS }])(
    "$ago ms ago -> a calendar date",
    ({ ago }) => {
      const label = relativeTimeLabel(now - ago, now);
      expect(label).not.toMatch(/ago|now/);
      expect(label).toContain(String(new Date(now - ago).getFullYear()));
    },
  );

  it("labels by elapsed time while grouping by calendar day", () => {
    const now = local(12, 0, 5);
    const updated = local(11, 23, 50);
    expect(relativeTimeLabel(updated, now)).toBe("15m ago");
    expect(groupLabelFor(updated, startOfLocalDay(now))).toBe("Yesterday");
  });
});
