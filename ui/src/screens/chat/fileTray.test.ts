import { describe, expect, it } from "vitest";
import type { DocumentStatus } from "../../bridge/types";
import { canRemove, fileDetails, fileIconKind, formatFileSize, statusIconKind, statusTone } from "./fileTray";

describe("formatFileSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [5_500_000, "5.2 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe("fileDetails", () => {
  it.each([
    { size: 0, chunks: 0, details: { size: null, chunks: null } },
    { size: 1536, chunks: 0, details: { size: "1.5 KB", chunks: null } },
    { size: 0, chunks: 12, details: { size: null, chunks: "12 chunks" } },
    { size: 200, chunks: 1, details: { size: "200 B", chunks: "1 chunks" } },
  ])("$size bytes, $chunks chunks", ({ size, chunks, details }) => {
    expect(fileDetails(size, chunks)).toEqual(details);
  });
});

describe("fileIconKind", () => {
  it.each([
    ["pdf", "pdf"],
    ["docx", "docx"],
    ["txt", "txt"],
    ["png", "image"],
    ["jpg", "image"],
    ["jpeg", "image"],
    ["webp", "image"],
    ["", "file"],
    ["csv", "file"],
  ])("%j draws %s", (type, kind) => {
    expect(fileIconKind(type)).toBe(kind);
  });
});

describe("status badge", () => {
  it.each<[DocumentStatus, string, string, boolean]>([
    ["uploading", "busy", "loader", false],
    ["extracting", "busy", "arrows", false],
    ["embedding", "busy", "clock", false],
    ["ready", "ready", "check", true],
    ["error", "error", "alert", true],
  ])("%s: tone %s, icon %s, removable %s", (status, tone, icon, removable) => {
    expect(statusTone(status)).toBe(tone);
    expect(statusIconKind(status)).toBe(icon);
    expect(canRemove(status)).toBe(removable);
  });
});
