/**
 * The lime glow around the loading logo, drawn once per look onto a canvas of its own, so
 * that the pulse only fades one drawn layer over another instead of blurring the logo again
 * on every display frame.
 */

export interface GlowShadow {
  /** Blur radius in CSS px, as in a CSS drop-shadow (the Gaussian's deviation is half of it). */
  blur: number;
  /** CSS colour. */
  color: string;
}

/** The glow the logo wears from the moment it shows. */
export const GLOW_REST: readonly GlowShadow[] = [{ blur: 8, color: "rgba(163, 230, 53, 0.4)" }];
/** The pulse's quiet end, where it starts and returns to. */
export const GLOW_LOW: readonly GlowShadow[] = [{ blur: 6, color: "rgba(163, 230, 53, 0.35)" }];
/** The pulse's bright middle: a tight glow and a wide halo around logo and glow together. */
export const GLOW_HIGH: readonly GlowShadow[] = [
  { blur: 18, color: "rgba(163, 230, 53, 0.7)" },
  { blur: 36, color: "rgba(163, 230, 53, 0.25)" },
];

/** The logo's drawn size in CSS px. */
export const LOGO_SIZE = 200;

/**
 * Room around the logo that the widest glow reaches: three deviations of every shadow in
 * the chain (each shadow blurs the logo with the glows before it), rounded up.
 */
export function glowMargin(looks: readonly (readonly GlowShadow[])[]): number {
  const reach = (shadows: readonly GlowShadow[]) => shadows.reduce((sum, s) => sum + 1.5 * s.blur, 0);
  return Math.ceil(Math.max(0, ...looks.map(reach)));
}

export const GLOW_MARGIN = glowMargin([GLOW_REST, GLOW_LOW, GLOW_HIGH]);

/** The CSS filter that draws the logo with these shadows, lengths in device pixels. */
export function glowFilter(shadows: readonly GlowShadow[], scale: number): string {
  return shadows.map((s) => `drop-shadow(0px 0px ${s.blur * scale}px ${s.color})`).join(" ");
}

/** What drawing a glow needs of a canvas context. */
export type GlowPen = Pick<
  CanvasRenderingContext2D,
  "clearRect" | "drawImage" | "filter" | "shadowBlur" | "shadowColor" | "canvas"
>;

/**
 * Draws the logo with its glow onto `pen`'s canvas, the logo `LOGO_SIZE` × `scale` device
 * pixels wide with `GLOW_MARGIN` × `scale` around it. Where the context takes CSS filters
 * the glow is exactly the drop-shadow filter's; elsewhere each shadow is a canvas shadow
 * of the same deviation, cast by the logo alone.
 */
export function drawLogoGlow(pen: GlowPen, logo: CanvasImageSource, shadows: readonly GlowShadow[], scale: number): void {
  const side = (LOGO_SIZE + 2 * GLOW_MARGIN) * scale;
  const at = GLOW_MARGIN * scale;
  const size = LOGO_SIZE * scale;
  pen.clearRect(0, 0, side, side);
  // A context that takes filters has one set, "none" at first.
  if (typeof pen.filter === "string") {
    pen.filter = glowFilter(shadows, scale);
    pen.drawImage(logo, at, at, size, size);
    pen.filter = "none";
    return;
  }
  for (const shadow of shadows) {
    pen.shadowColor = shadow.color;
    pen.shadowBlur = shadow.blur * scale;
    pen.drawImage(logo, at, at, size, size);
  }
  pen.shadowColor = "transparent";
  pen.shadowBlur = 0;
}
