/** Burst of lime dots flying out of the logo centre once the logo is ready. */

export const PARTICLE_COUNT = 40;
export const PARTICLE_LAUNCH_MS = 350;
export const PARTICLE_STAGGER_MS = 15;

export interface Particle {
  /** Dot diameter in px. */
  size: number;
  /** Direction of travel in radians. */
  angle: number;
  /** Distance covered over the whole life, px. */
  travel: number;
  /** Life in ms. */
  lifetimeMs: number;
}

export interface ParticlePose {
  x: number;
  y: number;
  opacity: number;
}

/** Draws one particle; `random` returns uniform numbers in [0, 1). */
export function createParticle(random: () => number = Math.random): Particle {
  return {
    size: 1 + 2 * random(),
    angle: 2 * Math.PI * random(),
    travel: 60 + 120 * random(),
    lifetimeMs: (0.6 + 0.8 * random()) * 1000,
  };
}

/** Milliseconds after launch at which particle `index` starts. */
export function particleStartMs(index: number): number {
  return index * PARTICLE_STAGGER_MS;
}

/**
 * Where a particle sits `elapsedMs` after its own start, relative to the centre.
 * null before its start and once its life is over.
 */
export function particlePose(particle: Particle, elapsedMs: number): ParticlePose | null {
  if (elapsedMs < 0 || elapsedMs > particle.lifetimeMs) return null;
  const p = elapsedMs / particle.lifetimeMs;
  const distance = p * particle.travel;
  const opacity = p < PEAK_AT ? 0.8 * (p / PEAK_AT) : 0.8 * (1 - (p - PEAK_AT) / (1 - PEAK_AT));
  return { x: distance * Math.cos(particle.angle), y: distance * Math.sin(particle.angle), opacity };
}

/** Where the opacity stops rising and starts to fall, as a share of the life. */
const PEAK_AT = 0.2;

/** One step of a flight: at `offset` of the life, where the dot is and how strongly it shows. */
export type FlightKeyframe = {
  offset: number;
  transform?: string;
  opacity: number;
};

const translate = (x: number, y: number) => `translate3d(${x.toFixed(2)}px, ${y.toFixed(2)}px, 0)`;

/**
 * The particle's whole flight as keyframes played linearly over its life: the pose at the
 * places where it bends (start, peak, end), so the browser moves it exactly as particlePose
 * describes without the page computing a frame.
 */
export function flightKeyframes(particle: Particle): FlightKeyframe[] {
  return [0, PEAK_AT, 1].map((offset) => {
    const pose = particlePose(particle, offset * particle.lifetimeMs)!;
    // The distance grows evenly: start and end carry the move, the peak only the opacity.
    const step: FlightKeyframe = { offset, opacity: pose.opacity };
    if (offset !== PEAK_AT) step.transform = translate(pose.x, pose.y);
    return step;
  });
}
