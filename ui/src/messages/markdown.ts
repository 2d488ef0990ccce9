// The line-based Markdown renderer of message text: text in, a list of plain-data blocks
// out. Nothing here produces markup; the views turn blocks into elements.

/** A run of inline text. Inner texts are never formatted further. */
export type Inline =
  | { type: "text"; text: string }
  | { type: "bold"; text: string }
  | { type: "italic"; text: string }
  | { type: "code"; text: string }
  | { type: "link"; label: string; target: string };

export interface BulletItem {
  /** Indent in px: 12 × floor(leading whitespace / 2). */
  indent: number;
  content: Inline[];
}

interface Lines {
  /** Index of the block's first line in the text. */
  line: number;
  /**
   * Index of the furthest line looked at while reading the block (the line count when the
   * reading reached the end of the text). Used to re-read only what new text can change.
   */
  seen: number;
}

export type Block = Lines &
  (
    | { type: "code"; lang: string; code: string }
    | { type: "table"; header: string[]; rows: string[][] }
    | { type: "heading"; level: 1 | 2 | 3 | 4; content: Inline[] }
    | { type: "rule" }
    | { type: "quote"; paragraphs: Inline[][] }
    | { type: "bullets"; items: BulletItem[] }
    | { type: "numbered"; items: Inline[][] }
    | { type: "paragraph"; content: Inline[] }
  );

