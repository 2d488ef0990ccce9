import { describe, expect, it } from "vitest";
import {
  formatInline,
  parseMarkdown,
  parseMarkdownIncremental,
  hasLongWord,
  segmentCode,
  segmentRuns,
  type Inline,
} from "./markdown";

const t = (text: string): Inline => ({ type: "text", text });
const para = (text: string) => ({ type: "paragraph", content: [t(text)] });

describe("parseMarkdown", () => {
  it.each([
    ["a pipe line then plain text", "Use a | b here\nmore text", [para("Use a | b here more text")]],
    ["plain text then a pipe line", "text\na | b", [para("text"), para("a | b")]],
    ["lines joined with single spaces", "one\ntwo\nthree", [para("one two three")]],
    ["runs of spaces kept", "a   b", [para("a   b")]],
    ["blank lines separate paragraphs", "a\n\n  \nb", [para("a"), para("b")]],
    ["empty text", "", []],
    [
      "a table",
      "| A | B |\n|---|---|\n| 1 | 2 |",
      [{ type: "table", header: ["A", "B"], rows: [["1", "2"]] }],
    ],
    [
      "a table without outer pipes keeps the middle column",
      "A | B | C\n--|--|--",
      [{ type: "table", header: ["B"], rows: [] }],
    ],
    [
      "a table ends at the first line without a pipe",
      "| A |\n|:-:|\n| 1 |\n| 2 |\nafter",
      [{ type: "table", header: ["A"], rows: [["1"], ["2"]] }, para("after")],
    ],
    ["a pipe line before a lone rule is text, then a rule", "x | y\n---", [para("x | y"), { type: "rule" }]],
    [
      "a pipe line before a spaces-only line is text",
      "x | y\n   \nz",
      [para("x | y"), para("z")],
    ],
    ["level-2 heading", "## Title", [{ type: "heading", level: 2, content: [t("Title")] }]],
    ["level-4 heading", "#### Deep *one*", [{ type: "heading", level: 4, content: [t("Deep "), { type: "italic", text: "one" }] }]],
    ["five hashes are a paragraph", "##### x", [para("##### x")]],
    ["a hash without whitespace is a paragraph", "#tag", [para("#tag")]],
    ["rules", "---\n***\n____  ", [{ type: "rule" }, { type: "rule" }, { type: "rule" }]],
    [
      "a quote takes every following > line",
      "> first\n>second\n>  third\nafter",
      [
        { type: "quote", paragraphs: [[t("first")], [t("second")], [t(" third")]] },
        para("after"),
      ],
    ],
    [">x without a space is a paragraph", ">x", [para(">x")]],
    [
      "nested bullets are indented by pairs of spaces",
      "- parent\n  - child\n     + deeper\n* star",
      [
        {
          type: "bullets",
          items: [
            { indent: 0, content: [t("parent")] },
            { indent: 12, content: [t("child")] },
            { indent: 24, content: [t("deeper")] },
            { indent: 0, content: [t("star")] },
          ],
        },
      ],
    ],
    ["numbers are renumbered", "3. a\n7. b", [{ type: "numbered", items: [[t("a")], [t("b")]] }]],
    [
      "an unclosed fence runs to the end",
      "intro\n```js\nconst a = 1;\n\n## not a heading",
      [para("intro"), { type: "code", lang: "js", code: "const a = 1;\n\n## not a heading" }],
    ],
    [
      "a closed fence, indented markers, text after",
      "  ``` py \nx = 1\n   ```\nafter",
      [{ type: "code", lang: "py", code: "x = 1" }, para("after")],
    ],
    [
      "a paragraph stops at block starts in its first column only",
      "text\n  - still text\n## Head",
      [para("text   - still text"), { type: "heading", level: 2, content: [t("Head")] }],
    ],
    [
      "a paragraph stops at a list line",
      "text\n1. one",
      [para("text"), { type: "numbered", items: [[t("one")]] }],
    ],
    ["markup stays text", "<img src=x onerror=alert(1)>", [para("<img src=x onerror=alert(1)>")]],
  ])("%s", (_name, text, blocks) => {
    expect(parseMarkdown(text)).toMatchObject(blocks);
  });
});

