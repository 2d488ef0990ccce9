// How the context file tray shows one uploaded document: its size, icon and status badge.

import type { DocumentStatus } from "../../bridge/types";
import type { FileIconKind, StatusIconKind } from "../../components/icons";

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function fileIconKind(fileType: string): FileIconKind {
  switch (fileType) {
    case "pdf":
      return "pdf";
    case "docx":
      return "docx";
    case "txt":
      return "txt";
    case "png":
    case "jpg":
    case "jpeg":
    case "webp":
      return "image";
    default:
      return "file";
  }
}

export type StatusTone = "busy" | "ready" | "error";

export function statusTone(status: DocumentStatus): StatusTone {
  if (status === "ready") return "ready";
  if (status === "error") return "error";
  return "busy";
}

export function statusIconKind(status: DocumentStatus): StatusIconKind {
  switch (status) {
    case "uploading":
      return "loader";
    case "extracting":
      return "arrows";
    case "embedding":
      return "clock";
    case "ready":
      return "check";
    case "error":
      return "alert";
  }
}

/** A document can be removed only once its processing has finished, either way. */
export function canRemove(status: DocumentStatus): boolean {
  return status === "ready" || status === "error";
}

/** The second line of a tray item: size and chunk count when known. */
export function fileDetails(fileSize: number, chunkCount: number): { size: string | null; chunks: string | null } {
  return {
    size: fileSize > 0 ? formatFileSize(fileSize) : null,
    chunks: chunkCount > 0 ? `${chunkCount} chunks` : null,
  };
}
