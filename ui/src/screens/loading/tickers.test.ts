import { describe, expect, it } from "vitest";
import { nextCarouselIndex, nextStatusIndex } from "./tickers";

describe("index stepping", () => {
  it.each([
    { index: 0, length: 0, carousel: 0, status: 0 },
    { index: 0, length: 1, carousel: 0, status: 0 },
    { index: 0, length: 3, carousel: 1, status: 1 },
    { index: 1, length: 3, carousel: 2, status: 2 },
    { index: 2, length: 3, carousel: 0, status: 2 },
  ])("from $index of $length: carousel → $carousel, status → $status", ({ index, length, carousel, status }) => {
    expect(nextCarouselIndex(index, length)).toBe(carousel);
    expect(nextStatusIndex(index, length)).toBe(status);
  });
});
