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

export function splitContent(role: "user" | "assistant", content: string, streaming = false): MessageParts {
  const parts: MessageParts = { reply: content, diagram: "", sources: [], images: [], thinking: false };
  if (role !== "assistant") return parts;

  const diagramAt = content.indexOf(DIAGRAM_START);
  if (diagramAt !== -1) {
    parts.reply = content.slice(0, diagramAt);
    const after = content.slice(diagramAt + DIAGRAM_START.length);
    const end = after.indexOf(DIAGRAM_END);
    if (end !== -1) parts.diagram = after.slice(0, end);
  }

  const sourcesEnd = parts.reply.indexOf(SOURCES_END);
  if (parts.reply.startsWith(SOURCES_START) && sourcesEnd !== -1) {
    try {
      const parsed: unknown = JSON.parse(parts.reply.slice(SOURCES_START.length, sourcesEnd));
      if (Array.isArray(parsed)) {
        parts.sources = records(parsed).map(toSource);
      } else if (typeof parsed === "object" && parsed !== null) {
        const block = parsed as Record<string, unknown>;
        parts.sources = records(block.sources).map(toSource);
        parts.images = records(block.images).map(toImage);
      }
      parts.reply = parts.reply.slice(sourcesEnd + SOURCES_END.length);
    } catch (err) {
      console.error("Failed to parse sources JSON", err);
    }
  }

  parts.thinking = parts.reply === "" && streaming;
  return parts;
}
