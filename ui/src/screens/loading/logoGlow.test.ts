import { describe, expect, it } from "vitest";
import { drawLogoGlow, GLOW_HIGH, GLOW_MARGIN, GLOW_REST, glowFilter, glowMargin, type GlowPen } from "./logoGlow";

describe("glowMargin", () => {
  it.each([
    { looks: [], margin: 0 },
    { looks: [[{ blur: 8, color: "x" }]], margin: 12 },
    // A second shadow blurs the logo with the first glow: their reaches add up.
    { looks: [[{ blur: 18, color: "x" }, { blur: 36, color: "y" }]], margin: 81 },
    { looks: [[{ blur: 1, color: "x" }], [{ blur: 5, color: "x" }]], margin: 8 },
  ])("$margin px for $looks", ({ looks, margin }) => {
    expect(glowMargin(looks)).toBe(margin);
  });

  it("leaves room for the bright middle of the pulse", () => {
    expect(GLOW_MARGIN).toBe(81);
  });
});

describe("glowFilter", () => {
  it.each([
    { shadows: GLOW_REST, scale: 1, filter: "drop-shadow(0px 0px 8px rgba(163, 230, 53, 0.4))" },
    { shadows: GLOW_REST, scale: 2, filter: "drop-shadow(0px 0px 16px rgba(163, 230, 53, 0.4))" },
    {
      shadows: GLOW_HIGH,
      scale: 1,
      filter: "drop-shadow(0px 0px 18px rgba(163, 230, 53, 0.7)) drop-shadow(0px 0px 36px rgba(163, 230, 53, 0.25))",
    },
  ])("$filter at scale $scale", ({ shadows, scale, filter }) => {
    expect(glowFilter(shadows, scale)).toBe(filter);
  });
});

/** A context that notes what each drawImage was drawn with. */
function recordingPen(takesFilters: boolean) {
  const draws: string[] = [];
  const pen = {
    canvas: {} as HTMLCanvasElement,
    shadowBlur: 0,
    shadowColor: "transparent",
    ...(takesFilters ? { filter: "none" } : {}),
    clearRect: (...box: number[]) => draws.push(`clear ${box.join(",")}`),
    drawImage: (_image: unknown, ...box: number[]) =>
      draws.push(
        `draw ${box.join(",")} ${takesFilters ? `filter=${pen.filter}` : `shadow=${pen.shadowBlur} ${pen.shadowColor}`}`,
      ),
  };
  return { pen: pen as unknown as GlowPen & { filter?: string }, draws };
}

describe("drawLogoGlow", () => {
  const logo = {} as CanvasImageSource;

  it("draws the logo once through the drop-shadow filter where the context takes filters", () => {
    const { pen, draws } = recordingPen(true);
    drawLogoGlow(pen, logo, GLOW_HIGH, 2);
    expect(draws).toEqual([
      "clear 0,0,724,724",
      `draw 162,162,400,400 filter=${glowFilter(GLOW_HIGH, 2)}`,
    ]);
    expect(pen.filter).toBe("none");
  });

  it("casts one canvas shadow per glow elsewhere, then leaves shadows off", () => {
    const { pen, draws } = recordingPen(false);
    drawLogoGlow(pen, logo, GLOW_HIGH, 1);
    expect(draws).toEqual([
      "clear 0,0,362,362",
      "draw 81,81,200,200 shadow=18 rgba(163, 230, 53, 0.7)",
      "draw 81,81,200,200 shadow=36 rgba(163, 230, 53, 0.25)",
    ]);
    expect([pen.shadowBlur, pen.shadowColor]).toEqual([0, "transparent"]);
  });
});
