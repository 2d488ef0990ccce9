// The page's only way to talk to the native core. Which shell the page runs under is
// decided once, when this module loads.

import { createBrowserTransport } from "./browser";
import type { BridgeCommands, BridgeEvents } from "./commands.gen";
import { createDesktopTransport, type DesktopHost, type ZentaroReceiver } from "./desktop";
import type { Transport, UploadBridge } from "./transport";

export type { BridgeCommands, BridgeEvents } from "./commands.gen";
export type * from "./types";

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zentaro?: { postMessage(message: string): void } } };
    __zentaro?: ZentaroReceiver;
  }
}

/** The page runs in the desktop window (else in a browser, served by browser mode). */
export const inDesktopWindow = Boolean(window.webkit?.messageHandlers?.zentaro);

function selectTransport(): Transport {
  if (inDesktopWindow) {
    return createDesktopTransport(window as Window & DesktopHost);
  }
  return createBrowserTransport({
    location: window.location,
    history: window.history,
    get sessionStorage() {
      return window.sessionStorage;
    },
    fetch: (input, init) => window.fetch(input, init),
    EventSource: window.EventSource,
  });
}

const transport = selectTransport();

/** Resolves with the command's value; rejects with an Error carrying the native failure text. */
export function invoke<C extends keyof BridgeCommands>(
  cmd: C,
  args: BridgeCommands[C]["args"],
): Promise<BridgeCommands[C]["reply"]> {
  return transport.invoke(cmd, args) as Promise<BridgeCommands[C]["reply"]>;
}

/** Subscribes to a native event; returns the unsubscribe function. */
export function listen<E extends keyof BridgeEvents>(
  event: E,
  handler: (payload: BridgeEvents[E]) => void,
): () => void {
  return transport.listen(event, handler as (payload: unknown) => void);
}

/** Sends a file's raw bytes to the upload path handleFileUpload gave it. */
export function sendBytes(path: string, body: Blob): Promise<void> {
  return transport.sendBytes(path, body);
}

/** What the upload helper needs of the bridge. */
export const uploadBridge: UploadBridge = {
  offer: (files) => invoke("handleFileUpload", { files }),
  send: sendBytes,
};