const INLINE = /\[([^\]]+)\]\(([^)]+)\)|\*\*([^*]+)\*\*|\*([^*]+)\*|`([^`]+)`/g;

/** Splits text into plain, link, bold, italic and inline-code runs, scanning from the left. */
export function formatInline(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    const at = m.index;
    if (at > last) out.push({ type: "text", text: text.slice(last, at) });
    if (m[1] !== undefined) out.push({ type: "link", label: m[1], target: m[2]! });
    else if (m[3] !== undefined) out.push({ type: "bold", text: m[3] });
    else if (m[4] !== undefined) out.push({ type: "italic", text: m[4] });
    else out.push({ type: "code", text: m[5]! });
    last = at + m[0].length;
  }
  if (last < text.length) out.push({ type: "text", text: text.slice(last) });
  return out;
}

const FENCE = /^\s*```/;
const TABLE_SEPARATOR = /^[\s\-|:]+$/;
const HEADING = /^(#{1,4})\s+([\s\S]*)$/;
const RULE = /^(?:-{3,}|\*{3,}|_{3,})\s*$/;
const BULLET = /^(\s*)[-*+]\s+([\s\S]*)$/;
const NUMBERED = /^\s*\d+\.\s+([\s\S]*)$/;
const BLANK = /^\s*$/;
/** Line starts (at the very first character) that end a paragraph. */
const PARAGRAPH_BREAK = /^(?:#{1,4}\s|```|>\s|[-*+]\s|\d+\.\s)/;

function tableCells(line: string): string[] {
  return line
    .split("|")
    .map((piece) => piece.trim())
    .slice(1, -1);
}

/** Reads blocks from a window of lines; `base` is the text index of the window's first line. */
class Reader {
  private seen = 0;

  constructor(
    private readonly lines: string[],
    private readonly base: number,
  ) {}

  private get end(): number {
    return this.base + this.lines.length;
  }

  /** The line at text index i, or undefined past the end; remembers how far it looked. */
  private at(i: number): string | undefined {
    if (i > this.seen) this.seen = Math.min(i, this.end);
    return i < this.end ? this.lines[i - this.base] : undefined;
  }

  readFrom(start: number): Block[] {
    const blocks: Block[] = [];
    let i = start;
    while (i < this.end) {
      this.seen = i;
      const next = this.readBlock(i, blocks);
      i = next;
    }
    return blocks;
  }

  /** Reads the block starting at line i (if any) into `out`; returns the next line index. */
  private readBlock(i: number, out: Block[]): number {
    const line = this.at(i)!;
    const start = i;
    const push = (block: Block) => out.push(block);

    if (FENCE.test(line)) {
      const lang = line.trim().slice(3).trim();
      const code: string[] = [];
      i++;
      for (let l = this.at(i); l !== undefined && !FENCE.test(l); l = this.at(++i)) code.push(l);
      if (i < this.end) i++; // the closing fence
      push({ type: "code", line: start, seen: this.seen, lang, code: code.join("\n") });
      return i;
    }

    if (line.includes("|")) {
      const separator = this.at(i + 1);
      if (separator !== undefined && TABLE_SEPARATOR.test(separator)) {
        const rows: string[][] = [];
        let j = i;
        for (let l: string | undefined = line; l !== undefined && l.includes("|"); l = this.at(++j)) {
          const cells = tableCells(l);
          if (cells.length > 0) rows.push(cells);
        }
        if (rows.length >= 2) {
          push({ type: "table", line: start, seen: this.seen, header: rows[0]!, rows: rows.slice(2) });
          return j;
        }
        // Fewer than two rows make no table: the line is read by the rules below.
      }
    }

    const heading = HEADING.exec(line);
    if (heading) {
      const level = heading[1]!.length as 1 | 2 | 3 | 4;
      push({ type: "heading", line: start, seen: this.seen, level, content: formatInline(heading[2]!.trim()) });
      return i + 1;
    }

    if (RULE.test(line)) {
      push({ type: "rule", line: start, seen: this.seen });
      return i + 1;
    }

    if (line.startsWith("> ")) {
      const paragraphs: Inline[][] = [];
      for (let l: string | undefined = line; l !== undefined && l.startsWith(">"); l = this.at(++i)) {
        paragraphs.push(formatInline(l.slice(1).replace(/^\s/, "")));
      }
      push({ type: "quote", line: start, seen: this.seen, paragraphs });
      return i;
    }

    if (BULLET.test(line)) {
      const items: BulletItem[] = [];
      for (let m = BULLET.exec(line); m; m = BULLET.exec(this.at(++i) ?? "\n")) {
        items.push({ indent: 12 * Math.floor(m[1]!.length / 2), content: formatInline(m[2]!.trim()) });
      }
      push({ type: "bullets", line: start, seen: this.seen, items });
      return i;
    }

    if (NUMBERED.test(line)) {
      const items: Inline[][] = [];
      for (let m = NUMBERED.exec(line); m; m = NUMBERED.exec(this.at(++i) ?? "\n")) {
        items.push(formatInline(m[1]!.trim()));
      }
      push({ type: "numbered", line: start, seen: this.seen, items });
      return i;
    }

    if (BLANK.test(line)) return i + 1;

    const joined = [line];
    for (let l = this.at(++i); l !== undefined && !endsParagraph(l); l = this.at(++i)) joined.push(l);
    push({ type: "paragraph", line: start, seen: this.seen, content: formatInline(joined.join(" ")) });
    return i;
  }
}

function endsParagraph(line: string): boolean {
  return BLANK.test(line) || line.includes("|") || PARAGRAPH_BREAK.test(line) || RULE.test(line);
}

/** Renders a whole text into blocks. */
export function parseMarkdown(text: string): Block[] {
  return new Reader(text.split("\n"), 0).readFrom(0);
}

/**
 * Renders `nextText`, which extends `prevText` (whose blocks are `prevBlocks`), re-reading
 * only from the start of the last block — or from an earlier block when its reading looked
 * at the last line of `prevText`, the one line that new text can change. The blocks before
 * the re-read point are returned as the very same objects. Text that does not extend
 * `prevText` is rendered afresh.
 */
export function parseMarkdownIncremental(prevText: string, prevBlocks: readonly Block[], nextText: string): Block[] {
  if (nextText === prevText) return prevBlocks as Block[];
  if (prevBlocks.length === 0 || !nextText.startsWith(prevText)) return parseMarkdown(nextText);

  let lastPrevLine = 0;
  for (let at = prevText.indexOf("\n"); at !== -1; at = prevText.indexOf("\n", at + 1)) lastPrevLine++;

  let keep = prevBlocks.length - 1;
  for (let k = keep - 1; k >= 0; k--) if (prevBlocks[k]!.seen >= lastPrevLine) keep = k;
  const from = prevBlocks[keep]!.line;

  let offset = 0;
  for (let n = 0; n < from; n++) offset = nextText.indexOf("\n", offset) + 1;
  const reread = new Reader(nextText.slice(offset).split("\n"), from).readFrom(from);
  return [...prevBlocks.slice(0, keep), ...reread];
}
