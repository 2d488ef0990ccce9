// Focus handling of a layer that stands over the page (the delete dialog, the diagram editor):
// the focus moves into it when it opens, Tab and Shift+Tab go round inside it, Escape asks it
// to close, and the focus goes back to where it was when it closes.

import { useEffect, useRef, useState, type RefObject } from "react";

const FOCUSABLE = [
  "button:not([disabled])",
  "a[href]",
  "input:not([disabled]):not([type=hidden])",
  "textarea:not([disabled])",
  "select:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

/** The elements of `root` that Tab reaches, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest("[inert]") && el.getAttribute("aria-hidden") !== "true" && el.getClientRects().length > 0,
  );
}

/**
 * Where Tab (or Shift+Tab, `backwards`) goes among `count` elements from the one at `index`
 * (-1: the focus is elsewhere): round from the last to the first and back.
 */
export function nextFocusIndex(count: number, index: number, backwards: boolean): number {
  if (count === 0) return -1;
  if (index < 0) return backwards ? count - 1 : 0;
  return (index + (backwards ? count - 1 : 1)) % count;
}

export interface ModalFocusOptions {
  /** Called on Escape; the key goes no further. */
  onEscape(): void;
  /** What gets the focus first; the first focusable element if left out or not there. */
  initial?: RefObject<HTMLElement | null>;
}

export function useModalFocus(root: RefObject<HTMLElement | null>, { onEscape, initial }: ModalFocusOptions): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  // Taken while the layer is first drawn: once it is on the page, what opened it may be hidden
  // under it and have lost the focus.
  const [opener] = useState(() =>
    document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null,
  );

  useEffect(() => {
    const layer = root.current;
    if (layer && !layer.contains(document.activeElement)) {
      const first = initial?.current ?? focusableIn(layer)[0] ?? layer;
      first.focus({ preventScroll: true });
    }

    const onKeyDown = (event: KeyboardEvent) => {
      const container = root.current;
      if (!container) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        escape.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = focusableIn(container);
      const index = items.indexOf(document.activeElement as HTMLElement);
      const inside = container.contains(document.activeElement);
      // Between the first and the last element the browser moves the focus as usual.
      const atEdge = event.shiftKey ? index === 0 : index === items.length - 1;
      if (inside && index >= 0 && !atEdge) return;
      event.preventDefault();
      const next = nextFocusIndex(items.length, inside ? index : -1, event.shiftKey);
      (next >= 0 ? items[next] : container).focus();
    };
    // Captured on the window, so that the layer answers before anything behind it does.
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      // What stood hidden under the layer may take the focus only once the page's styles have
      // caught up with the layer's going, which can be a few frames later.
      const giveBack = (tries: number) => {
        if (!opener?.isConnected) return;
        const free = document.activeElement === document.body || document.activeElement === null;
        if (!free && document.activeElement !== opener) return;
        opener.focus({ preventScroll: true });
        if (document.activeElement !== opener && tries > 0) window.setTimeout(() => giveBack(tries - 1), 30);
      };
      giveBack(20);
    };
    // The layer's element is fixed for its life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
