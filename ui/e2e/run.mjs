// End-to-end suite of browser mode: starts zentarogpt-web in a folder of its own (a private
// data folder, the fake llama-server beside it, a loopback model host), drives the page in
// headless Chromium as a user would, and ends the program the way a user's session would.
//
//   node ui/e2e/run.mjs <path-to-zentarogpt-web> <path-to-fake-llama-server> <screenshot-dir>
//
// Prints one "ok N - ..." / "not ok N - ..." line per check and a closing
// "e2e: P passed, F failed" line; exits non-zero when any check failed.

import { spawn } from "node:child_process";
import { copyFile, mkdir, mkdtemp, readdir, readFile, realpath, rm, stat, symlink, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { a11yChecks, a11yReplies, scanLoadingScreen, scanScreen, writeScanSummary } from "./a11y_checks.mjs";
import { conversationChecks, conversationReplies } from "./conversation_checks.mjs";
import { diagramChecks, diagramReplies } from "./diagram_checks.mjs";
import { hostileChecks, hostileReplies, searchRoutes, startBeacon } from "./hostile_checks.mjs";
import { settingsChecks, startRemote } from "./settings_checks.mjs";

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const START_TIMEOUT_MS = 20_000;
const UI_TIMEOUT_MS = 15_000;
const EXIT_TIMEOUT_MS = 5_000;
const FIXTURES = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../tests/fixtures");
// The small real instruct model the set-up fetched, as a model file of the user's to import.
const SMALL_MODEL = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../.cache/llama-server/smollm2.gguf");
const ADDRESS_LINE = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([^\s&#]+)$/;

const [binary, fakeServer, screenshotDir] = process.argv.slice(2);
if (!binary || !fakeServer || !screenshotDir) {
  console.error("usage: node ui/e2e/run.mjs <path-to-zentarogpt-web> <path-to-fake-llama-server> <screenshot-dir>");
  process.exit(2);
}

function diag(text) {
  for (const line of String(text).split("\n")) if (line.trim()) console.log(`# ${line}`);
}

/** Rejects with `what` if `promise` has not settled after `ms`. */
function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// ---- the program under test ---------------------------------------------------------

function startProgram(file, env) {
  const child = spawn(file, [], { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    // A program that cannot be started emits "error" and never "exit".
    child.once("error", () => resolve({ code: null, signal: null, failed: true }));
  });
  const firstLine = new Promise((resolve, reject) => {
    let buffered = "";
    let done = false;
    child.once("error", (err) => reject(err));
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      if (done) {
        diag(`stdout: ${chunk}`);
        return;
      }
      buffered += chunk;
      const nl = buffered.indexOf("\n");
      if (nl < 0) return;
      done = true;
      resolve(buffered.slice(0, nl).replace(/\r$/, ""));
      if (buffered.slice(nl + 1).trim()) diag(`stdout: ${buffered.slice(nl + 1)}`);
    });
    exited.then(({ code, signal }) => {
      if (!done) reject(new Error(`program exited (code ${code}, signal ${signal}) before printing its address`));
    });
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => diag(`stderr: ${chunk}`));
  return { child, exited, firstLine };
}

// ---- checks -------------------------------------------------------------------------

const results = [];
let currentPage = null;

async function check(name, body) {
  const n = results.length + 1;
  try {
    await body();
    results.push(true);
    console.log(`ok ${n} - ${name}`);
    return true;
  } catch (err) {
    results.push(false);
    console.log(`not ok ${n} - ${name}`);
    diag(err instanceof Error ? err.message : String(err));
    if (currentPage) await shot(currentPage, `failed-${n}`).catch(() => {});
    return false;
  }
}


// ---- the world around the program --------------------------------------------------

/**
 * A model host on loopback: every .gguf is 4 MiB, sent slowly enough that progress shows. The
 * same server stands in for the search services and the site icons.
 */
let iconRequests = 0;
function startModelHost() {
  const size = 4 * 1024 * 1024;
  const piece = Buffer.alloc(128 * 1024, 7);
  // A 1 × 1 PNG for the pictures of a sources block.
  const png = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
    "base64",
  );
  const search = searchRoutes(() => `http://127.0.0.1:${server.address().port}`);
  const server = http.createServer((req, res) => {
    if (req.url.startsWith("/ip3/")) iconRequests++;
    if (req.url.split("?")[0] === "/quay.png" || req.url.startsWith("/ip3/")) {
      res.writeHead(200, { "Content-Type": "image/png", "Content-Length": png.length }).end(png);
      return;
    }
    if (search(req, res)) return;
    if (!req.url.endsWith(".gguf")) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Length": size, "Content-Type": "application/octet-stream" });
    if (req.method === "HEAD") return res.end();
    let sent = 0;
    const next = () => {
      if (sent >= size) return res.end();
      sent += piece.length;
      res.write(piece);
      setTimeout(next, 60);
    };
    next();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function invokeCore(cmd, args = {}) {
  const url = new URL(address);
  const token = url.searchParams.get("token");
  const response = await fetch(new URL("/api/invoke", url), {
    method: "POST",
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const body = await response.json();
  if ("error" in body) throw new Error(`${cmd}: ${body.error}`);
  return body.ok;
}

async function shot(page, name) {
  await mkdir(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file });
  diag(`screenshot: ${file}`);
}

async function openPage(width, height) {
  const page = await browser.newPage({ viewport: { width, height } });
  page.on("console", (msg) => {
    if (msg.type() === "error") diag(`page console: ${msg.text()}`);
    if (/Content Security Policy/i.test(msg.text())) policyViolations.push(msg.text());
  });
  page.on("pageerror", (err) => diag(`page error: ${err.message}`));
  return page;
}

const modelsNav = (page) => page.getByTestId("sidebar").getByRole("button", { name: /^Models/ });
const card = (page, id) => page.locator(`[data-testid="model-card"][data-model-id="${id}"]`);

async function expectVisible(locator, what) {
  await locator.first().waitFor({ state: "visible", timeout: UI_TIMEOUT_MS }).catch(() => {
    throw new Error(`${what} is not shown`);
  });
}

// The fake server's replies, picked by a word of the question.
const MARKDOWN_REPLY = [
  "## Harbour report",
  "",
  "| Ship | Cargo |",
  "|---|---|",
  "| Aurora | Tea |",
  "| Borealis | Salt |",
  "",
  "1. Unload the tea",
  "2. Weigh the salt",
  "",
  "```js",
  "console.log(42);",
  "```",
  "",
  "See [the harbour log](https://example.com/log) for more.",
].join("\n");
const slow = (n) => ({ pieces: Array.from({ length: n }, (_, i) => `word${i} `), delay_ms: 60 });
const fakeReplies = (beaconHost) => ({
  replies: [
    { match: { contains: "slowly", stream: true }, ...slow(150) },
    { match: { contains: "slowly", stream: true }, ...slow(150) },
    { match: { contains: "markdown", stream: true }, pieces: MARKDOWN_REPLY.match(/[\s\S]{1,12}/g) },
    { match: { contains: "harbour sources", stream: true }, pieces: ["The harbour ", "was busy."] },
    ...diagramReplies,
    ...a11yReplies,
    ...hostileReplies(beaconHost),
    ...conversationReplies,
  ],
  default_reply: { text: "Hello from the fake llama server." },
});

const DAMAGED_BYTES = "this is not what a database looks like\n".repeat(200);

/** The program on a data folder whose database is damaged, with a page open on it. */
async function startDamaged(name) {
  const data = path.join(root, `damaged-${name}`);
  const file = path.join(data, "com.zentarogpt.app", "nimbral.db");
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, DAMAGED_BYTES);
  const damagedProgram = startProgram(program_file, {
    XDG_DATA_HOME: data,
    XDG_CACHE_HOME: path.join(root, `damaged-${name}-cache`),
    ZENTAROGPT_MODEL_HOST: closed,
    ZENTAROGPT_SERVER_PORT: String(await freePort()),
  });
  const line = await within(START_TIMEOUT_MS, "address line on stdout", damagedProgram.firstLine);
  const page = await openPage(1280, 800);
  currentPage = page;
  await page.goto(line, { timeout: UI_TIMEOUT_MS });
  return {
    program: damagedProgram,
    page,
    file,
    end: async () => {
      await page.close().catch(() => {});
      const { exitCode, signalCode } = damagedProgram.child;
      if (exitCode === null && signalCode === null) {
        damagedProgram.child.kill("SIGTERM");
        await within(EXIT_TIMEOUT_MS, "exit after SIGTERM", damagedProgram.exited);
      }
    },
  };
}

/** Narrows the window for a screenshot, with the sidebar closed. */
async function narrow(page) {
  await page.setViewportSize({ width: 600, height: 800 });
  if ((await invokeCore("getState")).state.sidebarOpen) await invokeCore("dispatch", { type: "TOGGLE_SIDEBAR" });
  await page.waitForTimeout(400);
}

/** The axe scans of the page as it is, wide and narrow. */
const scan = (page, where) => scanScreen({ page, diag, invokeCore }, where);

// A scan made in the middle of another check is reported as a check of its own after it, so
// that its findings do not stop the user's path (an open dialog left over the page).
const scansMade = new Map();
const scanInside = async (page, where) => {
  scansMade.set(where, await scan(page, where).then(() => null, (err) => err));
};
const reportScan = (where) =>
  check(`axe: ${where}`, async () => {
    const found = scansMade.get(where);
    if (found === undefined) throw new Error("not scanned: the check around it stopped first");
    if (found) throw found;
  });

async function ask(page, text) {
  const input = page.getByTestId("chat-input");
  await input.fill(text);
  await input.press("Enter");
}

// ---- the suite ----------------------------------------------------------------------

console.log("TAP version 13");
const root = await mkdtemp(path.join(os.tmpdir(), "zentaro-e2e-"));
await mkdir(path.join(root, "app/bin"), { recursive: true });
const program_file = path.join(root, "app/zentarogpt-web");
await copyFile(path.resolve(binary), program_file);
await symlink(path.resolve(fakeServer), path.join(root, "app/llama-server"));
const modelHost = await startModelHost();
const hostAddress = `http://127.0.0.1:${modelHost.address().port}`;
const beacon = await startBeacon();
const remote = await startRemote();
const script = path.join(root, "fake-llama-script.json");
await writeFile(script, JSON.stringify(fakeReplies(`http://127.0.0.1:${beacon.server.address().port}`)));
const closed = "http://127.0.0.1:1";
const policyViolations = [];
const program = startProgram(program_file, {
  FAKE_LLAMA_SCRIPT: script,
  // The search services answer on loopback; the network counts as up whatever the machine says.
  GIO_USE_NETWORK_MONITOR: "base",
  ZENTAROGPT_SEARCH_HOST: hostAddress,
  ZENTAROGPT_ANSWERS_HOST: hostAddress,
  ZENTAROGPT_IMAGES_HOST: hostAddress,
  ZENTAROGPT_SEARCH_HOME: closed,
  ZENTAROGPT_PROXY1_HOST: closed,
  ZENTAROGPT_PROXY2_HOST: closed,
  ZENTAROGPT_ICONS_HOST: `http://127.0.0.1:${modelHost.address().port}`,
  XDG_DATA_HOME: path.join(root, "data"),
  XDG_CACHE_HOME: path.join(root, "cache"),
  ZENTAROGPT_MODEL_HOST: `http://127.0.0.1:${modelHost.address().port}`,
  ZENTAROGPT_SERVER_PORT: String(await freePort()),
});
let browser = null;
let address = null;

try {
  const started = await check("program prints its address", async () => {
    const line = await within(START_TIMEOUT_MS, "address line on stdout", program.firstLine);
    if (!ADDRESS_LINE.test(line)) throw new Error(`unexpected first line: ${JSON.stringify(line)}`);
    address = line;
  });
  if (!started) throw new Error("the program did not start");
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  const page = await openPage(1280, 800);
  currentPage = page;

  await check("the loading screen shows for at least 4 s, then the shell", async () => {
    await page.goto(address, { timeout: UI_TIMEOUT_MS });
    await expectVisible(page.getByTestId("loading-screen"), "the loading screen");
    await page.waitForTimeout(1500);
    await shot(page, "loading-1280");
    const at = await page.waitForFunction(
      () => document.querySelector('[data-testid="app-shell"]') && performance.now(),
      undefined,
      { timeout: UI_TIMEOUT_MS },
    );
    const shownAt = await at.jsonValue();
    if (shownAt < 4000) throw new Error(`the shell came at ${Math.round(shownAt)} ms`);
    if (await page.getByTestId("loading-screen").count()) throw new Error("the loading screen is still there");
    if (new URL(page.url()).searchParams.has("token")) throw new Error(`token still in the address: ${page.url()}`);
    await shot(page, "chat-1280");
  });

  await check("the page and every file it loads carry the Content-Security-Policy; no inline script", async () => {
    const want = "default-src 'self'; script-src 'self';";
    const files = await page.evaluate(() => [
      location.pathname,
      ...[...document.querySelectorAll("script[src], link[href]")].map((e) => new URL(e.src || e.href).pathname),
    ]);
    for (const file of new Set(files)) {
      const response = await fetch(new URL(file, address));
      const policy = response.headers.get("content-security-policy") ?? "";
      if (!policy.startsWith(want) || !/frame-ancestors 'none'/.test(policy) || !/object-src 'none'/.test(policy) || !/base-uri 'none'/.test(policy))
        throw new Error(`${file} comes with ${JSON.stringify(policy)}`);
    }
    const inline = await page.evaluate(() => [...document.querySelectorAll("script")].filter((e) => !e.src).length);
    if (inline !== 0) throw new Error(`${inline} inline scripts`);
    // Script the page did not load from its own files does not run.
    const ran = await page.evaluate(async () => {
      window.__injected = false;
      const s = document.createElement("script");
      s.textContent = "window.__injected = true";
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 100));
      return window.__injected;
    });
    if (ran) throw new Error("an inline script ran");
    policyViolations.length = 0;
  });

  await check("the empty chat: no model with web search off, then with web search on", async () => {
    const original = (await invokeCore("getState")).state.webSearchEnabled;
    const setWeb = async (on) => {
      if ((await invokeCore("getState")).state.webSearchEnabled !== on) await invokeCore("toggleWebSearch");
    };
    await setWeb(false);
    const empty = page.getByTestId("empty-chat");
    await expectVisible(empty.getByText("Download a model or enable web search to start chatting."), "the download text");
    if (!(await page.getByTestId("chat-input").isDisabled())) throw new Error("the field takes text with nothing to answer");
    await shot(page, "empty-no-model-1280");
    await setWeb(true);
    await expectVisible(
      empty.getByText("Web search enabled. I'll search the internet and answer with ZentaroGPT"),
      "the web search text",
    );
    if (await page.getByTestId("chat-input").isDisabled()) throw new Error("the field is locked in web mode");
    await setWeb(original);
  });

  await check("axe: the empty chat without a model", async () => {
    const original = (await invokeCore("getState")).state.webSearchEnabled;
    if (original) await invokeCore("toggleWebSearch");
    try {
      await expectVisible(page.getByText("Download a model or enable web search to start chatting."), "the download text");
      await scan(page, "the empty chat without a model");
    } finally {
      if (original) await invokeCore("toggleWebSearch");
    }
  });

  await check("the models view lists the nine model cards", async () => {
    await modelsNav(page).click();
    await expectVisible(page.getByTestId("models-screen"), "the models view");
    const cards = await page.getByTestId("model-card").count();
    if (cards !== 9) throw new Error(`${cards} cards`);
    await shot(page, "models-1280");
  });

  await check("axe: the models view", async () => {
    await scan(page, "the models view");
  });

  await check("a download moves its bar to In Use under Downloaded Model (1)", async () => {
    const zentaro = card(page, "zentarogpt");
    await zentaro.getByRole("button", { name: "Download" }).click();
    await expectVisible(zentaro.getByText("Downloading..."), "Downloading...");
    await expectVisible(zentaro.getByText(/^\d+%$/), "the progress label");
    await shot(page, "models-downloading-1280");
    await expectVisible(page.getByText("Downloaded Model (1)", { exact: true }), "Downloaded Model (1)");
    await expectVisible(zentaro.getByRole("button", { name: "In Use" }), "In Use");
  });

  await check("Use Model makes another downloaded model active and returns to the chat", async () => {
    const tiny = card(page, "tinyllama-1.1b");
    await tiny.getByRole("button", { name: "Download" }).click();
    await expectVisible(page.getByText("Downloaded Model (2)", { exact: true }), "Downloaded Model (2)");
    await expectVisible(tiny.getByRole("button", { name: "In Use" }), "In Use on the new model");
    await card(page, "zentarogpt").getByRole("button", { name: "Use Model" }).click();
    await expectVisible(page.getByTestId("chat-screen"), "the chat view");
    const state = await invokeCore("getState");
    if (state.state.activeModelId !== "zentarogpt") throw new Error(`active: ${state.state.activeModelId}`);
  });

  await check("axe: the empty chat with a model", async () => {
    await expectVisible(page.getByTestId("empty-chat"), "the empty chat");
    await scan(page, "the empty chat with a model");
  });

  await check("Remove asks first, then moves the card back", async () => {
    await modelsNav(page).click();
    let asked = null;
    page.once("dialog", (dialog) => {
      asked = dialog.message();
      void dialog.accept();
    });
    await card(page, "tinyllama-1.1b").getByRole("button", { name: "Remove" }).click();
    await expectVisible(page.getByText("Downloaded Model (1)", { exact: true }), "Downloaded Model (1)");
    const want = "Remove ZentaroGPT — TinyLlama Speed Demon? The model will be unloaded from memory.";
    if (asked !== want) throw new Error(`asked ${JSON.stringify(asked)}`);
    await expectVisible(card(page, "tinyllama-1.1b").getByRole("button", { name: "Download" }), "Download again");
  });

  await check("a model file typed into the import field is listed with its facts, and Remove leaves the file", async () => {
    await modelsNav(page).click();
    const importButton = page.getByRole("button", { name: "Import model file…" });
    await importButton.click();
    const field = page.getByLabel("Full path of the .gguf file");
    await field.fill("/nowhere/model.gguf");
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await expectVisible(page.getByRole("alert").filter({ hasText: "there is no file at" }), "the refusal");
    await shot(page, "models-import-refused-1280");

    const file = await realpath(SMALL_MODEL);
    await field.fill(file);
    await page.getByRole("button", { name: "Import", exact: true }).click();
    const imported = page.locator('[data-testid="model-card"][data-model-id^="imported-"]');
    await expectVisible(imported.getByRole("button", { name: "In Use" }), "the imported model in use");
    const facts = await imported.getByTestId("model-facts").textContent();
    for (const fact of ["llama", "135M", "Q4_1", "8,192 tokens"])
      if (!facts.includes(fact)) throw new Error(`the card's facts: ${facts}`);
    if ((await imported.locator(".model-card-imported-tag").textContent()) !== "Imported") throw new Error("no badge");
    await expectVisible(page.getByText("Downloaded Model (2)", { exact: true }), "Downloaded Model (2)");
    if (await field.count()) throw new Error("the path field stayed open");
    await imported.scrollIntoViewIfNeeded();
    await shot(page, "models-imported-1280");
    await scan(page, "the models view with an imported model");

    await card(page, "zentarogpt").getByRole("button", { name: "Use Model" }).click();
    await modelsNav(page).click();
    let asked = null;
    page.once("dialog", (dialog) => {
      asked = dialog.message();
      void dialog.accept();
    });
    await imported.getByRole("button", { name: "Remove" }).click();
    await expectVisible(page.getByText("Downloaded Model (1)", { exact: true }), "Downloaded Model (1)");
    if (!asked?.endsWith(`Your file ${file} stays where it is.`)) throw new Error(`asked ${JSON.stringify(asked)}`);
    await stat(file);
  });

  await settingsChecks({ page, check, shot, expectVisible, invokeCore, narrow, scan, ask, remote });

  await check("a stored conversation is listed under Today and deleted through the dialog", async () => {
    await invokeCore("sendMessage", { text: "Hello from the end-to-end suite" });
    await page.getByRole("button", { name: "Back" }).click();
    const row = page.getByTestId("conversation-row").filter({ hasText: "Hello from the end-to-end suite" });
    await expectVisible(row, "the conversation");
    const group = await page.getByTestId("conversation-group").first().textContent();
    if (!/Today/.test(group ?? "")) throw new Error(`first group reads ${JSON.stringify(group)}`);
    await shot(page, "chat-with-conversation-1280");
    await row.hover();
    await row.getByTitle("Delete Chat").click();
    const dialog = page.getByTestId("delete-dialog");
    await expectVisible(dialog, "the delete dialog");
    const text = await dialog.textContent();
    if (!text.includes('Are you sure you want to delete the chat "Hello from the end-to-end suite"? This action cannot be undone.'))
      throw new Error(`dialog reads ${JSON.stringify(text)}`);
    await shot(page, "delete-dialog-1280");
    await scanInside(page, "the delete dialog");
    await dialog.getByRole("button", { name: "Delete" }).click();
    await row.waitFor({ state: "detached", timeout: UI_TIMEOUT_MS });
    await expectVisible(page.getByText("No conversations yet"), "the empty list");
  });
  await reportScan("the delete dialog");

  await check("the sidebar stands beside the chat at 1280 px and slides in at 600 px", async () => {
    const sidebar = page.getByTestId("sidebar");
    const wide = await sidebar.boundingBox();
    if (!wide || wide.x !== 0 || Math.round(wide.width) !== 290) throw new Error(`wide sidebar at ${JSON.stringify(wide)}`);
    const menu = page.getByRole("button", { name: "Open menu" });
    if (await menu.isVisible()) throw new Error("the menu button shows on a wide window");
    await page.setViewportSize({ width: 600, height: 800 });
    await page.waitForTimeout(400);
    // The flag flipped with every sidebar action on the wide window; it shows now.
    if ((await invokeCore("getState")).state.sidebarOpen) {
      await page.getByTestId("sidebar-overlay").click({ position: { x: 550, y: 400 } });
      await page.waitForTimeout(400);
    }
    const hidden = await sidebar.boundingBox();
    if (hidden && hidden.x + hidden.width > 1) throw new Error(`narrow sidebar at ${JSON.stringify(hidden)}`);
    await shot(page, "chat-600");
    await menu.click();
    await page.waitForTimeout(400);
    const shown = await sidebar.boundingBox();
    if (!shown || Math.round(shown.x) !== 0) throw new Error(`opened sidebar at ${JSON.stringify(shown)}`);
    await shot(page, "sidebar-open-600");
    await page.getByTestId("sidebar-overlay").click({ position: { x: 550, y: 400 } });
    await page.waitForTimeout(400);
    const closed = await sidebar.boundingBox();
    if (closed && closed.x + closed.width > 1) throw new Error(`sidebar still open at ${JSON.stringify(closed)}`);
    await menu.click();
    await page.waitForTimeout(400);
    await modelsNav(page).click();
    await expectVisible(page.getByTestId("models-screen"), "the models view");
    await page.waitForTimeout(400);
    await shot(page, "models-600");
  });

  await check("a question streams into the chat, and the stop button ends it", async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId("sidebar").getByText("New Chat", { exact: true }).click();
    await expectVisible(page.getByTestId("empty-chat"), "the empty chat");
    if (await page.getByTestId("chat-input").isDisabled()) throw new Error("the field is locked with a model active");
    await ask(page, "tell me slowly about ships");
    await expectVisible(page.getByTestId("streaming-cursor"), "the streaming cursor");
    await page.waitForFunction(() => /word5 /.test(document.querySelector('[data-testid="chat-messages"]')?.textContent ?? ""));
    await shot(page, "streaming-1280");
    await page.getByTestId("stop-button").click();
    await page.getByTestId("streaming-cursor").waitFor({ state: "detached", timeout: UI_TIMEOUT_MS });
    const reply = await page.locator('[data-testid="message-row"][data-role="assistant"]').last().textContent();
    if (!/word0 /.test(reply) || /word149/.test(reply)) throw new Error(`reply reads ${JSON.stringify(reply)}`);
  });

  await check("Enter stops a streaming reply; Shift+Enter grows the field", async () => {
    await ask(page, "once more, slowly");
    await expectVisible(page.getByTestId("streaming-cursor"), "the streaming cursor");
    await narrow(page);
    await shot(page, "streaming-600");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId("chat-input").press("Enter");
    await page.getByTestId("streaming-cursor").waitFor({ state: "detached", timeout: UI_TIMEOUT_MS });
    const input = page.getByTestId("chat-input");
    const before = (await input.boundingBox()).height;
    await input.fill("first line");
    await input.press("Shift+Enter");
    await input.press("Shift+Enter");
    await input.type("third line");
    const after = (await input.boundingBox()).height;
    if (!(after > before)) throw new Error(`field height ${before} → ${after}`);
    if ((await input.inputValue()) !== "first line\n\nthird line") throw new Error("the field lost its lines");
    await input.fill("");
  });

  await check("a Markdown reply shows a table, a heading, a list and a JS code block; its link reaches open_url", async () => {
    const opened = [];
    await page.route("**/api/invoke", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.cmd !== "open_url") return route.continue();
      opened.push(body.args.url);
      await route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":null}' });
    });
    await ask(page, "markdown please");
    const row = page.locator('[data-testid="message-row"][data-role="assistant"]').last();
    await expectVisible(row.locator("table"), "the table");
    const heading = await row.locator(".md-h2").textContent();
    if (heading !== "Harbour report") throw new Error(`heading ${JSON.stringify(heading)}`);
    if ((await row.locator("ol li").count()) !== 2) throw new Error("the numbered list");
    if ((await row.locator("td").allTextContents()).join(",") !== "Aurora,Tea,Borealis,Salt") throw new Error("the cells");
    const label = (await row.locator(".md-code-lang").textContent()).trim();
    if (label.toUpperCase() !== "JS" || !(await row.locator(".md-code-lang").isVisible())) throw new Error(`label ${label}`);
    await shot(page, "markdown-1280");
    await row.getByText("the harbour log").click();
    await page.waitForFunction(() => true);
    for (let i = 0; i < 50 && opened.length === 0; i++) await page.waitForTimeout(50);
    if (opened[0] !== "https://example.com/log") throw new Error(`opened ${JSON.stringify(opened)}`);
    await page.unroute("**/api/invoke");
  });

  await hostileChecks({
    page,
    check,
    ask,
    shot,
    expectVisible,
    invokeCore,
    diag,
    beacon,
    timeout: UI_TIMEOUT_MS,
    iconRequests: () => iconRequests,
    iconsHost: hostAddress,
    dbFile: path.join(root, "data/com.zentarogpt.app/nimbral.db"),
    scratch: root,
  });

  await diagramChecks({ page, check, ask, shot, expectVisible, narrow, scan: scanInside, timeout: UI_TIMEOUT_MS, screenshotDir });
  await reportScan("the diagram editor with its node panel");

  await check("axe: a chat with a Markdown reply, a sources block and a diagram", async () => {
    const setWeb = async (on) => {
      if ((await invokeCore("getState")).state.webSearchEnabled !== on) await invokeCore("toggleWebSearch");
    };
    await page.getByTestId("sidebar").getByText("New Chat", { exact: true }).click();
    await setWeb(false);
    const assistant = page.locator('[data-testid="message-row"][data-role="assistant"]');
    const settled = () => page.getByTestId("streaming-cursor").waitFor({ state: "detached", timeout: UI_TIMEOUT_MS });
    await ask(page, "the quay report, please");
    await expectVisible(assistant.last().locator("table"), "the Markdown table");
    await settled();
    await ask(page, "Please draw a diagram of the quay");
    await expectVisible(page.getByTestId("inline-diagram").locator(".react-flow__node").first(), "the diagram");
    await settled();
    await setWeb(true);
    await ask(page, "harbour sources again");
    const panel = assistant.last().getByTestId("sources-panel");
    await expectVisible(panel, "the sources panel");
    await expectVisible(assistant.last().getByText("was busy again."), "the reply after the sources");
    await panel.locator(".src-header").click();
    await expectVisible(panel.getByTestId("source-card"), "the source card");
    await setWeb(false);
    await scan(page, "a chat with a Markdown reply, sources and a diagram");
  });

  await a11yChecks({ page, check, shot, expectVisible, invokeCore, narrow, browser, address, timeout: UI_TIMEOUT_MS });

  await conversationChecks({ page, check, ask, shot, expectVisible, invokeCore, timeout: UI_TIMEOUT_MS });

  await check("a PDF from the chooser becomes ready in the tray and goes again", async () => {
    await page.getByTestId("file-chooser").setInputFiles(path.join(FIXTURES, "documents/two-pages.pdf"));
    const item = page.getByTestId("file-tray-item").filter({ hasText: "two-pages.pdf" });
    await expectVisible(item, "the tray item");
    await expectVisible(item.getByText(/^Ready — \d+ chunks indexed$/), "Ready — N chunks indexed");
    await shot(page, "tray-1280");
    await scanInside(page, "the file tray");
    await narrow(page);
    await shot(page, "tray-600");
    await page.setViewportSize({ width: 1280, height: 800 });
    await item.getByRole("button", { name: "Remove two-pages.pdf" }).click();
    await item.waitFor({ state: "detached", timeout: UI_TIMEOUT_MS });
  });
  await reportScan("the file tray");

  await check("two dropped files both land in the tray", async () => {
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["The lighthouse keeper logged every ship in winter."], "keeper.txt"));
      data.items.add(new File(["The harbour master counted crates of tea and salt."], "master.txt"));
      const target = document.querySelector('[data-testid="chat-screen"]');
      for (const type of ["dragenter", "dragover", "drop"])
        target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    });
    for (const name of ["keeper.txt", "master.txt"]) {
      const item = page.getByTestId("file-tray-item").filter({ hasText: name });
      await expectVisible(item.getByText(/^Ready — \d+ chunks indexed$/), `${name} ready`);
    }
    await page.getByTitle("Clear all context files").click();
    await page.getByTestId("file-tray").waitFor({ state: "detached", timeout: UI_TIMEOUT_MS });
  });

  await check("the web search toggle is kept across a reload", async () => {
    const before = (await invokeCore("getState")).state.webSearchEnabled;
    await page.getByTestId("web-search-toggle").click();
    await page.waitForFunction(async () => true);
    for (let i = 0; i < 50 && (await invokeCore("getState")).state.webSearchEnabled === before; i++) await page.waitForTimeout(50);
    await page.reload();
    await page.waitForSelector('[data-testid="app-shell"]', { timeout: UI_TIMEOUT_MS });
    const after = (await invokeCore("getState")).state.webSearchEnabled;
    if (after === before) throw new Error(`web search still ${before}`);
    const pressed = await page.getByTestId("web-search-toggle").getAttribute("class");
    if (!!after !== /active|on/.test(pressed ?? "")) diag(`toggle classes: ${pressed}`);
    await page.getByTestId("web-search-toggle").click();
  });

  await check("axe: the loading screen", async () => {
    await scanLoadingScreen({ browser, address, diag, invokeCore, expectVisible, timeout: UI_TIMEOUT_MS });
  });

  await check("the loading screen at 600 px", async () => {
    const narrow = await openPage(600, 800);
    await narrow.goto(address, { timeout: UI_TIMEOUT_MS });
    await expectVisible(narrow.getByTestId("loading-screen"), "the loading screen");
    await narrow.waitForTimeout(2500);
    await shot(narrow, "loading-600");
    await narrow.close();
  });

  await check("nothing the page did in this run broke its Content-Security-Policy", async () => {
    if (policyViolations.length > 0) throw new Error(policyViolations.slice(0, 3).join("\n"));
  });

  await check("invoke without the token is refused with 401", async () => {
    const status = await page.evaluate(async () => {
      const response = await fetch("/api/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd: "get_server_status", args: {} }),
      });
      return response.status;
    });
    if (status !== 401) throw new Error(`status ${status}`);
  });

  await check("SIGTERM ends the program with exit code 0", async () => {
    program.child.kill("SIGTERM");
    const { code, signal } = await within(EXIT_TIMEOUT_MS, "exit after SIGTERM", program.exited);
    if (code !== 0) throw new Error(`exit code ${code}, signal ${signal}`);
  });

  await check("a database that does not open: the loading screen says why, where, and offers the two ways out", async () => {
    const damaged = await startDamaged("new");
    try {
      const problem = damaged.page.getByTestId("database-problem");
      await expectVisible(problem, "the database problem");
      const text = await problem.innerText();
      for (const want of ["The database could not be opened", "file is not a database", damaged.file]) {
        if (!text.includes(want)) throw new Error(`${JSON.stringify(want)} not in ${JSON.stringify(text)}`);
      }
      await expectVisible(damaged.page.getByRole("button", { name: "Quit" }), "Quit");
      await shot(damaged.page, "database-problem-1280");
      await damaged.page.setViewportSize({ width: 600, height: 800 });
      await shot(damaged.page, "database-problem-600");
      await damaged.page.setViewportSize({ width: 1280, height: 800 });
      await damaged.page.getByRole("button", { name: "Start with a new database" }).click();
      await expectVisible(damaged.page.getByTestId("app-shell"), "the shell on a new database");
      const kept = (await readdir(path.dirname(damaged.file))).filter((n) => n.startsWith("nimbral.db.damaged-"));
      if (kept.length !== 1) throw new Error(`kept aside: ${JSON.stringify(kept)}`);
      const bytes = await readFile(path.join(path.dirname(damaged.file), kept[0]), "utf8");
      if (bytes !== DAMAGED_BYTES) throw new Error("the damaged file changed");
    } finally {
      await damaged.end();
    }
  });

  await check("Quit on the loading screen ends the program", async () => {
    const damaged = await startDamaged("quit");
    try {
      await expectVisible(damaged.page.getByTestId("database-problem"), "the database problem");
      await damaged.page.getByRole("button", { name: "Quit" }).click();
      const { code, signal } = await within(EXIT_TIMEOUT_MS, "exit after Quit", damaged.program.exited);
      if (code !== 0) throw new Error(`exit code ${code}, signal ${signal}`);
    } finally {
      await damaged.end();
    }
  });

  await writeScanSummary(screenshotDir).catch((err) => diag(`axe summary not written: ${err.message}`));
  await browser.close();
  browser = null;
} catch (err) {
  // A failure outside any check (the browser would not start, for one).
  results.push(false);
  console.log(`not ok ${results.length} - run stopped early`);
  diag(err instanceof Error ? err.stack ?? err.message : String(err));
} finally {
  if (browser) await browser.close().catch(() => {});
  const { pid, exitCode, signalCode } = program.child;
  if (pid !== undefined && exitCode === null && signalCode === null) {
    program.child.kill("SIGKILL");
    await program.exited;
  }
  modelHost.close();
  beacon.server.close();
  remote.server.close();
  await rm(root, { recursive: true, force: true });
}

const passed = results.filter(Boolean).length;
const failed = results.length - passed;
console.log(`1..${results.length}`);
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
