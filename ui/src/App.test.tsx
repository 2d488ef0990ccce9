// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialAppState } from "./state/testState";

// The page against a bridge whose replies and events the test controls.
const bridge = vi.hoisted(() => {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  return {
    replies: {} as Record<string, () => Promise<unknown>>,
    calls: [] as [string, unknown][],
    handlers,
    emit(event: string, payload: unknown) {
      handlers.get(event)?.forEach((h) => h(payload));
    },
  };
});

vi.mock("./bridge", () => ({
  invoke: (cmd: string, args: unknown) => {
    bridge.calls.push([cmd, args]);
    return bridge.replies[cmd]();
  },
  listen: (event: string, handler: (p: unknown) => void) => {
    if (!bridge.handlers.has(event)) bridge.handlers.set(event, new Set());
    bridge.handlers.get(event)!.add(handler);
    return () => bridge.handlers.get(event)!.delete(handler);
  },
}));

const { App } = await import("./App");

const text = (id: string) => screen.getByTestId(id).textContent;

beforeEach(() => {
  bridge.calls = [];
  bridge.handlers.clear();
  bridge.replies = {
    get_server_status: () => Promise.resolve(false),
    getState: () => Promise.resolve({ seq: 1, state: initialAppState() }),
    dispatch: () => Promise.resolve(null),
  };
});
afterEach(cleanup);

describe("App", () => {
  it.each([
    { running: true, shown: "Inference server: running" },
    { running: false, shown: "Inference server: stopped" },
  ])("shows the server status ($running)", async ({ running, shown }) => {
    bridge.replies.get_server_status = () => Promise.resolve(running);
    render(<App />);
    expect(await screen.findByText(shown)).toHaveProperty("dataset.testid", "server-status");
  });

  it("changes the sidebar line only when the state event arrives", async () => {
    render(<App />);
    await screen.findByText("Sidebar: closed");

    fireEvent.click(screen.getByRole("button", { name: "Toggle sidebar" }));
    expect(bridge.calls).toContainEqual(["dispatch", { type: "TOGGLE_SIDEBAR" }]);
    await act(async () => {});
    expect(text("sidebar-state")).toBe("Sidebar: closed");

    act(() => bridge.emit("state", { seq: 2, ops: [{ op: "set", path: ["sidebarOpen"], value: true }] }));
    expect(text("sidebar-state")).toBe("Sidebar: open");
    expect(text("last-event")).toBe("state #2");
  });

  it("shows download progress as the last event", async () => {
    render(<App />);
    await screen.findByText("Sidebar: closed");
    act(() => bridge.emit("download-progress", { model_id: "tiny", progress: 5, total: 10 }));
    expect(text("last-event")).toBe("download-progress tiny 5/10");
  });

  it.each(["get_server_status", "getState", "dispatch"])("shows a failing %s as text", async (cmd) => {
    bridge.replies[cmd] = () => Promise.reject(new Error(`${cmd} failed: no core`));
    render(<App />);
    fireEvent.click(screen.getByRole("button", { name: "Toggle sidebar" }));
    expect((await screen.findByTestId("error")).textContent).toBe(`${cmd} failed: no core`);
  });
});
