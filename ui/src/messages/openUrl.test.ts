// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.hoisted(() => vi.fn());
vi.mock("../bridge", () => ({ invoke }));

const { openUrl } = await import("./openUrl");

describe("openUrl", () => {
  beforeEach(() => {
    invoke.mockReset();
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it.each([
    ["the host opens it", "https://example.org/a b?c=\"d\"&e", true, false],
    ["the host opens even an invalid target unchanged", "b", true, false],
    ["the host fails: a browser window", "https://example.org", false, true],
    ["the host fails: mail address in a browser window", "mailto:a@b.org", false, true],
    ["the host fails: script never runs", "javascript:alert(1)", false, false],
    ["the host fails: data address never opens", "data:text/html,<b>x</b>", false, false],
    ["the host fails: relative target never opens", "b", false, false],
  ])("%s", async (_name, url, hostOpens, windowOpened) => {
    invoke.mockImplementation(() => (hostOpens ? Promise.resolve(null) : Promise.reject(new Error("no host"))));
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openUrl(url);
    expect(invoke).toHaveBeenCalledWith("open_url", { url });
    expect(open.mock.calls).toEqual(windowOpened ? [[url, "_blank", "noopener,noreferrer"]] : []);
  });
});
