// The diagram checks of the browser suite: a diagram reply drawn inline, a broken one,
// the editor opened from it and from "Flowchart Designer", changed by hand and by the
// model, and saved as a PNG.

import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

const HARBOUR = {
  title: "Harbour flow",
  diagramType: "flowchart",
  nodes: [
    { id: "ship", type: "start", data: { label: "Ship arrives" } },
    { id: "quay", type: "process", data: { label: "Quay" } },
    { id: "crane", type: "decision", data: { label: "Crane free?" } },
    { id: "store", type: "database", data: { label: "Warehouse" } },
    { id: "tea", type: "service", data: { label: "<b>Tea</b> & salt" } },
  ],
  edges: [
    { source: "ship", target: "quay", label: "docks" },
    { source: "quay", target: "crane" },
    { source: "crane", target: "store", label: "yes" },
    { source: "crane", target: "tea" },
    { source: "crane", target: "nowhere" },
  ],
};

const LIGHTHOUSE = {
  nodes: [
    { id: "l", type: "start", data: { label: "Lighthouse" } },
    { id: "k", type: "process", data: { label: "Keeper" } },
  ],
  edges: [{ source: "l", target: "k" }],
};

/** The fake server's replies for these checks; diagram requests are not streamed. */
export const diagramReplies = [
  // The reply is cut off after its last edge and has a trailing comma: the repair still reads it.
  {
    match: { contains: "draw a diagram of the harbour", stream: false },
    text: `Here it is:\n${JSON.stringify(HARBOUR).slice(0, -2)},`,
  },
  { match: { contains: "draw a diagram of the storm", stream: false }, text: "{ the storm ]] broke everything" },
  {
    match: { contains: "Add a lighthouse", stream: false },
    initial_delay_ms: 800,
    text: `Updated diagram: ${JSON.stringify(LIGHTHOUSE)}`,
  },
];

/** How many pixels of a PNG differ from the background, counted in the page. */
async function pixelsOff(page, bytes, background) {
  return page.evaluate(
    async ({ base64, background }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(image, 0, 0);
      const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
      let off = 0;
      for (let i = 0; i < data.length; i += 4) {
        const d = Math.abs(data[i] - background[0]) + Math.abs(data[i + 1] - background[1]) + Math.abs(data[i + 2] - background[2]);
        if (d > 24) off++;
      }
      return { off, width: canvas.width, height: canvas.height };
    },
    { base64: bytes.toString("base64"), background },
  );
}

