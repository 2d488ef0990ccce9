// Contrast between a text colour and its background, as WCAG 2 measures it. Colours are CSS hex
// forms (#rgb, #rgba, #rrggbb, #rrggbbaa); a colour with alpha is laid over what is under it.

export type Rgb = readonly [number, number, number];

/** The colour's channels (0–255) and alpha (0–1); throws on anything but a hex form. */
export function parseHex(hex: string): { rgb: Rgb; alpha: number } {
  const m = /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(hex.trim());
  if (!m) throw new Error(`not a hex colour: ${hex}`);
  let digits = m[1];
  if (digits.length <= 4) digits = [...digits].map((d) => d + d).join("");
  const channel = (i: number) => parseInt(digits.slice(2 * i, 2 * i + 2), 16);
  return { rgb: [channel(0), channel(1), channel(2)], alpha: digits.length === 8 ? channel(3) / 255 : 1 };
}

/** The colour laid over an opaque one. */
export function over(hex: string, under: Rgb): Rgb {
  const { rgb, alpha } = parseHex(hex);
  return [0, 1, 2].map((i) => rgb[i] * alpha + under[i] * (1 - alpha)) as unknown as Rgb;
}

function luminance([r, g, b]: Rgb): number {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

/**
 * The ratio (1 to 21) of text `fg` on background `bg`; each background is laid over the next
 * in `beneath` (the page's own background last), which must end opaque.
 */
export function contrastRatio(fg: string, bg: string, ...beneath: string[]): number {
  const layers = [bg, ...beneath].reverse();
  let ground: Rgb = parseHex(layers[0]).rgb;
  for (const layer of layers.slice(1)) ground = over(layer, ground);
  const text = over(fg, ground);
  const [hi, lo] = [luminance(text), luminance(ground)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

/** WCAG AA: 4.5:1 for body text, 3:1 for large text (24 px, or 18.66 px bold). */
export const BODY_TEXT = 4.5;
export const LARGE_TEXT = 3;
