import { describe, expect, it } from "vitest";
import type { PatchOp } from "../bridge/types";
import { applyPatch, PatchError } from "./applyPatch";

const base = () => ({
  view: "chat",
  sidebarOpen: false,
  chats: [
    { id: "a", messages: [{ role: "user", text: "hi" }, { role: "assistant", text: "Hel" }] },
    { id: "b", messages: [] as { role: string; text: string }[] },
  ],
  settings: { webSearch: false, model: { name: "m" } },
});

describe("applyPatch results", () => {
  it.each<{ name: string; ops: PatchOp[]; expected: (s: ReturnType<typeof base>) => void }>([
    { name: "no ops", ops: [], expected: () => {} },
    {
      name: "set a top-level field",
      ops: [{ op: "set", path: ["sidebarOpen"], value: true }],
      expected: (s) => void (s.sidebarOpen = true),
    },
    {
      name: "set a nested field",
      ops: [{ op: "set", path: ["chats", 1, "id"], value: "z" }],
      expected: (s) => void (s.chats[1].id = "z"),
    },
    {
      name: "set a new key on an object",
      ops: [{ op: "set", path: ["settings", "theme"], value: "dark" }],
      expected: (s) => void ((s.settings as Record<string, unknown>).theme = "dark"),
    },
    {
      name: "set one past the end of an array adds an element",
      ops: [{ op: "set", path: ["chats", 1, "messages", 0], value: { role: "user", text: "x" } }],
      expected: (s) => void s.chats[1].messages.push({ role: "user", text: "x" }),
    },
    {
      name: "set replaces a whole subtree",
      ops: [{ op: "set", path: ["settings"], value: { webSearch: true } }],
      expected: (s) => void ((s as Record<string, unknown>).settings = { webSearch: true }),
    },
    {
      name: "set null",
      ops: [{ op: "set", path: ["settings", "model"], value: null }],
      expected: (s) => void ((s.settings as Record<string, unknown>).model = null),
    },
    {
      name: "append streamed pieces",
      ops: [
        { op: "append", path: ["chats", 0, "messages", 1, "text"], value: "lo" },
        { op: "append", path: ["chats", 0, "messages", 1, "text"], value: ", wörld 👋" },
      ],
      expected: (s) => void (s.chats[0].messages[1].text = "Hello, wörld 👋"),
    },
    {
      name: "append to a value set earlier in the same patch",
      ops: [
        { op: "set", path: ["chats", 1, "messages", 0], value: { role: "assistant", text: "" } },
        { op: "append", path: ["chats", 1, "messages", 0, "text"], value: "ok" },
      ],
      expected: (s) => void s.chats[1].messages.push({ role: "assistant", text: "ok" }),
    },
    {
      name: "remove an array element in the middle; later ones move down",
      ops: [{ op: "remove", path: ["chats", 0] }],
      expected: (s) => void s.chats.splice(0, 1),
    },
    {
      name: "remove the last array element",
      ops: [{ op: "remove", path: ["chats", 0, "messages", 1] }],
      expected: (s) => void s.chats[0].messages.pop(),
    },
    {
      name: "remove an object key",
      ops: [{ op: "remove", path: ["settings", "model"] }],
      expected: (s) => void delete (s.settings as Partial<typeof s.settings>).model,
    },
    {
      name: "remove twice at one index takes two neighbours",
      ops: [
        { op: "remove", path: ["chats", 0, "messages", 0] },
        { op: "remove", path: ["chats", 0, "messages", 0] },
      ],
      expected: (s) => void (s.chats[0].messages = []),
    },
    {
      name: "remove then set at the same index",
      ops: [
        { op: "remove", path: ["chats", 0] },
        { op: "set", path: ["chats", 0, "id"], value: "c" },
      ],
      expected: (s) => void (s.chats = [{ ...s.chats[1], id: "c" }]),
    },
    {
      name: "set a key then remove it",
      ops: [
        { op: "set", path: ["settings", "theme"], value: "dark" },
        { op: "remove", path: ["settings", "theme"] },
      ],
      expected: () => {},
    },
    {
      name: "set the whole state",
      ops: [{ op: "set", path: [], value: { view: "models" } }],
      expected: (s) => {
        for (const k of Object.keys(s)) delete (s as Record<string, unknown>)[k];
        (s as Record<string, unknown>).view = "models";
      },
    },
  ])("$name", ({ ops, expected }) => {
    const state = base();
    const snapshot = structuredClone(state);
    const want = base();
    expected(want);
    expect(applyPatch(state, ops)).toStrictEqual(want);
    expect(state).toEqual(snapshot);
  });
});

