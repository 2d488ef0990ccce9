import { describe, expect, it } from "vitest";
import { BODY_TEXT, contrastRatio, parseHex } from "./contrast";

// Style sheets are stubbed out under test, so they are read from disk.
const fsModule = "node:fs";
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as {
  readFileSync(path: URL, encoding: "utf8"): string;
};
const sheet = (file: string) => readFileSync(new URL(file, import.meta.url), "utf8");
const tokens = new Map(
  [...sheet("./theme.css").match(/:root\s*{([^}]*)}/)![1].matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]),
);
const token = (name: string) => tokens.get(name)!;
/** A property of a rule in a style sheet, as written. */
function declared(file: string, selector: string, property: string): string {
  const rule = new RegExp(`(^|\\n)${selector.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\s*{([^}]*)}`).exec(sheet(file));
  const value = rule && new RegExp(`(^|[;\\s])${property}:\\s*([^;]+);`).exec(rule[2]);
  if (!value) throw new Error(`${selector} { ${property} } not found in ${file}`);
  return value[2].trim();
}

describe("contrastRatio", () => {
  it.each([
    { fg: "#fff", bg: "#000", want: 21 },
    { fg: "#000", bg: "#fff", want: 21 },
    { fg: "#777", bg: "#777", want: 1 },
    { fg: "#767676", bg: "#fff", want: 4.54 },
    { fg: "#777777", bg: "#ffffff", want: 4.48 },
    // Half-transparent white over black is the grey #808080.
    { fg: "#ffffff80", bg: "#000", want: 5.32 },
    // Half-transparent black over white is the grey #7f7f7f.
    { fg: "#fff", bg: "#00000080", beneath: ["#fff"], want: 4.0 },
  ])("$fg on $bg: $want", ({ fg, bg, beneath = [], want }) => {
    expect(contrastRatio(fg, bg, ...beneath)).toBeCloseTo(want, 2);
  });

  it.each(["red", "#12", "#12345", "rgb(0,0,0)", ""])("refuses %j", (colour) => {
    expect(() => parseHex(colour)).toThrow(/not a hex colour/);
  });
});

describe("the theme's texts are legible on its backgrounds", () => {
  const cases: { text: string; on: string[]; least: number }[] = [
    { text: token("--text"), on: [token("--bg")], least: BODY_TEXT },
    { text: token("--text-muted"), on: [token("--bg")], least: BODY_TEXT },
    { text: token("--text-muted"), on: [token("--surface")], least: BODY_TEXT },
    { text: token("--text-muted"), on: [token("--surface-hover")], least: BODY_TEXT },
    { text: token("--text-muted"), on: [token("--sidebar-bg"), token("--bg")], least: BODY_TEXT },
    { text: token("--accent"), on: [token("--bg")], least: BODY_TEXT },
    { text: token("--accent"), on: [token("--surface")], least: BODY_TEXT },
    { text: token("--error"), on: [token("--bg")], least: BODY_TEXT },
    {
      text: declared("./components/DeleteDialog.css", ".delete-dialog-confirm", "color"),
      on: [declared("./components/DeleteDialog.css", ".delete-dialog-confirm", "background")],
      least: BODY_TEXT,
    },
    {
      text: declared("./components/DeleteDialog.css", ".delete-dialog-text", "color"),
      on: ["#ffffff"],
      least: BODY_TEXT,
    },
    { text: declared("./screens/chat/FileTray.css", ".file-tray-clear", "color"), on: [token("--surface")], least: BODY_TEXT },
  ];
  it.each(cases)("$text on $on: at least $least", ({ text, on, least }) => {
    expect(contrastRatio(text, on[0], ...on.slice(1))).toBeGreaterThanOrEqual(least);
  });
});
