import { describe, expect, it, vi } from "vitest";
import { createBrowserTransport, TOKEN_STORAGE_KEY, type BrowserHost } from "./browser";

class FakeEventSource {
  static opened: FakeEventSource[] = [];
  readonly listeners = new Map<string, ((ev: MessageEvent) => void)[]>();
  constructor(readonly url: string) {
    FakeEventSource.opened.push(this);
  }
  addEventListener(type: string, listener: (ev: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  /** Delivers an SSE message the way the browser does: `event:` picks the listeners. */
  deliver(type: string, data: string) {
    for (const l of this.listeners.get(type) ?? []) l({ data } as MessageEvent);
  }
}

function makeHost(href: string, stored: string | null = null) {
  const storage = new Map<string, string>();
  if (stored !== null) storage.set(TOKEN_STORAGE_KEY, stored);
  FakeEventSource.opened = [];
  const host = {
    location: { href },
    history: { state: { keep: 1 }, replaceState: vi.fn() },
    sessionStorage: {
      getItem: (k: string) => storage.get(k) ?? null,
      setItem: (k: string, v: string) => void storage.set(k, v),
    },
    fetch: vi.fn<BrowserHost["fetch"]>(),
    EventSource: FakeEventSource,
  };
  return { host, storage };
}

describe("token", () => {
  it.each([
    {
      href: "http://127.0.0.1:4000/?token=abc",
      stored: null,
      token: "abc",
      address: "/",
    },
    {
      href: "http://127.0.0.1:4000/chat?x=1&token=t%2B1&y=2#end",
      stored: "old",
      token: "t+1",
      address: "/chat?x=1&y=2#end",
    },
    { href: "http://127.0.0.1:4000/models", stored: "kept", token: "kept", address: null },
    { href: "http://127.0.0.1:4000/", stored: null, token: "", address: null },
  ])("$href with stored $stored uses $token", async ({ href, stored, token, address }) => {
    const { host, storage } = makeHost(href, stored);
    host.fetch.mockResolvedValue(new Response('{"ok":true}'));
    const transport = createBrowserTransport(host);
    await transport.invoke("get_server_status", {});

    const init = host.fetch.mock.calls[0][1];
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer " + token);
    expect(storage.get(TOKEN_STORAGE_KEY) ?? null).toBe(token === "" ? null : token);
    if (address === null) expect(host.history.replaceState).not.toHaveBeenCalled();
    else expect(host.history.replaceState).toHaveBeenCalledWith({ keep: 1 }, "", address);
  });
});

describe("invoke", () => {
  it("POSTs {cmd, args} to /api/invoke with the bearer token", async () => {
    const { host } = makeHost("http://127.0.0.1:4000/?token=secret");
    host.fetch.mockResolvedValue(new Response('{"ok":"m1"}'));
    await createBrowserTransport(host).invoke("download_model_native", { modelId: "m1", url: "u" });
    expect(host.fetch.mock.calls).toEqual([
      [
        "/api/invoke",
        {
          method: "POST",
          headers: { Authorization: "Bearer secret", "Content-Type": "application/json" },
          body: '{"cmd":"download_model_native","args":{"modelId":"m1","url":"u"}}',
        },
      ],
    ]);
  });

  it.each([
    { status: 200, body: '{"ok":8080}', resolves: 8080 },
    { status: 200, body: '{"ok":null}', resolves: null },
    { status: 400, body: '{"error":"Missing argument: modelPath"}', rejects: "Missing argument: modelPath" },
    { status: 401, body: '{"error":"unauthorized"}', rejects: "unauthorized" },
    { status: 403, body: '{"error":"forbidden origin"}', rejects: "forbidden origin" },
    { status: 413, body: '{"error":"request too large"}', rejects: "request too large" },
    { status: 200, body: '{"error":"Server already running"}', rejects: "Server already running" },
    { status: 502, body: "<html>Bad gateway</html>", rejects: "HTTP 502" },
    { status: 500, body: "", rejects: "HTTP 500" },
    { status: 200, body: '{"result":1}', rejects: "HTTP 200" },
    { status: 400, body: '{"error":42}', rejects: "HTTP 400" },
    { status: 200, body: "[1]", rejects: "HTTP 200" },
    { status: 200, body: "null", rejects: "HTTP 200" },
  ])("status $status body $body", async ({ status, body, ...outcome }) => {
    const { host } = makeHost("http://127.0.0.1:4000/?token=t");
    host.fetch.mockResolvedValue(new Response(body, { status }));
    const call = createBrowserTransport(host).invoke("x", {});
    if ("resolves" in outcome) await expect(call).resolves.toEqual(outcome.resolves);
    else await expect(call).rejects.toThrow(new Error(outcome.rejects));
  });

  it.each([
    { thrown: new TypeError("Failed to fetch"), message: "Failed to fetch" },
    { thrown: "offline", message: "offline" },
  ])("rejects with the fetch failure $message", async ({ thrown, message }) => {
    const { host } = makeHost("http://127.0.0.1:4000/?token=t");
    host.fetch.mockRejectedValue(thrown);
    await expect(createBrowserTransport(host).invoke("x", {})).rejects.toThrow(new Error(message));
  });
});

describe("events", () => {
  it("opens one stream lazily, with the token encoded, and dispatches by name", () => {
    const { host } = makeHost("http://127.0.0.1:4000/?token=a%20b%2Bc%26d");
    const transport = createBrowserTransport(host);
    expect(FakeEventSource.opened).toHaveLength(0);

    const state = vi.fn();
    const progress = vi.fn();
    const offState = transport.listen("state", state);
    transport.listen("download-progress", progress);
    transport.listen("state", state);
    expect(FakeEventSource.opened.map((s) => s.url)).toEqual(["/api/events?token=a%20b%2Bc%26d"]);

    const [source] = FakeEventSource.opened;
    source.deliver("state", '{"seq":4,"ops":[]}');
    source.deliver("download-progress", '{"model_id":"m","progress":1,"total":2}');
    offState();
    source.deliver("state", '{"seq":5,"ops":[]}');

    expect(state.mock.calls).toEqual([[{ seq: 4, ops: [] }], [{ seq: 4, ops: [] }], [{ seq: 5, ops: [] }]]);
    expect(progress.mock.calls).toEqual([[{ model_id: "m", progress: 1, total: 2 }]]);
  });

  it("drops a message whose data is not JSON and keeps going", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { host } = makeHost("http://127.0.0.1:4000/?token=t");
    const transport = createBrowserTransport(host);
    const state = vi.fn();
    transport.listen("state", state);
    const [source] = FakeEventSource.opened;
    source.deliver("state", "{not json");
    source.deliver("state", '{"seq":1,"ops":[]}');
    expect(state.mock.calls).toEqual([[{ seq: 1, ops: [] }]]);
  });
});

describe("sendBytes", () => {
  it.each([
    { status: 200, body: '{"ok":null}', error: null },
    { status: 413, body: '{"error":"Upload failed: more bytes arrived than the file has"}', error: "Upload failed: more bytes arrived than the file has" },
    { status: 404, body: "gone", error: "HTTP 404" },
  ])("answers $status as $error", async ({ status, body, error }) => {
    const { host } = makeHost("http://127.0.0.1:4000/?token=tok");
    host.fetch.mockResolvedValue(new Response(body, { status }));
    const transport = createBrowserTransport(host);
    const file = new File(["raw bytes"], "a.txt");
    const sending = transport.sendBytes("/api/upload/abc", file);
    if (error === null) await expect(sending).resolves.toBeUndefined();
    else await expect(sending).rejects.toThrow(error);
    const [path, init] = host.fetch.mock.calls[0];
    expect(path).toBe("/api/upload/abc");
    expect(init.method).toBe("POST");
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
    expect(init.body).toBe(file);
  });
});
