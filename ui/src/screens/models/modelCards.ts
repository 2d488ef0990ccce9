// What a model card shows, worked out from its model record and the active model.

import type { ImportedFacts, ModelRecord } from "../../bridge/types";

export interface CardStatus {
  active: boolean;
  downloaded: boolean;
  /** A download is under way: progress above 0 and below 100. */
  downloading: boolean;
}

export type MainButtonKind = "in-use" | "use" | "downloading" | "download";

export interface MainButton {
  kind: MainButtonKind;
  label: string;
  enabled: boolean;
}

export function cardStatus(model: ModelRecord, activeModelId: string | null): CardStatus {
  return {
    active: activeModelId !== null && model.id === activeModelId,
    downloaded: model.downloaded === 1,
    downloading: model.download_progress > 0 && model.download_progress < 100,
  };
}

/** The downloaded models and the rest, each in list order. */
export function splitModels(models: readonly ModelRecord[]): {
  downloaded: ModelRecord[];
  available: ModelRecord[];
} {
  const downloaded: ModelRecord[] = [];
  const available: ModelRecord[] = [];
  for (const model of models) (model.downloaded === 1 ? downloaded : available).push(model);
  return { downloaded, available };
}

/** `imported`: a model file being copied in rather than downloaded. */
export function mainButton(status: CardStatus, imported = false): MainButton {
  if (status.active) return { kind: "in-use", label: "In Use", enabled: true };
  if (status.downloaded) return { kind: "use", label: "Use Model", enabled: true };
  if (status.downloading)
    return { kind: "downloading", label: imported ? "Importing..." : "Downloading...", enabled: false };
  return { kind: "download", label: "Download", enabled: true };
}

export function showsRemove(status: CardStatus): boolean {
  return status.downloaded && !status.active;
}

/** The footer's tags; an imported file's quantisation is its own, not the catalog's. */
export function cardTags(status: CardStatus, imported?: ImportedFacts): string[] {
  const quantization = imported ? imported.quantization || "GGUF" : "Q4_K_M";
  return status.downloaded ? ["Downloaded", "Offline", quantization] : ["Offline", quantization];
}

export interface CardFact {
  label: string;
  value: string;
}

/** What an imported file says about itself, as the card lists it; facts the file leaves out are left out. */
export function importedFacts(imported: ImportedFacts): CardFact[] {
  const facts: CardFact[] = [];
  if (imported.architecture) facts.push({ label: "Architecture", value: imported.architecture });
  if (imported.size_label) facts.push({ label: "Parameters", value: imported.size_label });
  if (imported.quantization) facts.push({ label: "Quantization", value: imported.quantization });
  if (imported.context_length > 0)
    facts.push({ label: "Context", value: `${imported.context_length.toLocaleString("en-US")} tokens` });
  facts.push({ label: "File", value: fileSizeText(imported.file_size) });
  return facts;
}

/** "98.4 MB", "4.92 GB": a file's size in decimal units, at most three figures. */
export function fileSizeText(bytes: number): string {
  const units: [number, string][] = [
    [1e9, "GB"],
    [1e6, "MB"],
    [1e3, "kB"],
  ];
  for (const [size, unit] of units) {
    if (bytes >= size) return `${Number((bytes / size).toPrecision(3))} ${unit}`;
  }
  return `${bytes} B`;
}

export function progressLabel(progress: number): string {
  return `${progress}%`;
}

export function downloadedSectionLabel(count: number): string {
  return `Downloaded Model (${count})`;
}

/** For an imported model, the text also says that the user's own file stays. */
export function removeConfirmText(name: string, imported?: ImportedFacts): string {
  const text = `Remove ${name}? The model will be unloaded from memory.`;
  return imported ? `${text} Your file ${imported.source_path} stays where it is.` : text;
}
