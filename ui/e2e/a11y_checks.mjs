// The accessibility checks of the browser suite: axe-core scans of each screen at a wide and
// a narrow window, a walk through the main path with the keyboard alone, and the loading
// screen with motion turned down.

import { readFile, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";

const AXE_SOURCE = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const BLOCKING = new Set(["serious", "critical"]);
const SIZES = [
  [1280, 800],
  [600, 800],
];

const QUAY = {
  title: "Quay flow",
  nodes: [
    { id: "ship", type: "start", data: { label: "Ship arrives" } },
    { id: "quay", type: "process", data: { label: "Quay" } },
    { id: "store", type: "database", data: { label: "Warehouse" } },
  ],
  edges: [
    { source: "ship", target: "quay", label: "docks" },
    { source: "quay", target: "store" },
  ],
};
const REPORT = "## Quay report\n\n| Ship | Cargo |\n|---|---|\n| Aurora | Tea |\n\n1. Unload the tea\n\n```js\nconsole.log(42);\n```\n";

/** The fake server's replies for these checks: each is taken once. */
export const a11yReplies = [
  {
    match: { contains: "keyboard walk", stream: true },
    pieces: Array.from({ length: 150 }, (_, i) => `word${i} `),
    delay_ms: 60,
  },
  { match: { contains: "quay report", stream: true }, pieces: REPORT.match(/[\s\S]{1,12}/g) },
  { match: { contains: "draw a diagram of the quay", stream: false }, text: JSON.stringify(QUAY) },
  { match: { contains: "harbour sources again", stream: true }, pieces: ["The harbour ", "was busy again."] },
];

/** Every scan of the run, for the summary written beside the screenshots. */
const scans = [];

/**
 * The violations axe finds on the page as it settles: animations that end (a panel sliding
 * in, a fade) are let end first, or their half-drawn colours would be measured.
 */
async function axeViolations(page) {
  await page.evaluate(async () => {
    const ending = document
      .getAnimations()
      .filter((a) => a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity))
      .map((a) => a.finished.catch(() => {}));
    await Promise.race([Promise.all(ending), new Promise((r) => setTimeout(r, 3000))]);
  });
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 160), summary: n.failureSummary ?? "" })),
    }));
  });
}

function describe(violation) {
  const lines = [`${violation.id} (${violation.impact}): ${violation.help}`];
  for (const node of violation.nodes.slice(0, 5)) {
    lines.push(`  at ${node.target}: ${node.html}`);
    const why = node.summary.split("\n").slice(1, 2).join(" ").trim();
    if (why) lines.push(`     ${why}`);
  }
  if (violation.nodes.length > 5) lines.push(`  … and ${violation.nodes.length - 5} more elements`);
  return lines.join("\n");
}

/**
 * Scans the page at 1280 × 800 and at 600 × 800 (narrow windows with the sidebar closed, as a
 * user finds them). Throws with the rule and the elements of every serious or critical
 * violation; lesser ones are printed.
 */
export async function scanScreen({ page, diag, invokeCore }, where, { sizes = SIZES } = {}) {
  const original = page.viewportSize();
  const blocking = [];
  try {
    for (const [width, height] of sizes) {
      if (page.viewportSize()?.width !== width || page.viewportSize()?.height !== height) {
        await page.setViewportSize({ width, height });
        await page.waitForTimeout(400);
      }
      // A narrow window is met with its sidebar closed.
      if (width < 768 && invokeCore && (await invokeCore("getState")).state.sidebarOpen) {
        await invokeCore("dispatch", { type: "TOGGLE_SIDEBAR" });
        await page.waitForTimeout(400);
      }
      const violations = await axeViolations(page);
      scans.push({ where, width, violations: violations.map((v) => ({ id: v.id, impact: v.impact, elements: v.nodes.length })) });
      for (const v of violations) {
        if (BLOCKING.has(v.impact)) blocking.push(`${where} at ${width} px — ${describe(v)}`);
        else diag(`axe, ${where} at ${width} px, ${v.impact}: ${v.id} on ${v.nodes.length} elements`);
      }
    }
  } finally {
    if (original && page.viewportSize()?.width !== original.width) {
      await page.setViewportSize(original);
      await page.waitForTimeout(300);
    }
  }
  if (blocking.length > 0) throw new Error(blocking.join("\n"));
}

