// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppState, ModelRecord } from "../../bridge/types";
import { AppStore, StoreContext } from "../../state";
import { initialAppState } from "../../state/testState";
import { ModelsScreen, type ModelsBridge } from "./ModelsScreen";

const IDS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"];

function catalog(changes: Record<string, Partial<ModelRecord> | undefined> = {}): ModelRecord[] {
  return IDS.map((id, i) => ({
    id,
    name: `Model ${i + 1}`,
    description: `About model ${i + 1}`,
    size: `${i + 1}.0 GB`,
    url: `https://example.test/${id}.gguf`,
    local_path: null,
    downloaded: 0,
    download_progress: 0,
    created_at: 0,
    ...changes[id],
  }));
}

const DONE = { downloaded: 1, download_progress: 100 };

function setup(models: ModelRecord[], activeModelId: string | null = null) {
  const store = new AppStore();
  const show = (m: ModelRecord[], active: string | null) => {
    const state: AppState = { ...initialAppState(), dbReady: true, view: "models", models: m, activeModelId: active };
    store.set({ state, seq: 1, error: null });
  };
  show(models, activeModelId);
  const calls: [string, unknown][] = [];
  const bridge = {
    invoke: vi.fn(async (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      return null;
    }),
    fileChooser: false,
  } as unknown as ModelsBridge;
  render(
    <StoreContext.Provider value={store}>
      <ModelsScreen bridge={bridge} />
    </StoreContext.Provider>,
  );
  return { calls, show };
}

const sections = () => screen.getAllByTestId("models-section").map((el) => el.textContent);
const cards = () => screen.queryAllByTestId("model-card");
const card = (id: string) => cards().find((el) => el.dataset.modelId === id)!;
const cardIds = () => cards().map((el) => el.dataset.modelId);
const buttons = (el: HTMLElement) => within(el).getAllByRole("button").map((b) => b.textContent);
const tags = (el: HTMLElement) => [...el.querySelectorAll(".model-card-tag")].map((t) => t.textContent);

afterEach(cleanup);

