import { createParticle, particlePose, particleStartMs, type Particle } from "./particles";

/** The per-frame surface of one dot: only transform, opacity and visibility change after launch. */
export interface ParticleSprite {
  style: Pick<CSSStyleDeclaration, "width" | "height" | "margin" | "transform" | "opacity" | "visibility">;
}

export interface FrameClock {
  now(): number;
  requestFrame(callback: (time: number) => void): number;
  cancelFrame(handle: number): void;
}

const browserClock: FrameClock = {
  now: () => performance.now(),
  requestFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
};

/**
 * Launches one particle per sprite now (each a stagger later than the previous) and moves them
 * on display frames until every one has lived out its life. Returns a stop function.
 */
export function launchParticles(
  sprites: readonly ParticleSprite[],
  clock: FrameClock = browserClock,
  random: () => number = Math.random,
): () => void {
  const launchedAt = clock.now();
  const particles: Particle[] = sprites.map((sprite) => {
    const particle = createParticle(random);
    const size = `${particle.size}px`;
    sprite.style.width = size;
    sprite.style.height = size;
    sprite.style.margin = `${-particle.size / 2}px 0 0 ${-particle.size / 2}px`;
    sprite.style.opacity = "0";
    sprite.style.visibility = "hidden";
    return particle;
  });
  const done = particles.map(() => false);
  let remaining = particles.length;
  let handle: number | null = null;

  const frame = () => {
    handle = null;
    const elapsed = clock.now() - launchedAt;
    particles.forEach((particle, k) => {
      if (done[k]) return;
      const age = elapsed - particleStartMs(k);
      if (age < 0) return;
      const sprite = sprites[k];
      const pose = particlePose(particle, age);
      if (pose === null) {
        sprite.style.visibility = "hidden";
        done[k] = true;
        remaining--;
        return;
      }
      sprite.style.visibility = "visible";
      sprite.style.transform = `translate3d(${pose.x.toFixed(2)}px, ${pose.y.toFixed(2)}px, 0)`;
      sprite.style.opacity = pose.opacity.toFixed(3);
    });
    if (remaining > 0) handle = clock.requestFrame(frame);
  };

  if (remaining > 0) handle = clock.requestFrame(frame);
  return () => {
    if (handle !== null) clock.cancelFrame(handle);
    handle = null;
  };
}
