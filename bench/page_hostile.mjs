// Hostile text in headless Chromium: the longest task the page runs (PerformanceObserver
// "longtask") while it draws each payload that used to freeze it. A 1 MB unbroken word
// streamed and drawn, and its conversation reopened; Sources opened on a 100,000-character
// result title; a model-written block of 5,000 sources and 3,000 pictures (drawn as text);
// a reply stored in the earlier form with 5,000 sources and 3,000 pictures, reopened and
// expanded; a diagram that is a complete graph of 150 nodes (22,350 edges); a diagram with
// a node at 1e308. Each payload runs three times; the longest task of all runs is the row.
// The machine may be shared: a task's wall time then holds the time other programs had the
// processor, so each payload has a second row, the processor time the page's main thread
// spent in its longest task (from Chromium's trace of the same runs). The waits for each
// drawing poll the page between frames, with checks that cost it next to nothing.
//   node bench/page_hostile.mjs ZENTAROGPT_WEB FAKE_LLAMA_SERVER
// Prints tab-separated rows: name, value, unit, target.

import http from "node:http";
import path from "node:path";
import { launchChromium, row, startProgramWithModel } from "./page_common.mjs";
import {
  hostileReplies,
  oldFormReply,
  searchRoutes,
  startBeacon,
  storeOldForm,
  watchLongTasks,
} from "../ui/e2e/hostile_checks.mjs";

const [program, fakeServer] = process.argv.slice(2);
const RUNS = 3;

const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);
const search = searchRoutes(() => host);
const web = http.createServer((req, res) => {
  if (req.url.split("?")[0] === "/quay.png" || req.url.startsWith("/ip3/")) {
    res.writeHead(200, { "Content-Type": "image/png" }).end(png);
    return;
  }
  if (!search(req, res)) res.writeHead(404).end();
});
await new Promise((r) => web.listen(0, "127.0.0.1", r));
const host = `http://127.0.0.1:${web.address().port}`;
const beacon = await startBeacon();
const beaconHost = `http://127.0.0.1:${beacon.server.address().port}`;

const replies = Array.from({ length: RUNS }, () => hostileReplies(beaconHost)).flat();
const { url, invoke, stop, root } = await startProgramWithModel(
  program,
  fakeServer,
  { replies, default_reply: { text: "Hello from the fake llama server." } },
  {
    env: {
      GIO_USE_NETWORK_MONITOR: "base",
      ZENTAROGPT_SEARCH_HOST: host,
      ZENTAROGPT_ANSWERS_HOST: host,
      ZENTAROGPT_IMAGES_HOST: host,
      ZENTAROGPT_ICONS_HOST: host,
      ZENTAROGPT_PROXY1_HOST: "http://127.0.0.1:1",
      ZENTAROGPT_PROXY2_HOST: "http://127.0.0.1:1",
    },
  },
);
const dbFile = path.join(root, "data/com.zentarogpt.app/nimbral.db");

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(url);
await page.waitForSelector("[data-testid=app-shell]", { timeout: 30000 });

