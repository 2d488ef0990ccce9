// A long reply streaming into the page: 20,000 characters of mixed Markdown in 2,000 pieces,
// into a conversation of 200 earlier messages, with the page in headless Chromium against the
// browser-mode program. Twice: paced, one piece every 16 ms as a model streams (each piece
// its own state event, one per display frame), and in a burst, the fake server sending as
// fast as it can (the core then carries several pieces in one event). Each time beside the
// same stream drawn the way other chat pages draw it: markdown-it rendering the whole text
// again on every piece into a row of the same look, in the same page and conversation.
//
// The page's work is the processor time of the page's main thread and of rasterising its
// drawing, read from a trace, from the first piece's event to the final text on screen,
// divided by the pieces; and the same for the 2 s after the final text.
//   node bench/page_stream.mjs ZENTAROGPT_WEB FAKE_LLAMA_SERVER
// Prints tab-separated rows: name, value, unit, target.

import { readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, percentile, row, startProgramWithModel } from "./page_common.mjs";

const [program, fakeServer] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const PACE_MS = 16;
const MARKER = ".THE-END-X";
const AFTER_MS = 2000;

/** 20,000 characters of mixed Markdown ending in the marker, cut into 2,000 pieces of 10. */
function longReply() {
  const parts = [];
  for (let i = 0; parts.join("").length < 20_000; i++) {
    parts.push(`## Section ${i}\n\nThe harbour office recorded **cargo**, ships and \`weather\` for quarter ${i}.\n\n`);
    parts.push(`- first point of ${i}\n- second point with [a link](https://example.com/${i})\n\n`);
    parts.push(`| Ship | Cargo |\n|---|---|\n| Aurora ${i} | Tea |\n| Borealis | Salt |\n\n`);
    parts.push("```js\nconst total = ships.reduce((a, s) => a + s.cargo, 0);\n```\n\n");
  }
  const text = parts.join("").slice(0, 20_000 - MARKER.length) + MARKER;
  const pieces = [];
  for (let i = 0; i < text.length; i += 10) pieces.push(text.slice(i, i + 10));
  if (text.length !== 20_000 || pieces.length !== 2_000) throw new Error("the reply is not 2,000 pieces");
  return { text, pieces };
}

const { pieces } = longReply();
const RUNS = [
  { mode: "paced", renderer: "page" },
  { mode: "paced", renderer: "markdown-it" },
  { mode: "burst", renderer: "page" },
  { mode: "burst", renderer: "markdown-it" },
].map((run, i) => ({ ...run, question: `Please write long reply number ${i}` }));

const { url, invoke, stop } = await startProgramWithModel(program, fakeServer, {
  replies: RUNS.map((run) => ({
    match: { contains: run.question, stream: true },
    pieces,
    ...(run.mode === "paced" ? { pace_ms: PACE_MS } : {}),
  })),
  default_reply: { text: "Noted, the harbour is calm today." },
});

// Each run streams into a conversation of its own with 100 questions and their replies.
for (const run of RUNS) {
  await invoke("startNewChat");
  for (let i = 0; i < 100; i++) await invoke("sendMessage", { text: `Question ${i} about the harbour` });
  run.conversation = (await invoke("getState")).state.activeConversationId;
}

const markdownIt = readFileSync(path.join(here, "../ui/node_modules/markdown-it/dist/browser/markdown-it.umd.min.js"), "utf8");
const browser = await launchChromium();

/**
 * In the page before its code: notes every state event (the script and render time its
 * handling takes, React flushing in the same task's microtasks), the pieces it carries and
 * the one that carries the last, long tasks, and the moment the final text is on screen.
 * With `window.__drawWith` set, the streamed text is taken out of the events before the page
 * sees them and drawn by that function instead.
 */
