// Resident memory of the browser-mode program once the page has loaded in a
// real browser and gone idle.
//   node bench/page_memory.mjs ZENTAROGPT_WEB
// Prints one tab-separated row: name, value, unit, target.

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(pathToFileURL(path.join(here, "../ui/node_modules/playwright-core/index.mjs")));

const child = spawn(process.argv[2], [], { stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise((resolve) => {
  let buffered = "";
  child.stdout.on("data", (d) => {
    buffered += d;
    if (buffered.includes("\n")) resolve(buffered.split("\n")[0]);
  });
});

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage();
await page.goto(url);
await page.waitForSelector("[data-testid=app-shell]", { timeout: 20000 });
await new Promise((r) => setTimeout(r, 2000));

const status = readFileSync(`/proc/${child.pid}/status`, "utf8");
const rssKb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
console.log(`browser mode: idle RSS after page load\t${(rssKb / 1024).toFixed(1)}\tMB\t<= 40`);

await browser.close();
child.kill("SIGTERM");