describe("formatInline", () => {
  it.each<[string, Inline[]]>([
    ["plain", [t("plain")]],
    [
      "**a** and *b* and `c`",
      [
        { type: "bold", text: "a" },
        t(" and "),
        { type: "italic", text: "b" },
        t(" and "),
        { type: "code", text: "c" },
      ],
    ],
    ["**see [a](b)**", [{ type: "bold", text: "see [a](b)" }]],
    ["![alt](x)", [t("!"), { type: "link", label: "alt", target: "x" }]],
    ["go [here](javascript:alert(1)) now", [t("go "), { type: "link", label: "here", target: "javascript:alert(1" }, t(") now")]],
    ["`**not bold**`", [{ type: "code", text: "**not bold**" }]],
    ["_not emphasis_ https://x.org", [t("_not emphasis_ https://x.org")]],
    ["a ** b", [t("a ** b")]],
    ["[open](https://a.b/c?d=1)", [{ type: "link", label: "open", target: "https://a.b/c?d=1" }]],
  ])("%s", (text, runs) => {
    expect(formatInline(text)).toEqual(runs);
  });

  // The rules written as one regular expression, as they read: the scanner must give the
  // same runs for every text, while never searching through the text twice.
  const RULES = /\[([^\]]+)\]\(([^)]+)\)|\*\*([^*]+)\*\*|\*([^*]+)\*|`([^`]+)`/g;
  function byTheRules(text: string): Inline[] {
    const out: Inline[] = [];
    let last = 0;
    for (const m of text.matchAll(RULES)) {
      if (m.index > last) out.push(t(text.slice(last, m.index)));
      if (m[1] !== undefined) out.push({ type: "link", label: m[1], target: m[2]! });
      else if (m[3] !== undefined) out.push({ type: "bold", text: m[3] });
      else if (m[4] !== undefined) out.push({ type: "italic", text: m[4] });
      else out.push({ type: "code", text: m[5]! });
      last = m.index + m[0].length;
    }
    if (last < text.length) out.push(t(text.slice(last)));
    return out;
  }

  it("gives the runs the rules give, for 5,000 texts of brackets, stars and backticks", () => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    const alphabet = "[]()**`ab \n";
    for (let n = 0; n < 5000; n++) {
      const length = Math.floor(random() * 24);
      let text = "";
      for (let i = 0; i < length; i++) text += alphabet[Math.floor(random() * alphabet.length)];
      expect(formatInline(text), JSON.stringify(text)).toEqual(byTheRules(text));
    }
  });

  // Texts a backtracking reader takes quadratic time over: read once, they are plain text.
  it.each([
    ["unclosed links", "[a".repeat(50_000)],
    ["links without a target", "[a](".repeat(50_000)],
    ["an unclosed bold run", "**" + "a".repeat(100_000)],
    ["stars only", "*".repeat(100_000)],
    ["an unclosed code run", "`" + "a ".repeat(50_000)],
  ])("reads %s as plain text", (_name, text) => {
    expect(formatInline(text)).toEqual([t(text)]);
  });
});

describe("parseMarkdownIncremental", () => {
  const texts = [
    "Hello **world**, this is\na paragraph.\n\n- one\n- two\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\nDone.",
    "hello\n---x\n> q\n>more\n\n```ts\nlet a = 1;\n```\n# Head\n1. a\n2. b",
    "x | y\n|-|\n|a|\n|b|\nend",
    "para\n\n   \n* a\n  * b\n\n## H\ntext | pipe\n - z",
  ];

  it.each(texts.map((text, i) => [i, text] as const))("matches a fresh reading at every cut of text %i", (_i, text) => {
    for (let cut = 0; cut <= text.length; cut++) {
      const prev = text.slice(0, cut);
      const prevBlocks = parseMarkdown(prev);
      const next = parseMarkdownIncremental(prev, prevBlocks, text);
      expect(next).toEqual(parseMarkdown(text));
    }
  });

  it.each(texts.map((text, i) => [i, text] as const))("matches a fresh reading when text %i streams in pieces", (_i, text) => {
    let prev = "";
    let blocks = parseMarkdown(prev);
    for (let at = 3; at < text.length + 3; at += 3) {
      const next = text.slice(0, at);
      blocks = parseMarkdownIncremental(prev, blocks, next);
      expect(blocks).toEqual(parseMarkdown(next));
      prev = next;
    }
  });

  it.each([
    ["text grows inside the last paragraph", "# Title\n\nFirst para.\n\nSecond", " grows", 2],
    ["a new block starts", "# Title\n\n- a\n- b\n", "\nNew", 1],
    ["the last line becomes a paragraph continuation", "# Title\n\nintro\n---", "x", 1],
    ["text that does not extend the old one", "# Title\n\nold", null, 0],
  ])("keeps earlier blocks as the same objects when %s", (_name, prev, added, kept) => {
    const prevBlocks = parseMarkdown(prev);
    const nextText = added === null ? "# Other\n\nnew" : prev + added;
    const next = parseMarkdownIncremental(prev, prevBlocks, nextText);
    const same = next.filter((block, i) => block === prevBlocks[i]).length;
    expect(same).toBe(kept);
  });
});