function instrument() {
  window.__events = [];
  window.__longTasks = [];
  const tails = new Map();
  const mark = (what) => console.timeStamp(`zentaro-${what}`);
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, options) {
    if (type !== "state") return add.call(this, type, listener, options);
    return add.call(this, type, (ev) => {
      const start = performance.now();
      const patch = JSON.parse(ev.data);
      const appended = patch.ops.filter((op) => op.op === "append" && op.path.at(-1) === "content");
      let last = false;
      for (const op of appended) {
        const key = op.path.join("/");
        const tail = (tails.get(key) ?? "") + op.value;
        tails.set(key, tail.slice(-20));
        if (tail.includes("THE-END-X")) last = true;
      }
      if (appended.length > 0 && window.__firstPieceAt === undefined) {
        window.__firstPieceAt = start;
        mark("first-piece");
      }
      if (window.__drawWith && patch.ops.some((op) => op.op === "append")) {
        for (const op of appended) window.__drawWith(op.value);
        const rest = patch.ops.filter((op) => op.op !== "append");
        if (rest.length > 0) listener(new MessageEvent("state", { data: JSON.stringify({ ...patch, ops: rest }) }));
      } else listener(ev);
      queueMicrotask(() =>
        queueMicrotask(() =>
          queueMicrotask(() => {
            if (appended.length > 0) window.__events.push(performance.now() - start);
            if (last && window.__lastEventAt === undefined) window.__lastEventAt = start;
          }),
        ),
      );
    }, options);
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
  new MutationObserver(() => {
    if (window.__shownAt !== undefined || !document.body.textContent.includes("THE-END-X")) return;
    // The frame after the text is in the document is the one that shows it.
    requestAnimationFrame(() =>
      setTimeout(() => {
        if (window.__shownAt !== undefined) return;
        window.__shownAt = performance.now();
        mark("shown");
      }, 0),
    );
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

/**
 * The other chat pages' way, in this page: a row of the same look after the conversation
 * (the page's own streaming row hidden), whose whole text markdown-it renders again on every
 * piece, the column then scrolled to its end.
 */
function drawWithMarkdownIt() {
  const md = window.markdownit();
  let text = "";
  let content = null;
  window.__drawWith = (piece) => {
    const column = document.querySelector("[data-testid=chat-messages]");
    if (content === null) {
      const rows = column.querySelectorAll("[data-testid=message-row]");
      rows[rows.length - 1].style.display = "none";
      const row = document.createElement("div");
      row.className = "msg-row msg-row--assistant";
      row.innerHTML = '<div class="msg-avatar"><img src="/logo-dark.png" alt=""></div>' +
        '<div class="msg-bubble msg-bubble--assistant"><div class="msg-content"></div></div>';
      column.insertBefore(row, column.querySelector("[data-testid=messages-end]"));
      content = row.querySelector(".msg-content");
    }
    text += piece;
    content.innerHTML = md.render(text);
    column.scrollTop = column.scrollHeight;
  };
}

/**
 * Processor time of the page's main thread and rasteriser between two trace times (µs). A
 * task that only partly falls between them counts in proportion (in a burst, the browser may
 * hand the page many events in one task).
 */
function pageWork(events, threads, from, to) {
  let main = 0;
  let raster = 0;
  for (const e of events) {
    if (e.ph !== "X" || !e.dur || e.ts >= to || e.ts + e.dur <= from) continue;
    const inside = (Math.min(to, e.ts + e.dur) - Math.max(from, e.ts)) / e.dur;
    const ms = (inside * (e.tdur ?? e.dur)) / 1000;
    if (e.name === "RunTask" && threads.get(`${e.pid}:${e.tid}`) === "CrRendererMain") main += ms;
    else if (e.name === "RasterTask") raster += ms;
  }
  return { main, raster, total: main + raster };
}

const traceFile = path.join(os.tmpdir(), `zentaro-bench-stream-${process.pid}.json`);
const results = {};
try {
for (const run of RUNS) {
  // The page opens on the run's conversation (not on the one the last run streamed into).
  await invoke("loadConversation", { id: run.conversation });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(instrument);
  await page.goto(url);
  await page.waitForSelector("[data-testid=app-shell]", { timeout: 30000 });
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=message-row]").length >= 200, undefined, {
    timeout: 30000,
  });
  if (run.renderer === "markdown-it") {
    await page.evaluate(markdownIt);
    await page.evaluate(drawWithMarkdownIt);
  }
  await page.waitForTimeout(1000);
  await page.evaluate(() => (window.__longTasks = []));
  // The timeline's own categories only: a long stream fills the trace's buffer otherwise.
  await browser.startTracing(page, {
    path: traceFile,
    categories: ["devtools.timeline", "disabled-by-default-devtools.timeline"],
  });
  await invoke("sendMessage", { text: run.question });
  // Polled on a timer, not on every frame, so the waiting adds nothing to the frames measured.
  await page.waitForFunction(() => window.__shownAt !== undefined && window.__lastEventAt !== undefined, undefined, {
    timeout: 120000,
    polling: 250,
  });
  await page.waitForTimeout(AFTER_MS);
  await browser.stopTracing();
  const seen = await page.evaluate(() => ({
    events: window.__events,
    firstPieceAt: window.__firstPieceAt,
    shownAt: window.__shownAt,
    shownAfter: window.__shownAt - window.__lastEventAt,
    longest: Math.max(
      0,
      ...window.__longTasks
        .filter((t) => t.start + t.duration > window.__firstPieceAt && t.start < window.__shownAt)
        .map((t) => t.duration),
    ),
  }));
  await page.close();

  const events = JSON.parse(readFileSync(traceFile, "utf8")).traceEvents;
  rmSync(traceFile, { force: true });
  const threads = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name") threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const at = (what) => events.find((e) => e.name === "TimeStamp" && e.args?.data?.message === `zentaro-${what}`)?.ts;
  const [first, shown] = [at("first-piece"), at("shown")];
  if (first === undefined || shown === undefined) throw new Error("the trace lacks the stream's marks");
  results[`${run.mode} ${run.renderer}`] = {
    ...seen,
    stream: pageWork(events, threads, first, shown),
    after: pageWork(events, threads, shown, shown + AFTER_MS * 1000),
  };
}
} finally {
  await browser.close();
  await stop();
}

for (const mode of ["paced", "burst"]) {
  const page = results[`${mode} page`];
  const other = results[`${mode} markdown-it`];
  const label = mode === "paced" ? `stream paced, a piece every ${PACE_MS} ms` : "stream in a burst";
  const perPiece = (r) => r.stream.total / pieces.length;
  row(`${label}: state events for ${pieces.length} pieces`, page.events.length, "events", "-");
  row(`${label}: page work per piece (main thread and raster)`, perPiece(page), "ms", mode === "paced" ? "<= 4" : "-");
  row(`${label}: of which main thread`, page.stream.main / pieces.length, "ms", "-");
  row(`${label}: markdown-it re-rendering the whole text, page work per piece`, perPiece(other), "ms", "-");
  row(`${label}: markdown-it's work over the page's`, perPiece(other) / perPiece(page), "x", ">= 3");
  row(`${label}: script and render per state event p95`, percentile(page.events, 0.95), "ms", "-");
  row(`${label}: longest task`, page.longest, "ms", "<= 50");
  row(`${label}: markdown-it's longest task`, other.longest, "ms", "-");
  row(`${label}: last piece's event to final text on screen`, page.shownAfter, "ms", "<= 100");
  row(`${label}: page work in the ${AFTER_MS / 1000} s after the final text`, page.after.total, "ms", "-");
  row(`${label}: markdown-it's work in the ${AFTER_MS / 1000} s after the final text`, other.after.total, "ms", "-");
}

