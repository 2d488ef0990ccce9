// Opens a link outside the interface: through the host's `open_url` command, which hands
// the address to the system's default browser, or — outside the host, or when the command
// fails — in a new browser window cut off from this page.

import { invoke } from "../bridge";

/** Schemes a browser window may be opened on; anything else (javascript:, data:, …) never is. */
const WINDOW_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

function opensInWindow(url: string): boolean {
  try {
    return WINDOW_SCHEMES.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

/** Resolves once the address has been handed on (or refused); never rejects. */
export async function openUrl(url: string): Promise<void> {
  try {
    await invoke("open_url", { url });
    return;
  } catch (err) {
    console.warn("open_url failed; opening a browser window instead:", err);
  }
  if (!opensInWindow(url)) {
    console.warn("Not opening a browser window on this address:", url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
