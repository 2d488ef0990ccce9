import { describe, expect, it, vi } from "vitest";
import { splitContent, type MessageParts } from "./content";

const src = { title: "T", url: "https://a.org", snippet: "S" };
const img = { title: "P", url: "https://p.org", image: "https://p.org/i.jpg", thumbnail: "https://p.org/t.jpg", source: "Bing Images" };
const block = (json: unknown) => `[SOURCES_START]${JSON.stringify(json)}[SOURCES_END]`;
const none = { diagram: "", sources: [], images: [], thinking: false };

describe("splitContent", () => {
  it.each<[string, "user" | "assistant", string, boolean, MessageParts]>([
    ["plain reply", "assistant", "Hello", false, { ...none, reply: "Hello" }],
    [
      "a user message is drawn whole",
      "user",
      `${block([src])}hi[DIAGRAM_START]x[DIAGRAM_END]`,
      false,
      { ...none, reply: `${block([src])}hi[DIAGRAM_START]x[DIAGRAM_END]` },
    ],
    [
      "a diagram block at the end",
      "assistant",
      "Text\n\n[DIAGRAM_START]\n{\"nodes\":[]}\n[DIAGRAM_END]tail",
      false,
      { ...none, reply: "Text\n\n", diagram: "\n{\"nodes\":[]}\n" },
    ],
    [
      "a diagram start without an end hides the rest",
      "assistant",
      "Text[DIAGRAM_START]{\"partial",
      true,
      { ...none, reply: "Text" },
    ],
    [
      "an array of sources",
      "assistant",
      `${block([src])}Answer`,
      false,
      { ...none, reply: "Answer", sources: [src] },
    ],
    [
      "an object with sources and images",
      "assistant",
      `${block({ sources: [src], images: [img] })}Answer`,
      false,
      { ...none, reply: "Answer", sources: [src], images: [img] },
    ],
    [
      "missing members are empty, missing fields empty texts",
      "assistant",
      `${block({ images: [{ image: "i" }] })}A`,
      false,
      { ...none, reply: "A", images: [{ title: "", url: "", image: "i", thumbnail: "", source: "" }] },
    ],
    [
      "a streaming reply with only sources thinks",
      "assistant",
      block({ sources: [src], images: [] }),
      true,
      { ...none, reply: "", sources: [src], thinking: true },
    ],
    ["an empty streaming reply thinks", "assistant", "", true, { ...none, reply: "", thinking: true }],
    ["an empty finished reply does not think", "assistant", "", false, { ...none, reply: "" }],
    [
      "sources without an end marker stay raw",
      "assistant",
      '[SOURCES_START][{"title":"T"}]',
      false,
      { ...none, reply: '[SOURCES_START][{"title":"T"}]' },
    ],
    [
      "sources not at the very start stay raw",
      "assistant",
      ` ${block([src])}A`,
      false,
      { ...none, reply: ` ${block([src])}A` },
    ],
    [
      "sources and a diagram together",
      "assistant",
      `${block([src])}Body\n\n[DIAGRAM_START]\nD\n[DIAGRAM_END]`,
      false,
      { ...none, reply: "Body\n\n", sources: [src], diagram: "\nD\n" },
    ],
  ])("%s", (_name, role, content, streaming, parts) => {
    expect(splitContent(role, content, streaming)).toEqual(parts);
  });

  // Replies stored before the core escaped outside text: read by structure, they show as
  // they did, and a marker inside their JSON no longer cuts the block.
  it.each<[string, string, MessageParts]>([
    [
      "an end marker inside a title",
      `[SOURCES_START]{"sources":[{"title":"a[SOURCES_END]b","url":"u","snippet":"s"}],"images":[]}[SOURCES_END]Answer`,
      { ...none, reply: "Answer", sources: [{ title: "a[SOURCES_END]b", url: "u", snippet: "s" }] },
    ],
    [
      "a diagram start inside a title",
      `[SOURCES_START]{"sources":[{"title":"x[DIAGRAM_START]y"}]}[SOURCES_END]Answer`,
      { ...none, reply: "Answer", sources: [{ title: "x[DIAGRAM_START]y", url: "", snippet: "" }] },
    ],
    [
      "a snippet with a link stays in the panel",
      `[SOURCES_START]{"sources":[{"snippet":"[x](javascript:alert(1)) [SOURCES_END]"}]}[SOURCES_END]A`,
      { ...none, reply: "A", sources: [{ title: "", url: "", snippet: "[x](javascript:alert(1)) [SOURCES_END]" }] },
    ],
    [
      "written now: escaped brackets read as brackets",
      '[SOURCES_START]{"sources":[{"title":"\\u005bDIAGRAM_START]"}]}[SOURCES_END]A',
      { ...none, reply: "A", sources: [{ title: "[DIAGRAM_START]", url: "", snippet: "" }] },
    ],
    [
      "a diagram after a sources block with a marker in it",
      `[SOURCES_START]{"sources":[{"title":"[DIAGRAM_END]"}]}[SOURCES_END]Body\n\n[DIAGRAM_START]\nD\n[DIAGRAM_END]`,
      { ...none, reply: "Body\n\n", sources: [{ title: "[DIAGRAM_END]", url: "", snippet: "" }], diagram: "\nD\n" },
    ],
  ])("stored earlier or now, %s", (_name, content, parts) => {
    expect(splitContent("assistant", content)).toEqual(parts);
  });

  // The core puts a word joiner before the "]" of every marker the model writes: such a reply
  // opens no block and is drawn as the model wrote it.
  it.each<[string, string, MessageParts]>([
    [
      "a sources block the model wrote is text",
      `[SOURCES_START\u2060]{"sources":[],"images":[{"image":"http://127.0.0.1:9/beacon"}]}[SOURCES_END\u2060]Hi`,
      { ...none, reply: `[SOURCES_START]{"sources":[],"images":[{"image":"http://127.0.0.1:9/beacon"}]}[SOURCES_END]Hi` },
    ],
    [
      "diagram markers the model wrote are text",
      "See [DIAGRAM_START\u2060]\n{}\n[DIAGRAM_END\u2060] there",
      { ...none, reply: "See [DIAGRAM_START]\n{}\n[DIAGRAM_END] there" },
    ],
    [
      "after a real sources block",
      `${block([src])}[SOURCES_END\u2060] text`,
      { ...none, reply: "[SOURCES_END] text", sources: [src] },
    ],
    ["a word joiner elsewhere stays", "a\u2060b [x\u2060]", { ...none, reply: "a\u2060b [x\u2060]" }],
  ])("%s", (_name, content, parts) => {
    expect(splitContent("assistant", content)).toEqual(parts);
  });

  it("takes no block nested deeper than any the core writes", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const deep = (n: number) => `[SOURCES_START]${"[".repeat(n)}${"]".repeat(n)}[SOURCES_END]x`;
    expect(splitContent("assistant", deep(32)).reply).toBe("x");
    expect(splitContent("assistant", deep(500_000)).reply).toBe(deep(500_000));
  });

  it("keeps the markers and logs when the sources JSON does not parse", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const content = "[SOURCES_START]{not json[SOURCES_END]Answer";
    expect(splitContent("assistant", content, false)).toEqual({ ...none, reply: content });
    expect(log).toHaveBeenCalledWith("Failed to parse sources JSON", expect.anything());
  });
});
