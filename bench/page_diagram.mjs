// Diagrams in headless Chromium: the level layout of 5,000 nodes and 10,000 edges in the
// page's script engine; an inline diagram of 200 nodes and 300 edges drawn, from the row
// that carries its data text entering the page to the frame that shows the fitted
// diagram; and the editor opened on it, from the click to that frame.
//   node bench/page_diagram.mjs ZENTAROGPT_WEB FAKE_LLAMA_SERVER
// Prints tab-separated rows: name, value, unit, target.

import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { launchChromium, percentile, row, startProgramWithModel } from "./page_common.mjs";

const [program, fakeServer] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const RUNS = 15;

/** A pseudo-random number source with a fixed seed, so every run lays out the same graph. */
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

/** `n` nodes of the ten kinds and `m` edges, mostly forward (a few form cycles). */
function graph(n, m, seed) {
  const random = seeded(seed);
  const kinds = ["start", "process", "decision", "database", "api", "model", "document", "input", "output", "end"];
  const nodes = Array.from({ length: n }, (_, i) => ({ id: `n${i}`, type: kinds[i % kinds.length], data: { label: `Step ${i}` } }));
  const edges = [];
  for (let i = 0; i < m; i++) {
    const a = Math.floor(random() * (n - 1));
    const b = random() < 0.97 ? a + 1 + Math.floor(random() * Math.min(40, n - 1 - a)) : Math.floor(random() * n);
    edges.push({ id: `e${i}`, source: `n${a}`, target: `n${b}`, label: i % 10 === 0 ? `step ${i}` : undefined });
  }
  return { nodes, edges };
}

const ts = (await import(pathToFileURL(path.join(here, "../ui/node_modules/typescript/lib/typescript.js")))).default;
const layoutSource = ts.transpileModule(await readFile(path.join(here, "../ui/src/diagrams/levelLayout.ts"), "utf8"), {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
}).outputText;

const big = graph(200, 300, 7);
const { url, invoke, stop } = await startProgramWithModel(program, fakeServer, {
  replies: [
    {
      match: { contains: "draw a diagram of the whole port", stream: false },
      text: JSON.stringify({ title: "The whole port", nodes: big.nodes, edges: big.edges }),
    },
  ],
  default_reply: { text: "Here is the port." },
});
await invoke("sendMessage", { text: "Please draw a diagram of the whole port" });
for (let i = 0; ; i++) {
  const { state } = await invoke("getState");
  const last = state.messages.at(-1);
  if (!state.isLoading && last?.content.includes("[DIAGRAM_END]")) break;
  if (i > 400) throw new Error("the diagram never arrived");
  await new Promise((r) => setTimeout(r, 50));
}
const { state } = await invoke("getState");
const diagramConversation = state.activeConversationId;

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });

// ---- the level layout ---------------------------------------------------------------
const layout = await page.evaluate(
  async ({ source, nodes, edges, runs }) => {
    const { levelLayout } = await import(`data:text/javascript;base64,${btoa(source)}`);
    const diagramNodes = nodes.map((n) => ({ id: n.id, type: n.type, label: n.data.label }));
    for (let i = 0; i < 5; i++) levelLayout(diagramNodes, edges);
    const times = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      const out = levelLayout(diagramNodes, edges);
      times.push(performance.now() - t0);
      if (out.length !== nodes.length) throw new Error(`laid out ${out.length} nodes`);
    }
    return times;
  },
  { source: layoutSource, ...graph(5000, 10000, 11), runs: 30 },
);
row("diagram: level layout of 5,000 nodes and 10,000 edges p50", percentile(layout, 0.5), "ms", "-");
row("diagram: level layout of 5,000 nodes and 10,000 edges p95", percentile(layout, 0.95), "ms", "<= 50");

// ---- the inline diagram and the editor -----------------------------------------------
// Notes when a diagram block enters the document, and resolves in the first frame after
// `root` shows its diagram: the view fitted, every node in the document measured (the
// canvas keeps a node hidden until then) and the edges drawn. The canvas leaves out what
// lies outside the view, so not every edge is in the document.
await page.addInitScript(() => {
  window.__blockAt = undefined;
  new MutationObserver((records) => {
    if (window.__blockAt !== undefined) return;
    for (const r of records)
      for (const n of r.addedNodes)
        if (n.nodeType === 1 && (n.matches("[data-testid=diagram-block]") || n.querySelector("[data-testid=diagram-block]")))
          window.__blockAt = performance.now();
  }).observe(document, { subtree: true, childList: true });
  window.__drawn = (selector) =>
    new Promise((resolve) => {
      const poll = () => {
        const root = document.querySelector(selector);
        const view = root?.querySelector(".react-flow__viewport");
        const drawn =
          view &&
          view.style.transform !== "" &&
          view.style.transform !== "translate(0px, 0px) scale(1)" &&
          root.querySelector(".react-flow__edge") !== null &&
          ![...root.querySelectorAll(".react-flow__node")].some((n) => n.style.visibility === "hidden");
        if (drawn) {
          // The frame after this one is the first that shows them.
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
        } else requestAnimationFrame(poll);
      };
      poll();
    });
});
await page.goto(url);
await page.waitForSelector("[data-testid=app-shell]", { timeout: 30000 });

const inline = [];
const editor = [];
let firstInline = 0;
for (let run = 0; run <= RUNS; run++) {
  await invoke("startNewChat");
  await page.waitForFunction(() => !document.querySelector("[data-testid=diagram-block]"), undefined, { timeout: 30000 });
  await page.evaluate(() => (window.__blockAt = undefined));
  await invoke("loadConversation", { id: diagramConversation });
  const drawnAt = await page.evaluate(() => window.__drawn("[data-testid=inline-diagram]"));
  const took = drawnAt - (await page.evaluate(() => window.__blockAt));
  if (run === 0) firstInline = took;
  else inline.push(took);

  const opened = await page.evaluate(async () => {
    const t0 = performance.now();
    [...document.querySelectorAll("button")].find((b) => b.textContent.includes("Maximize")).click();
    return (await window.__drawn("[data-testid=diagram-editor]")) - t0;
  });
  if (run > 0) editor.push(opened);
  await page.getByRole("button", { name: "✖ Close" }).click();
  await page.waitForFunction(() => !document.querySelector("[data-testid=diagram-editor]"));
}
row("diagram: inline 200 nodes/300 edges drawn, first (canvas code loaded)", firstInline, "ms", "-");
row("diagram: inline 200 nodes/300 edges drawn p50", percentile(inline, 0.5), "ms", "-");
row("diagram: inline 200 nodes/300 edges drawn p95", percentile(inline, 0.95), "ms", "<= 300");
row("diagram: editor opened on 200 nodes/300 edges p50", percentile(editor, 0.5), "ms", "-");
row("diagram: editor opened on 200 nodes/300 edges p95", percentile(editor, 0.95), "ms", "<= 300");

await browser.close();
await stop();
