// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const openUrl = vi.hoisted(() => vi.fn(() => Promise.resolve()));
vi.mock("./openUrl", () => ({ openUrl }));

const { MessageRow } = await import("./MessageRow");
const { GROUP_BLOCKS } = await import("./MarkdownView");
type Msg = Parameters<typeof MessageRow>[0]["message"];

afterEach(cleanup);

const sources = '[SOURCES_START]{"sources":[{"title":"T","url":"https://a.org","snippet":"S"}],"images":[]}[SOURCES_END]';

function row(message: Msg) {
  render(<MessageRow message={message} />);
  return screen.getByTestId("message-row");
}

interface Seen {
  avatar: boolean;
  panel: boolean;
  thinking: boolean;
  cursor: boolean;
  diagram: boolean;
  text: string;
}

function seen(el: HTMLElement): Seen {
  const q = within(el);
  return {
    avatar: q.queryByAltText("ZentaroGPT Avatar")?.getAttribute("src") === "/logo-dark.png",
    panel: q.queryByTestId("sources-panel") !== null,
    thinking: q.queryByTestId("thinking-indicator") !== null,
    cursor: q.queryByTestId("streaming-cursor") !== null,
    diagram: q.queryByTestId("diagram-block") !== null,
    text: el.querySelector(".md")?.textContent ?? "",
  };
}

