// What the page benchmarks share: Playwright from the page's own packages, the browser-mode
// program's address line, Debian's Chromium, and figures.

import { spawn } from "node:child_process";
import { copyFile, mkdir, mkdtemp, rm, symlink, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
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

export function row(name, value, unit, target) {
  console.log(`${name}\t${value.toFixed(2)}\t${unit}\t${target}`);
}

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

/**
 * The browser-mode program in a private folder with `server` beside it as llama-server
 * (the fake, answering by `script`, or a real one with `model` as the downloaded model
 * file), every outside host closed unless `env` names one. Resolves once the model is
 * active and web search is off, with the page address, the server's port, `invoke`, `stop`
 * and the program's folder.
 */
export async function startProgramWithModel(program, server, script, { model, env = {} } = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), "zentaro-bench-page-"));
  await mkdir(path.join(root, "app/bin"), { recursive: true });
  await copyFile(program, path.join(root, "app/zentarogpt-web"));
  await symlink(path.resolve(server), path.join(root, "app/llama-server"));
  const planted = path.join(root, "data/com.zentarogpt.app/models/zentarogpt.gguf");
  await mkdir(path.dirname(planted), { recursive: true });
  if (model) await copyFile(model, planted);
  else await writeFile(planted, "gguf");
  const scriptFile = path.join(root, "script.json");
  await writeFile(scriptFile, JSON.stringify(script ?? {}));
  const closed = "http://127.0.0.1:1";
  const serverPort = await freePort();
  const child = spawn(path.join(root, "app/zentarogpt-web"), [], {
    stdio: ["ignore", "pipe", "inherit"],
    env: {
      ...process.env,
      ...(script ? { FAKE_LLAMA_SCRIPT: scriptFile } : {}),
      XDG_DATA_HOME: path.join(root, "data"),
      XDG_CACHE_HOME: path.join(root, "cache"),
      ZENTAROGPT_MODEL_HOST: closed,
      ZENTAROGPT_SEARCH_HOST: closed,
      ZENTAROGPT_ANSWERS_HOST: closed,
      ZENTAROGPT_IMAGES_HOST: closed,
      ZENTAROGPT_SEARCH_HOME: closed,
      ZENTAROGPT_SERVER_PORT: String(serverPort),
      ...env,
    },
  });
  const url = await addressLine(child);
  const token = new URL(url).searchParams.get("token");
  async function invoke(cmd, args = {}) {
    const response = await fetch(new URL("/api/invoke", url), {
      method: "POST",
      headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args }),
    });
    const body = await response.json();
    if ("error" in body) throw new Error(`${cmd}: ${body.error}`);
    return body.ok;
  }
  async function stop() {
    child.kill("SIGTERM");
    await new Promise((r) => child.once("exit", r));
    await rm(root, { recursive: true, force: true });
  }
  for (let i = 0; ; i++) {
    const { state } = await invoke("getState");
    if (state.activeModelId === "zentarogpt") {
      if (state.webSearchEnabled) await invoke("toggleWebSearch");
      break;
    }
    if (i > 200) throw new Error("the model never became active");
    await new Promise((r) => setTimeout(r, 50));
  }
  return { url, serverPort, invoke, stop, root };
}
