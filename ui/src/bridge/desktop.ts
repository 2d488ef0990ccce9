// Desktop shell (WebKitGTK): calls go out through the "zentaro" script message handler;
// the native side answers by evaluating window.__zentaro.reply(id, {"ok": v} | {"error": text})
// and delivers events with window.__zentaro.event(name, payload).

import { errorText, HandlerRegistry, isRecord, uploadOutcome, type Transport } from "./transport";

export interface ZentaroReceiver {
  reply(id: number, result: unknown): void;
  event(name: string, payload: unknown): void;
}

export interface DesktopHost {
  webkit: { messageHandlers: { zentaro: { postMessage(message: string): void } } };
  __zentaro?: ZentaroReceiver;
  /** Requests on the page's own scheme; the shell streams an upload's body to the core. */
  fetch(input: string, init: RequestInit): Promise<Response>;
}

/** The size of one part of a file sent to the native side. */
export const UPLOAD_PART_BYTES = 4 * 1024 * 1024;

interface Pending {
  resolve(value: unknown): void;
  reject(err: Error): void;
}

/** Creates the transport and installs `host.__zentaro` for the native side to call. */
export function createDesktopTransport(host: DesktopHost): Transport {
  const pending = new Map<number, Pending>();
  const handlers = new HandlerRegistry();
  let lastId = 0;

  host.__zentaro = {
    reply(id, result) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (isRecord(result) && "ok" in result) {
        call.resolve(result.ok);
      } else if (isRecord(result) && "error" in result) {
        call.reject(new Error(String(result.error)));
      } else {
        call.reject(new Error("malformed reply from the native side"));
      }
    },
    event(name, payload) {
      handlers.emit(name, payload);
    },
  };

  return {
    invoke(cmd, args) {
      const id = ++lastId;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          host.webkit.messageHandlers.zentaro.postMessage(JSON.stringify({ id, cmd, args }));
        } catch (err) {
          pending.delete(id);
          reject(new Error(errorText(err)));
        }
      });
    },
    listen: (event, handler) => handlers.add(event, handler),
    // WebKitGTK cannot pass a Blob body to the native side, so the bytes go as parts, each
    // read on its own and sent with the offset it starts at; only one part is in memory.
    async sendBytes(path, body) {
      for (let offset = 0; offset === 0 || offset < body.size; offset += UPLOAD_PART_BYTES) {
        const part = await body.slice(offset, offset + UPLOAD_PART_BYTES).arrayBuffer();
        let response: Response;
        try {
          response = await host.fetch(`${path}?offset=${offset}`, { method: "POST", body: part });
        } catch (err) {
          throw new Error(errorText(err));
        }
        await uploadOutcome(response);
      }
    },
  };
}
