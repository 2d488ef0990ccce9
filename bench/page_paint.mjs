// The page in headless Chromium against the browser-mode program: its weight, the first
// paint of the loading screen after navigation, and frame times while the loading screen
// animates and while the sidebar slides on a narrow window. Frame times are the display's
// frame (16.7 ms) whenever nothing is late, read to 0.1 ms, so a frame that was late shows
// better as a missed frame (one that took over one and a half display frames). Three more
// loads of the loading screen are traced: the processor time each displayed frame costs the
// browser (the compositor drawing it, the page's main thread, rasterising), which the other
// programs on a shared machine do not change much, and how many boxes were laid out again
// because a web font swapped in.
//   node bench/page_paint.mjs ZENTAROGPT_WEB UI_DIST_DIR
// Prints tab-separated rows: name, value, unit, target.

import { spawn } from "node:child_process";
import { readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { addressLine, launchChromium, percentile } from "./page_common.mjs";
const [program, dist] = process.argv.slice(2);
const DISPLAY_FRAME_MS = 1000 / 60;

function row(name, value, unit, target) {
  console.log(`${name}\t${value.toFixed(1)}\t${unit}\t${target}`);
}

function folderBytes(dir) {
  let total = 0;
  for (const entry of readdirSync(dir)) {
    const p = path.join(dir, entry);
    const st = statSync(p);
    total += st.isDirectory() ? folderBytes(p) : st.size;
  }
  return total;
}

const child = spawn(program, [], { stdio: ["ignore", "pipe", "inherit"] });
const url = await addressLine(child);

const browser = await launchChromium();

// Records display-frame intervals and long tasks from the start of the document.
const recorder = () => {
  window.__frames = [];
  window.__longTasks = [];
  let last = null;
  const tick = (t) => {
    if (last !== null) window.__frames.push(t - last);
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
};

const paints = [];
const loadingP95 = [];
const loadingMissed = [];
let loadingLongest = 0;
let startupLongest = 0;
for (let run = 0; run < 5; run++) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(recorder);
  await page.goto(url);
  await page.waitForSelector("[data-testid=loading-screen]");
  const fp = await page.evaluate(
    () => new Promise((resolve) => {
      const find = () => performance.getEntriesByType("paint").find((e) => e.name === "first-paint");
      const found = find();
      if (found) return resolve(found.startTime);
      new PerformanceObserver(() => find() && resolve(find().startTime)).observe({ type: "paint", buffered: true });
    }),
  );
  paints.push(fp);
  await page.waitForTimeout(3500);
  const frames = await page.evaluate(() => window.__frames.slice(5));
  loadingP95.push(percentile(frames, 0.95));
  loadingMissed.push(frames.filter((f) => f > 1.5 * DISPLAY_FRAME_MS).length / frames.length);
  // Tasks that started before the first paint are the page's start-up, not the animation.
  const tasks = await page.evaluate(() => window.__longTasks);
  loadingLongest = Math.max(loadingLongest, ...tasks.filter((t) => t.start >= fp).map((t) => t.duration));
  startupLongest = Math.max(startupLongest, ...tasks.filter((t) => t.start < fp).map((t) => t.duration));
  await page.close();
}

// Three traced loads: processor time per displayed frame over the whole animation (from the
// logo's arrival at 0.3 s to 3.4 s) and once only the endless parts move (from 2.7 s), and
// the boxes laid out again because a font swapped in.
const traceFile = path.join(os.tmpdir(), `zentaro-bench-paint-${process.pid}.json`);
const workAll = [];
const workSteady = [];
let fontRelayouts = 0;
for (let run = 0; run < 3; run++) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await browser.startTracing(page, {
    path: traceFile,
    categories: ["devtools.timeline", "disabled-by-default-devtools.timeline.invalidationTracking", "toplevel", "viz", "cc"],
  });
  await page.goto(url);
  await page.waitForTimeout(3500);
  await browser.stopTracing();
  await page.close();
  const events = JSON.parse(readFileSync(traceFile, "utf8")).traceEvents;
  rmSync(traceFile, { force: true });
  const threads = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name") threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const start = Math.min(...events.filter((e) => e.ph === "X" && e.name === "ProxyMain::BeginMainFrame").map((e) => e.ts));
  const work = (from, to) => {
    let busy = 0;
    let drawn = 0;
    for (const e of events) {
      if (e.ph !== "X") continue;
      const at = (e.ts - start) / 1000;
      if (at < from || at >= to) continue;
      // Processor time where the trace has it, else wall time.
      const ms = (e.tdur ?? e.dur) / 1000;
      const thread = threads.get(`${e.pid}:${e.tid}`);
      if (thread === "VizCompositorThread" && e.name === "DirectRenderer::DrawFrame") {
        busy += ms;
        drawn++;
      } else if (thread === "CrRendererMain" && e.name === "ThreadControllerImpl::RunTask") busy += ms;
      else if (e.name === "RasterTask") busy += ms;
    }
    return busy / Math.max(1, drawn);
  };
  workAll.push(work(300, 3400));
  workSteady.push(work(2700, 3400));
  fontRelayouts += events.filter(
    (e) => e.name === "LayoutInvalidationTracking" && e.args?.data?.reason === "Fonts changed",
  ).length;
}

// The sidebar sliding in and out on a narrow window, ten times.
const page = await browser.newPage({ viewport: { width: 600, height: 800 } });
await page.addInitScript(recorder);
await page.goto(url);
await page.waitForSelector("[data-testid=app-shell]", { timeout: 20000 });
if (process.env.EXTRA_CSS) await page.addStyleTag({ content: process.env.EXTRA_CSS });
await page.waitForTimeout(500);
await page.evaluate(() => {
  window.__frames = [];
  window.__longTasks = [];
});
for (let i = 0; i < 10; i++) {
  if (i % 2 === 0) await page.getByRole("button", { name: "Open menu" }).click();
  else await page.getByTestId("sidebar-overlay").click({ position: { x: 550, y: 400 } });
  await page.waitForTimeout(400);
}
const slideFrames = await page.evaluate(() => window.__frames);
const slideLongest = Math.max(0, ...(await page.evaluate(() => window.__longTasks.map((t) => t.duration))));

row("page weight (embedded files, compressed table excluded)", folderBytes(dist) / 1024, "KB", "-");
row("first paint of the loading screen after navigation (median of 5)", percentile(paints, 0.5), "ms", "<= 300");
row("loading screen frame time p95 (median of 5 loads)", percentile(loadingP95, 0.5), "ms", "<= 16.7");
row("loading screen frames missed, over 1.5 display frames (worst of 5 loads)", 100 * Math.max(...loadingMissed), "%", "<= 5");
row("loading screen longest task while it animates (5 loads)", loadingLongest, "ms", "<= 50");
row("loading screen processor time per frame, 0.3-3.4 s (median of 3 traced loads)", percentile(workAll, 0.5), "ms", "-");
row("loading screen processor time per frame, endless parts only, 2.7-3.4 s (median of 3)", percentile(workSteady, 0.5), "ms", "-");
row("loading screen boxes laid out again for a font swap (3 traced loads)", fontRelayouts, "boxes", "0");
row("page start-up longest task (before the first paint)", startupLongest, "ms", "-");
row("sidebar slide frame time p95", percentile(slideFrames, 0.95), "ms", "<= 16.7");
row("sidebar slide longest task", slideLongest, "ms", "<= 50");

await browser.close();
child.kill("SIGTERM");
