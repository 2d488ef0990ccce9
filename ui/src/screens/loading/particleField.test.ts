import { describe, expect, it } from "vitest";
import { launchParticles, type ParticleSprite } from "./particleField";
import { flightKeyframes, type FlightKeyframe } from "./particles";

/** A dot that records the flight asked of it and lets the test end or cancel it. */
function fakeSprite() {
  let land!: () => void;
  let abort!: (err: Error) => void;
  const finished = new Promise((resolve, reject) => {
    land = () => resolve(null);
    abort = reject;
  });
  const flown: { keyframes: FlightKeyframe[]; options: KeyframeAnimationOptions }[] = [];
  let cancelled = false;
  const sprite: ParticleSprite = {
    style: {} as ParticleSprite["style"],
    animate(keyframes, options) {
      flown.push({ keyframes, options });
      return {
        cancel: () => {
          cancelled = true;
          abort(new Error("AbortError"));
        },
        finished,
      };
    },
  };
  return { sprite, flown, land, cancelled: () => cancelled };
}

// With every random number 0.5: size 2 px, heading left (π), 120 px travel, 1000 ms life.
const half = () => 0.5;
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("launchParticles", () => {
  it("sizes and centres each dot, and has the browser fly it linearly over its life, 15 ms after the one before", () => {
    const dots = [fakeSprite(), fakeSprite(), fakeSprite()];
    launchParticles(
      dots.map((d) => d.sprite),
      half,
    );
    expect(dots[0].sprite.style).toEqual({ width: "2px", height: "2px", margin: "-1px 0 0 -1px", visibility: "visible" });
    const particle = { size: 2, angle: Math.PI, travel: 120, lifetimeMs: 1000 };
    expect(dots.map((d) => d.flown)).toEqual(
      [0, 15, 30].map((delay) => [
        { keyframes: flightKeyframes(particle), options: { duration: 1000, delay, easing: "linear" } },
      ]),
    );
  });

  it("hides a dot once its flight is over, and every dot when stopped", async () => {
    const dots = [fakeSprite(), fakeSprite(), fakeSprite()];
    const stop = launchParticles(
      dots.map((d) => d.sprite),
      half,
    );
    dots[0].land();
    await settle();
    expect(dots.map((d) => d.sprite.style.visibility)).toEqual(["hidden", "visible", "visible"]);
    stop();
    await settle();
    expect(dots.map((d) => [d.sprite.style.visibility, d.cancelled()])).toEqual([
      ["hidden", true],
      ["hidden", true],
      ["hidden", true],
    ]);
  });
});
