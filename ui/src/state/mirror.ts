// Keeps the page's copy of the core's state: one snapshot from getState, then every
// "state" patch newer than it, in order. Patches that arrive before the snapshot are held
// back and applied after it. A patch that does not fit the copy triggers a fresh snapshot.

import type { AppState, StatePatch, StateSnapshot } from "../bridge/types";
import { applyPatch } from "./applyPatch";

export interface MirrorBridge {
  invoke(cmd: "getState", args: Record<string, never>): Promise<StateSnapshot>;
  listen(event: "state", handler: (patch: StatePatch) => void): () => void;
}

export interface MirrorView {
  /** null until the first snapshot arrives. */
  state: AppState | null;
  seq: number;
  error: string | null;
}

export const initialView: MirrorView = { state: null, seq: 0, error: null };

export class StateMirror {
  private current: StateSnapshot | null = null;
  private held: StatePatch[] = [];
  private view: MirrorView = initialView;
  private request = 0;
  private stopped = false;
  private unlisten: (() => void) | null = null;

  constructor(
    private readonly bridge: MirrorBridge,
    private readonly onChange: (view: MirrorView) => void,
  ) {}

  /** Subscribes first, then asks for the snapshot, so no patch can fall in between. */
  start(): void {
    this.unlisten = this.bridge.listen("state", (patch) => this.receive(patch));
    this.fetchSnapshot();
  }

  stop(): void {
    this.stopped = true;
    this.unlisten?.();
    this.unlisten = null;
  }

  private fetchSnapshot(): void {
    const request = ++this.request;
    this.current = null;
    this.bridge.invoke("getState", {}).then(
      (snapshot) => {
        if (this.stopped || request !== this.request) return;
        this.current = snapshot;
        const held = this.held.sort((a, b) => a.seq - b.seq);
        this.held = [];
        for (const patch of held) {
          if (!this.apply(patch)) return;
        }
        this.publish(null);
      },
      (err: unknown) => {
        if (this.stopped || request !== this.request) return;
        this.publish(err instanceof Error ? err.message : String(err));
      },
    );
  }

  private receive(patch: StatePatch): void {
    if (this.stopped) return;
    if (!this.current) {
      this.held.push(patch);
      return;
    }
    if (this.apply(patch)) this.publish(null);
  }

  /** Returns false when the patch did not fit and a new snapshot was requested. */
  private apply(patch: StatePatch): boolean {
    const current = this.current!;
    if (patch.seq <= current.seq) return true;
    try {
      this.current = { seq: patch.seq, state: applyPatch(current.state, patch.ops) };
      return true;
    } catch (err) {
      console.error("zentaro: state patch did not apply, fetching a new snapshot", err);
      this.fetchSnapshot();
      return false;
    }
  }

  private publish(error: string | null): void {
    const current = this.current;
    this.view = current ? { state: current.state, seq: current.seq, error } : { ...this.view, error };
    this.onChange(this.view);
  }
}
