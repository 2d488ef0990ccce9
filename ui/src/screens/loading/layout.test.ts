import { describe, expect, it } from "vitest";
import { CORE_NODES, TITLE_LETTER_DURATION_MS, titleLetters } from "./layout";

describe("CORE_NODES", () => {
  it.each([
    { label: "SYS", dot: { x: 210, y: 61 }, text: { x: 210, y: 15 }, dotDelayMs: 600, labelDelayMs: 1200 },
    { label: "GPU", dot: { x: 339.038, y: 284.5 }, text: { x: 378.875, y: 307.5 }, dotDelayMs: 750, labelDelayMs: 1300 },
    { label: "NET", dot: { x: 80.962, y: 284.5 }, text: { x: 41.125, y: 307.5 }, dotDelayMs: 900, labelDelayMs: 1400 },
  ])("$label: dot at ($dot.x, $dot.y), label at ($text.x, $text.y)", (node) => {
    expect(CORE_NODES.find((n) => n.label === node.label)).toEqual(node);
  });
});

describe("titleLetters", () => {
  const letters = titleLetters("ZentaroGPT");
  it.each([
    { i: 0, char: "Z", startMs: 1400, endMs: 2000 },
    { i: 1, char: "e", startMs: 1470, endMs: 2070 },
    { i: 7, char: "G", startMs: 1890, endMs: 2490 },
    { i: 9, char: "T", startMs: 2030, endMs: 2630 },
  ])("letter $i ($char) converges from $startMs to $endMs ms", ({ i, char, startMs, endMs }) => {
    expect(letters[i]).toEqual({ char, delayMs: startMs });
    expect(letters[i].delayMs + TITLE_LETTER_DURATION_MS).toBe(endMs);
  });

  it("has one entry per letter", () => {
    expect(letters.map((l) => l.char).join("")).toBe("ZentaroGPT");
  });
});