describe("ModelsScreen", () => {
  it("shows the header, the information card and the note", () => {
    setup(catalog());
    const root = screen.getByTestId("models-screen");
    expect(within(root).getByRole("button", { name: "Back" })).toBeTruthy();
    expect(within(root).getByRole("heading", { name: "Models" })).toBeTruthy();
    expect(root.textContent).toContain(
      "How ZentaroGPT Works1You ask a question→2Web searched & scraped→3Context cleaned & ranked→4LLM answers naturally",
    );
    const note = root.querySelector(".models-note")!;
    expect(note.textContent).toBe(
      "ZentaroGPT runs 100% offline — all models are quantized (Q4_K_M) and run locally on your device. No data ever leaves your machine.",
    );
    expect(note.querySelector("strong")!.textContent).toBe("100% offline");
  });

  it("shows a fresh catalog as nine available cards", () => {
    setup(catalog());
    expect(sections()).toEqual(["Available Models"]);
    expect(cardIds()).toEqual(IDS);
    for (const el of cards()) {
      expect(tags(el)).toEqual(["Offline", "Q4_K_M"]);
      expect(buttons(el)).toEqual(["Download"]);
    }
    const first = card("m1");
    expect(first.textContent).toContain("Model 1");
    expect(first.textContent).toContain("About model 1");
    expect(first.querySelector(".model-card-size")!.textContent).toBe("1.0 GB");
  });

  it.each([
    {
      name: "one downloaded and active",
      changes: { m3: DONE },
      active: "m3",
      labels: ["Downloaded Model (1)", "Available Models"],
      order: ["m3", "m1", "m2", "m4", "m5", "m6", "m7", "m8", "m9"],
      shown: { m3: ["In Use"], m1: ["Download"] },
    },
    {
      name: "two downloaded, one active",
      changes: { m2: DONE, m5: DONE },
      active: "m5",
      labels: ["Downloaded Model (2)", "Available Models"],
      order: ["m2", "m5", "m1", "m3", "m4", "m6", "m7", "m8", "m9"],
      shown: { m2: ["Remove", "Use Model"], m5: ["In Use"] },
    },
    {
      name: "two downloaded, none active",
      changes: { m2: DONE, m5: DONE },
      active: null,
      labels: ["Downloaded Model (2)", "Available Models"],
      order: ["m2", "m5", "m1", "m3", "m4", "m6", "m7", "m8", "m9"],
      shown: { m2: ["Remove", "Use Model"], m5: ["Remove", "Use Model"] },
    },
  ])("splits the cards: $name", ({ changes, active, labels, order, shown }) => {
    setup(catalog(changes), active);
    expect(sections()).toEqual(labels);
    expect(cardIds()).toEqual(order);
    for (const [id, expected] of Object.entries(shown)) expect(buttons(card(id))).toEqual(expected);
  });

  it("marks the active card with its tags", () => {
    setup(catalog({ m3: DONE }), "m3");
    const active = card("m3");
    expect(active.querySelector(".model-card-active-tag")!.textContent).toBe("Active");
    expect(tags(active)).toEqual(["Downloaded", "Offline", "Q4_K_M"]);
    expect(card("m1").querySelector(".model-card-active-tag")).toBeNull();
  });

  it("says when every model is downloaded", () => {
    setup(catalog(Object.fromEntries(IDS.map((id) => [id, DONE]))), "m1");
    expect(sections()).toEqual(["Downloaded Model (9)", "Available Models"]);
    const available = screen.getAllByTestId("models-section")[1]!.parentElement!;
    expect(available.textContent).toBe("Available ModelsAll models downloaded!");
  });

  it.each([
    { progress: 0, bar: null, button: "Download" },
    { progress: 1, bar: "1%", button: "Downloading..." },
    { progress: 64, bar: "64%", button: "Downloading..." },
    { progress: 100, bar: null, button: "Download" },
  ])("progress $progress", ({ progress, bar, button }) => {
    setup(catalog({ m4: { download_progress: progress } }));
    const el = card("m4");
    const fill = within(el).queryByTestId("model-progress-fill");
    expect(fill?.style.width ?? null).toBe(bar);
    expect(el.querySelector(".model-card-progress-label")?.textContent ?? null).toBe(bar);
    const main = within(el).getByRole("button", { name: button }) as HTMLButtonElement;
    expect(main.disabled).toBe(button === "Downloading...");
  });

  it.each([
    { press: "Back", on: null, calls: [["dispatch", { type: "SET_VIEW", payload: "chat" }]] },
    {
      press: "In Use",
      on: "m3",
      calls: [
        ["selectModel", { id: "m3" }],
        ["dispatch", { type: "SET_VIEW", payload: "chat" }],
      ],
    },
    {
      press: "Use Model",
      on: "m2",
      calls: [
        ["selectModel", { id: "m2" }],
        ["dispatch", { type: "SET_VIEW", payload: "chat" }],
      ],
    },
    { press: "Download", on: "m1", calls: [["downloadModel", { id: "m1" }]] },
    { press: "Downloading...", on: "m4", calls: [] },
  ])("pressing $press on $on", async ({ press, on, calls: expected }) => {
    const { calls } = setup(catalog({ m2: DONE, m3: DONE, m4: { download_progress: 30 } }), "m3");
    const scope = on === null ? screen.getByTestId("models-screen") : card(on);
    fireEvent.click(within(scope).getByRole("button", { name: press }));
    await waitFor(() => expect(calls).toEqual(expected));
  });

  it.each([
    { confirmed: true, calls: [["removeModel", { id: "m2" }]] },
    { confirmed: false, calls: [] },
  ])("removing after confirm $confirmed", async ({ confirmed, calls: expected }) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(confirmed);
    const { calls } = setup(catalog({ m2: DONE }));
    fireEvent.click(within(card("m2")).getByRole("button", { name: "Remove" }));
    expect(confirm).toHaveBeenCalledWith("Remove Model 2? The model will be unloaded from memory.");
    await waitFor(() => expect(calls).toEqual(expected));
  });

  it("moves a card between sections as its record changes", () => {
    const { show } = setup(catalog({ m6: { download_progress: 80 } }));
    expect(buttons(card("m6"))).toEqual(["Downloading..."]);

    act(() => show(catalog({ m6: DONE }), "m6"));
    expect(sections()).toEqual(["Downloaded Model (1)", "Available Models"]);
    expect(cardIds()[0]).toBe("m6");
    expect(buttons(card("m6"))).toEqual(["In Use"]);

    act(() => show(catalog(), null));
    expect(sections()).toEqual(["Available Models"]);
    expect(cardIds()).toEqual(IDS);
  });

  it("draws an imported model file with its badge, its facts and its own quantisation", () => {
    const smol: ModelRecord = {
      id: "imported-0123456789ab",
      name: "SmolLM2 135M Instruct",
      description: "Imported from /home/ada/SmolLM2.gguf",
      size: "98.4 MB",
      url: "",
      local_path: "/data/models/imported-0123456789ab.gguf",
      downloaded: 1,
      download_progress: 100,
      created_at: 5,
      imported: {
        architecture: "llama",
        size_label: "135M",
        quantization: "Q4_1",
        context_length: 8192,
        file_size: 98_424_544,
        source_path: "/home/ada/SmolLM2.gguf",
      },
    };
    setup([...catalog(), smol], null);
    expect(sections()).toEqual(["Downloaded Model (1)", "Available Models"]);
    const el = card(smol.id);
    expect(el.querySelector(".model-card-imported-tag")!.textContent).toBe("Imported");
    expect(within(el).getByTestId("model-facts").textContent).toBe(
      "ArchitecturellamaParameters135MQuantizationQ4_1Context8,192 tokensFile98.4 MB",
    );
    expect(tags(el)).toEqual(["Downloaded", "Offline", "Q4_1"]);
    expect(buttons(el)).toEqual(["Remove", "Use Model"]);
    expect(card("m1").querySelector(".model-card-imported-tag")).toBeNull();

    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(within(el).getByRole("button", { name: "Remove" }));
    expect(confirm).toHaveBeenCalledWith(
      "Remove SmolLM2 135M Instruct? The model will be unloaded from memory. Your file /home/ada/SmolLM2.gguf stays where it is.",
    );
  });

  it("shows an imported file's copy as importing, with its progress", () => {
    const copying: ModelRecord = {
      ...catalog()[0]!,
      id: "imported-aa",
      download_progress: 40,
      imported: {
        architecture: "qwen2",
        size_label: "1.5B",
        quantization: "Q8_0",
        context_length: 32768,
        file_size: 1_650_000_000,
        source_path: "/m/q.gguf",
      },
    };
    setup([copying]);
    const el = card("imported-aa");
    expect(buttons(el)).toEqual(["Importing..."]);
    expect(within(el).getByRole("progressbar", { name: `Importing ${copying.name}` })).toBeTruthy();
  });
});
