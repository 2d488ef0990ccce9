// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppState } from "./bridge/types";
import { AppStore, StoreContext } from "./state";
import { initialAppState } from "./state/testState";

// Every bridge call the page makes, answered at once.
const calls = vi.hoisted(() => [] as [string, unknown][]);
vi.mock("./bridge", () => ({
  invoke: (cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    return Promise.resolve(null);
  },
  listen: () => () => {},
  inDesktopWindow: false,
}));

const { App } = await import("./App");
await import("./AppShell"); // loaded, so the lazy shell only needs its promise settled

// Lets the lazily loaded shell settle.
async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

let store: AppStore;
function show(state: Partial<AppState>) {
  act(() => store.set({ state: { ...initialAppState(), ...state }, seq: 1, error: null }));
}

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  store = new AppStore();
  vi.stubGlobal(
    "matchMedia",
    vi.fn(() => ({ matches: false, addEventListener() {}, removeEventListener() {} })),
  );
  vi.stubGlobal("requestAnimationFrame", () => 0);
  vi.stubGlobal("cancelAnimationFrame", () => {});
  HTMLCanvasElement.prototype.getContext = vi.fn(() => null) as never;
  render(
    <StoreContext.Provider value={store}>
      <App />
    </StoreContext.Provider>,
  );
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the loading screen", () => {
  it.each([
    { readyAt: 500, shellAt: 4000 },
    { readyAt: 6000, shellAt: 6000 },
  ])("with the store open at $readyAt ms, the shell comes at $shellAt ms", async ({ readyAt, shellAt }) => {
    act(() => vi.advanceTimersByTime(readyAt));
    expect(screen.queryByTestId("loading-screen")).not.toBeNull();
    show({ dbReady: true });
    if (shellAt > readyAt) {
      act(() => vi.advanceTimersByTime(shellAt - readyAt - 1));
      expect(screen.queryByTestId("loading-screen")).not.toBeNull();
      act(() => vi.advanceTimersByTime(1));
    }
    await settle();
    expect(screen.queryByTestId("app-shell")).not.toBeNull();
    expect(screen.queryByTestId("loading-screen")).toBeNull();
  });

  it("never comes back once the shell is shown", async () => {
    show({ dbReady: true });
    act(() => vi.advanceTimersByTime(4000));
    await settle();
    show({ dbReady: false });
    expect(screen.queryByTestId("app-shell")).not.toBeNull();
  });
});

describe("the shell", () => {
  beforeEach(async () => {
    show({ dbReady: true });
    act(() => vi.advanceTimersByTime(4000));
    await settle();
  });

  it.each([
    { view: "chat", shown: "chat-screen" },
    { view: "models", shown: "models-screen" },
  ] as const)("draws the $view view", ({ view, shown }) => {
    show({ dbReady: true, view });
    expect(screen.queryByTestId(shown)).not.toBeNull();
  });

  it("leaves the main area empty for an unknown view", () => {
    show({ dbReady: true, view: "elsewhere" as AppState["view"] });
    expect(screen.queryByTestId("chat-screen")).toBeNull();
    expect(screen.queryByTestId("models-screen")).toBeNull();
  });

  it.each([
    { control: () => within(screen.getByTestId("sidebar")).getByText("Models", { exact: true }), sequence: [["dispatch", { type: "SET_VIEW", payload: "models" }], ["dispatch", { type: "TOGGLE_SIDEBAR" }]] },
    { control: () => within(screen.getByTestId("sidebar")).getByText("New Chat", { exact: true }), sequence: [["startNewChat", {}], ["dispatch", { type: "TOGGLE_SIDEBAR" }]] },
    { control: () => screen.getByTestId("sidebar-overlay"), sequence: [["dispatch", { type: "TOGGLE_SIDEBAR" }]] },
    { control: () => screen.getByRole("button", { name: "Open menu" }), sequence: [["dispatch", { type: "TOGGLE_SIDEBAR" }]] },
  ])("sends its calls in order: %#", async ({ control, sequence }) => {
    fireEvent.click(control());
    await act(async () => {});
    expect(calls).toEqual(sequence);
  });
});