/** Writes every scan's findings beside the screenshots, as JSON. */
export async function writeScanSummary(screenshotDir) {
  await writeFile(path.join(screenshotDir, "axe-results.json"), JSON.stringify(scans, null, 1));
}

/**
 * Whether the element shows a focus ring: an outline of its own, or of the row or box it
 * stands in (a conversation's row, the message field's box).
 */
async function ringShown(locator) {
  return locator.evaluate((el) => {
    const ringed = (e) => {
      const style = getComputedStyle(e);
      return style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1;
    };
    if (ringed(el)) return true;
    const holder = el.parentElement;
    if (!holder || !holder.matches(":focus-within")) return false;
    // The box around the message field lights its border instead.
    return ringed(holder) || (holder.matches(".chat-input-box") && getComputedStyle(holder).borderColor !== "rgba(255, 255, 255, 0.06)");
  });
}

const focused = (locator) => locator.evaluate((el) => el === document.activeElement).catch(() => false);

/**
 * Presses Tab (Shift+Tab with `back`) until the element has the focus; fails after `max`
 * presses. The element must show a focus ring.
 */
async function tabTo(page, locator, what, { max = 250, back = false } = {}) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    if (await focused(locator)) {
      // A ring that fades in (the message field's box) is looked at again until its
      // transition has had time to start.
      let shown = await ringShown(locator);
      for (let wait = 0; !shown && wait < 10; wait++, await page.waitForTimeout(50)) shown = await ringShown(locator);
      if (!shown) throw new Error(`${what} has the focus but no visible focus ring`);
      return;
    }
  }
  const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? "nothing");
  throw new Error(`${what} is not reached with ${back ? "Shift+Tab" : "Tab"}; the focus is on ${at}`);
}

async function activeElementText(page) {
  return page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? "nothing");
}

