// End-to-end check of browser mode: starts zentarogpt-web, drives the page in headless
// Chromium, and ends the program the way a user's session would.
//
//   node ui/e2e/run.mjs <path-to-zentarogpt-web> <screenshot-dir>
//
// Prints one "ok N - ..." / "not ok N - ..." line per check and a closing
// "e2e: P passed, F failed" line; exits non-zero when any check failed.

import { spawn } from "node:child_process";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";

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
const ADDRESS_LINE = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([^\s&#]+)$/;

const [binary, screenshotDir] = process.argv.slice(2);
if (!binary || !screenshotDir) {
  console.error("usage: node ui/e2e/run.mjs <path-to-zentarogpt-web> <screenshot-dir>");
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

function startProgram(file) {
  const child = spawn(file, [], { stdio: ["ignore", "pipe", "pipe"] });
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
    return false;
  }
}

function skip(names, reason) {
  for (const name of names) {
    results.push(false);
    console.log(`not ok ${results.length} - ${name} # not run: ${reason}`);
  }
}

/** Waits until the element with `testId` shows exactly `text`. */
async function waitForText(page, testId, text) {
  try {
    await page.waitForFunction(
      ([id, want]) => document.querySelector(`[data-testid="${id}"]`)?.textContent === want,
      [testId, text],
      { timeout: UI_TIMEOUT_MS },
    );
  } catch (err) {
    const shown = await page
      .evaluate((id) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? null, testId)
      .catch(() => null);
    const error = await page
      .evaluate(() => document.querySelector('[data-testid="error"]')?.textContent ?? null)
      .catch(() => null);
    throw new Error(
      `expected ${testId} to read ${JSON.stringify(text)}, it reads ${JSON.stringify(shown)}` +
        (error ? `; page error: ${error}` : "") +
        ` (${err instanceof Error ? err.message.split("\n")[0] : err})`,
    );
  }
}

const PAGE_CHECKS = [
  "page shows the inference server as stopped, token gone from the address",
  "Toggle sidebar opens the sidebar through a state event",
  "screenshot saved",
  "invoke without the token is refused with 401",
];
const EXIT_CHECK = "SIGTERM ends the program with exit code 0";

console.log("TAP version 13");
const program = startProgram(path.resolve(binary));
let browser = null;
let address = null;

try {
  const started = await check("program prints its address", async () => {
    const line = await within(START_TIMEOUT_MS, "address line on stdout", program.firstLine);
    if (!ADDRESS_LINE.test(line)) throw new Error(`unexpected first line: ${JSON.stringify(line)}`);
    address = line;
  });

  if (!started) {
    skip(PAGE_CHECKS, "program did not start");
  } else {
    let page = null;
    const loaded = await check(PAGE_CHECKS[0], async () => {
      browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
      page = await browser.newPage({ viewport: { width: 800, height: 600 } });
      page.on("console", (msg) => {
        if (msg.type() === "error") diag(`page console: ${msg.text()}`);
      });
      page.on("pageerror", (err) => diag(`page error: ${err.message}`));
      await page.goto(address, { timeout: UI_TIMEOUT_MS });
      await waitForText(page, "server-status", "Inference server: stopped");
      const url = new URL(page.url());
      if (url.searchParams.has("token")) throw new Error(`token still in the address: ${page.url()}`);
    });

    if (!loaded) {
      skip(PAGE_CHECKS.slice(1), "page did not load");
    } else {
      await check(PAGE_CHECKS[1], async () => {
        await page.waitForFunction(
          () => /^Sidebar: (open|closed)$/.test(document.querySelector('[data-testid="sidebar-state"]')?.textContent ?? ""),
          undefined,
          { timeout: UI_TIMEOUT_MS },
        );
        await page.getByRole("button", { name: "Toggle sidebar" }).click();
        await waitForText(page, "sidebar-state", "Sidebar: open");
        const last = await page.getByTestId("last-event").textContent();
        if (!/^state #\d+$/.test(last ?? "")) throw new Error(`last event reads ${JSON.stringify(last)}`);
      });

      await check(PAGE_CHECKS[2], async () => {
        await mkdir(screenshotDir, { recursive: true });
        const file = path.join(screenshotDir, "browser-mode.png");
        await page.screenshot({ path: file });
        diag(`screenshot: ${file}`);
      });

      await check(PAGE_CHECKS[3], async () => {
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
    }

    await browser?.close();
    browser = null;
  }

  const { exitCode, signalCode } = program.child;
  if (exitCode !== null || signalCode !== null || program.child.pid === undefined) {
    skip([EXIT_CHECK], "program had already exited");
  } else {
    await check(EXIT_CHECK, async () => {
      program.child.kill("SIGTERM");
      const { code, signal } = await within(EXIT_TIMEOUT_MS, "exit after SIGTERM", program.exited);
      if (code !== 0) throw new Error(`exit code ${code}, signal ${signal}`);
    });
  }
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
}

const passed = results.filter(Boolean).length;
const failed = results.length - passed;
console.log(`1..${results.length}`);
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
