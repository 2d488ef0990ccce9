// The page's own fonts for the saved picture. The picture is drawn from a copy of the canvas
// inside an image, which cannot load font files itself, so the @font-face rules of the
// families the canvas uses go with it, each with its font file inlined. The picture library
// would find them too, but resolves their addresses through a <base> element, which the
// page's policy (base-uri 'none') refuses; here they are resolved against their style sheet.

/** The first family of a computed font-family list, without quotes, in lower case. */
export function firstFamily(fontFamily: string): string {
  return (fontFamily.split(",")[0] ?? "").trim().replace(/^["']|["']$/g, "").toLowerCase();
}

/**
 * The address of the font file a `src` descriptor names, absolute: the WOFF2 file when one
 * is named, else the first file. Null when it names none.
 */
export function fontFile(src: string, sheet: string): string | null {
  const files = [...src.matchAll(/url\(\s*(["']?)([^"')]+)\1\s*\)\s*(?:format\(\s*["']?([\w-]+)["']?\s*\))?/g)].map(
    (m) => ({ url: m[2]!, format: m[3] ?? "" }),
  );
  const chosen = files.find((f) => f.format === "woff2") ?? files[0];
  if (!chosen) return null;
  try {
    return new URL(chosen.url, sheet).href;
  } catch {
    return null;
  }
}

/** One @font-face rule with its file given as `data`. */
export function fontFaceCss(face: { family: string; style: string; weight: string; range: string }, data: string) {
  const range = face.range ? ` unicode-range: ${face.range};` : "";
  return `@font-face { font-family: ${face.family}; font-style: ${face.style}; font-weight: ${face.weight}; src: url(${data});${range} }`;
}

async function asDataUrl(address: string): Promise<string> {
  const blob = await (await fetch(address)).blob();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

/** The font rules of the families used inside `area`, files inlined; unreadable ones are left out. */
export async function embeddedFontCss(area: HTMLElement): Promise<string> {
  const used = new Set<string>([firstFamily(getComputedStyle(area).fontFamily)]);
  for (const el of area.querySelectorAll("*")) used.add(firstFamily(getComputedStyle(el).fontFamily));
  const rules: Promise<string | null>[] = [];
  for (const sheet of Array.from(document.styleSheets)) {
    let list: CSSRuleList;
    try {
      list = sheet.cssRules;
    } catch {
      continue;
    }
    for (const rule of Array.from(list)) {
      if (!(rule instanceof CSSFontFaceRule)) continue;
      const style = rule.style;
      const family = style.getPropertyValue("font-family");
      if (!used.has(firstFamily(family))) continue;
      const file = fontFile(style.getPropertyValue("src"), sheet.href ?? document.baseURI);
      if (!file) continue;
      const face = {
        family,
        style: style.getPropertyValue("font-style") || "normal",
        weight: style.getPropertyValue("font-weight") || "400",
        range: style.getPropertyValue("unicode-range"),
      };
      rules.push(asDataUrl(file).then((data) => fontFaceCss(face, data), () => null));
    }
  }
  return (await Promise.all(rules)).filter((css) => css !== null).join("\n");
}
