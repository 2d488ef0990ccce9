// Browser mode under many clients: bridge call latency while 1,000 slow
// header senders and 500 event streams are held open, the program's memory
// with 1,000 idle connections, and its memory around three 10 MB deeply
// nested calls.
//   node bench/web_load.mjs ZENTAROGPT_WEB
// Prints tab-separated rows: name, value, unit, target.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import http from "node:http";
import net from "node:net";
import { addressLine, percentile, row } from "./page_common.mjs";

const [program] = process.argv.slice(2);
const home = mkdtempSync(path.join(os.tmpdir(), "zentaro-web-load-"));
const child = spawn(program, [], {
  stdio: ["ignore", "pipe", "ignore"],
  env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config") },
});
const [, port, token] = /:(\d+)\/\?token=(\w+)/.exec(await addressLine(child));
const host = `127.0.0.1:${port}`;

const rssMiB = () => {
  const status = readFileSync(`/proc/${child.pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function call(body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        path: "/api/invoke",
        method: "POST",
        agent,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

function connect() {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1", () => resolve(socket));
    socket.on("error", () => undefined);
  });
}

const status = JSON.stringify({ cmd: "get_server_status", args: {} });
for (let i = 0; i < 50; i++) await call(status);

// Idle connections: connected, nothing sent.
const rssBeforeIdle = rssMiB();
const idle = await Promise.all(Array.from({ length: 1000 }, connect));
await sleep(1000);
const rssIdle = rssMiB();
for (const s of idle) s.destroy();
await sleep(500);

// Slow senders: a byte of one endless header a second, reconnecting when the
// program ends them at the header deadline. Event streams: opened and read.
let holding = true;
async function slowSender() {
  while (holding) {
    const socket = await connect();
    socket.write("POST /api/invoke HTTP/1.1\r\nX-Slow: ");
    let open = true;
    socket.on("close", () => (open = false));
    while (holding && open) {
      await sleep(1000);
      if (open) socket.write("s");
    }
    socket.destroy();
  }
}
const senders = Array.from({ length: 1000 }, () => slowSender());
const streams = await Promise.all(
  Array.from({ length: 500 }, async () => {
    const socket = await connect();
    socket.on("data", () => undefined);
    socket.write(`GET /api/events?token=${token} HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    return socket;
  }),
);
await sleep(2000);

const times = [];
for (let i = 0; i < 1000; i++) {
  const start = performance.now();
  const code = await call(status);
  times.push(performance.now() - start);
  if (code !== 200) throw new Error(`status ${code}`);
  if (i % 100 === 99) await sleep(1000); // spread over the slow senders' deadlines
}
holding = false;
for (const s of streams) s.destroy();
await Promise.all(senders);

// Three deeply nested 10 MB calls, each on a fresh connection.
await sleep(1000);
const rssBeforeDeep = rssMiB();
const deep = "[".repeat(10_000_000);
for (let i = 0; i < 3; i++) {
  const fresh = new http.Agent({ keepAlive: false });
  await new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        path: "/api/invoke",
        method: "POST",
        agent: fresh,
        headers: { Authorization: `Bearer ${token}` },
      },
      (res) => {
        res.resume();
        res.on("end", resolve);
      },
    );
    req.on("error", reject);
    req.end(deep);
  });
}
await sleep(1000);
const rssAfterDeep = rssMiB();

row("web load: /api/invoke with 1,000 slow connections and 500 streams p50", percentile(times, 0.5), "ms", "-");
row("web load: /api/invoke with 1,000 slow connections and 500 streams p99", percentile(times, 0.99), "ms", "<= 50");
row("web load: RSS idle, no connections", rssBeforeIdle, "MiB", "-");
row("web load: RSS idle with 1,000 connections held", rssIdle, "MiB", "-");
row("web load: RSS before three 10 MB deep calls", rssBeforeDeep, "MiB", "-");
row("web load: RSS after three 10 MB deep calls", rssAfterDeep, "MiB", "<= before + 50");

child.kill("SIGTERM");
await new Promise((r) => child.on("exit", r));
agent.destroy();
rmSync(home, { recursive: true, force: true });
