// What a model card shows, worked out from its model record and the active model.

import type { ModelRecord } from "../../bridge/types";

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

export function mainButton(status: CardStatus): MainButton {
  if (status.active) return { kind: "in-use", label: "In Use", enabled: true };
  if (status.downloaded) return { kind: "use", label: "Use Model", enabled: true };
  if (status.downloading) return { kind: "downloading", label: "Downloading...", enabled: false };
  return { kind: "download", label: "Download", enabled: true };
}

export function showsRemove(status: CardStatus): boolean {
  return status.downloaded && !status.active;
}

export function cardTags(status: CardStatus): string[] {
  return status.downloaded ? ["Downloaded", "Offline", "Q4_K_M"] : ["Offline", "Q4_K_M"];
}

export function progressLabel(progress: number): string {
  return `${progress}%`;
}

export function downloadedSectionLabel(count: number): string {
  return `Downloaded Model (${count})`;
}

export function removeConfirmText(name: string): string {
  return `Remove ${name}? The model will be unloaded from memory.`;
}
