import { describe, expect, it } from "vitest";
import { launchParticles, type FrameClock, type ParticleSprite } from "./particleField";

/** A display that only shows a frame when the test says so. */
function fakeDisplay() {
  let time = 0;
  let next = 1;
  const pending = new Map<number, (t: number) => void>();
  const clock: FrameClock = {
    now: () => time,
    requestFrame(cb) {
      pending.set(next, cb);
      return next++;
    },
    cancelFrame: (h) => void pending.delete(h),
  };
  return {
    clock,
    pending: () => pending.size,
    frameAt(t: number) {
      time = t;
      const callbacks = [...pending.values()];
      pending.clear();
      callbacks.forEach((cb) => cb(t));
    },
  };
}

const sprites = (n: number): ParticleSprite[] =>
  Array.from({ length: n }, () => ({ style: {} as ParticleSprite["style"] }));

// With every random number 0.5: size 2 px, heading left (π), 120 px travel, 1000 ms life.
const half = () => 0.5;

describe("launchParticles", () => {
  it("sizes each dot once and centres it on its own middle", () => {
    const dots = sprites(2);
    launchParticles(dots, fakeDisplay().clock, half);
    expect(dots[0].style).toMatchObject({ width: "2px", height: "2px", margin: "-1px 0 0 -1px", visibility: "hidden" });
  });

  it("moves each dot by its own age on every frame and hides it when its life is over", () => {
    const display = fakeDisplay();
    const dots = sprites(2);
    launchParticles(dots, display.clock, half);
    const steps = [
      // frame time, then [visibility, transform, opacity] of dot 0 and of dot 1 (which starts 15 ms later)
      { t: 0, dot0: ["visible", "translate3d(0.00px, 0.00px, 0)", "0.000"], dot1: ["hidden", undefined, "0"] },
      { t: 115, dot0: ["visible", "translate3d(-13.80px, 0.00px, 0)", "0.460"], dot1: ["visible", "translate3d(-12.00px, 0.00px, 0)", "0.400"] },
      { t: 600, dot0: ["visible", "translate3d(-72.00px, 0.00px, 0)", "0.400"], dot1: ["visible", "translate3d(-70.20px, 0.00px, 0)", "0.415"] },
      { t: 1010, dot0: ["hidden", "translate3d(-72.00px, 0.00px, 0)", "0.400"], dot1: ["visible", "translate3d(-119.40px, 0.00px, 0)", "0.005"] },
      { t: 1016, dot0: ["hidden", "translate3d(-72.00px, 0.00px, 0)", "0.400"], dot1: ["hidden", "translate3d(-119.40px, 0.00px, 0)", "0.005"] },
    ];
    for (const { t, dot0, dot1 } of steps) {
      display.frameAt(t);
      expect({ t, dots: dots.map((d) => [d.style.visibility, d.style.transform, d.style.opacity]) }).toEqual({
        t,
        dots: [dot0, dot1],
      });
    }
  });

  it("stops asking for frames once every dot has lived out its life", () => {
    const display = fakeDisplay();
    launchParticles(sprites(40), display.clock, half);
    display.frameAt(500);
    expect(display.pending()).toBe(1);
    display.frameAt(1000 + 39 * 15 + 1);
    expect(display.pending()).toBe(0);
  });

  it("cancels the pending frame when stopped", () => {
    const display = fakeDisplay();
    const dots = sprites(3);
    const stop = launchParticles(dots, display.clock, half);
    stop();
    expect(display.pending()).toBe(0);
    expect(dots.map((d) => d.style.visibility)).toEqual(["hidden", "hidden", "hidden"]);
  });
});
