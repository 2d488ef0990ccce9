// The page in headless Chromium against the browser-mode program: its weight, the first
// paint of the loading screen after navigation, and frame times while the loading screen
// animates and while the sidebar slides on a narrow window.
//   node bench/page_paint.mjs ZENTAROGPT_WEB UI_DIST_DIR
// Prints tab-separated rows: name, value, unit, target.

import { spawn } from "node:child_process";
import { readdirSync, statSync } from "node:fs";
import path from "node:path";
import { addressLine, launchChromium, percentile } from "./page_common.mjs";
const [program, dist] = process.argv.slice(2);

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
  loadingP95.push(percentile(await page.evaluate(() => window.__frames.slice(5)), 0.95));
  // Tasks that started before the first paint are the page's start-up, not the animation.
  const tasks = await page.evaluate(() => window.__longTasks);
  loadingLongest = Math.max(loadingLongest, ...tasks.filter((t) => t.start >= fp).map((t) => t.duration));
  startupLongest = Math.max(startupLongest, ...tasks.filter((t) => t.start < fp).map((t) => t.duration));
  await page.close();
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
row("loading screen longest task while it animates (5 loads)", loadingLongest, "ms", "<= 50");
row("page start-up longest task (before the first paint)", startupLongest, "ms", "-");
row("sidebar slide frame time p95", percentile(slideFrames, 0.95), "ms", "<= 16.7");
row("sidebar slide longest task", slideLongest, "ms", "<= 50");

await browser.close();
child.kill("SIGTERM");
