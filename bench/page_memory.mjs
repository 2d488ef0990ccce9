// Resident memory of the browser-mode program once the page has loaded in a
// real browser and gone idle.
//   node bench/page_memory.mjs ZENTAROGPT_WEB
// Prints one tab-separated row: name, value, unit, target.

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { addressLine, launchChromium } from "./page_common.mjs";

const child = spawn(process.argv[2], [], { stdio: ["ignore", "pipe", "inherit"] });
const url = await addressLine(child);

const browser = await launchChromium();
const page = await browser.newPage();
await page.goto(url);
await page.waitForSelector("[data-testid=app-shell]", { timeout: 20000 });
await new Promise((r) => setTimeout(r, 2000));

const status = readFileSync(`/proc/${child.pid}/status`, "utf8");
const rssKb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
console.log(`browser mode: idle RSS after page load\t${(rssKb / 1024).toFixed(1)}\tMB\t<= 40`);

await browser.close();
child.kill("SIGTERM");