export async function a11yChecks(ctx) {
  const { page, check, shot, expectVisible, invokeCore, timeout, browser, address, narrow } = ctx;
  const keyboard = page.keyboard;
  const sidebar = page.getByTestId("sidebar");
  const editor = page.getByTestId("diagram-editor");
  const dialog = page.getByTestId("delete-dialog");

  await check("keyboard only: new chat, ask, stop, the models view, a download, a deletion, the diagram editor", async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));

    await tabTo(page, sidebar.getByRole("button", { name: "New Chat" }), "New Chat");
    await keyboard.press("Enter");
    await expectVisible(page.getByTestId("empty-chat"), "the empty chat");

    const field = page.getByTestId("chat-input");
    await tabTo(page, field, "the message field");
    await keyboard.type("keyboard walk, slowly");
    await keyboard.press("Enter");
    await expectVisible(page.getByTestId("streaming-cursor"), "the streaming cursor");
    await page.waitForFunction(() => /word5 /.test(document.querySelector('[data-testid="chat-messages"]')?.textContent ?? ""));
    const stop = page.getByTestId("stop-button");
    await tabTo(page, stop, "the stop button");
    await keyboard.press("Space");
    await page.getByTestId("streaming-cursor").waitFor({ state: "detached", timeout });
    // The finished reply is announced once, as a whole.
    const announcer = page.getByTestId("reply-announcer");
    let announced = "";
    for (let i = 0; i < 100 && !announced; i++, await page.waitForTimeout(50)) announced = (await announcer.textContent()) ?? "";
    if (!/^word0 word1 /.test(announced) || /word149/.test(announced))
      throw new Error(`the live region reads ${JSON.stringify(announced.slice(0, 80))}`);

    await tabTo(page, sidebar.getByRole("button", { name: /^Models/ }), "Models", { back: true });
    await keyboard.press("Enter");
    await expectVisible(page.getByTestId("models-screen"), "the models view");
    const { state } = await invokeCore("getState");
    const target = state.models.find((m) => !m.downloaded);
    if (!target) throw new Error("every model is downloaded already");
    const downloads = state.models.filter((m) => m.downloaded).length;
    const download = page
      .locator(`[data-testid="model-card"][data-model-id="${target.id}"]`)
      .getByRole("button", { name: "Download" });
    await tabTo(page, download, `Download on ${target.id}`);
    await keyboard.press("Enter");
    await expectVisible(page.getByText(`Downloaded Model (${downloads + 1})`, { exact: true }), "the downloaded model");

    const row = page.getByTestId("conversation-row").filter({ hasText: "keyboard walk, slowly" });
    const remove = row.getByRole("button", { name: "Delete Chat" });
    await tabTo(page, remove, "Delete Chat on the new conversation", { back: true });
    await keyboard.press("Enter");
    await expectVisible(dialog, "the delete dialog");
    // The dialog holds the focus, whichever way it is moved, and Escape gives it back.
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await keyboard.press(key);
      if (!(await dialog.evaluate((d) => d.contains(document.activeElement))))
        throw new Error(`after ${key} the focus left the dialog for ${await activeElementText(page)}`);
    }
    await keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout });
    if (!(await focused(remove))) throw new Error(`the focus went to ${await activeElementText(page)}, not back to Delete Chat`);
    await keyboard.press("Enter");
    await expectVisible(dialog, "the delete dialog again");
    await tabTo(page, dialog.getByRole("button", { name: "Delete" }), "Delete in the dialog", { max: 4 });
    await keyboard.press("Enter");
    await row.waitFor({ state: "detached", timeout });

    await tabTo(page, sidebar.getByRole("button", { name: "New Chat" }), "New Chat", { back: true });
    await keyboard.press("Enter");
    const designer = page.getByRole("button", { name: "Flowchart Designer" });
    await tabTo(page, designer, "Flowchart Designer");
    await keyboard.press("Enter");
    await expectVisible(editor, "the diagram editor");
    const process = editor.getByRole("button", { name: /Process/ });
    await tabTo(page, process, "Process in the palette");
    await keyboard.press("Enter");
    await expectVisible(editor.locator(".react-flow__node").filter({ hasText: "New process" }), "the added node");
    await keyboard.press("Escape");
    await editor.waitFor({ state: "detached", timeout });
    if (!(await focused(designer))) throw new Error(`the focus went to ${await activeElementText(page)}, not back to Flowchart Designer`);
  });

  await check("the conversation list moves with the arrow keys", async () => {
    for (const text of ["the first of two", "the second of two"]) {
      await invokeCore("startNewChat");
      await invokeCore("sendMessage", { text });
    }
    const rows = page.getByTestId("conversation-row");
    await expectVisible(rows.nth(1), "two conversations");
    const opener = (row) => row.locator(".conversation-open");
    await opener(rows.first()).focus();
    for (const [key, row] of [
      ["ArrowDown", rows.nth(1)],
      ["ArrowUp", rows.first()],
      ["End", rows.last()],
      ["Home", rows.first()],
    ]) {
      await keyboard.press(key);
      if (!(await focused(opener(row)))) throw new Error(`${key} went to ${await activeElementText(page)}`);
    }
    // Enter opens the row the focus went to: the older of the two.
    await keyboard.press("ArrowDown");
    await keyboard.press("Enter");
    await page.waitForFunction(
      () =>
        document.querySelectorAll('[data-testid="conversation-row"] .conversation-open')[1]?.getAttribute("aria-current") === "true",
      undefined,
      { timeout },
    );
    // Opening a conversation also flips the narrow window's sidebar flag; let it land.
    await page.waitForTimeout(400);
  });

  await check("Escape closes the narrow window's sidebar and a diagram panel", async () => {
    await narrow(page);
    if ((await invokeCore("getState")).state.sidebarOpen) {
      await invokeCore("dispatch", { type: "TOGGLE_SIDEBAR" });
      await page.waitForTimeout(400);
    }
    const menu = page.getByRole("button", { name: "Open menu" });
    await menu.focus();
    await keyboard.press("Enter");
    await page.waitForTimeout(400);
    if (!(await invokeCore("getState")).state.sidebarOpen) throw new Error("the menu did not open the sidebar");
    if (!(await sidebar.evaluate((s) => s.contains(document.activeElement))))
      throw new Error(`the opened sidebar does not hold the focus: ${await activeElementText(page)}`);
    await keyboard.press("Escape");
    await page.waitForTimeout(400);
    if ((await invokeCore("getState")).state.sidebarOpen) throw new Error("Escape left the sidebar open");
    const box = await sidebar.boundingBox();
    if (box && box.x + box.width > 1) throw new Error(`the sidebar still shows at ${JSON.stringify(box)}`);
    if (!(await focused(menu))) throw new Error(`the focus went to ${await activeElementText(page)}, not back to the menu`);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForTimeout(300);

    await page.getByRole("button", { name: "Flowchart Designer" }).click();
    await expectVisible(editor, "the diagram editor");
    await editor.getByRole("button", { name: /Process/ }).click();
    const node = editor.locator(".react-flow__node").filter({ hasText: "New process" });
    await node.click();
    const panel = editor.getByTestId("diagram-edit-panel");
    await expectVisible(panel, "the node panel");
    await keyboard.press("Escape");
    await panel.waitFor({ state: "detached", timeout });
    if (!(await editor.count())) throw new Error("Escape closed the editor along with the panel");
    await keyboard.press("Escape");
    await editor.waitFor({ state: "detached", timeout });
  });

  await check("with reduced motion the loading screen stands still, for the same time, and announces itself", async () => {
    const still = await browser.newPage({ viewport: { width: 1280, height: 800 }, reducedMotion: "reduce" });
    try {
      await still.goto(address, { timeout });
      await expectVisible(still.getByTestId("loading-screen"), "the loading screen");
      const status = await still.getByRole("status").filter({ hasText: "Loading" }).count();
      if (status < 1) throw new Error("no status reads Loading");
      await still.waitForTimeout(1200);
      const moving = await still.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.playState === "running")
          .map((a) => `${a.animationName ?? a.transitionProperty ?? "?"} on ${a.effect?.target?.className?.baseVal ?? a.effect?.target?.className}`),
      );
      if (moving.length) throw new Error(`still moving: ${moving.slice(0, 6).join(", ")}`);
      const faint = await still.evaluate(() =>
        [".ls-logo", ".ls-logo-img", ".ls-title", ".ls-letter", ".ls-text"].flatMap((sel) =>
          [...document.querySelectorAll(sel)].filter((el) => parseFloat(getComputedStyle(el).opacity) < 1).map(() => sel),
        ),
      );
      if (faint.length) throw new Error(`not fully shown: ${[...new Set(faint)].join(", ")}`);
      const particles = await still.evaluate(
        () => [...document.querySelectorAll(".ls-particle")].filter((p) => getComputedStyle(p).visibility === "visible").length,
      );
      if (particles) throw new Error(`${particles} particles fly`);
      await shot(still, "loading-reduced-motion-1280");
      const at = await still.waitForFunction(
        () => document.querySelector('[data-testid="app-shell"]') && performance.now(),
        undefined,
        { timeout },
      );
      if ((await at.jsonValue()) < 4000) throw new Error(`the shell came at ${Math.round(await at.jsonValue())} ms`);
      // The narrow window's sidebar appears without sliding.
      await still.setViewportSize({ width: 600, height: 800 });
      const slide = await still
        .getByTestId("sidebar")
        .evaluate((s) => [getComputedStyle(s).transitionDuration, getComputedStyle(s).animationName].join(" "));
      if (!/^0s( 0s)* none$/.test(slide)) throw new Error(`the sidebar moves: ${slide}`);
    } finally {
      await still.close();
    }
  });
}

/** The loading screen, scanned while it shows, at both sizes, on pages of its own. */
export async function scanLoadingScreen(ctx) {
  const { browser, address, timeout, expectVisible } = ctx;
  for (const [width, height] of SIZES) {
    const page = await browser.newPage({ viewport: { width, height } });
    try {
      await page.goto(address, { timeout });
      await expectVisible(page.getByTestId("loading-screen"), "the loading screen");
      await page.waitForTimeout(800);
      await scanScreen({ ...ctx, page }, "the loading screen", { sizes: [[width, height]] });
    } finally {
      await page.close();
    }
  }
}
