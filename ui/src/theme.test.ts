import { describe, expect, it } from "vitest";

// Style sheets are stubbed out under test, so this one is read from disk.
const fsModule = "node:fs";
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as {
  readFileSync(path: URL, encoding: "utf8"): string;
};
const css = readFileSync(new URL("./theme.css", import.meta.url), "utf8");

const rootBlock = css.match(/:root\s*{([^}]*)}/)![1];
const tokens = new Map(
  [...rootBlock.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]),
);

describe("theme tokens", () => {
  it.each([
    ["--bg", "#030305"],
    ["--sidebar-bg", "#070709d9"],
    ["--surface", "#0b0b0e"],
    ["--surface-hover", "#121217"],
    ["--border", "#ffffff14"],
    ["--text", "#fff"],
    ["--text-muted", "#8a8a93"],
    ["--accent", "#a3e635"],
    ["--accent-gradient", "linear-gradient(135deg, #d9f99d, #a3e635 50%, #65a30d)"],
    ["--accent-glow", "#a3e63540"],
    ["--accent-dim", "#a3e6351a"],
    ["--error", "#f43f5e"],
    ["--font-sans", '"Outfit", "Space Grotesk", system-ui, sans-serif'],
    ["--font-mono", '"JetBrains Mono", "Fira Code", monospace'],
    ["--shadow-sm", "0 4px 12px -2px #0009"],
    ["--shadow-md", "0 16px 32px -10px #000000e6"],
    ["--transition-smooth", "all 0.3s cubic-bezier(0.16, 1, 0.3, 1)"],
    ["--z-glow", "0"],
    ["--z-shell", "1"],
    ["--z-chat-bars", "10"],
    ["--z-sidebar-overlay", "99"],
    ["--z-sidebar", "100"],
    ["--z-delete-dialog", "1000"],
    ["--z-diagram-editor", "9999"],
  ])("%s is %s", (name, value) => {
    expect(tokens.get(name)).toBe(value);
  });
});
