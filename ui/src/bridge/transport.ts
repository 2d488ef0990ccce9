// What both shells provide to the page: untyped calls and named events.
// index.ts puts the generated command types on top.

import type { UploadTicket } from "./types";

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): () => void;
  /** Sends raw bytes (a File is streamed, never read into a string) to a single-use upload path. */
  sendBytes(path: string, body: Blob): Promise<void>;
}

export interface OfferedFile {
  name: string;
  size: number;
}

/** What the upload helper needs of the bridge: the offer, then the bytes of each accepted file. */
export interface UploadBridge {
  /** handleFileUpload: one ticket per offered file, in order. */
  offer(files: OfferedFile[]): Promise<UploadTicket[]>;
  /** Sends raw bytes to an upload path; rejects with the failure text. */
  send(path: string, body: Blob): Promise<void>;
}

/** Settles a byte upload: resolves on success, rejects with the native failure text. */
export async function uploadOutcome(response: Response): Promise<void> {
  if (response.ok) return;
  let text = `HTTP ${response.status}`;
  try {
    const body: unknown = await response.json();
    if (isRecord(body) && typeof body.error === "string") text = body.error;
  } catch {
    // Not JSON: the status says enough.
  }
  throw new Error(text);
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
