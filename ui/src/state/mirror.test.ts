import { describe, expect, it, vi } from "vitest";
import type { AppState, StatePatch, StateSnapshot } from "../bridge/types";
import { StateMirror, type MirrorBridge, type MirrorView } from "./mirror";
import { initialAppState } from "./testState";

/** A bridge whose getState answers and state events the test releases by hand. */
function fakeBridge() {
  const handlers = new Set<(p: StatePatch) => void>();
  const requests: { resolve(s: StateSnapshot): void; reject(e: Error): void }[] = [];
  const calls: string[] = [];
  const bridge: MirrorBridge = {
    invoke: (cmd) => {
      calls.push(`invoke ${cmd}`);
      return new Promise((resolve, reject) => requests.push({ resolve, reject }));
    },
    listen: (event, handler) => {
      calls.push(`listen ${event}`);
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
  };
  const emit = (p: StatePatch) => handlers.forEach((h) => h(p));
  return { bridge, requests, calls, emit, handlers };
}

const state = (sidebarOpen: boolean, view: AppState["view"] = "chat"): AppState => ({
  ...initialAppState(),
  view,
  sidebarOpen,
});
const toggle = (seq: number, open: boolean): StatePatch => ({
  seq,
  ops: [{ op: "set", path: ["sidebarOpen"], value: open }],
});
const setView = (seq: number, view: AppState["view"]): StatePatch => ({
  seq,
  ops: [{ op: "set", path: ["view"], value: view }],
});

/** Lets already-settled promises run their callbacks. */
async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

function start() {
  const fake = fakeBridge();
  const views: MirrorView[] = [];
  const mirror = new StateMirror(fake.bridge, (v) => views.push(v));
  mirror.start();
  const last = () => views.at(-1);
  return { ...fake, mirror, views, last };
}

describe("StateMirror ordering", () => {
  it("subscribes before asking for the snapshot", () => {
    expect(start().calls).toEqual(["listen state", "invoke getState"]);
  });

  it.each<{ name: string; before: StatePatch[]; snapshot: StateSnapshot; after: StatePatch[]; want: StateSnapshot }>([
    {
      name: "snapshot alone",
      before: [],
      snapshot: { seq: 3, state: state(false) },
      after: [],
      want: { seq: 3, state: state(false) },
    },
    {
      name: "patches older than or equal to the snapshot are dropped",
      before: [toggle(2, true), toggle(3, true)],
      snapshot: { seq: 3, state: state(false) },
      after: [],
      want: { seq: 3, state: state(false) },
    },
    {
      name: "held patches newer than the snapshot apply after it, in seq order",
      before: [setView(6, "chat"), toggle(4, true), setView(5, "models"), toggle(2, false)],
      snapshot: { seq: 3, state: state(false) },
      after: [],
      want: { seq: 6, state: state(true, "chat") },
    },
    {
      name: "later patches apply; stale and repeated ones are ignored",
      before: [],
      snapshot: { seq: 10, state: state(false) },
      after: [toggle(11, true), toggle(9, false), toggle(11, false), setView(12, "models")],
      want: { seq: 12, state: state(true, "models") },
    },
    {
      name: "held and later patches combine",
      before: [toggle(2, true)],
      snapshot: { seq: 1, state: state(false) },
      after: [toggle(2, false), setView(3, "models")],
      want: { seq: 3, state: state(true, "models") },
    },
  ])("$name", async ({ before, snapshot, after, want }) => {
    const m = start();
    before.forEach(m.emit);
    expect(m.views).toEqual([]);
    m.requests[0].resolve(snapshot);
    await settle();
    after.forEach(m.emit);
    expect(m.last()).toEqual({ ...want, error: null });
  });

  it("does not touch the snapshot it was given", async () => {
    const m = start();
    const snapshot = { seq: 1, state: state(false) };
    m.requests[0].resolve(snapshot);
    await settle();
    m.emit(toggle(2, true));
    expect(snapshot.state.sidebarOpen).toBe(false);
  });

  it("fetches a new snapshot when a patch does not fit", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const m = start();
    m.requests[0].resolve({ seq: 1, state: state(false) });
    await settle();

    m.emit({ seq: 2, ops: [{ op: "append", path: ["sidebarOpen"], value: "x" }] });
    expect(m.requests).toHaveLength(2);
    m.emit(toggle(3, true)); // held until the new snapshot
    m.emit(setView(4, "models"));
    expect(m.views).toHaveLength(1);

    m.requests[1].resolve({ seq: 3, state: state(true) });
    await settle();
    expect(m.last()).toEqual({ seq: 4, state: state(true, "models"), error: null });
  });

  it("reports a failed getState as an error", async () => {
    const m = start();
    m.requests[0].reject(new Error("core not ready"));
    await settle();
    expect(m.last()).toEqual({ state: null, seq: 0, error: "core not ready" });
  });

  it("stops listening and ignores a late snapshot once stopped", async () => {
    const m = start();
    m.mirror.stop();
    expect(m.handlers.size).toBe(0);
    m.requests[0].resolve({ seq: 1, state: state(false) });
    await settle();
    expect(m.views).toEqual([]);
  });
});
