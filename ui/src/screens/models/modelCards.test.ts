import { describe, expect, it } from "vitest";
import type { ModelRecord } from "../../bridge/types";
import {
  cardStatus,
  cardTags,
  downloadedSectionLabel,
  fileSizeText,
  importedFacts,
  mainButton,
  progressLabel,
  removeConfirmText,
  showsRemove,
  splitModels,
} from "./modelCards";

function model(id: string, downloaded: number, download_progress: number): ModelRecord {
  return {
    id,
    name: id.toUpperCase(),
    description: "",
    size: "1 GB",
    url: "",
    local_path: null,
    downloaded,
    download_progress,
    created_at: 0,
  };
}

describe("cards", () => {
  it.each([
    // downloaded, progress, active id -> button, enabled, remove, tags
    [0, 0, null, "Download", true, false, ["Offline", "Q4_K_M"]],
    [0, 1, null, "Downloading...", false, false, ["Offline", "Q4_K_M"]],
    [0, 99, null, "Downloading...", false, false, ["Offline", "Q4_K_M"]],
    [0, 100, null, "Download", true, false, ["Offline", "Q4_K_M"]],
    [1, 100, null, "Use Model", true, true, ["Downloaded", "Offline", "Q4_K_M"]],
    [1, 100, "other", "Use Model", true, true, ["Downloaded", "Offline", "Q4_K_M"]],
    [1, 100, "m", "In Use", true, false, ["Downloaded", "Offline", "Q4_K_M"]],
  ] as const)(
    "downloaded %i, progress %i, active %s -> %s",
    (downloaded, progress, activeId, label, enabled, remove, tags) => {
      const status = cardStatus(model("m", downloaded, progress), activeId);
      expect(mainButton(status)).toMatchObject({ label, enabled });
      expect(showsRemove(status)).toBe(remove);
      expect(cardTags(status)).toEqual(tags);
    },
  );

  it.each([
    [0, false],
    [1, true],
    [50, true],
    [99, true],
    [100, false],
  ])("progress %i downloading: %s", (progress, downloading) => {
    expect(cardStatus(model("m", 0, progress), null).downloading).toBe(downloading);
  });

  it("splits the list into downloaded and available, keeping the order", () => {
    const { downloaded, available } = splitModels([
      model("a", 0, 0),
      model("b", 1, 100),
      model("c", 0, 40),
      model("d", 1, 100),
    ]);
    expect(downloaded.map((m) => m.id)).toEqual(["b", "d"]);
    expect(available.map((m) => m.id)).toEqual(["a", "c"]);
  });

  it.each([
    [() => progressLabel(1), "1%"],
    [() => progressLabel(57), "57%"],
    [() => downloadedSectionLabel(2), "Downloaded Model (2)"],
    [() => removeConfirmText("Qwen 2.5"), "Remove Qwen 2.5? The model will be unloaded from memory."],
  ])("text %#", (make, text) => {
    expect(make()).toBe(text);
  });
});

describe("imported cards", () => {
  const smol = {
    architecture: "llama",
    size_label: "135M",
    quantization: "Q4_1",
    context_length: 8192,
    file_size: 98_424_544,
    source_path: "/home/ada/models/SmolLM2-135M-Instruct.Q4_1.gguf",
  };

  it("lists the facts the file gives, in order", () => {
    expect(importedFacts(smol)).toEqual([
      { label: "Architecture", value: "llama" },
      { label: "Parameters", value: "135M" },
      { label: "Quantization", value: "Q4_1" },
      { label: "Context", value: "8,192 tokens" },
      { label: "File", value: "98.4 MB" },
    ]);
    expect(importedFacts({ ...smol, quantization: "", context_length: 0 }).map((f) => f.label)).toEqual([
      "Architecture",
      "Parameters",
      "File",
    ]);
  });

  it("tags a file with its own quantisation", () => {
    const status = cardStatus(model("m", 1, 100), null);
    expect(cardTags(status, smol)).toEqual(["Downloaded", "Offline", "Q4_1"]);
    expect(cardTags(status, { ...smol, quantization: "" })).toEqual(["Downloaded", "Offline", "GGUF"]);
  });

  it.each([
    [512, "512 B"],
    [1_000, "1 kB"],
    [98_424_544, "98.4 MB"],
    [1_500_000_000, "1.5 GB"],
    [4_920_000_000, "4.92 GB"],
    [123_456_789_012, "123 GB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(fileSizeText(bytes)).toBe(text);
  });
});
