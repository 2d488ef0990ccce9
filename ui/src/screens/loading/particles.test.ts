import { describe, expect, it } from "vitest";
import { createParticle, flightKeyframes, particlePose, particleStartMs, PARTICLE_LAUNCH_MS, type FlightKeyframe } from "./particles";

const constant = (u: number) => () => u;

describe("createParticle", () => {
  it.each([
    { u: 0, size: 1, angle: 0, travel: 60, lifetimeMs: 600 },
    { u: 0.5, size: 2, angle: Math.PI, travel: 120, lifetimeMs: 1000 },
    { u: 0.999999, size: 3, angle: 2 * Math.PI, travel: 180, lifetimeMs: 1400 },
  ])("u = $u gives size $size, travel $travel, life $lifetimeMs ms", ({ u, ...expected }) => {
    const p = createParticle(constant(u));
    expect(p.size).toBeCloseTo(expected.size, 4);
    expect(p.angle).toBeCloseTo(expected.angle, 4);
    expect(p.travel).toBeCloseTo(expected.travel, 3);
    expect(p.lifetimeMs).toBeCloseTo(expected.lifetimeMs, 2);
  });

  it("draws each property from its own random number", () => {
    const us = [0.25, 0.5, 0.75, 0];
    const p = createParticle(() => us.shift()!);
    expect(p).toEqual({ size: 1.5, angle: Math.PI, travel: 150, lifetimeMs: 600 });
  });
});

describe("particlePose", () => {
  const right = { size: 2, angle: 0, travel: 100, lifetimeMs: 1000 };
  const down = { ...right, angle: Math.PI / 2 };
  it.each([
    { particle: right, elapsed: -1, pose: null },
    { particle: right, elapsed: 0, pose: { x: 0, y: 0, opacity: 0 } },
    { particle: right, elapsed: 100, pose: { x: 10, y: 0, opacity: 0.4 } },
    { particle: right, elapsed: 200, pose: { x: 20, y: 0, opacity: 0.8 } },
    { particle: right, elapsed: 600, pose: { x: 60, y: 0, opacity: 0.4 } },
    { particle: right, elapsed: 1000, pose: { x: 100, y: 0, opacity: 0 } },
    { particle: right, elapsed: 1000.1, pose: null },
    { particle: down, elapsed: 500, pose: { x: 0, y: 50, opacity: 0.5 } },
  ])("$elapsed ms into a $particle.angle rad flight", ({ particle, elapsed, pose }) => {
    const got = particlePose(particle, elapsed);
    if (pose === null) return expect(got).toBeNull();
    expect(got!.x).toBeCloseTo(pose.x, 9);
    expect(got!.y).toBeCloseTo(pose.y, 9);
    expect(got!.opacity).toBeCloseTo(pose.opacity, 9);
  });
});

describe("launch schedule", () => {
  it.each([
    { k: 0, at: 350 },
    { k: 1, at: 365 },
    { k: 39, at: 935 },
  ])("particle $k starts $at ms after the screen appears", ({ k, at }) => {
    expect(PARTICLE_LAUNCH_MS + particleStartMs(k)).toBe(at);
  });
});

/** The value the browser shows `share` into a linear flight, for the keyframes that set `key`. */
function played(keyframes: FlightKeyframe[], key: "transform" | "opacity", share: number): number[] {
  const steps = keyframes.filter((k) => k[key] !== undefined);
  const read = (k: FlightKeyframe) =>
    key === "opacity" ? [k.opacity] : k.transform!.match(/-?[\d.]+(?=px)/g)!.map(Number);
  const after = steps.findIndex((k) => k.offset >= share);
  if (steps[after]!.offset === share) return read(steps[after]!);
  const [a, b] = [steps[after - 1]!, steps[after]!];
  const f = (share - a.offset) / (b.offset - a.offset);
  return read(a).map((v, i) => v + f * (read(b)[i]! - v));
}

describe("flightKeyframes", () => {
  const flights = [
    { size: 2, angle: 0, travel: 100, lifetimeMs: 1000 },
    { size: 1.5, angle: 2.2, travel: 143, lifetimeMs: 731 },
  ];

  it("bends where the pose does: moves from the centre to the end of its travel, brightest at a fifth", () => {
    expect(flightKeyframes(flights[0]!)).toEqual([
      { offset: 0, transform: "translate3d(0.00px, 0.00px, 0)", opacity: 0 },
      { offset: 0.2, opacity: 0.8 },
      { offset: 1, transform: "translate3d(100.00px, 0.00px, 0)", opacity: 0 },
    ]);
  });

  it.each(flights)("played linearly, shows the pose at every moment of a $lifetimeMs ms life", (particle) => {
    const keyframes = flightKeyframes(particle);
    for (const share of [0, 0.05, 0.2, 0.37, 0.5, 0.83, 1]) {
      const pose = particlePose(particle, share * particle.lifetimeMs)!;
      const [x, y] = played(keyframes, "transform", share);
      expect(x).toBeCloseTo(pose.x, 1);
      expect(y).toBeCloseTo(pose.y, 1);
      expect(played(keyframes, "opacity", share)[0]).toBeCloseTo(pose.opacity, 9);
    }
  });
});
