// Runs the page's patch applier over the transition table the core's tests also use: for each
// case, the patch the core sends must turn `before` into `after` in the page's copy.
import { describe, expect, it } from "vitest";
import raw from "../../../tests/fixtures/state/transitions.json?raw";
import type { AppState, PatchOp } from "../bridge/types";
import { applyPatch } from "./applyPatch";
import { initialAppState } from "./testState";

interface TransitionCase {
  name: string;
  /** Fields overriding `initial`. */
  before: Partial<AppState>;
  /** What the core was asked to do; only descriptive here. */
  action: { type: string; payload?: unknown };
  patch: PatchOp[];
  /** Fields overriding `before`: only the ones that change. */
  after: Partial<AppState>;
}

const table = JSON.parse(raw) as { initial: AppState; cases: TransitionCase[] };

describe("shared transition table", () => {
  it("starts from the page's initial state", () => {
    expect(table.initial).toStrictEqual(initialAppState());
  });

  it.each(table.cases)("$name", (c) => {
    const known = Object.keys(table.initial);
    expect(Object.keys({ ...c.before, ...c.after }).filter((k) => !known.includes(k))).toEqual([]);

    const before: AppState = { ...table.initial, ...c.before };
    const untouched = structuredClone(before);
    expect(applyPatch(before, c.patch)).toStrictEqual({ ...before, ...c.after });
    expect(before).toStrictEqual(untouched);
  });
});
