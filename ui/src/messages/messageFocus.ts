// A request, from outside the chat view, to bring one message into view and highlight it
// for a moment (a chosen search hit). The chat view listens; the request waits there until
// the message is shown.

type Listener = (messageId: string) => void;

const listeners = new Set<Listener>();

export function focusMessage(messageId: string): void {
  for (const listener of listeners) listener(messageId);
}

/** Subscribes to focus requests; returns the unsubscribe function. */
export function onFocusMessage(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** How long a focused message stays highlighted. */
export const HIGHLIGHT_MS = 2400;