describe("segmentRuns", () => {
  const textOf = (runs: Inline[]) => runs.map((r) => (r.type === "link" ? r.label : r.text)).join("");
  const lengths = (segments: Inline[][]) => segments.map((seg) => textOf(seg).length);

  it("keeps runs that fit as they are", () => {
    const runs: Inline[] = [t("a "), { type: "bold", text: "b" }];
    expect(segmentRuns(runs, 10)[0]).toBe(runs);
  });

  it.each<[string, Inline[], number, string[][]]>([
    ["a word cut where it must", [t("abcdefghij")], 4, [["abcd"], ["efgh"], ["ij"]]],
    ["words cut after a space", [t("one two three four")], 10, [["one two "], ["three four"]]],
    [
      "runs keep their kind on both sides of a cut",
      [t("ab "), { type: "bold", text: "cdefgh" }, { type: "link", label: "ijkl", target: "u" }],
      5,
      [["ab ", "cd"], ["efgh", "i"], ["jkl"]],
    ],
    ["a pair of surrogates stays whole", [t("abc😀def")], 4, [["abc"], ["😀de"], ["f"]]],
  ])("%s", (_name, runs, size, expected) => {
    const segments = segmentRuns(runs, size);
    expect(segments.map((seg) => seg.map((r) => (r.type === "link" ? r.label : r.text)))).toEqual(expected);
    expect(segments.flat().map((r) => r.type)).toEqual(
      expected.flatMap((seg, i) => seg.map((_, j) => segments[i]![j]!.type)),
    );
  });

  it("cuts a megabyte word into segments of the size, losing nothing", () => {
    const word = "w".repeat(1 << 20);
    const segments = segmentRuns([{ type: "italic", text: word }], 8192);
    expect(lengths(segments)).toEqual(Array(128).fill(8192));
    expect(segmentRuns([{ type: "italic", text: word }]).length).toBe(256);
    expect(segments.every((seg) => seg.length === 1 && seg[0]!.type === "italic")).toBe(true);
    expect(segments.map(textOf).join("")).toBe(word);
  });

  it("keeps links whole in kind and target", () => {
    const segments = segmentRuns([{ type: "link", label: "x".repeat(20), target: "https://a.org" }], 8);
    expect(segments.flat()).toEqual([
      { type: "link", label: "x".repeat(8), target: "https://a.org" },
      { type: "link", label: "x".repeat(8), target: "https://a.org" },
      { type: "link", label: "x".repeat(4), target: "https://a.org" },
    ]);
  });
});

describe("segmentCode", () => {
  it.each<[string, string, number, string[]]>([
    ["short code stays whole", "a\nb", 10, ["a\nb"]],
    ["cut after whole lines", "aaa\nbbb\nccc\nddd", 8, ["aaa\nbbb\n", "ccc\nddd"]],
    ["a line longer than the size is cut in it", "x".repeat(10), 4, ["xxxx", "xxxx", "xx"]],
  ])("%s", (_name, code, size, expected) => {
    expect(segmentCode(code, size)).toEqual(expected);
  });
});

describe("hasLongWord", () => {
  it.each([
    ["words", "the quick brown fox ".repeat(100), false],
    ["a word of 200 letters", `a ${"x".repeat(200)} b`, false],
    ["a word of 201 letters", `a ${"x".repeat(201)} b`, true],
    ["an address without spaces", `see https://a.org/${"p".repeat(300)}`, true],
    ["lines of 150 letters", `${"y".repeat(150)}\n`.repeat(10), false],
  ])("%s: %s", (_name, text, long) => {
    expect(hasLongWord(text)).toBe(long);
  });
});
