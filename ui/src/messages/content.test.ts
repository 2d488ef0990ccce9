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

  it("keeps the markers and logs when the sources JSON does not parse", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const content = "[SOURCES_START]{not json[SOURCES_END]Answer";
    expect(splitContent("assistant", content, false)).toEqual({ ...none, reply: content });
    expect(log).toHaveBeenCalledWith("Failed to parse sources JSON", expect.anything());
  });
});
