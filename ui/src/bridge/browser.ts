// Browser mode: the page is served by zentarogpt-web on loopback and opened at
// /?token=TOKEN. Calls are POST /api/invoke with a bearer token; events come from one
// Server-Sent Events stream at /api/events?token=TOKEN.

import { errorText, HandlerRegistry, isRecord, uploadOutcome, type Transport } from "./transport";

export const TOKEN_STORAGE_KEY = "zentaro_token";

export interface EventSourceLike {
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
}

export interface BrowserHost {
  location: { href: string };
  history: { state: unknown; replaceState(data: unknown, unused: string, url: string): void };
  sessionStorage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  fetch(input: string, init: RequestInit): Promise<Response>;
  EventSource: new (url: string) => EventSourceLike;
}

/**
 * Takes the token from the address (and stores it for reloads and in-page routes without
 * the query), or from session storage when the address has none. The token is removed from
 * the visible address.
 */
export function takeToken(host: BrowserHost): string {
  const url = new URL(host.location.href);
  const fromQuery = url.searchParams.get("token");
  if (fromQuery === null) {
    try {
      return host.sessionStorage.getItem(TOKEN_STORAGE_KEY) ?? "";
    } catch {
      return "";
    }
  }
  try {
    host.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromQuery);
  } catch {
    // Storage can be unavailable; the token still works for this page's lifetime.
  }
  url.searchParams.delete("token");
  host.history.replaceState(host.history.state, "", url.pathname + url.search + url.hash);
  return fromQuery;
}

export function createBrowserTransport(host: BrowserHost): Transport {
  const token = takeToken(host);
  const handlers = new HandlerRegistry();
  let source: EventSourceLike | null = null;
  const streamed = new Set<string>();

  function ensureStream(event: string): void {
    source ??= new host.EventSource("/api/events?token=" + encodeURIComponent(token));
    if (streamed.has(event)) return;
    streamed.add(event);
    source.addEventListener(event, (ev) => {
      let payload: unknown;
      try {
        payload = JSON.parse(String(ev.data));
      } catch {
        console.error(`zentaro: event "${event}" carried data that is not JSON`);
        return;
      }
      handlers.emit(event, payload);
    });
  }

  return {
    async invoke(cmd, args) {
      let response: Response;
      try {
        response = await host.fetch("/api/invoke", {
          method: "POST",
          headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (err) {
        throw new Error(errorText(err));
      }
      let body: unknown;
      try {
        body = await response.json();
      } catch {
        throw new Error(`HTTP ${response.status}`);
      }
      if (isRecord(body) && "ok" in body) return body.ok;
      if (isRecord(body) && typeof body.error === "string") throw new Error(body.error);
      throw new Error(`HTTP ${response.status}`);
    },
    listen(event, handler) {
      const unsubscribe = handlers.add(event, handler);
      ensureStream(event);
      return unsubscribe;
    },
    async sendBytes(path, body) {
      let response: Response;
      try {
        response = await host.fetch(path, {
          method: "POST",
          headers: { Authorization: "Bearer " + token, "Content-Type": "application/octet-stream" },
          body,
        });
      } catch (err) {
        throw new Error(errorText(err));
      }
      await uploadOutcome(response);
    },
  };
}
