// Conversations taken out as files and brought back: the file's name, the download that
// saves it (in the desktop window the shell puts it in the download folder under a free
// name), and how much of a chosen file goes to the core.

export type ExportFormat = "markdown" | "json";

/** Larger files are refused by the core; one byte more is enough for it to say so. */
export const IMPORT_LIMIT_BYTES = 10 * 1024 * 1024;

const EXTENSION: Record<ExportFormat, string> = { markdown: ".md", json: ".json" };
const MIME: Record<ExportFormat, string> = {
  markdown: "text/markdown;charset=utf-8",
  json: "application/json;charset=utf-8",
};

/**
 * A file name made from a title: no path separators, reserved or control characters, no
 * leading dots, at most 80 characters before the extension; "conversation" when nothing is left.
 */
export function exportFileName(title: string, format: ExportFormat): string {
  const cleaned = title
    .replace(/[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069/\\:*?"<>|]/g, " ")
    .replace(/\s+/g, " ")
    .replace(/^[.\s]+/, "")
    .trim();
  const short = Array.from(cleaned).slice(0, 80).join("").trim();
  return (short === "" ? "conversation" : short) + EXTENSION[format];
}

/** Offers the text as a download under the name. */
export function saveText(name: string, text: string, format: ExportFormat): void {
  const url = URL.createObjectURL(new Blob([text], { type: MIME[format] }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

/** What of a chosen file is sent to the core: all of it, or enough to be refused as too large. */
export function importText(file: Blob): Promise<string> {
  return file.size > IMPORT_LIMIT_BYTES ? file.slice(0, IMPORT_LIMIT_BYTES + 1).text() : file.text();
}
