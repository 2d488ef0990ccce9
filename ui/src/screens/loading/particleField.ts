import { createParticle, flightKeyframes, particleStartMs, type FlightKeyframe } from "./particles";

/** What a launch needs of one dot: its style, and the browser playing keyframes on it. */
export interface ParticleSprite {
  style: Pick<CSSStyleDeclaration, "width" | "height" | "margin" | "visibility">;
  animate(keyframes: FlightKeyframe[], options: KeyframeAnimationOptions): Flight;
}

/** A flight the browser plays: it can be cut short, and says when it is over. */
export interface Flight {
  cancel(): void;
  finished: Promise<unknown>;
}

/**
 * Launches one particle per sprite now, each a stagger later than the previous. The browser
 * moves them (only transform and opacity change, on the compositor, with no script per
 * frame); a dot is hidden again once it has lived out its life. Returns a stop function.
 */
export function launchParticles(sprites: readonly ParticleSprite[], random: () => number = Math.random): () => void {
  const flights = sprites.map((sprite, k) => {
    const particle = createParticle(random);
    const size = `${particle.size}px`;
    sprite.style.width = size;
    sprite.style.height = size;
    sprite.style.margin = `${-particle.size / 2}px 0 0 ${-particle.size / 2}px`;
    // Outside its flight a dot has its style's opacity, 0, so it may show from the start.
    sprite.style.visibility = "visible";
    const flight = sprite.animate(flightKeyframes(particle), {
      duration: particle.lifetimeMs,
      delay: particleStartMs(k),
      easing: "linear",
    });
    flight.finished.then(
      () => (sprite.style.visibility = "hidden"),
      () => undefined,
    );
    return flight;
  });
  return () => {
    for (const flight of flights) flight.cancel();
    for (const sprite of sprites) sprite.style.visibility = "hidden";
  };
}
