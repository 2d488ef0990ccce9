/** Index stepping of the feature carousel (wraps) and the status line (stops at the end). */

export const CAROUSEL_STEP_MS = 800;
export const STATUS_STEP_MS = 1000;

export function nextCarouselIndex(index: number, length: number): number {
  if (length === 0) return index;
  return (index + 1) % length;
}

export function nextStatusIndex(index: number, length: number): number {
  if (length === 0) return index;
  return Math.min(index + 1, length - 1);
}
