// What the page benchmarks share: Playwright from the page's own packages, the browser-mode
// program's address line, Debian's Chromium, and figures.

import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const { chromium } = await import(
  pathToFileURL(path.join(here, "../ui/node_modules/playwright-core/index.mjs"))
);

/** Resolves with the first line the program prints: its address with the token. */
export function addressLine(child) {
  return new Promise((resolve) => {
    let buffered = "";
    child.stdout.on("data", (d) => {
      buffered += d;
      if (buffered.includes("\n")) resolve(buffered.split("\n")[0]);
    });
  });
}

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

export function percentile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
}
