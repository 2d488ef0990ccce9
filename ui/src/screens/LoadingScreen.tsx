import { useCallback, useEffect, useRef, useState, type CSSProperties, type JSX } from "react";
import { invoke } from "../bridge";
import { reportFailure } from "../bridge/report";
import { DatabaseProblemPanel } from "../components/DatabaseProblemPanel";
import { REDUCED_MOTION, useMediaQuery } from "../components/useMediaQuery";
import { useAppSelector } from "../state";
import { drawHexGrid } from "./loading/hexGrid";
import { CORE_CENTRE, CORE_NODES, CORE_SIZE, titleLetters } from "./loading/layout";
import { drawLogoGlow, GLOW_HIGH, GLOW_LOW, GLOW_MARGIN, GLOW_REST, LOGO_SIZE, type GlowShadow } from "./loading/logoGlow";
import { launchParticles } from "./loading/particleField";
import { PARTICLE_COUNT, PARTICLE_LAUNCH_MS } from "./loading/particles";
import { CAROUSEL_STEP_MS, STATUS_STEP_MS, nextCarouselIndex, nextStatusIndex } from "./loading/tickers";
import "./LoadingScreen.css";

const PRODUCT_NAME = "ZentaroGPT";
const HEX_CANVAS_SIZE = CORE_SIZE + 2 * 80;
const LOGO_SRC = "/logo.png";
const GLOW_SIDE = LOGO_SIZE + 2 * GLOW_MARGIN;
const GLOW_BOX: CSSProperties = { top: -GLOW_MARGIN, left: -GLOW_MARGIN, width: GLOW_SIDE, height: GLOW_SIDE };

/** Texts cycled under the title while the app starts; none are shown in this release. */
const FEATURE_TEXTS: readonly string[] = [];
/** Start-up steps shown after the "›" prompt; none are shown in this release. */
const STATUS_TEXTS: readonly string[] = [];

const LETTERS = titleLetters(PRODUCT_NAME);
const PARTICLE_SLOTS = Array.from({ length: PARTICLE_COUNT }, (_, k) => k);

function delay(ms: number): CSSProperties {
  return { animationDelay: `${ms}ms` };
}

/** Advances an index on a fixed period while there is anything to show. */
function useTicker(length: number, periodMs: number, next: (index: number, length: number) => number): number {
  const [index, setIndex] = useState(0);
  useEffect(() => {
    if (length === 0) return;
    const timer = window.setInterval(() => setIndex((i) => next(i, length)), periodMs);
    return () => window.clearInterval(timer);
  }, [length, periodMs, next]);
  return index;
}

function HexGrid() {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const pen = canvas.current?.getContext("2d");
    if (pen) drawHexGrid(pen, HEX_CANVAS_SIZE, HEX_CANVAS_SIZE);
  }, []);
  return (
    <canvas
      ref={canvas}
      className="ls-hexgrid"
      width={HEX_CANVAS_SIZE}
      height={HEX_CANVAS_SIZE}
      aria-hidden="true"
      data-testid="loading-hexgrid"
    />
  );
}

function CoreNodes() {
  return (
    <svg
      className="ls-nodes"
      width={CORE_SIZE}
      height={CORE_SIZE}
      viewBox={`0 0 ${CORE_SIZE} ${CORE_SIZE}`}
      aria-hidden="true"
    >
      {CORE_NODES.map((node) => (
        <circle
          key={`dot-${node.label}`}
          className="ls-node-dot"
          cx={node.dot.x}
          cy={node.dot.y}
          r={3}
          style={delay(node.dotDelayMs)}
        />
      ))}
      {CORE_NODES.map((node) => (
        <text
          key={`label-${node.label}`}
          className="ls-node-label"
          x={node.text.x}
          y={node.text.y}
          style={delay(node.labelDelayMs)}
        >
          {node.label}
        </text>
      ))}
      <text className="ls-core-caption" x={CORE_CENTRE} y={375} style={delay(1600)}>
        INITIALIZING
      </text>
    </svg>
  );
}

function Particles({ launched }: { launched: boolean }) {
  const layer = useRef<HTMLDivElement>(null);
  const still = useMediaQuery(REDUCED_MOTION);
  useEffect(() => {
    // Where elements cannot play keyframes (no Web Animations), the dots stay home.
    if (!launched || still || !layer.current || typeof layer.current.animate !== "function") return;
    const sprites = Array.from(layer.current.children) as HTMLElement[];
    return launchParticles(sprites);
  }, [launched, still]);
  return (
    <div ref={layer} className="ls-particles" aria-hidden="true" data-testid="loading-particles">
      {PARTICLE_SLOTS.map((k) => (
        <span key={k} className="ls-particle" />
      ))}
    </div>
  );
}

/** The logo's picture, once loaded; null until then (or when it cannot be). */
function useLogoPicture(): HTMLImageElement | null {
  const [picture, setPicture] = useState<HTMLImageElement | null>(null);
  useEffect(() => {
    let live = true;
    const image = new Image();
    image.addEventListener("load", () => live && setPicture(image));
    image.src = LOGO_SRC;
    return () => {
      live = false;
    };
  }, []);
  return picture;
}

