// What both shells provide to the page: untyped calls and named events.
// index.ts puts the generated command types on top.

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): () => void;
}

/** Handlers by event name. Unsubscribing during a dispatch is safe. */
export class HandlerRegistry {
  private readonly byName = new Map<string, Set<EventHandler>>();

  /** Returns the unsubscribe function. */
  add(event: string, handler: EventHandler): () => void {
    let set = this.byName.get(event);
    if (!set) {
      set = new Set();
      this.byName.set(event, set);
    }
    // Wrap so the same function subscribed twice gets two independent subscriptions.
    const entry: EventHandler = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  emit(event: string, payload: unknown): void {
    const set = this.byName.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`zentaro: handler for "${event}" failed`, err);
      }
    }
  }
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
