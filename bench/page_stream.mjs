// A long reply streaming into the page: a 20,000-character reply of mixed Markdown in 2,000
// pieces, sent by the fake server as fast as it can, into a conversation of 200 earlier
// messages, with the page in headless Chromium against the browser-mode program. Reports
// the page's main-thread work per state event (each carries one or more pieces), the
// longest task, and the time from the event that carries the last piece to the final text
// on screen.
//   node bench/page_stream.mjs ZENTAROGPT_WEB FAKE_LLAMA_SERVER
// Prints tab-separated rows: name, value, unit, target.

import { launchChromium, percentile, row, startProgramWithModel } from "./page_common.mjs";
const [program, fakeServer] = process.argv.slice(2);

// 20,000 characters of mixed Markdown, cut into 2,000 pieces of 10.
function longReply() {
  const parts = [];
  for (let i = 0; parts.join("").length < 19_000; i++) {
    parts.push(`## Section ${i}\n\nThe harbour office recorded **cargo**, ships and \`weather\` for quarter ${i}.\n\n`);
    parts.push(`- first point of ${i}\n- second point with [a link](https://example.com/${i})\n\n`);
    parts.push(`| Ship | Cargo |\n|---|---|\n| Aurora ${i} | Tea |\n| Borealis | Salt |\n\n`);
    parts.push("```js\nconst total = ships.reduce((a, s) => a + s.cargo, 0);\n```\n\n");
  }
  let text = parts.join("").slice(0, 19_990);
  text = text + "THE-END-X".padStart(10, ".");
  text = text.slice(0, 20_000);
  const pieces = [];
  for (let i = 0; i < text.length; i += 10) pieces.push(text.slice(i, i + 10));
  return { text, pieces };
}

const { pieces } = longReply();
const { url, invoke, stop } = await startProgramWithModel(program, fakeServer, {
  replies: [{ match: { contains: "long reply", stream: true }, pieces }],
  default_reply: { text: "Noted, the harbour is calm today." },
});
// 200 earlier messages: 100 questions and their replies.
for (let i = 0; i < 100; i++) await invoke("sendMessage", { text: `Question ${i} about the harbour` });

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
// Times every state event's handling, including the render it causes (React flushes it in
// the same task's microtasks), and notes when the final text reaches the screen.
await page.addInitScript(() => {
  window.__events = [];
  window.__longTasks = [];
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, options) {
    if (type !== "state") return add.call(this, type, listener, options);
    return add.call(this, type, (ev) => {
      const start = performance.now();
      const last = typeof ev.data === "string" && ev.data.includes("THE-END-X");
      listener(ev);
      queueMicrotask(() => queueMicrotask(() => queueMicrotask(() => {
        window.__events.push(performance.now() - start);
        if (last && window.__lastEventAt === undefined) window.__lastEventAt = start;
      })));
    }, options);
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
  new MutationObserver(() => {
    if (window.__shownAt !== undefined || !document.body.textContent.includes("THE-END-X")) return;
    // The frame after the text is in the document is the one that shows it.
    requestAnimationFrame(() => setTimeout(() => {
      window.__shownAt ??= performance.now();
    }, 0));
  }).observe(document, { subtree: true, childList: true, characterData: true });
});
await page.goto(url);
await page.waitForSelector("[data-testid=app-shell]", { timeout: 30000 });
const { state } = await invoke("getState");
await invoke("loadConversation", { id: state.conversations[0].id });
await page.waitForFunction(() => document.querySelectorAll("[data-testid=message-row]").length >= 200, undefined, {
  timeout: 30000,
});
await page.waitForTimeout(1000);
await page.evaluate(() => {
  window.__events = [];
  window.__longTasks = [];
});

await invoke("sendMessage", { text: "Please write the long reply" });
await page.waitForFunction(() => window.__shownAt !== undefined && window.__lastEventAt !== undefined, undefined, {
  timeout: 60000,
});
const events = await page.evaluate(() => window.__events);
const longest = Math.max(0, ...(await page.evaluate(() => window.__longTasks)));
const shownAfter = await page.evaluate(() => window.__shownAt - window.__lastEventAt);

row("stream: state events for 2,000 pieces", events.length, "events", "-");
row("stream: page work per piece, all events' work over 2,000 pieces", events.reduce((a, b) => a + b, 0) / 2000, "ms", "-");
row("stream: page work per state event p50", percentile(events, 0.5), "ms", "-");
row("stream: page work per state event p95", percentile(events, 0.95), "ms", "<= 4");
row("stream: longest task", longest, "ms", "<= 50");
row("stream: last piece's event to final text on screen", shownAfter, "ms", "<= 100");

await browser.close();
await stop();
