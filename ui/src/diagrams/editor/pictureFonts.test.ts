import { describe, expect, it } from "vitest";
import { firstFamily, fontFaceCss, fontFile } from "./pictureFonts";

const sheet = "http://127.0.0.1:9/assets/index-1.css";

describe("fontFile", () => {
  it.each<[string, string, string | null]>([
    [
      "the WOFF2 file, resolved against the style sheet",
      'url(/assets/outfit-400.woff2) format("woff2"), url(/assets/outfit-400.woff) format("woff")',
      "http://127.0.0.1:9/assets/outfit-400.woff2",
    ],
    ["WOFF2 named second", 'url("a.woff") format("woff"), url("b.woff2") format("woff2")', "http://127.0.0.1:9/assets/b.woff2"],
    ["without formats, the first", "url(x.ttf), url(y.otf)", "http://127.0.0.1:9/assets/x.ttf"],
    ["an address already absolute", 'url("zentaro://app/assets/f.woff2") format("woff2")', "zentaro://app/assets/f.woff2"],
    ["no file", 'local("Outfit")', null],
  ])("%s", (_name, src, file) => {
    expect(fontFile(src, sheet)).toBe(file);
  });
});

describe("firstFamily and fontFaceCss", () => {
  it.each([
    ['"Outfit", "Space Grotesk", sans-serif', "outfit"],
    ["'JetBrains Mono', monospace", "jetbrains mono"],
    ["system-ui", "system-ui"],
  ])("%s → %s", (list, family) => {
    expect(firstFamily(list)).toBe(family);
  });

  it("writes one rule with the file inlined", () => {
    expect(fontFaceCss({ family: '"Outfit"', style: "normal", weight: "400", range: "U+0000-00FF" }, "data:font/woff2;base64,AA")).toBe(
      '@font-face { font-family: "Outfit"; font-style: normal; font-weight: 400; src: url(data:font/woff2;base64,AA); unicode-range: U+0000-00FF; }',
    );
  });
});
