// Puts a text on the clipboard: through the asynchronous clipboard where the page may use
// it; else through the program's own clipboard, which the desktop window offers on the
// bridge; else through a selected, off-screen text area and the copy command. Resolves
// true when the text was copied.

import { createContext, useContext } from "react";

/** The program's clipboard; rejects where the program has none (browser mode). */
export type NativeCopy = (text: string) => Promise<unknown>;

export const NativeClipboard = createContext<NativeCopy | null>(null);

export function useNativeClipboard(): NativeCopy | null {
  return useContext(NativeClipboard);
}

export async function copyText(text: string, native: NativeCopy | null = null): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Denied: try the program's clipboard.
  }
  if (native) {
    try {
      await native(text);
      return true;
    } catch {
      // None here: try the copy command.
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.left = "-9999px";
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}
