// The real llama-server with the tiny test model, seen through zentarogpt-web: tokens per
// second an event-stream client of the program sees for a question, against `curl -N`
// sending the same request body straight to the same running server; the time from
// start_inference_server to healthy, against starting llama-server by hand with the same
// command line; and the one-time build of llama-server and its size.
//   node bench/real_server.mjs ZENTAROGPT_WEB FAKE_LLAMA_SERVER LLAMA_SERVER TINY_MODEL [BUILD_SECONDS_FILE]
// Prints tab-separated rows: name, value, unit, target.

import { spawn } from "node:child_process";
import { mkdtemp, readFile, realpath, rm, stat } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { row, startProgramWithModel } from "./page_common.mjs";

const [program, fakeServer, llamaServer, tinyModel, buildSecondsFile] = process.argv.slice(2);
const QUESTION = "Tell me everything about the harbour and its ships";
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function healthy(port, limitMs = 60000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).status === 200) return;
    } catch {}
    await sleep(10);
  }
  throw new Error("the server never became healthy");
}

// ---- the exact body the program sends for the question, recorded by the fake ------------
const recordDir = await mkdtemp(path.join(os.tmpdir(), "zentaro-bench-record-"));
const record = path.join(recordDir, "requests.jsonl");
process.env.FAKE_LLAMA_RECORD = record;
{
  const fake = await startProgramWithModel(program, fakeServer, { default_reply: { text: "ok" } });
  await fake.invoke("sendMessage", { text: QUESTION });
  await fake.stop();
}
delete process.env.FAKE_LLAMA_RECORD;
const chatBody = (await readFile(record, "utf8"))
  .trim()
  .split("\n")
  .map((l) => JSON.parse(l))
  .find((r) => r.path === "/v1/chat/completions" && r.body?.stream === true).body;
await rm(recordDir, { recursive: true, force: true });

// ---- the real server through the program -----------------------------------------------
const { url, serverPort, invoke, stop } = await startProgramWithModel(program, llamaServer, undefined, { model: tinyModel });
await healthy(serverPort);
const token = new URL(url).searchParams.get("token");

async function tokenCount(text) {
  const res = await fetch(`http://127.0.0.1:${serverPort}/tokenize`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ content: text, add_special: false }),
  });
  return (await res.json()).tokens.length;
}

/** The program's event stream: times of the state events that carry reply text. */
async function relayRun() {
  const abort = new AbortController();
  const events = await fetch(new URL(`/api/events?token=${token}`, url), { signal: abort.signal });
  const reader = events.body.getReader();
  const times = [];
  let pending = "";
  const reading = (async () => {
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }));
      if (done) return;
      pending += decoder.decode(value, { stream: true });
      for (let end; (end = pending.indexOf("\n\n")) !== -1; ) {
        const frame = pending.slice(0, end);
        pending = pending.slice(end + 2);
        if (frame.startsWith("event: state") && frame.includes("streamingContent")) times.push(performance.now());
      }
    }
  })();
  await sleep(200);
  await invoke("startNewChat");
  await invoke("sendMessage", { text: QUESTION });
  await sleep(200);
  abort.abort();
  await reading;
  const { state } = await invoke("getState");
  const reply = state.messages.at(-1).content;
  const tokens = await tokenCount(reply);
  return { tokens, seconds: (times.at(-1) - times[0]) / 1000 };
}

/** `curl -N` with the program's own request body, straight to the server. */
function curlRun() {
  return new Promise((resolve, reject) => {
    const curl = spawn("curl", ["-N", "-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-",
      `http://127.0.0.1:${serverPort}/v1/chat/completions`]);
    const times = [];
    let pending = "";
    curl.stdout.on("data", (chunk) => {
      pending += chunk;
      for (let end; (end = pending.indexOf("\n")) !== -1; ) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        if (line.startsWith("data: {") && line.includes('"content":"')) times.push(performance.now());
      }
    });
    curl.on("error", reject);
    curl.on("close", () => resolve({ tokens: times.length, seconds: (times.at(-1) - times[0]) / 1000 }));
    curl.stdin.end(JSON.stringify(chatBody));
  });
}

