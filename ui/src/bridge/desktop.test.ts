import { describe, expect, it, vi } from "vitest";
import { createDesktopTransport, UPLOAD_PART_BYTES, type DesktopHost } from "./desktop";

function setup() {
  const posted: string[] = [];
  const host: DesktopHost = {
    webkit: { messageHandlers: { zentaro: { postMessage: (m: string) => void posted.push(m) } } },
    fetch: vi.fn<DesktopHost["fetch"]>(),
  };
  const transport = createDesktopTransport(host);
  return { host, posted, transport, native: host.__zentaro! };
}

describe("desktop transport", () => {
  it("installs window.__zentaro with reply and event", () => {
    const { native } = setup();
    expect(typeof native.reply).toBe("function");
    expect(typeof native.event).toBe("function");
  });

  it("posts {id, cmd, args} as JSON with a fresh positive id per call", () => {
    const { posted, transport } = setup();
    void transport.invoke("open_url", { url: "https://example.org/a?b=c" });
    void transport.invoke("get_server_status", {});
    expect(posted).toEqual([
      '{"id":1,"cmd":"open_url","args":{"url":"https://example.org/a?b=c"}}',
      '{"id":2,"cmd":"get_server_status","args":{}}',
    ]);
  });

  it.each([
    { reply: { ok: 8080 }, outcome: { resolves: 8080 } },
    { reply: { ok: null }, outcome: { resolves: null } },
    { reply: { ok: [{ name: "m", path: "/m.gguf", size: 3 }] }, outcome: { resolves: [{ name: "m", path: "/m.gguf", size: 3 }] } },
    { reply: { error: "Model file not found: /x.gguf" }, outcome: { rejects: "Model file not found: /x.gguf" } },
    { reply: { error: "" }, outcome: { rejects: "" } },
    { reply: "garbage", outcome: { rejects: "malformed reply from the native side" } },
  ])("reply $reply settles the call", async ({ reply, outcome }) => {
    const { native, transport } = setup();
    const call = transport.invoke("x", {});
    native.reply(1, reply);
    if ("resolves" in outcome) await expect(call).resolves.toEqual(outcome.resolves);
    else await expect(call).rejects.toThrow(new Error(outcome.rejects));
  });

  it("matches replies to calls by id, in any order, and ignores unknown or repeated ids", async () => {
    const { native, transport } = setup();
    const first = transport.invoke("a", {});
    const second = transport.invoke("b", {});
    native.reply(99, { ok: "stray" });
    native.reply(2, { ok: "second" });
    native.reply(2, { ok: "again" });
    native.reply(1, { error: "first failed" });
    await expect(second).resolves.toBe("second");
    await expect(first).rejects.toThrow("first failed");
  });

  it("rejects with the message when posting throws", async () => {
    const { host, transport } = setup();
    host.webkit.messageHandlers.zentaro.postMessage = () => {
      throw new Error("handler gone");
    };
    await expect(transport.invoke("a", {})).rejects.toThrow("handler gone");
  });

  it("dispatches events by name until unsubscribed", () => {
    const { native, transport } = setup();
    const progress = vi.fn();
    const state = vi.fn();
    const offProgress = transport.listen("download-progress", progress);
    transport.listen("state", state);

    native.event("download-progress", { model_id: "m", progress: 5, total: 10 });
    offProgress();
    native.event("download-progress", { model_id: "m", progress: 10, total: 10 });
    native.event("state", { seq: 1, ops: [] });
    native.event("unknown", 1);

    expect(progress.mock.calls).toEqual([[{ model_id: "m", progress: 5, total: 10 }]]);
    expect(state.mock.calls).toEqual([[{ seq: 1, ops: [] }]]);
  });

  it("keeps dispatching to other handlers when one throws", () => {
    const { native, transport } = setup();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    transport.listen("state", () => {
      throw new Error("boom");
    });
    transport.listen("state", after);
    native.event("state", { seq: 1, ops: [] });
    expect(after).toHaveBeenCalledOnce();
  });
});

describe("desktop sendBytes", () => {
  it.each([
    { size: 0, offsets: [0] },
    { size: 10, offsets: [0] },
    { size: UPLOAD_PART_BYTES, offsets: [0] },
    { size: 2 * UPLOAD_PART_BYTES + 3, offsets: [0, UPLOAD_PART_BYTES, 2 * UPLOAD_PART_BYTES] },
  ])("sends $size bytes as parts at $offsets", async ({ size, offsets }) => {
    const { host, transport } = setup();
    const fetch = host.fetch as ReturnType<typeof vi.fn<DesktopHost["fetch"]>>;
    fetch.mockImplementation(async () => new Response('{"ok":null}'));
    const bytes = new Uint8Array(size).map((_, i) => i % 251);
    await transport.sendBytes("/api/upload/1", new Blob([bytes]));
    expect(fetch.mock.calls.map(([url]) => url)).toEqual(offsets.map((o) => `/api/upload/1?offset=${o}`));
    const parts = fetch.mock.calls.map(([, init]) => new Uint8Array(init.body as ArrayBuffer));
    const sent = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (sent.set(p, at), at + p.length), 0);
    expect(sent.length).toBe(bytes.length);
    expect(sent.every((b, i) => b === bytes[i])).toBe(true);
  });

  it("stops at the first refused part with its failure text", async () => {
    const { host, transport } = setup();
    const fetch = host.fetch as ReturnType<typeof vi.fn<DesktopHost["fetch"]>>;
    fetch.mockResolvedValueOnce(
      new Response('{"error":"Upload failed: the file\'s bytes arrived incomplete"}', { status: 400 }),
    );
    await expect(transport.sendBytes("/api/upload/2", new Blob([new Uint8Array(UPLOAD_PART_BYTES + 1)]))).rejects.toThrow(
      "arrived incomplete",
    );
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});
