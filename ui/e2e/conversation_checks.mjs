// Browser-suite checks of finding, reusing and taking away conversations: the search across
// conversations (results, a highlighted hit, at 1280 and 600 px), copying a reply and a code
// block (read back from the clipboard), regenerating the last reply, editing the last
// question, and exporting and importing a conversation through the page.

import { readFile } from "node:fs/promises";

const ALBATROSS_REPLY = "The albatross glides over the ocean for days.\n\n```py\nprint('albatross')\n```\n\nSafe travels.";

/** The fake server's replies for these checks, picked by words of the question. */
export const conversationReplies = [
  { match: { contains: "albatross voyage", stream: true }, pieces: ALBATROSS_REPLY.match(/[\s\S]{1,10}/g) },
  // Asked again: the next reply of the same question.
  { match: { contains: "albatross voyage", stream: true }, pieces: ["A second ", "albatross answer."] },
  { match: { contains: "heron instead", stream: true }, pieces: ["Herons wade ", "in shallow water."] },
  { match: { contains: "penguin colony", stream: true }, pieces: ["Penguins huddle."] },
];

const messagesOf = async (invokeCore) =>
  (await invokeCore("getState")).state.messages.map((m) => `${m.role}:${m.content}`);

async function until(what, timeout, test) {
  const end = Date.now() + timeout;
  for (;;) {
    const last = await test();
    if (last === true) return;
    if (Date.now() > end) throw new Error(`${what}: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function idle(invokeCore, timeout) {
  await until("the reply ends", timeout, async () => !(await invokeCore("getState")).state.isGenerating || "generating");
}

export async function conversationChecks({ page, check, ask, shot, expectVisible, invokeCore, timeout }) {
  const sidebar = page.getByTestId("sidebar");
  const field = page.getByTestId("conversation-search");

  await check("search: results replace the list with marked terms drawn as text; a chosen hit is highlighted", async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await invokeCore("startNewChat");
    await ask(page, "Tell me about the albatross voyage <img src=x onerror=alert(1)>");
    await idle(invokeCore, timeout);
    await invokeCore("startNewChat");
    await ask(page, "What is a penguin colony?");
    await idle(invokeCore, timeout);

    await field.fill("albatros");
    const hits = page.getByTestId("search-hit");
    await expectVisible(hits, "the search hits");
    if ((await sidebar.getByTestId("conversation-row").count()) !== 0) throw new Error("the list is still shown");
    const marks = await page.locator('[data-testid="search-hit-snippet"] mark').allTextContents();
    if (!marks.length || !marks.every((m) => /^albatross$/i.test(m))) throw new Error(`marked: ${JSON.stringify(marks)}`);
    if ((await page.locator('[data-testid="search-hit-snippet"] img').count()) !== 0) throw new Error("markup drawn");
    const question = hits.filter({ hasText: "<img src=x onerror=alert(1)>" });
    await expectVisible(question, "the question's markup as text");
    await shot(page, "search-results-1280");

    await hits.filter({ hasText: "glides over the ocean" }).click();
    const highlighted = page.locator('[data-testid="message-row"][data-highlighted="true"]');
    await expectVisible(highlighted, "the highlighted message");
    const text = await highlighted.textContent();
    if (!text.includes("glides over the ocean")) throw new Error(`highlighted ${JSON.stringify(text)}`);
    await shot(page, "search-hit-1280");
    await highlighted.waitFor({ state: "detached", timeout });  // only for a moment

    await field.press("Escape");
    await expectVisible(sidebar.getByTestId("conversation-row"), "the list again");
    if ((await field.inputValue()) !== "") throw new Error("the field was not cleared");
  });

  await check("search at 600 px: Ctrl+K opens the sidebar on the field; choosing a hit closes it", async () => {
    await page.setViewportSize({ width: 600, height: 800 });
    if ((await invokeCore("getState")).state.sidebarOpen) await invokeCore("dispatch", { type: "TOGGLE_SIDEBAR" });
    await page.waitForTimeout(400);
    await page.keyboard.press("Control+k");
    await until("the field is focused", timeout, () =>
      page.evaluate(() => document.activeElement?.getAttribute("data-testid") === "conversation-search" || "not focused"),
    );
    await page.keyboard.type("penguin");
    await expectVisible(page.getByTestId("search-hit"), "the search hits");
    await page.waitForTimeout(400);
    await shot(page, "search-results-600");
    await page.getByTestId("search-hit").filter({ hasText: "Penguins huddle" }).click();
    await expectVisible(page.locator('[data-testid="message-row"][data-highlighted="true"]'), "the highlighted message");
    await page.waitForTimeout(400);
    await shot(page, "search-hit-600");
    if ((await invokeCore("getState")).state.sidebarOpen) throw new Error("the sidebar stayed open");
    await page.setViewportSize({ width: 1280, height: 800 });
    await field.fill("");
  });

  await check("copy: a reply's Markdown without its blocks, and a code block on its own, reach the clipboard", async () => {
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
    await page.getByTestId("search-hit").first().waitFor({ state: "detached", timeout }).catch(() => {});
    const row = page.getByTestId("message-row").filter({ hasText: "glides over the ocean" });
    await sidebar.getByTestId("conversation-row").filter({ hasText: "albatross" }).click();
    await expectVisible(row, "the albatross reply");
    await row.getByRole("button", { name: "Copy reply" }).click();
    await until("the reply on the clipboard", timeout, async () => {
      const text = await page.evaluate(() => navigator.clipboard.readText());
      return text === ALBATROSS_REPLY || text;
    });
    await row.getByRole("button", { name: "Copy code" }).click();
    await until("the code on the clipboard", timeout, async () => {
      const text = await page.evaluate(() => navigator.clipboard.readText());
      return text === "print('albatross')" || text;
    });
  });

  await check("regenerate replaces the last reply; the question is not added again", async () => {
    const before = await messagesOf(invokeCore);
    await page.getByTestId("regenerate").click();
    await until("the new reply", timeout, async () => {
      const now = await messagesOf(invokeCore);
      return (now.length === before.length && now.at(-1) === "assistant:A second albatross answer.") || now;
    });
    const now = await messagesOf(invokeCore);
    if (JSON.stringify(now.slice(0, -1)) !== JSON.stringify(before.slice(0, -1))) throw new Error(JSON.stringify(now));
    await expectVisible(page.getByText("A second albatross answer."), "the new reply on the page");
  });

  await check("edit replaces the last question and its reply", async () => {
    await page.getByTestId("edit-question-button").click();
    await page.getByTestId("edit-question").fill("Tell me about the heron instead");
    await page.getByTestId("edit-save").click();
    await until("the edited exchange", timeout, async () => {
      const now = await messagesOf(invokeCore);
      return (
        JSON.stringify(now) ===
          JSON.stringify(["user:Tell me about the heron instead", "assistant:Herons wade in shallow water."]) || now
      );
    });
    await expectVisible(page.getByText("Herons wade in shallow water."), "the new reply on the page");
  });

  await check("export as JSON and Markdown from the header's menu, import the JSON as a new conversation", async () => {
    const exportAs = async (item) => {
      await page.getByTestId("chat-menu-button").click();
      const [download] = await Promise.all([
        page.waitForEvent("download", { timeout }),
        page.getByRole("menuitem", { name: item }).click(),
      ]);
      return { name: download.suggestedFilename(), file: await download.path() };
    };
    const json = await exportAs("Export as JSON");
    const text = await readFile(json.file, "utf8");
    const file = JSON.parse(text);
    if (file.format !== "zentarogpt.conversation" || file.version !== 1) throw new Error(text.slice(0, 200));
    if (!/\.json$/.test(json.name)) throw new Error(`named ${json.name}`);
    const md = await exportAs("Export as Markdown");
    const markdown = await readFile(md.file, "utf8");
    if (!markdown.includes("## You\n\nTell me about the heron instead")) throw new Error(markdown.slice(0, 300));

    const before = (await invokeCore("getState")).state;
    await page.getByTestId("import-chooser").setInputFiles(json.file);
    await until("the imported conversation opened", timeout, async () => {
      const s = (await invokeCore("getState")).state;
      return (
        (s.conversations.length === before.conversations.length + 1 &&
          s.activeConversationId === s.conversations[0].id &&
          JSON.stringify(s.messages.map((m) => m.content)) === JSON.stringify(file.messages.map((m) => m.content))) ||
        s.activeConversationId
      );
    });

    let said = null;
    page.once("dialog", (dialog) => {
      said = dialog.message();
      void dialog.accept();
    });
    await page.getByTestId("import-chooser").setInputFiles({
      name: "other.json",
      mimeType: "application/json",
      buffer: Buffer.from('{"format":"someone.else","version":1}'),
    });
    await until("the refusal", timeout, () => said === "This file is not a ZentaroGPT conversation and was not imported." || said);
    const after = (await invokeCore("getState")).state;
    if (after.conversations.length !== before.conversations.length + 1) throw new Error("the refused file added a conversation");
  });

  await check("each sidebar entry exports its conversation", async () => {
    const row = sidebar.getByTestId("conversation-row").filter({ hasText: "penguin" });
    await row.hover();
    await row.getByTitle("Export Chat").click();
    const [download] = await Promise.all([
      page.waitForEvent("download", { timeout }),
      row.getByRole("button", { name: "MD" }).click(),
    ]);
    const markdown = await readFile(await download.path(), "utf8");
    if (!markdown.includes("Penguins huddle.")) throw new Error(markdown.slice(0, 300));
  });
}
