import { memo, useState, type ReactNode } from "react";
import { parseMarkdown, parseMarkdownIncremental, type Block, type Inline } from "./markdown";
import { openUrl } from "./openUrl";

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
          <pre>
            <code>{block.code}</code>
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
      return <Tag className={`md-h md-h${block.level}`}>{renderInline(block.content)}</Tag>;
    }
    case "rule":
      return <hr className="md-rule" />;
    case "quote":
      return (
        <blockquote className="md-quote">
          {block.paragraphs.map((p, i) => (
            <p key={i}>{renderInline(p)}</p>
          ))}
        </blockquote>
      );
    case "bullets":
      return (
        <ul className="md-list md-bullets">
          {block.items.map((item, i) => (
            <li key={i} style={item.indent ? { marginLeft: item.indent } : undefined}>
              {renderInline(item.content)}
            </li>
          ))}
        </ul>
      );
    case "numbered":
      return (
        <ol className="md-list md-numbered">
          {block.items.map((item, i) => (
            <li key={i}>{renderInline(item)}</li>
          ))}
        </ol>
      );
    case "paragraph":
      return <p className="md-p">{renderInline(block.content)}</p>;
  }
});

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
  return (
    <div className="md">
      {current.blocks.map((block, i) => (
        <BlockView key={i} block={block} />
      ))}
    </div>
  );
}
