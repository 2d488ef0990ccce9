import { describe, expect, it } from "vitest";
import { isSearchShortcut, snippetPieces } from "./searchSnippet";

describe("snippetPieces", () => {
  it.each([
    ["plain text", [{ text: "plain text", hit: false }]],
    ["the \u0002osprey\u0003 dives", [
      { text: "the ", hit: false },
      { text: "osprey", hit: true },
      { text: " dives", hit: false },
    ]],
    ["\u0002a\u0003\u0002b\u0003", [{ text: "a", hit: true }, { text: "b", hit: true }]],
    ["<b>x</b> \u0002<img src=x>\u0003", [
      { text: "<b>x</b> ", hit: false },
      { text: "<img src=x>", hit: true },
    ]],
    ["line\n\n  two\tthree", [{ text: "line two three", hit: false }]],
    ["open \u0002end", [{ text: "open ", hit: false }, { text: "end", hit: true }]],
    ["stray\u0003 end", [{ text: "stray", hit: false }, { text: " end", hit: false }]],
    ["", []],
  ])("%j", (snippet, pieces) => {
    expect(snippetPieces(snippet)).toEqual(pieces);
  });
});

describe("isSearchShortcut", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }>) => ({
    key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods,
  });
  it.each([
    [key("k", { ctrlKey: true }), true],
    [key("K", { metaKey: true }), true],
    [key("k", {}), false],
    [key("k", { ctrlKey: true, shiftKey: true }), false],
    [key("j", { ctrlKey: true }), false],
  ])("%j -> %s", (e, expected) => {
    expect(isSearchShortcut(e)).toBe(expected);
  });
});
