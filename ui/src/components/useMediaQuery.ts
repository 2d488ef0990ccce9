// Whether a media query matches, kept up to date as the window or the system settings change.

import { useSyncExternalStore } from "react";

export const NARROW_WINDOW = "(max-width: 767.98px)";
export const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

/** Where matchMedia is missing (tests without a layout), nothing matches. */
export function mediaMatches(query: string): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(query).matches;
}

export function useMediaQuery(query: string): boolean {
  return useSyncExternalStore(
    (changed) => {
      if (typeof window.matchMedia !== "function") return () => {};
      const list = window.matchMedia(query);
      list.addEventListener("change", changed);
      return () => list.removeEventListener("change", changed);
    },
    () => mediaMatches(query),
  );
}