const relay = [];
const direct = [];
for (let i = 0; i < 3; i++) {
  const r = await relayRun();
  const c = await curlRun();
  relay.push(r.tokens / r.seconds);
  direct.push(c.tokens / c.seconds);
}
row("real server: tokens per second through the program's event stream", median(relay), "tokens/s", "-");
row("real server: tokens per second with curl -N straight to the server", median(direct), "tokens/s", "-");
row("real server: event-stream rate over curl rate", median(relay) / median(direct), "ratio", ">= 0.95");

// ---- start-up ---------------------------------------------------------------------------
const { state } = await invoke("getState");
const planted = state.models.find((m) => m.id === "zentarogpt").local_path;
const viaProgram = [];
for (let i = 0; i < 3; i++) {
  await invoke("stop_inference_server");
  await sleep(300);
  const t0 = performance.now();
  await invoke("start_inference_server", { modelPath: planted });
  await healthy(serverPort);
  viaProgram.push(performance.now() - t0);
}
const cmdline = (await readFile(`/proc/${await serverPid(serverPort)}/cmdline`, "utf8")).split("\0").filter(Boolean);
await invoke("stop_inference_server");
await sleep(300);
const byHand = [];
for (let i = 0; i < 3; i++) {
  const t0 = performance.now();
  const child = spawn(await realpath(llamaServer), cmdline.slice(1), { stdio: "ignore" });
  await healthy(serverPort);
  byHand.push(performance.now() - t0);
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
}
row("real server: start_inference_server to healthy, tiny model", median(viaProgram), "ms", "-");
row("real server: llama-server started by hand to healthy, same command line", median(byHand), "ms", "-");

await stop();

// ---- the first question after start-up ------------------------------------------------
// From the program's start to the first streamed piece of the first question, asked as soon
// as the model is active and after the loading screen's 4 s; the server start-up started
// must be the one that answers.
async function firstPiece(waitMs) {
  const t0 = performance.now();
  const program = await startProgramWithModel(process.argv[2], llamaServer, undefined, { model: tinyModel });
  const token = new URL(program.url).searchParams.get("token");
  const abort = new AbortController();
  const events = await fetch(new URL(`/api/events?token=${token}`, program.url), { signal: abort.signal });
  const reader = events.body.getReader();
  const decoder = new TextDecoder();
  const first = (async () => {
    let pending = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error("the event stream ended");
      pending += decoder.decode(value, { stream: true });
      if (pending.includes('"op":"append","path":["streamingContent"]')) return performance.now();
    }
  })();
  const asked = t0 + waitMs;
  await sleep(Math.max(0, asked - performance.now()));
  const t1 = performance.now();
  const sending = program.invoke("sendMessage", { text: QUESTION });
  const at = await first;
  await program.invoke("stopGeneration");
  await sending;
  abort.abort();
  await program.stop();
  return { fromStart: at - t0, fromQuestion: at - t1 };
}
for (const [label, waitMs] of [["at once", 0], ["after the 4 s loading screen", 4000]]) {
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await firstPiece(waitMs));
  row(`real server: first question ${label}, start-up to first piece`, median(runs.map((r) => r.fromStart)), "ms", "-");
  row(`real server: first question ${label}, question to first piece`, median(runs.map((r) => r.fromQuestion)), "ms", "-");
}

// ---- the one-time build -----------------------------------------------------------------
if (buildSecondsFile) {
  try {
    row("real server: one-time build of llama-server", Number(await readFile(buildSecondsFile, "utf8")) / 60, "min", "-");
  } catch {}
}
row("real server: llama-server binary size", (await stat(await realpath(llamaServer))).size / 2 ** 20, "MB", "-");

/** The pid of the process listening on the server port, found among llama-server processes. */
async function serverPid(port) {
  const { readdir } = await import("node:fs/promises");
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = (await readFile(`/proc/${entry}/cmdline`, "utf8")).split("\0");
      if (args[0].endsWith("llama-server") && args.includes(String(port))) return entry;
    } catch {}
  }
  throw new Error("no llama-server process");
}
