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

/**
 * The next index of `ch` at or after each position asked for, for positions that never go
 * back: each character kind is searched through at most once, so a scan stays linear.
 */
class NextIndex {
  private readonly found = new Map<string, number>();

  constructor(private readonly text: string) {}

  /** The first index >= from holding ch, or -1. */
  of(ch: string, from: number): number {
    const known = this.found.get(ch);
    if (known !== undefined && (known === -1 || known >= from)) return known;
    const at = this.text.indexOf(ch, from);
    this.found.set(ch, at);
    return at;
  }
}

/**
 * Splits text into plain, link, bold, italic and inline-code runs, scanning from the left: at
 * each place a link ‘[label](target)’ (label without "]", target without ")"), bold
 * ‘**text**’, italic ‘*text*’ (no "*" inside) and inline code (no backtick inside) are tried
 * in that order. Linear in the text: every search looks forward from a place that only
 * moves on, so no text is searched through twice; plain text between the characters that can
 * open a run is skipped by the regular expression engine, not looked at one by one.
 */
export function formatInline(text: string): Inline[] {
  const out: Inline[] = [];
  const next = new NextIndex(text);
  const opening = /[[*`]/g;
  /** The first place at or after `from` holding a character that can open a run. */
  const candidate = (from: number) => {
    opening.lastIndex = from;
    return opening.exec(text)?.index ?? text.length;
  };
  let last = 0;
  const emit = (at: number, end: number, run: Inline) => {
    if (at > last) out.push({ type: "text", text: text.slice(last, at) });
    out.push(run);
    last = end;
  };
  for (let i = candidate(0); i < text.length; i = candidate(i)) {
    const c = text[i];
    if (c === "[") {
      const close = next.of("]", i + 1);
      if (close > i + 1 && text[close + 1] === "(") {
        const paren = next.of(")", close + 2);
        if (paren > close + 2) {
          emit(i, paren + 1, { type: "link", label: text.slice(i + 1, close), target: text.slice(close + 2, paren) });
          i = paren + 1;
          continue;
        }
      }
    } else if (c === "*") {
      if (text[i + 1] === "*") {
        // Bold, or nothing: italic needs a character other than "*" after its opening one.
        const star = next.of("*", i + 2);
        if (star > i + 2 && text[star + 1] === "*") {
          emit(i, star + 2, { type: "bold", text: text.slice(i + 2, star) });
          i = star + 2;
          continue;
        }
        i++;
        continue;
      }
      const star = next.of("*", i + 1);
      if (star !== -1) {
        emit(i, star + 1, { type: "italic", text: text.slice(i + 1, star) });
        i = star + 1;
        continue;
      }
    } else if (c === "`") {
      const tick = next.of("`", i + 1);
      if (tick > i + 1) {
        emit(i, tick + 1, { type: "code", text: text.slice(i + 1, tick) });
        i = tick + 1;
        continue;
      }
    }
    i++;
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

// ---- long text in segments -----------------------------------------------------------

/**
 * Inline text longer than this is drawn in segments of about this many characters, each its
 * own box that the page lays out only when it comes near the view: a megabyte of text then
 * costs the page what a screenful does.
 */
export const SEGMENT_CHARS = 4096;

/**
 * A word longer than this is an unbroken run the page breaks anywhere; it is drawn without
 * kerning and ligatures, which would make the browser shape the word anew at every break.
 */
export const LONG_WORD_CHARS = 200;

/** Whether the text holds a run of more than `limit` characters without white space. */
export function hasLongWord(text: string, limit = LONG_WORD_CHARS): boolean {
  let run = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    run = c === 32 || c === 10 || c === 9 || c === 13 ? 0 : run + 1;
    if (run > limit) return true;
  }
  return false;
}

/** How far back from a cut a white space is looked for, so that words stay whole. */
const CUT_WINDOW = 256;

function runText(run: Inline): string {
  return run.type === "link" ? run.label : run.text;
}

function withText(run: Inline, text: string): Inline {
  return run.type === "link" ? { ...run, label: text } : { ...run, text };
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

/** Where to cut `text` to keep at most `room` characters: after a white space near there if any. */
function cutAt(text: string, room: number): number {
  for (let i = room; i > Math.max(0, room - CUT_WINDOW); i--) {
    const c = text[i - 1];
    if (c === " " || c === "\n" || c === "\t") return i;
  }
  return isHighSurrogate(text.charCodeAt(room - 1)) ? room - 1 : room;
}

/**
 * The runs in consecutive segments of at most `size` characters of drawn text each; a run
 * that crosses a cut is split in two runs of its kind. All the runs in one segment when
 * they fit.
 */
export function segmentRuns(runs: Inline[], size = SEGMENT_CHARS): Inline[][] {
  let total = 0;
  for (const run of runs) total += runText(run).length;
  if (total <= size) return [runs];
  const segments: Inline[][] = [];
  let current: Inline[] = [];
  let room = size;
  for (const run of runs) {
    let text = runText(run);
    while (text.length > room) {
      const cut = cutAt(text, room);
      if (cut > 0) current.push(withText(run, text.slice(0, cut)));
      if (current.length > 0) segments.push(current);
      current = [];
      room = size;
      text = text.slice(cut);
    }
    if (text.length > 0 || runText(run).length === 0) {
      current.push(text === runText(run) ? run : withText(run, text));
      room -= text.length;
    }
  }
  if (current.length > 0) segments.push(current);
  return segments;
}

/** A code block's text in segments of at most `size` characters, cut after a line end where one is near. */
export function segmentCode(code: string, size = SEGMENT_CHARS): string[] {
  if (code.length <= size) return [code];
  const segments: string[] = [];
  let start = 0;
  while (code.length - start > size) {
    const end = start + size;
    const line = code.lastIndexOf("\n", end - 1);
    let cut = line >= start + size / 2 ? line + 1 : end;
    if (cut === end && isHighSurrogate(code.charCodeAt(end - 1))) cut--;
    segments.push(code.slice(start, cut));
    start = cut;
  }
  segments.push(code.slice(start));
  return segments;
}
