// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppStore, StoreContext } from "../../state";
import { initialAppState } from "../../state/testState";
import { LoadingScreen } from "../LoadingScreen";

const invoked = vi.hoisted(() => ({ calls: [] as string[], settle: [] as (() => void)[] }));
vi.mock("../../bridge", () => ({
  invoke: (cmd: string) => {
    invoked.calls.push(cmd);
    return new Promise<null>((resolve) => invoked.settle.push(() => resolve(null)));
  },
}));

let frames: Map<number, FrameRequestCallback>;
let strokes: number;
/** The particle flights asked of the browser (the test DOM has no Web Animations of its own). */
let flights: { cancelled: boolean }[];

beforeEach(() => {
  vi.useFakeTimers();
  frames = new Map();
  let handle = 0;
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
    frames.set(++handle, cb);
    return handle;
  });
  vi.stubGlobal("cancelAnimationFrame", (h: number) => frames.delete(h));
  flights = [];
  HTMLElement.prototype.animate = function () {
    const flight = { cancelled: false };
    flights.push(flight);
    return { cancel: () => void (flight.cancelled = true), finished: new Promise(() => {}) } as unknown as Animation;
  };
  strokes = 0;
  const pen = {
    clearRect() {},
    beginPath() {},
    moveTo() {},
    lineTo() {},
    closePath() {},
    stroke: () => strokes++,
  };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(pen as unknown as CanvasRenderingContext2D);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (HTMLElement.prototype as Partial<HTMLElement>).animate;
});

const root = () => screen.getByTestId("loading-screen");

describe("LoadingScreen", () => {
  it("shows the product name letter by letter, 70 ms apart from 1.4 s", () => {
    render(<LoadingScreen />);
    const title = screen.getByRole("heading", { name: "ZentaroGPT" });
    const letters = [...title.querySelectorAll("span")];
    expect(letters.map((l) => [l.textContent, l.style.animationDelay])).toEqual([
      ["Z", "1400ms"],
      ["e", "1470ms"],
      ["n", "1540ms"],
      ["t", "1610ms"],
      ["a", "1680ms"],
      ["r", "1750ms"],
      ["o", "1820ms"],
      ["G", "1890ms"],
      ["P", "1960ms"],
      ["T", "2030ms"],
    ]);
  });

  it.each([
    { text: "SYS", delay: "1200ms" },
    { text: "GPU", delay: "1300ms" },
    { text: "NET", delay: "1400ms" },
    { text: "INITIALIZING", delay: "1600ms" },
  ])("labels the core with $text from $delay", ({ text, delay }) => {
    render(<LoadingScreen />);
    const label = [...root().querySelectorAll("text")].find((t) => t.textContent === text);
    expect(label?.getAttribute("style")).toContain(`animation-delay: ${delay}`);
  });

  it("draws the logo, an empty carousel, a lone prompt and 40 particle dots", () => {
    render(<LoadingScreen />);
    const logo = root().querySelector("img")!;
    expect([logo.getAttribute("src"), logo.getAttribute("draggable")]).toEqual(["/logo.png", "false"]);
    expect(screen.getByTestId("loading-carousel").textContent).toBe("");
    expect(screen.getByTestId("loading-status").textContent).toBe("›");
    expect(screen.getByTestId("loading-particles").children).toHaveLength(40);
  });

  it("draws the hex grid once on a 580 px canvas", () => {
    const { rerender } = render(<LoadingScreen />);
    const canvas = screen.getByTestId("loading-hexgrid") as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([580, 580]);
    const drawn = strokes;
    expect(drawn).toBeGreaterThan(200);
    rerender(<LoadingScreen />);
    act(() => vi.advanceTimersByTime(5000));
    expect(strokes).toBe(drawn);
  });

  it("marks the logo ready and launches the 40 particles at 350 ms, with no frame of its own", () => {
    render(<LoadingScreen />);
    const logo = screen.getByTestId("loading-logo");
    act(() => vi.advanceTimersByTime(349));
    expect([logo.classList.contains("ls-logo-ready"), flights.length]).toEqual([false, 0]);
    act(() => vi.advanceTimersByTime(1));
    expect([logo.classList.contains("ls-logo-ready"), flights.length, frames.size]).toEqual([true, 40, 0]);
  });

  it("keeps the carousel empty and the prompt alone while its timers run", () => {
    render(<LoadingScreen />);
    act(() => vi.advanceTimersByTime(10_000));
    expect(screen.getByTestId("loading-carousel").textContent).toBe("");
    expect(screen.getByTestId("loading-status").textContent).toBe("›");
  });

  it.each([
    { unmountAt: 100, label: "before launch" },
    { unmountAt: 400, label: "mid-flight" },
  ])("leaves no timer, frame or flight behind when unmounted $label", ({ unmountAt }) => {
    const { unmount } = render(<LoadingScreen />);
    act(() => vi.advanceTimersByTime(unmountAt));
    unmount();
    expect([vi.getTimerCount(), frames.size, flights.filter((f) => !f.cancelled).length]).toEqual([0, 0, 0]);
  });
});

describe("LoadingScreen when the database does not open", () => {
  const problem = { reason: "file is not a database", path: "/home/ana/.local/share/com.zentarogpt.app/nimbral.db" };

  function renderWith(databaseProblem: typeof problem | null) {
    const store = new AppStore();
    store.set({ state: { ...initialAppState(), databaseProblem }, seq: 1, error: null });
    render(
      <StoreContext.Provider value={store}>
        <LoadingScreen />
      </StoreContext.Provider>,
    );
    return store;
  }

  beforeEach(() => {
    invoked.calls.length = 0;
    invoked.settle.length = 0;
  });

  it("shows nothing of it while the database opens", () => {
    renderWith(null);
    expect(screen.queryByTestId("database-problem")).toBeNull();
    expect(root().getAttribute("aria-busy")).toBe("true");
  });

  it("says why, names the file and offers the two ways out", () => {
    renderWith(problem);
    const panel = screen.getByRole("alertdialog", { name: "The database could not be opened" });
    expect(panel.textContent).toContain("file is not a database");
    expect(panel.textContent).toContain(problem.path);
    expect(screen.getByRole("button", { name: "Quit" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Start with a new database" })).toBeTruthy();
    expect(root().getAttribute("aria-busy")).toBe("false");
  });

  it.each([
    { button: "Quit", command: "quit" },
    { button: "Start with a new database", command: "startWithNewDatabase" },
  ])("$button asks the core for $command and waits for it", async ({ button, command }) => {
    renderWith(problem);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(invoked.calls).toEqual([command]);
    for (const b of screen.getAllByRole("button")) expect((b as HTMLButtonElement).disabled).toBe(true);
    await act(async () => invoked.settle.forEach((settle) => settle()));
    for (const b of screen.getAllByRole("button")) expect((b as HTMLButtonElement).disabled).toBe(false);
  });
});
