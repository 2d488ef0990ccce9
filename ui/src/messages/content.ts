// The split of a message's stored content into what its bubble shows: the sources block,
// the reply text, the diagram block and whether the thinking indicator stands in for them.

/** A web result shown as a source card. */
export interface WebSource {
  title: string;
  url: string;
  snippet: string;
}

/** A picture from an image search. */
export interface WebImage {
  title: string;
  /** The page the picture belongs to. */
  url: string;
  /** The full picture. */
  image: string;
  thumbnail: string;
  /** A provider label such as "Bing Images"; may be empty. */
  source: string;
}

export interface MessageParts {
  /** The text drawn through the Markdown renderer. */
  reply: string;
  /** The diagram data text; empty when no diagram is drawn. */
  diagram: string;
  sources: WebSource[];
  images: WebImage[];
  /** The thinking indicator replaces the text and the diagram. */
  thinking: boolean;
}

export const DIAGRAM_START = "[DIAGRAM_START]";
export const DIAGRAM_END = "[DIAGRAM_END]";
export const SOURCES_START = "[SOURCES_START]";
export const SOURCES_END = "[SOURCES_END]";

/**
 * The core breaks a marker that the model writes in its reply with a word joiner before its
 * "]", so it can never open or close a block; the reply is drawn without the joiner.
 */
const BROKEN_MARKER = /\[(SOURCES_START|SOURCES_END|DIAGRAM_START|DIAGRAM_END)\u2060\]/g;

/** The reply text as the model wrote it: markers it wrote read as they were written. */
export function restoreMarkers(reply: string): string {
  return reply.includes("\u2060") ? reply.replace(BROKEN_MARKER, "[$1]") : reply;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function records(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value)
    ? value.filter((v): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v))
    : [];
}

function toSource(r: Record<string, unknown>): WebSource {
  return { title: text(r.title), url: text(r.url), snippet: text(r.snippet) };
}

function toImage(r: Record<string, unknown>): WebImage {
  return {
    title: text(r.title),
    url: text(r.url),
    image: text(r.image),
    thumbnail: text(r.thumbnail),
    source: text(r.source),
  };
}

const isSpace = (c: string | undefined) => c === " " || c === "\t" || c === "\n" || c === "\r";

function skipSpace(s: string, i: number): number {
  while (i < s.length && isSpace(s[i])) i++;
  return i;
}

/** The index after the string whose opening quote is at i, or -1. */
function stringEnd(s: string, i: number): number {
  for (i++; i < s.length; i++) {
    const c = s[i];
    if (c === "\\") i++;
    else if (c === '"') return i + 1;
  }
  return -1;
}

/** Deeper than any block the core writes (three levels); deeper values are no block. */
const MAX_BLOCK_DEPTH = 32;

/**
 * Where the JSON value starting at `from` (after white space) ends, read by its brackets
 * and strings alone; -1 when there is none or it nests deeper than MAX_BLOCK_DEPTH. Linear
 * in the text.
 */
export function jsonValueEnd(s: string, from: number): number {
  let i = skipSpace(s, from);
  if (i >= s.length) return -1;
  const first = s[i];
  if (first === '"') return stringEnd(s, i);
  if (first === "{" || first === "[") {
    let depth = 0;
    for (; i < s.length; i++) {
      const c = s[i];
      if (c === '"') {
        i = stringEnd(s, i);
        if (i === -1) return -1;
        i--;
      } else if (c === "{" || c === "[") {
        if (++depth > MAX_BLOCK_DEPTH) return -1;
      } else if (c === "}" || c === "]") {
        if (--depth === 0) return i + 1;
      }
    }
    return -1;
  }
  const start = i;
  while (i < s.length && /[0-9A-Za-z+\-.]/.test(s[i]!)) i++;
  return i > start ? i : -1;
}

/**
 * The sources block at the very start of the content, read by its structure: the start
 * marker, one JSON value, the end marker. Null when the content does not start so.
 */
function readSourcesBlock(content: string): { json: string; end: number } | null {
  if (!content.startsWith(SOURCES_START)) return null;
  const valueEnd = jsonValueEnd(content, SOURCES_START.length);
  if (valueEnd === -1) return null;
  const marker = skipSpace(content, valueEnd);
  if (!content.startsWith(SOURCES_END, marker)) return null;
  return { json: content.slice(SOURCES_START.length, valueEnd), end: marker + SOURCES_END.length };
}

export function splitContent(role: "user" | "assistant", content: string, streaming = false): MessageParts {
  const parts: MessageParts = { reply: content, diagram: "", sources: [], images: [], thinking: false };
  if (role !== "assistant") return parts;

  // The sources block first, by its structure: a marker inside its JSON (in replies stored
  // before the core escaped them) neither ends it nor starts a diagram.
  let rest = content;
  const block = readSourcesBlock(content);
  if (block) {
    try {
      const parsed: unknown = JSON.parse(block.json);
      if (Array.isArray(parsed)) {
        parts.sources = records(parsed).map(toSource);
      } else if (typeof parsed === "object" && parsed !== null) {
        const fields = parsed as Record<string, unknown>;
        parts.sources = records(fields.sources).map(toSource);
        parts.images = records(fields.images).map(toImage);
      }
      rest = content.slice(block.end);
    } catch (err) {
      console.error("Failed to parse sources JSON", err);
    }
  } else if (content.startsWith(SOURCES_START) && content.includes(SOURCES_END)) {
    console.error("Failed to parse sources JSON", new SyntaxError("no JSON value between the markers"));
  }

  // Then the diagram block, after the sources block: the reply text never holds a marker
  // the core did not write.
  parts.reply = rest;
  const diagramAt = rest.indexOf(DIAGRAM_START);
  if (diagramAt !== -1) {
    parts.reply = rest.slice(0, diagramAt);
    const after = rest.slice(diagramAt + DIAGRAM_START.length);
    const end = after.indexOf(DIAGRAM_END);
    if (end !== -1) parts.diagram = after.slice(0, end);
  }
  parts.reply = restoreMarkers(parts.reply);

  parts.thinking = parts.reply === "" && streaming;
  return parts;
}