describe("MessageRow", () => {
  const base: Seen = { avatar: true, panel: false, thinking: false, cursor: false, diagram: false, text: "" };

  it.each<[string, Msg, Seen]>([
    ["a user message", { role: "user", content: "Hi **there**" }, { ...base, avatar: false, text: "Hi there" }],
    ["a finished reply", { role: "assistant", content: "Hello" }, { ...base, text: "Hello" }],
    ["a streaming reply", { role: "assistant", content: "Hel", streaming: true }, { ...base, cursor: true, text: "Hel" }],
    ["a reply not yet begun", { role: "assistant", content: "", streaming: true }, { ...base, thinking: true }],
    [
      "a streaming reply with only sources",
      { role: "assistant", content: sources, streaming: true },
      { ...base, panel: true, thinking: true },
    ],
    [
      "a reply with sources and a diagram",
      { role: "assistant", content: `${sources}Body\n\n[DIAGRAM_START]\n{"a":1}\n[DIAGRAM_END]` },
      { ...base, panel: true, diagram: true, text: "Body" },
    ],
    [
      "unterminated sources stay raw",
      { role: "assistant", content: '[SOURCES_START][{"title":"T"}]' },
      { ...base, text: '[SOURCES_START][{"title":"T"}]' },
    ],
    [
      "markup in a message is text",
      { role: "assistant", content: '<img src=x onerror="alert(1)"><script>alert(2)</script>' },
      { ...base, text: '<img src=x onerror="alert(1)"><script>alert(2)</script>' },
    ],
  ])("%s", (_name, message, expected) => {
    const el = row(message);
    expect(el.dataset.role).toBe(message.role);
    expect(seen(el)).toEqual(expected);
    expect(el.querySelectorAll("script")).toHaveLength(0);
    expect(el.querySelectorAll(".md img")).toHaveLength(0);
  });

  it("puts the sources panel above the thinking indicator", () => {
    const el = row({ role: "assistant", content: sources, streaming: true });
    const panel = within(el).getByTestId("sources-panel");
    const thinking = within(el).getByTestId("thinking-indicator");
    expect(panel.compareDocumentPosition(thinking) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });
});

describe("Markdown in a row", () => {
  it.each([
    ["## Title", "h3.md-h2", "Title"],
    ["# Top", "h2.md-h1", "Top"],
    ["#### Small", "h5.md-h4", "Small"],
    ["**a** and *b* and `c`", "strong", "a"],
    ["**a** and *b* and `c`", "em", "b"],
    ["**a** and *b* and `c`", "code.md-inline-code", "c"],
    ["```js\nlet a;", ".md-code-lang", "js"],
    ["```js\nlet a;", ".md-code pre", "let a;"],
    ["| A | B |\n|---|---|\n| 1 | 2 |", "thead", "AB"],
    ["| A | B |\n|---|---|\n| 1 | 2 |", "tbody", "12"],
    ["3. a\n7. b", "ol", "ab"],
    ["- parent\n  - child", "ul li:nth-child(2)[style*='margin-left: 12px']", "child"],
    ["> quoted", "blockquote p", "quoted"],
  ])("%j draws %s", (content, selector, text) => {
    const el = row({ role: "assistant", content });
    expect(el.querySelector(selector)?.textContent).toBe(text);
  });

  it.each([
    ["[site](https://example.org)", "https://example.org"],
    ["[x](javascript:alert(1))", "javascript:alert(1"],
    ["[a](not an address)", "not an address"],
  ])("a link in %s opens %s through openUrl, never as an address", (content, target) => {
    openUrl.mockClear();
    const el = row({ role: "assistant", content });
    const link = within(el).getByRole("button", { name: /site|x|a/ });
    expect(link.getAttribute("title")).toBe(target);
    expect(el.querySelector("a[href]")).toBeNull();
    fireEvent.click(link);
    expect(openUrl).toHaveBeenCalledWith(target);
  });

  it("keeps the drawn text in step while a reply streams", () => {
    const text = "# Head\n\nFirst paragraph.\n\n- one\n- two\n\nLast words here";
    const { rerender } = render(<MessageRow message={{ role: "assistant", content: "", streaming: true }} />);
    for (let at = 4; at <= text.length; at += 4) {
      rerender(<MessageRow message={{ role: "assistant", content: text.slice(0, at), streaming: true }} />);
    }
    rerender(<MessageRow message={{ role: "assistant", content: text }} />);
    const el = screen.getByTestId("message-row");
    expect([...el.querySelectorAll(".md-group > *")].map((n) => n.textContent)).toEqual([
      "Head",
      "First paragraph.",
      "onetwo",
      "Last words here",
    ]);
    expect(within(el).queryByTestId("streaming-cursor")).toBeNull();
  });

  it("keeps a long streaming reply's earlier groups of blocks, in order, while the last one grows", () => {
    const paragraphs = Array.from({ length: 2 * GROUP_BLOCKS + 3 }, (_, i) => `Paragraph ${i}.`);
    const text = paragraphs.join("\n\n");
    const { rerender } = render(<MessageRow message={{ role: "assistant", content: "", streaming: true }} />);
    const groupsAt = () => [...screen.getByTestId("message-row").querySelectorAll(".md-group")];
    let firstGroups: Element[] = [];
    for (let at = 5; at <= text.length; at += 5) {
      rerender(<MessageRow message={{ role: "assistant", content: text.slice(0, at), streaming: true }} />);
      if (firstGroups.length === 0 && groupsAt().length === 3) firstGroups = groupsAt().slice(0, 2);
    }
    rerender(<MessageRow message={{ role: "assistant", content: text }} />);
    const groups = groupsAt();
    expect(firstGroups).toHaveLength(2);
    firstGroups.forEach((group, i) => expect(groups[i]).toBe(group));
    expect(groups.map((g) => g.children.length)).toEqual([GROUP_BLOCKS, GROUP_BLOCKS, 3]);
    expect(groups.flatMap((g) => [...g.children].map((n) => n.textContent))).toEqual(paragraphs);
  });

  it.each<[string, string, number, number]>([
    ["a short paragraph is plain text", "Hello there, sailor.", 0, 0],
    ["an address without spaces is drawn to break cheaply", `See https://a.org/${"p".repeat(300)} now`, 1, 1],
    ["a megabyte word in segments that break cheaply", "w".repeat(1 << 20), 256, 256],
    ["a long paragraph of words in segments", "the quick brown fox ".repeat(2000), 10, 0],
  ])("%s", (_name, content, segments, unbroken) => {
    const el = row({ role: "assistant", content });
    expect(el.querySelectorAll(".md-seg")).toHaveLength(segments);
    expect(el.querySelectorAll(".md-seg--unbroken")).toHaveLength(unbroken);
    expect(el.querySelector(".md")!.textContent).toBe(content);
  });

  it("draws a model's markers as it wrote them, and no block from them", () => {
    const el = row({ role: "assistant", content: '[SOURCES_START\u2060]{"sources":[{"title":"x"}]}[SOURCES_END\u2060]Hi' });
    const q = within(el);
    expect(q.queryByTestId("sources-panel")).toBeNull();
    expect(el.querySelector(".md")!.textContent).toBe('[SOURCES_START]{"sources":[{"title":"x"}]}[SOURCES_END]Hi');
  });
});
