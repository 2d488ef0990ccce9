// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  delete window.webkit;
  delete window.__zentaro;
  sessionStorage.clear();
  history.replaceState(null, "", "/");
});

describe("shell selection", () => {
  it("uses the script message handler when WebKit provides one", async () => {
    const postMessage = vi.fn();
    window.webkit = { messageHandlers: { zentaro: { postMessage } } };
    vi.stubGlobal("fetch", vi.fn());
    vi.resetModules();
    const { invoke, listen } = await import("./index");

    const call = invoke("delete_model_native", { modelId: "m" });
    expect(postMessage).toHaveBeenCalledWith('{"id":1,"cmd":"delete_model_native","args":{"modelId":"m"}}');
    window.__zentaro!.reply(1, { ok: true });
    await expect(call).resolves.toBe(true);

    const seen = vi.fn();
    listen("state", seen);
    window.__zentaro!.event("state", { seq: 2, ops: [] });
    expect(seen).toHaveBeenCalledWith({ seq: 2, ops: [] });
    expect(fetch).not.toHaveBeenCalled();
  });

  it.each([{ webkit: undefined }, { webkit: {} }, { webkit: { messageHandlers: {} } }])(
    "falls back to HTTP with webkit = $webkit, taking the token from the address",
    async ({ webkit }) => {
      window.webkit = webkit;
      history.replaceState(null, "", "/?token=tok");
      const fetchMock = vi.fn().mockResolvedValue(new Response('{"ok":false}'));
      vi.stubGlobal("fetch", fetchMock);
      vi.resetModules();
      const { invoke } = await import("./index");

      expect(location.search).toBe("");
      expect(sessionStorage.getItem("zentaro_token")).toBe("tok");
      expect(window.__zentaro).toBeUndefined();
      await expect(invoke("get_server_status", {})).resolves.toBe(false);
      expect(fetchMock.mock.calls[0][0]).toBe("/api/invoke");
      expect(fetchMock.mock.calls[0][1].headers.Authorization).toBe("Bearer tok");
    },
  );
});
