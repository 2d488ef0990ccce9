import { memo, useState, type ReactNode } from "react";
import {
  hasLongWord,
  parseMarkdown,
  parseMarkdownIncremental,
  segmentCode,
  segmentRuns,
  type Block,
  type Inline,
} from "./markdown";
import { openUrl } from "./openUrl";
import { CopyButton } from "./CopyButton";

function renderInline(runs: Inline[]): ReactNode[] {
  return runs.map((run, i) => {
    switch (run.type) {
      case "text":
        return run.text;
      case "bold":
        return <strong key={i}>{run.text}</strong>;
      case "italic":
        return <em key={i}>{run.text}</em>;
      case "code":
        return (
          <code key={i} className="md-inline-code">
            {run.text}
          </code>
        );
      case "link":
        // A button, never an address the page itself could follow.
        return (
          <button key={i} type="button" className="md-link" title={run.target} onClick={() => void openUrl(run.target)}>
            {run.label}
          </button>
        );
    }
  });
}

/** A box's likely height before it is laid out: `lines` lines of `lineHeight` px. */
const boxEstimate = (lines: number, lineHeight: number) => ({
  containIntrinsicBlockSize: `auto ${Math.max(1, Math.ceil(lines)) * lineHeight}px`,
});

const runText = (run: Inline) => (run.type === "link" ? run.label : run.text);

/** Whether two lists of runs draw the same text, in the same kinds, to the same targets. */
function sameRuns(a: Inline[], b: Inline[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i]!;
    const y = b[i]!;
    if (x.type !== y.type || runText(x) !== runText(y)) return false;
    if (x.type === "link" && y.type === "link" && x.target !== y.target) return false;
  }
  return true;
}

/**
 * One segment of a long flow. While a reply streams, only its last segments change: the
 * others are neither drawn again nor searched again for long words.
 */
const Segment = memo(
  function Segment({ runs }: { runs: Inline[] }) {
    const text = runs.map(runText).join("");
    return (
      <span
        className={hasLongWord(text) ? "md-seg md-seg--unbroken" : "md-seg"}
        style={boxEstimate(text.length / 70, 25)}
      >
        {renderInline(runs)}
      </span>
    );
  },
  (before, after) => sameRuns(before.runs, after.runs),
);

/**
 * Inline runs as a flow of text; a long flow as segments the page lays out only near the
 * view (each about SEGMENT_CHARS characters, some 70 to a line of the bubble). Text with
 * an unbroken run of letters is drawn in a segment that breaks it cheaply.
 */
function renderFlow(runs: Inline[]): ReactNode {
  const segments = segmentRuns(runs);
  if (segments.length === 1 && !hasLongWord(runs.map(runText).join(""))) return renderInline(runs);
  return segments.map((segment, i) => <Segment key={i} runs={segment} />);
}

/** A code block's text; a long one as segments of whole lines, laid out only near the view. */
function renderCode(code: string): ReactNode {
  const segments = segmentCode(code);
  if (segments.length === 1) return code;
  return segments.map((segment, i) => {
    let lines = 1;
    for (let at = segment.indexOf("\n"); at !== -1; at = segment.indexOf("\n", at + 1)) lines++;
    return (
      <span key={i} className="md-seg md-seg--code" style={boxEstimate(lines, 22)}>
        {segment}
      </span>
    );
  });
}

const HEADING_TAGS = { 1: "h2", 2: "h3", 3: "h4", 4: "h5" } as const;

/** One block; redrawn only when its block object changes. */
const BlockView = memo(function BlockView({ block }: { block: Block }) {
  switch (block.type) {
    case "code":
      return (
        <div className="md-code">
          {block.lang && <span className="md-code-lang">{block.lang}</span>}
          <span className="md-code-dots" aria-hidden="true">
            <span />
            <span />
            <span />
          </span>
          <CopyButton className="md-code-copy" label="Copy code" text={() => block.code} />
          <pre>
            <code>{renderCode(block.code)}</code>
          </pre>
        </div>
      );
    case "table":
      return (
        <div className="md-table-wrap">
          <table className="md-table">
            <thead>
              <tr>
                {block.header.map((cell, i) => (
                  <th key={i}>{cell}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, i) => (
                    <td key={i}>{cell}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case "heading": {
      const Tag = HEADING_TAGS[block.level];
      return <Tag className={`md-h md-h${block.level}`}>{renderFlow(block.content)}</Tag>;
    }
    case "rule":
      return <hr className="md-rule" />;
    case "quote":
      return (
        <blockquote className="md-quote">
          {block.paragraphs.map((p, i) => (
            <p key={i}>{renderFlow(p)}</p>
          ))}
        </blockquote>
      );
    case "bullets":
      return (
        <ul className="md-list md-bullets">
          {block.items.map((item, i) => (
            <li key={i} style={item.indent ? { marginLeft: item.indent } : undefined}>
              {renderFlow(item.content)}
            </li>
          ))}
        </ul>
      );
    case "numbered":
      return (
        <ol className="md-list md-numbered">
          {block.items.map((item, i) => (
            <li key={i}>{renderFlow(item)}</li>
          ))}
        </ol>
      );
    case "paragraph":
      return <p className="md-p">{renderFlow(block.content)}</p>;
  }
});

/**
 * Blocks are drawn in groups of this many. A streaming reply changes only its last group:
 * the page re-renders, lays out and paints that one, and takes the earlier groups as they were
 * (each is a paint layer of its own, whose drawing the browser keeps).
 */
export const GROUP_BLOCKS = 16;

const sameBlocks = (a: { blocks: Block[] }, b: { blocks: Block[] }) =>
  a.blocks.length === b.blocks.length && a.blocks.every((block, i) => block === b.blocks[i]);

const BlockGroup = memo(function BlockGroup({ blocks }: { blocks: Block[] }) {
  return (
    <div className="md-group">
      {blocks.map((block, i) => (
        <BlockView key={i} block={block} />
      ))}
    </div>
  );
}, sameBlocks);

interface Rendered {
  text: string;
  blocks: Block[];
}

/**
 * Message text drawn as Markdown. When the text grows (a streaming reply), only the blocks
 * from the last one on are read again, and the earlier blocks are not redrawn.
 */
export function MarkdownView({ text }: { text: string }) {
  const [rendered, setRendered] = useState<Rendered>(() => ({ text, blocks: parseMarkdown(text) }));
  let current = rendered;
  if (rendered.text !== text) {
    current = { text, blocks: parseMarkdownIncremental(rendered.text, rendered.blocks, text) };
    setRendered(current);
  }
  const groups: ReactNode[] = [];
  for (let at = 0; at < current.blocks.length; at += GROUP_BLOCKS) {
    groups.push(<BlockGroup key={at} blocks={current.blocks.slice(at, at + GROUP_BLOCKS)} />);
  }
  return <div className="md">{groups}</div>;
}