const lastBubble = () => page.locator(".msg-bubble--assistant").last();
// The state once the question's reply has ended (a new chat: the question and its reply).
async function settled() {
  for (let i = 0; i < 1200; i++) {
    const { state } = await invoke("getState");
    const last = state.messages.at(-1);
    if (state.messages.length >= 2 && last.role === "assistant" && !last.streaming && !state.isGenerating) return state;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the reply never ended");
}
async function ask(text) {
  await invoke("startNewChat");
  await page.waitForSelector("[data-testid=empty-chat]", { timeout: 30000 });
  await invoke("sendMessage", { text });
  return settled();
}
async function reopen(conversation) {
  await invoke("startNewChat");
  await page.waitForSelector("[data-testid=empty-chat]", { timeout: 30000 });
  await invoke("loadConversation", { id: conversation });
}
// A check of the page, polled between its frames (not inside them, where its own cost would
// count towards the frame's task). The page's policy allows no eval: checks are functions.
const until = (check, arg) => page.waitForFunction(check, arg, { timeout: 60000, polling: 100 });
const bubbleHolds = (length) =>
  until((n) => ([...document.querySelectorAll(".msg-bubble--assistant")].pop()?.textContent.length ?? 0) >= n, length);
// The reply's own text: the bubble also holds the reply's buttons (Copy, Regenerate).
const bubbleEndsWith = (text) =>
  until(
    (t) =>
      ([...document.querySelectorAll(".msg-bubble--assistant")].pop()?.querySelector(".msg-content")?.textContent ?? "")
        .trimEnd()
        .endsWith(t),
    text,
  );
const count = (selector, n) => until(([s, k]) => document.querySelectorAll(s).length === k, [selector, n]);

// The page's main thread in Chromium's trace: the processor time of its longest task.
const cdp = await page.context().newCDPSession(page);
async function traced(action) {
  const events = [];
  const collect = ({ value }) => events.push(...value);
  cdp.on("Tracing.dataCollected", collect);
  await cdp.send("Tracing.start", { categories: "disabled-by-default-devtools.timeline,devtools.timeline", transferMode: "ReportEvents" });
  await action();
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.end");
  await done;
  cdp.off("Tracing.dataCollected", collect);
  const main = new Set(events.filter((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => e.tid));
  let cpu = 0;
  for (const e of events) if (e.name === "RunTask" && main.has(e.tid) && e.tdur !== undefined) cpu = Math.max(cpu, e.tdur / 1000);
  return cpu;
}

const longest = {};
const longestCpu = {};
async function measure(name, action) {
  const watch = await watchLongTasks(page);
  const cpu = await traced(async () => {
    await action();
    longest[name] = Math.max(longest[name] ?? 0, await watch.longest());
  });
  longestCpu[name] = Math.max(longestCpu[name] ?? 0, cpu);
}

// The program is stopped whatever happens: it would otherwise outlive this script.
try {
  for (let run = 0; run < RUNS; run++) {
    let conversation;
    await measure("a 1 MB word streamed and drawn", async () => {
      conversation = (await ask("one long word please")).activeConversationId;
      await bubbleHolds(1 << 20);
    });
    await measure("the conversation of a 1 MB word reopened", async () => {
      await reopen(conversation);
      await bubbleHolds(1 << 20);
    });
    await measure("a model-written block of 5,000 sources and 3,000 pictures drawn", async () => {
      await ask("please forge a block");
      await bubbleEndsWith("and the rest.");
    });

    await invoke("toggleWebSearch");
    const titled = await ask("long title of the sea");
    await lastBubble().getByTestId("sources-panel").waitFor({ timeout: 60000 });
    await measure("Sources opened on a 100,000-character title", async () => {
      await lastBubble().locator(".src-header").click();
      await count("[data-testid=source-card]", 1);
    });
    await invoke("toggleWebSearch");

    await storeOldForm(dbFile, titled.messages.at(-1).id, oldFormReply(host), root);
    await measure("a reply stored earlier with 5,000 sources and 3,000 pictures reopened and expanded", async () => {
      await reopen(titled.activeConversationId);
      await bubbleEndsWith("The old answer.");
      await lastBubble().locator(".src-header").click();
      await count("[data-testid=source-image]", 20);
    });

    await measure("a diagram of a complete graph of 150 nodes (22,350 edges) arriving", async () => {
      await ask("draw a diagram of the complete graph");
      await count("[data-testid=diagram-too-large]", 1);
    });
    await measure("a diagram with a node at 1e308 drawn", async () => {
      await ask("draw a diagram of the far node");
      await until(() => [...document.querySelectorAll("[data-testid=inline-diagram]")].pop()?.querySelectorAll(".react-flow__node").length === 3);
    });
  }

  for (const [name, value] of Object.entries(longest)) {
    // Drawing a diagram's canvas is the canvas library's own work, the same for any diagram.
    const target = name.includes("1e308") ? "-" : "<= 100";
    row(`hostile text: longest task, ${name}`, value, "ms", target);
    row(`hostile text: processor time of the longest task, ${name}`, longestCpu[name], "ms", target);
  }
  if (beacon.requests.length > 0) throw new Error(`the beacon was asked ${beacon.requests.length} times`);
} finally {
  await browser.close();
  await stop();
  web.close();
  beacon.server.close();
}