/** A canvas holding the logo drawn with one glow, redrawn only when the glow changes. */
function GlowCanvas({
  picture,
  shadows,
  className,
  onAnimationStart,
}: {
  picture: HTMLImageElement | null;
  shadows: readonly GlowShadow[];
  className: string;
  onAnimationStart?: () => void;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const scale = Math.max(1, window.devicePixelRatio || 1);
  useEffect(() => {
    const pen = canvas.current?.getContext("2d");
    if (pen && picture) drawLogoGlow(pen, picture, shadows, scale);
  }, [picture, shadows, scale]);
  return (
    <canvas
      ref={canvas}
      className={className}
      style={GLOW_BOX}
      width={Math.round(GLOW_SIDE * scale)}
      height={Math.round(GLOW_SIDE * scale)}
      aria-hidden="true"
      onAnimationStart={onAnimationStart}
    />
  );
}

/**
 * The logo over its glow. The glow is drawn once per look: the resting glow, and once the
 * pulse starts, its quiet end under its bright middle, which the pulse fades in and out.
 */
function Logo({ ready }: { ready: boolean }) {
  const picture = useLogoPicture();
  const [pulsing, setPulsing] = useState(false);
  const startPulse = useCallback(() => setPulsing(true), []);
  return (
    <div className={ready ? "ls-logo ls-logo-ready" : "ls-logo"} data-testid="loading-logo">
      <div className="ls-logo-art">
        <GlowCanvas picture={picture} shadows={pulsing ? GLOW_LOW : GLOW_REST} className="ls-glow" />
        <GlowCanvas
          picture={picture}
          shadows={GLOW_HIGH}
          className="ls-glow ls-glow-bright"
          onAnimationStart={startPulse}
        />
        <img className="ls-logo-img" src={LOGO_SRC} alt="" draggable={false} />
      </div>
      <div className="ls-scan-clip">
        <div className="ls-scanline" />
      </div>
    </div>
  );
}

/** The database's trouble, if it did not open, and the two ways out of it. */
function useDatabaseProblem() {
  const problem = useAppSelector((s) => s.databaseProblem ?? null, null);
  const [busy, setBusy] = useState(false);
  const choose = useCallback((command: "quit" | "startWithNewDatabase") => {
    setBusy(true);
    invoke(command, {})
      .catch(reportFailure(command))
      .finally(() => setBusy(false));
  }, []);
  return {
    problem,
    busy,
    quit: useCallback(() => choose("quit"), [choose]),
    startAfresh: useCallback(() => choose("startWithNewDatabase"), [choose]),
  };
}

/**
 * Splash shown while the app starts: animated logo core, the product name and a progress bar; and, when the
 * database does not open, why, and the choice to quit or start with a new one.
 */
export function LoadingScreen(): JSX.Element {
  const database = useDatabaseProblem();
  // Logo ready: launches the particle burst and, 1.8 s later, the logo's pulsing glow.
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const timer = window.setTimeout(() => setReady(true), PARTICLE_LAUNCH_MS);
    return () => window.clearTimeout(timer);
  }, []);

  const feature = useTicker(FEATURE_TEXTS.length, CAROUSEL_STEP_MS, nextCarouselIndex);
  const status = useTicker(STATUS_TEXTS.length, STATUS_STEP_MS, nextStatusIndex);
  const featureText = FEATURE_TEXTS[feature];
  const statusText = STATUS_TEXTS[status];

  return (
    <main className="loading-screen" data-testid="loading-screen" aria-busy={database.problem === null}>
      {/* The still parts come first and the moving ones over them, so the still ones are drawn
          once, together, and only what moves is laid over them on each frame. All of them are
          the one lime at different strengths, and such layers look the same in any order. */}
      <div className="ls-core" aria-hidden="true">
        <CoreNodes />
        <div className="ls-brackets">
          <span className="ls-bracket ls-bracket-tl" />
          <span className="ls-bracket ls-bracket-tr" />
          <span className="ls-bracket ls-bracket-bl" />
          <span className="ls-bracket ls-bracket-br" />
        </div>
        <HexGrid />
        <div className="ls-breath" />
        <div className="ls-ambient" />
        <div className="ls-ring-in ls-ring-1">
          <div className="ls-ring" />
        </div>
        <div className="ls-ring-in ls-ring-2">
          <div className="ls-ring" />
        </div>
        <div className="ls-ring-in ls-ring-3">
          <div className="ls-ring" />
        </div>
        <Particles launched={ready} />
        <Logo ready={ready} />
      </div>

      <div className="ls-text">
        <h1 className="ls-title" aria-label={PRODUCT_NAME}>
          {LETTERS.map((letter, i) => (
            <span key={i} className="ls-letter" data-char={letter.char} style={delay(letter.delayMs)} aria-hidden="true">
              {letter.char}
            </span>
          ))}
        </h1>
        <div className="ls-carousel" data-testid="loading-carousel">
          {featureText !== undefined && (
            <span key={feature} className="ls-feature">
              {featureText}
            </span>
          )}
        </div>
        <div data-testid="loading-status">{statusText !== undefined ? `› ${statusText}` : "›"}</div>
        <div className="ls-progress" role="progressbar" aria-label="Loading">
          <div className="ls-progress-fill" />
        </div>
      </div>

      {database.problem && (
        <DatabaseProblemPanel
          problem={database.problem}
          busy={database.busy}
          onQuit={database.quit}
          onStartAfresh={database.startAfresh}
        />
      )}
    </main>
  );
}