export async function diagramChecks({ page, check, ask, shot, expectVisible, narrow, scan, timeout, screenshotDir }) {
  const editor = page.getByTestId("diagram-editor");
  const editorNodes = editor.locator(".react-flow__node");
  const labelsOf = async (nodes) => (await nodes.allTextContents()).map((t) => t.replace(/^[^\p{L}\p{N}<]+/u, "").trim());

  const harbour = page.getByTestId("inline-diagram").filter({ hasText: "Harbour flow" });
  await check("a diagram reply is drawn inline with its node labels", async () => {
    await ask(page, "Please draw a diagram of the harbour");
    await expectVisible(harbour, "the inline diagram");
    const nodes = harbour.locator(".react-flow__node");
    await expectVisible(nodes.filter({ hasText: "Warehouse" }), "the Warehouse node");
    const labels = await nodes.allTextContents();
    for (const want of ["Ship arrives", "Quay", "Crane free?", "Warehouse", "<b>Tea</b> & salt"])
      if (!labels.some((l) => l.includes(want))) throw new Error(`no node reads ${want}: ${JSON.stringify(labels)}`);
    if ((await harbour.locator("b").count()) !== 0) throw new Error("a label became markup");
    // Four edges; the one to an unknown node is not drawn.
    const edges = await harbour.locator(".react-flow__edge").count();
    if (edges !== 4) throw new Error(`${edges} edges drawn`);
    if ((await harbour.locator(".react-flow__node-default").count()) !== 1) throw new Error("the service node is no plain box");
    await harbour.scrollIntoViewIfNeeded();
    await page.waitForTimeout(300);
    await shot(page, "diagram-inline-1280");
    await narrow(page);
    await harbour.scrollIntoViewIfNeeded();
    // Narrowed, the diagram is framed again: every node inside the canvas.
    const outside = async () => {
      const box = await harbour.locator(".inline-diagram__canvas").boundingBox();
      for (const node of await harbour.locator(".react-flow__node").all()) {
        const b = await node.boundingBox();
        if (!b || b.x < box.x || b.x + b.width > box.x + box.width || b.y < box.y || b.y + b.height > box.y + box.height)
          return `${await node.textContent()} at ${JSON.stringify(b)}; canvas ${JSON.stringify(box)}`;
      }
      return null;
    };
    let cut = await outside();
    for (const until = Date.now() + timeout; cut && Date.now() < until; cut = await outside()) await page.waitForTimeout(100);
    if (cut) throw new Error(cut);
    await shot(page, "diagram-inline-600");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await check("a broken diagram reply shows the error box and keeps the reply", async () => {
    await ask(page, "Now draw a diagram of the storm");
    const row = page.getByTestId("message-row").last();
    await expectVisible(row.getByTestId("diagram-error"), "the error box");
    const text = await row.getByTestId("diagram-error").textContent();
    if (text !== "Diagram could not be rendered.") throw new Error(`the box reads ${JSON.stringify(text)}`);
    await expectVisible(row.getByText("Hello from the fake llama server."), "the reply text");
  });

  await check("Maximize & Edit opens the editor with the same nodes", async () => {
    await harbour.getByRole("button", { name: "⛶ Maximize & Edit" }).click();
    await expectVisible(editor, "the editor");
    await expectVisible(editorNodes.filter({ hasText: "Warehouse" }), "the Warehouse node in the editor");
    const labels = await editorNodes.allTextContents();
    if (labels.length !== 5) throw new Error(`the editor holds ${JSON.stringify(labels)}`);
    const title = await editor.locator(".diagram-editor__title").textContent();
    if (title !== "Harbour flow") throw new Error(`the title reads ${JSON.stringify(title)}`);
    // The first view (fitted again once the nodes are measured) shows every node whole,
    // above the prompt bar that floats over the canvas.
    const misplaced = async () => {
      const bar = await editor.locator(".diagram-prompt").boundingBox();
      const area = await editor.getByTestId("diagram-canvas-area").boundingBox();
      for (const node of await editorNodes.all()) {
        const box = await node.boundingBox();
        const inside = box && box.y >= area.y && box.x >= area.x && box.x + box.width <= area.x + area.width;
        if (!inside || box.y + box.height > bar.y)
          return `${await node.textContent()} at ${JSON.stringify(box)}; prompt bar at ${bar.y}`;
      }
      return null;
    };
    let wrong = await misplaced();
    for (const until = Date.now() + timeout; wrong && Date.now() < until; wrong = await misplaced())
      await page.waitForTimeout(100);
    if (wrong) throw new Error(wrong);
    await shot(page, "diagram-editor-1280");
  });

  await check("clicking Process three times adds three New process nodes in the middle", async () => {
    for (let i = 0; i < 3; i++) await editor.getByRole("button", { name: "⚙️ Process" }).click();
    const added = editorNodes.filter({ hasText: "New process" });
    await expectVisible(added.nth(2), "the third new node");
    const ids = await added.evaluateAll((els) => els.map((el) => el.getAttribute("data-id")));
    if (ids.join() !== "dndnode_0,dndnode_1,dndnode_2") throw new Error(`ids ${ids}`);
    const transforms = await added.evaluateAll((els) => els.map((el) => el.style.transform));
    if (new Set(transforms).size !== 1) throw new Error(`not at one place: ${transforms}`);
  });

  await check("dragging a palette entry adds a node where it is dropped", async () => {
    const area = editor.getByTestId("diagram-canvas-area");
    const box = await area.boundingBox();
    const drop = { x: 60, y: 60 };
    await editor.getByRole("button", { name: "💾 Database" }).dragTo(area, { targetPosition: drop });
    const node = editorNodes.filter({ hasText: "New database" });
    await expectVisible(node, "the dropped node");
    const at = await node.boundingBox();
    const dx = at.x - (box.x + drop.x);
    const dy = at.y - (box.y + drop.y);
    if (Math.abs(dx) > 2 || Math.abs(dy) > 2) throw new Error(`dropped ${dx},${dy} px away`);
  });

  await check("a node is renamed through its panel", async () => {
    await editorNodes.filter({ hasText: "Quay" }).click();
    const panel = editor.getByTestId("diagram-edit-panel");
    await expectVisible(panel.getByText("Edit Node Name"), "the node panel");
    const field = panel.getByPlaceholder("Node name");
    if ((await field.inputValue()) !== "Quay") throw new Error(`the field holds ${await field.inputValue()}`);
    await shot(page, "diagram-editor-panel-1280");
    await scan(page, "the diagram editor with its node panel");
    await field.fill("Main quay");
    await field.press("Enter");
    await panel.waitFor({ state: "detached", timeout });
    await expectVisible(editorNodes.filter({ hasText: "Main quay" }), "the renamed node");
  });

  await check("the prompt bar replaces the diagram with the model's", async () => {
    const field = editor.getByPlaceholder("E.g. Add an authentication service connected to the database");
    await field.fill("Add a lighthouse");
    await field.press("Enter");
    await expectVisible(editor.getByTestId("diagram-spinner"), "the spinner");
    if (!(await field.isDisabled())) throw new Error("the field is usable while busy");
    await expectVisible(editorNodes.filter({ hasText: "Lighthouse" }), "the Lighthouse node");
    if ((await field.inputValue()) !== "") throw new Error("the prompt was not emptied");
    const labels = await labelsOf(editorNodes);
    if (labels.join("|") !== "Lighthouse|Keeper") throw new Error(`the editor holds ${JSON.stringify(labels)}`);
    await shot(page, "diagram-editor-regenerated-1280");
    await editor.getByRole("button", { name: "✖ Close" }).click();
    await editor.waitFor({ state: "detached", timeout });
    // Nothing went back to the message.
    await expectVisible(harbour.locator(".react-flow__node").filter({ hasText: "Quay" }), "the message's own diagram");
  });

  // A check that failed half-way may have left the editor open over the chat.
  const closeEditor = async () => {
    if (await editor.count()) await editor.getByRole("button", { name: "✖ Close" }).click();
  };

  await check("Download Image saves Manual_Diagram.png with something drawn on it", async () => {
    await closeEditor();
    await page.getByTitle("Open Flowchart Designer").click();
    await expectVisible(editor, "the editor");
    const title = await editor.locator(".diagram-editor__title").textContent();
    if (title !== "Manual Diagram") throw new Error(`the title reads ${JSON.stringify(title)}`);
    await editor.getByRole("button", { name: "🧠 AI Model" }).click();
    await expectVisible(editorNodes.filter({ hasText: "New model" }), "the new node");
    const [download] = await Promise.all([
      page.waitForEvent("download", { timeout }),
      editor.getByRole("button", { name: "⬇️ Download Image" }).click(),
    ]);
    if (download.suggestedFilename() !== "Manual_Diagram.png") throw new Error(`saved as ${download.suggestedFilename()}`);
    const bytes = await readFile(await download.path());
    await writeFile(path.join(screenshotDir, "diagram-download.png"), bytes);
    const { off, width, height } = await pixelsOff(page, bytes, [0x14, 0x14, 0x19]);
    if (off < 500) throw new Error(`${off} of ${width}x${height} pixels differ from the background`);
    if ((await editor.locator(".is-exporting").count()) !== 0) throw new Error("the export mark stayed");
  });
  await closeEditor();
}