describe("applyPatch sharing", () => {
  it("copies only the objects on the changed path", () => {
    const state = base();
    const next = applyPatch(state, [
      { op: "append", path: ["chats", 0, "messages", 1, "text"], value: "lo" },
      { op: "append", path: ["chats", 0, "messages", 1, "text"], value: "!" },
    ]);
    const copied = [
      [next, state],
      [next.chats, state.chats],
      [next.chats[0], state.chats[0]],
      [next.chats[0].messages, state.chats[0].messages],
      [next.chats[0].messages[1], state.chats[0].messages[1]],
    ];
    for (const [a, b] of copied) expect(a).not.toBe(b);
    const shared = [
      [next.settings, state.settings],
      [next.chats[1], state.chats[1]],
      [next.chats[0].messages[0], state.chats[0].messages[0]],
    ];
    for (const [a, b] of shared) expect(a).toBe(b);
  });

  it("copies a container once for a run of removes and appends", () => {
    const state = base();
    const next = applyPatch(state, [
      { op: "remove", path: ["chats", 1] },
      { op: "append", path: ["chats", 0, "messages", 1, "text"], value: "lo" },
      { op: "remove", path: ["chats", 0, "messages", 0] },
      { op: "remove", path: ["settings", "webSearch"] },
    ]);
    expect(next).toStrictEqual({
      view: "chat",
      sidebarOpen: false,
      chats: [{ id: "a", messages: [{ role: "assistant", text: "Hello" }] }],
      settings: { model: { name: "m" } },
    });
    for (const [a, b] of [
      [next.chats, state.chats],
      [next.chats[0].messages, state.chats[0].messages],
      [next.settings, state.settings],
    ]) {
      expect(a).not.toBe(b);
    }
    expect(next.settings.model).toBe(state.settings.model);
  });

  it("returns the same state when a set changes nothing", () => {
    const state = base();
    expect(applyPatch(state, [{ op: "set", path: ["settings", "webSearch"], value: false }])).toBe(state);
  });

  it("does not write into a value taken from the patch", () => {
    const value = { role: "assistant", text: "" };
    applyPatch(base(), [
      { op: "set", path: ["chats", 1, "messages", 0], value },
      { op: "append", path: ["chats", 1, "messages", 0, "text"], value: "x" },
    ]);
    expect(value.text).toBe("");
  });
});

describe("applyPatch rejects paths that do not fit", () => {
  it.each<[string, PatchOp]>([
    ["missing intermediate key", { op: "set", path: ["nope", "x"], value: 1 }],
    ["index past the end", { op: "set", path: ["chats", 3], value: {} }],
    ["negative index", { op: "set", path: ["chats", -1], value: {} }],
    ["fractional index", { op: "set", path: ["chats", 0.5], value: {} }],
    ["string key on an array", { op: "set", path: ["chats", "0"], value: {} }],
    ["number key on an object", { op: "set", path: ["settings", 0], value: 1 }],
    ["descending into a string", { op: "set", path: ["view", "x"], value: 1 }],
    ["descending into null", { op: "set", path: ["settings", "model", "name", "x"], value: 1 }],
    ["prototype key", { op: "set", path: ["__proto__"], value: { polluted: true } }],
    ["append to a boolean", { op: "append", path: ["sidebarOpen"], value: "x" }],
    ["append to a missing key", { op: "append", path: ["settings", "nope"], value: "x" }],
    ["append at the end of an array", { op: "append", path: ["chats", 2], value: "x" }],
    ["remove a missing key", { op: "remove", path: ["settings", "nope"] }],
    ["remove at the end of an array", { op: "remove", path: ["chats", 2] }],
    ["remove past the end of an array", { op: "remove", path: ["chats", 5] }],
    ["remove under a missing key", { op: "remove", path: ["nope", "x"] }],
    ["remove the whole state", { op: "remove", path: [] }],
    ["remove a prototype key", { op: "remove", path: ["__proto__"] }],
    ["unknown op", { op: "move", path: ["view"] } as unknown as PatchOp],
  ])("%s", (_, op) => {
    expect(() => applyPatch(base(), [op])).toThrow(PatchError);
  });
});
