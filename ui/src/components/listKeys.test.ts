import { describe, expect, it } from "vitest";
import { listMoveIndex } from "./listKeys";

describe("listMoveIndex", () => {
  it.each([
    ["ArrowDown", 0, 3, 1],
    ["ArrowDown", 2, 3, 2],
    ["ArrowUp", 2, 3, 1],
    ["ArrowUp", 0, 3, 0],
    ["Home", 2, 3, 0],
    ["End", 0, 3, 2],
    ["ArrowDown", 0, 1, 0],
    ["Enter", 1, 3, null],
    ["ArrowLeft", 1, 3, null],
    ["ArrowDown", -1, 3, null],
    ["End", 0, 0, null],
  ])("%s from %i of %i goes to %s", (key, index, count, want) => {
    expect(listMoveIndex(key, index, count)).toBe(want);
  });
});
