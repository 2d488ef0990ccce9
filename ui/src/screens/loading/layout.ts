/** Fixed geometry and timing of the loading screen's logo core and title. */

export const CORE_SIZE = 420;
export const CORE_CENTRE = CORE_SIZE / 2;

/** A point at `radius` from the core centre, `degrees` clockwise from the positive x axis. */
export function polarPoint(degrees: number, radius: number): { x: number; y: number } {
  const angle = (degrees * Math.PI) / 180;
  return {
    x: round(CORE_CENTRE + radius * Math.cos(angle)),
    y: round(CORE_CENTRE + radius * Math.sin(angle)),
  };
}

function round(value: number): number {
  return Math.round(value * 1000) / 1000;
}

export interface CoreNode {
  label: string;
  dot: { x: number; y: number };
  dotDelayMs: number;
  text: { x: number; y: number };
  labelDelayMs: number;
}

const NODE_PLACES = [
  { label: "SYS", degrees: -90, dotDelayMs: 600, labelDelayMs: 1200 },
  { label: "GPU", degrees: 30, dotDelayMs: 750, labelDelayMs: 1300 },
  { label: "NET", degrees: 150, dotDelayMs: 900, labelDelayMs: 1400 },
] as const;

export const CORE_NODES: readonly CoreNode[] = NODE_PLACES.map((n) => ({
  label: n.label,
  dot: polarPoint(n.degrees, 149),
  dotDelayMs: n.dotDelayMs,
  text: polarPoint(n.degrees, 195),
  labelDelayMs: n.labelDelayMs,
}));

export const TITLE_FIRST_LETTER_MS = 1400;
export const TITLE_LETTER_STEP_MS = 70;
export const TITLE_LETTER_DURATION_MS = 600;

export interface TitleLetter {
  char: string;
  delayMs: number;
}

/** The title split into letters, each with the moment it starts converging. */
export function titleLetters(title: string): TitleLetter[] {
  return Array.from(title, (char, i) => ({
    char,
    delayMs: TITLE_FIRST_LETTER_MS + TITLE_LETTER_STEP_MS * i,
  }));
}
