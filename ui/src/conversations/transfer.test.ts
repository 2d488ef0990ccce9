import { describe, expect, it } from "vitest";
import { exportFileName } from "./transfer";

describe("exportFileName", () => {
  it.each([
    ["Birds of prey", "markdown", "Birds of prey.md"],
    ["a/b\\c:d*e?f\"g<h>i|j", "json", "a b c d e f g h i j.json"],
    ["../../etc/passwd", "json", "etc passwd.json"],
    ["   ", "markdown", "conversation.md"],
    ["...", "json", "conversation.json"],
    ["line\nbreak\u202Eevil", "json", "line break evil.json"],
    ["🦜".repeat(100), "markdown", "🦜".repeat(80) + ".md"],
  ] as const)("%j as %s", (title, format, name) => {
    expect(exportFileName(title, format)).toBe(name);
  });
});
