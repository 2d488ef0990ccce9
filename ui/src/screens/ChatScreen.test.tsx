// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppState, Message, ModelRecord, UploadedDocument } from "../bridge/types";
import { AppStore, StoreContext } from "../state";
import { initialAppState } from "../state/testState";
import { ChatScreen, type ChatBridge, type ChatScreenProps } from "./ChatScreen";

// Rows are drawn by MessageRow; here each one records its drawings.
const rowRenders = vi.hoisted(() => new Map<string, number>());
vi.mock("../messages/MessageRow", async () => {
  const { createElement, memo } = await import("react");
  const MessageRow = memo(function MessageRow({ message }: { message: Message }) {
    rowRenders.set(message.id, (rowRenders.get(message.id) ?? 0) + 1);
    return createElement("div", { "data-testid": "message-row" }, `${message.role}: ${message.content}`);
  });
  return { MessageRow };
});

function model(id: string, downloaded: number): ModelRecord {
  return {
    id,
    name: `Model ${id}`,
    description: "",
    size: "1 GB",
    url: "",
    local_path: null,
    downloaded,
    download_progress: downloaded ? 100 : 0,
    created_at: 0,
  };
}

function doc(id: string, fields: Partial<UploadedDocument>): UploadedDocument {
  return {
    id,
    fileName: `${id}.txt`,
    fileSize: 0,
    fileType: "txt",
    status: "ready",
    statusMessage: "Ready",
    chunkCount: 0,
    uploadedAt: 0,
    ...fields,
  };
}

function message(id: string, role: Message["role"], content: string): Message {
  return { id, conversation_id: "c1", role, content, created_at: 0 };
}

const DOWNLOADED = { models: [model("a", 0), model("b", 1)], activeModelId: "b" };

let online = true;
let scrolls: ReturnType<typeof vi.fn>;

beforeEach(() => {
  online = true;
  rowRenders.clear();
  vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
  scrolls = vi.fn();
  Element.prototype.scrollIntoView = scrolls as unknown as Element["scrollIntoView"];
});

afterEach(cleanup);

function setup(state: Partial<AppState> = {}, props: Partial<ChatScreenProps> = {}) {
  const store = new AppStore();
  const show = (s: Partial<AppState>) =>
    act(() => store.set({ state: { ...initialAppState(), dbReady: true, ...s }, seq: 1, error: null }));
  show(state);
  const calls: [string, unknown][] = [];
  const uploads: string[][] = [];
  const bridge: ChatBridge = {
    invoke: (async (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      return null;
    }) as ChatBridge["invoke"],
    upload: async (files) => {
      uploads.push(files.map((f) => f.name));
    },
  };
  render(
    <StoreContext.Provider value={store}>
      <ChatScreen bridge={bridge} {...props} />
    </StoreContext.Provider>,
  );
  return { calls, uploads, show };
}

const field = () => screen.getByTestId("chat-input") as HTMLTextAreaElement;
const sendButton = () => (screen.queryByTestId("send-button") ?? screen.getByTestId("stop-button")) as HTMLButtonElement;
const footer = () => screen.getByTestId("input-footer").textContent;
const chooser = () => screen.getByTestId("file-chooser") as HTMLInputElement;
const overlayShown = () => screen.queryByTestId("drop-overlay") !== null;

describe("what can be done with the models and network at hand", () => {
  it.each([
    {
      name: "no model downloaded, web search off",
      state: {},
      online: true,
      pill: "Download a model →",
      paragraph: "Download a model or enable web search to start chatting. Browse models →",
      starters: [],
      hint: false,
      placeholder: "Download a model or enable web search to chat...",
      locked: true,
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "no model downloaded, web search on while offline",
      state: { webSearchEnabled: true },
      online: false,
      pill: "Download a model →",
      paragraph: "Download a model or enable web search to start chatting. Browse models →",
      starters: [],
      hint: false,
      placeholder: "Download a model or enable web search to chat...",
      locked: true,
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "no model downloaded, web search on and online",
      state: { webSearchEnabled: true },
      online: true,
      pill: "🌐 Web Search Mode",
      paragraph: "Web search enabled. I'll search the internet and answer with ZentaroGPT",
      starters: ["What is quantum computing?", "Write a Python hello world", "Latest news in AI", "Help me plan my week"],
      hint: true,
      placeholder: "Message ZentaroGPT...",
      locked: false,
      footer: "🌐 Web search + AI Results",
    },
    {
      name: "a model downloaded but none active",
      state: { models: [model("a", 1)], activeModelId: null },
      online: false,
      pill: "Download a model →",
      paragraph: "",
      starters: ["What is quantum computing?", "Write a Python hello world", "Latest news in AI", "Help me plan my week"],
      hint: true,
      placeholder: "Message ZentaroGPT...",
      locked: false,
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "the active model downloaded",
      state: DOWNLOADED,
      online: true,
      pill: "Model b",
      paragraph: "",
      starters: ["What is quantum computing?", "Write a Python hello world", "Latest news in AI", "Help me plan my week"],
      hint: true,
      placeholder: "Message ZentaroGPT...",
      locked: false,
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
  ])("$name", (c) => {
    online = c.online;
    setup(c.state);
    expect(screen.getByTestId("model-pill").textContent).toBe(c.pill);
    const empty = screen.getByTestId("empty-chat");
    expect(within(empty).getByRole("heading").textContent).toBe("ZentaroGPT");
    expect(empty.querySelector("p")!.textContent).toBe(c.paragraph);
    expect(screen.queryAllByTestId("starter-prompt").map((b) => b.textContent)).toEqual(c.starters);
    expect(screen.queryByText("Upload a document to chat with it — PDF, DOCX, TXT, Images") !== null).toBe(c.hint);
    expect(field().placeholder).toBe(c.placeholder);
    expect(field().disabled).toBe(c.locked);
    expect(sendButton().disabled).toBe(true);
    expect(footer()).toBe(c.footer);
  });

  it("follows the network going off and on", () => {
    setup({ webSearchEnabled: true });
    expect(footer()).toBe("🌐 Web search + AI Results");
    online = false;
    act(() => void window.dispatchEvent(new Event("offline")));
    expect(footer()).toBe("ZentaroGPT runs locally· No data leaves your device");
    online = true;
    act(() => void window.dispatchEvent(new Event("online")));
    expect(footer()).toBe("🌐 Web search + AI Results");
  });
});

describe("uploaded documents", () => {
  const docs = [
    doc("d1", { fileName: "report.pdf", fileType: "pdf", fileSize: 1536, chunkCount: 4, statusMessage: "Ready" }),
    doc("d2", { fileName: "notes.txt", fileType: "", fileSize: 0, status: "embedding", statusMessage: "Embedding 3/10" }),
  ];

  it("one ready, one still embedding", () => {
    setup({ ...DOWNLOADED, uploadedDocuments: docs });
    const badge = screen.getByTestId("context-badge");
    expect([badge.textContent, badge.title]).toEqual(["1 docs", "1 document(s) loaded as context"]);
    expect(field().placeholder).toBe("Ask anything about your 1 document(s)...");
    expect(footer()).toBe("📄 1 doc(s) loaded as context · Offline mode");
    const tray = screen.getByTestId("file-tray");
    expect(tray.textContent).toMatch(/^Context Files \(2\)Clear all/);
    const items = screen.getAllByTestId("file-tray-item");
    expect(items.map((i) => i.textContent)).toEqual(["report.pdf1.5 KB4 chunksReady", "notes.txtEmbedding 3/10"]);
    expect(items.map((i) => within(i).queryByRole("button")?.title ?? null)).toEqual(["Remove report.pdf", null]);
    expect(screen.getByTestId("upload-count").textContent).toBe("1");
  });

  it.each([
    { processing: false, disabled: false, count: "2" },
    { processing: true, disabled: true, count: null },
  ])("upload button while processing a file: $processing", ({ processing, disabled, count }) => {
    setup({ ...DOWNLOADED, isProcessingFile: processing, uploadedDocuments: [doc("x", {}), doc("y", {})] });
    const button = screen.getByTestId("upload-button") as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    expect(screen.queryByTestId("upload-count")?.textContent ?? null).toBe(count);
  });

  it.each([
    { web: false, title: "Web Search OFF — click to enable" },
    { web: true, title: "Web Search ON — click to disable" },
  ])("web-search toggle tooltip with web search $web", ({ web, title }) => {
    setup({ webSearchEnabled: web });
    expect(screen.getByTestId("web-search-toggle").title).toBe(title);
  });

  it("shows no tray without documents", () => {
    setup(DOWNLOADED);
    expect(screen.queryByTestId("file-tray")).toBeNull();
  });
});

describe("controls", () => {
  it.each([
    { name: "model pill", click: () => screen.getByTestId("model-pill"), call: ["dispatch", { type: "SET_VIEW", payload: "models" }] },
    { name: "menu button", click: () => screen.getByRole("button", { name: "Open menu" }), call: ["dispatch", { type: "TOGGLE_SIDEBAR" }] },
    { name: "new-chat button", click: () => screen.getByRole("button", { name: "New chat" }), call: ["startNewChat", {}] },
    { name: "starter prompt", click: () => screen.getByText("Latest news in AI"), call: ["sendMessage", { text: "Latest news in AI" }] },
    { name: "web-search toggle", click: () => screen.getByTestId("web-search-toggle"), call: ["toggleWebSearch", {}] },
    { name: "Clear all", click: () => screen.getByTitle("Clear all context files"), call: ["clearAllDocuments", {}] },
    { name: "remove button", click: () => screen.getByTitle("Remove b.txt"), call: ["removeDocument", { id: "b" }] },
  ])("$name", async ({ click, call }) => {
    const { calls } = setup({ webSearchEnabled: true, uploadedDocuments: [doc("a", {}), doc("b", { status: "error" })] });
    fireEvent.click(click());
    await act(async () => {});
    expect(calls).toEqual([call]);
  });

  it("Browse models → opens the models view", async () => {
    const { calls } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Browse models →" }));
    await act(async () => {});
    expect(calls).toEqual([["dispatch", { type: "SET_VIEW", payload: "models" }]]);
  });

  it.each([{ given: true }, { given: false }])("Flowchart Designer with an editor given: $given", ({ given }) => {
    const onOpenDiagramEditor = vi.fn();
    setup(DOWNLOADED, given ? { onOpenDiagramEditor } : {});
    const button = screen.getByTitle("Open Flowchart Designer");
    expect(button.textContent).toBe("Flowchart Designer");
    fireEvent.click(button);
    expect(onOpenDiagramEditor).toHaveBeenCalledTimes(given ? 1 : 0);
  });
});

describe("submitting", () => {
  it.each([
    { name: "Enter sends the trimmed text", state: {}, typed: "  hello  ", act: "enter", calls: [["sendMessage", { text: "hello" }]], left: "" },
    { name: "the send button sends", state: {}, typed: "hello", act: "button", calls: [["sendMessage", { text: "hello" }]], left: "" },
    { name: "Shift+Enter does not send", state: {}, typed: "hello", act: "shift-enter", calls: [], left: "hello" },
    { name: "blank text sends nothing", state: {}, typed: "   ", act: "enter", calls: [], left: "   " },
    { name: "Enter while generating stops", state: { isGenerating: true }, typed: "draft", act: "enter", calls: [["stopGeneration", {}]], left: "draft" },
    { name: "the stop button stops", state: { isGenerating: true }, typed: "", act: "button", calls: [["stopGeneration", {}]], left: "" },
    { name: "the search phase still sends", state: { isSearching: true }, typed: "next", act: "enter", calls: [["sendMessage", { text: "next" }]], left: "" },
    { name: "a starter prompt leaves the text", state: {}, typed: "draft", act: "starter", calls: [["sendMessage", { text: "Help me plan my week" }]], left: "draft" },
  ])("$name", async (c) => {
    const { calls } = setup({ ...DOWNLOADED, ...c.state });
    fireEvent.change(field(), { target: { value: c.typed } });
    if (c.act === "enter") fireEvent.keyDown(field(), { key: "Enter" });
    if (c.act === "shift-enter") fireEvent.keyDown(field(), { key: "Enter", shiftKey: true });
    if (c.act === "button") fireEvent.click(sendButton());
    if (c.act === "starter") fireEvent.click(screen.getByText("Help me plan my week"));
    await act(async () => {});
    expect(calls).toEqual(c.calls);
    expect(field().value).toBe(c.left);
  });

  it.each([
    { typed: "", generating: false, testId: "send-button", enabled: false },
    { typed: "   ", generating: false, testId: "send-button", enabled: false },
    { typed: "hi", generating: false, testId: "send-button", enabled: true },
    { typed: "", generating: true, testId: "stop-button", enabled: true },
  ])("send button with $typed typed, generating $generating", ({ typed, generating, testId, enabled }) => {
    setup({ ...DOWNLOADED, isGenerating: generating });
    fireEvent.change(field(), { target: { value: typed } });
    expect((screen.getByTestId(testId) as HTMLButtonElement).disabled).toBe(!enabled);
  });

  it.each([
    { content: 24, height: "24px" },
    { content: 160, height: "160px" },
    { content: 400, height: "160px" },
  ])("the field grows to $content px of content as $height", ({ content, height }) => {
    setup(DOWNLOADED);
    Object.defineProperty(field(), "scrollHeight", { configurable: true, value: content });
    fireEvent.change(field(), { target: { value: "a\nb\nc" } });
    expect(field().style.height).toBe(height);
  });
});

describe("files", () => {
  const file = (name: string) => new File(["x"], name);
  const choose = (files: File[]) => {
    Object.defineProperty(chooser(), "files", { configurable: true, value: files });
    fireEvent.change(chooser());
  };

  it("takes several files at a time of the accepted types", () => {
    setup(DOWNLOADED);
    expect([chooser().multiple, chooser().accept]).toEqual([true, ".pdf,.docx,.txt,.png,.jpg,.jpeg,.webp"]);
  });

  it("hands chosen files over in order, the same file again too, and nothing for an empty choice", () => {
    const { uploads } = setup(DOWNLOADED);
    choose([file("a.txt"), file("b.pdf")]);
    choose([file("a.txt")]);
    choose([file("a.txt")]);
    choose([]);
    expect(uploads).toEqual([["a.txt", "b.pdf"], ["a.txt"], ["a.txt"]]);
  });

  it.each([
    { name: "upload button", control: () => screen.getByTestId("upload-button") },
    { name: "upload hint", control: () => screen.getByTestId("upload-hint") },
  ])("the $name opens the chooser", ({ control }) => {
    setup(DOWNLOADED);
    const click = vi.spyOn(chooser(), "click").mockImplementation(() => {});
    fireEvent.click(control());
    expect(click).toHaveBeenCalledTimes(1);
  });

  // jsdom has no DragEvent; a mouse event carries the element the pointer moves to.
  const leave = (from: Element, to: Element) =>
    fireEvent(from, new MouseEvent("dragleave", { bubbles: true, relatedTarget: to }));

  it.each([
    { name: "dragging over shows the overlay", steps: ["enter"], shown: true, uploads: [] },
    { name: "moving across the view's parts keeps it", steps: ["enter", "leave-inside"], shown: true, uploads: [] },
    { name: "leaving the view hides it", steps: ["enter", "leave-outside"], shown: false, uploads: [] },
    { name: "a drop hides it and uploads", steps: ["enter", "over", "drop"], shown: false, uploads: [["a.txt", "b.png"]] },
    { name: "a drop without files uploads nothing", steps: ["enter", "drop-empty"], shown: false, uploads: [] },
  ])("$name", ({ steps, shown, uploads: expected }) => {
    // Locked input and a file in processing: drops are taken all the same.
    const { uploads } = setup({ isProcessingFile: true });
    const view = screen.getByTestId("chat-screen");
    for (const step of steps) {
      if (step === "enter") fireEvent.dragEnter(field());
      if (step === "over") fireEvent.dragOver(view);
      if (step === "leave-inside") leave(view, field());
      if (step === "leave-outside") leave(view, document.body);
      if (step === "drop") fireEvent.drop(view, { dataTransfer: { files: [file("a.txt"), file("b.png")] } });
      if (step === "drop-empty") fireEvent.drop(view, { dataTransfer: { files: [] } });
    }
    expect(overlayShown()).toBe(shown);
    expect(uploads).toEqual(expected);
    if (shown) {
      expect(screen.getByTestId("drop-overlay").textContent).toBe(
        "Drop files to upload as contextPDF, DOCX, TXT, PNG, JPG, JPEG, WEBP",
      );
    }
  });
});

describe("the messages area", () => {
  const conversation = [message("m1", "user", "Hi"), message("m2", "assistant", "Hello")];

  it("draws one row per message in order, without the empty state", () => {
    setup({ ...DOWNLOADED, messages: conversation });
    expect(screen.getAllByTestId("message-row").map((r) => r.textContent)).toEqual(["user: Hi", "assistant: Hello"]);
    expect(screen.queryByTestId("empty-chat")).toBeNull();
  });

  it("shows the search row while searching, after the rows", () => {
    setup({ ...DOWNLOADED, messages: [conversation[0]], isSearching: true });
    const row = screen.getByTestId("search-row");
    expect(row.textContent).toBe("Searching the web & gathering context...");
    expect(row.previousElementSibling!.textContent).toBe("user: Hi");
    expect(row.nextElementSibling).toBe(screen.getByTestId("messages-end"));
  });

  it.each([
    { name: "a streamed piece", change: { streamingContent: "Hel" }, scrolled: true },
    { name: "a new message", change: { messages: [...conversation, message("m3", "user", "More")] }, scrolled: true },
    { name: "the search phase", change: { isSearching: true }, scrolled: true },
    { name: "the web-search choice", change: { webSearchEnabled: true }, scrolled: false },
  ])("$name scrolls to the end: $scrolled", ({ change, scrolled }) => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    const nextFrame = () => frames.splice(0).forEach((cb) => cb(0));
    const { show } = setup({ ...DOWNLOADED, messages: conversation });
    nextFrame();
    scrolls.mockClear();
    // Two changes within one frame scroll once, at the frame.
    show({ ...DOWNLOADED, messages: conversation, ...change });
    if (scrolled) show({ ...DOWNLOADED, messages: conversation, ...change, streamingContent: "Hello there" });
    expect(scrolls).not.toHaveBeenCalled();
    nextFrame();
    expect(scrolls.mock.calls.length).toBe(scrolled ? 1 : 0);
    if (scrolled) expect(scrolls.mock.contexts[0]).toBe(screen.getByTestId("messages-end"));
  });

  it.each([
    { name: "a short way glides", scrollTop: 900, behavior: "smooth" },
    { name: "a long way jumps, so the text on the way is not laid out", scrollTop: 0, behavior: "instant" },
  ])("$name", ({ scrollTop, behavior }) => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    const { show } = setup({ ...DOWNLOADED, messages: conversation });
    frames.splice(0).forEach((cb) => cb(0));
    const column = screen.getByTestId("chat-messages");
    Object.defineProperties(column, {
      scrollHeight: { configurable: true, value: 2000 },
      clientHeight: { configurable: true, value: 500 },
      scrollTop: { configurable: true, value: scrollTop },
    });
    scrolls.mockClear();
    show({ ...DOWNLOADED, messages: conversation, streamingContent: "Hel" });
    frames.splice(0).forEach((cb) => cb(0));
    expect(scrolls.mock.calls).toEqual([[{ behavior }]]);
  });

  it("redraws only the row whose message changed", () => {
    const first = message("m1", "user", "Hi");
    const { show } = setup({ ...DOWNLOADED, messages: [first, { ...message("m2", "assistant", ""), streaming: true }] });
    for (const text of ["Hel", "Hello"]) {
      show({ ...DOWNLOADED, messages: [first, { ...message("m2", "assistant", text), streaming: true }], streamingContent: text });
    }
    expect(Object.fromEntries(rowRenders)).toEqual({ m1: 1, m2: 3 });
  });
});

describe("the finished reply for screen readers", () => {
  const question = message("m1", "user", "Hi");
  const streaming = (text: string): Message => ({ ...message("m2", "assistant", text), streaming: true });
  const announced = () => screen.getByTestId("reply-announcer").textContent;

  it("is read once, whole, when it ends, not piece by piece", () => {
    const { show } = setup({ ...DOWNLOADED, messages: [question] });
    const seen: (string | null)[] = [];
    for (const text of ["", "Hel", "Hello there"]) {
      show({ ...DOWNLOADED, isGenerating: true, messages: [question, streaming(text)], streamingContent: text });
      seen.push(announced());
    }
    show({ ...DOWNLOADED, messages: [question, message("m2", "assistant", "Hello there")] });
    seen.push(announced());
    show({ ...DOWNLOADED, messages: [question, message("m2", "assistant", "Hello there")], webSearchEnabled: true });
    seen.push(announced());
    expect(seen).toEqual(["", "", "", "Hello there", "Hello there"]);
    expect(screen.getByTestId("reply-announcer").getAttribute("aria-live")).toBe("polite");
  });

  it.each([
    {
      name: "its sources and diagram blocks are left out",
      content: '[SOURCES_START]{"sources":[],"images":[]}[SOURCES_END]The harbour was busy.[DIAGRAM_START]{"nodes":[]}[DIAGRAM_END]',
      want: "The harbour was busy.",
    },
    { name: "a long reply is cut", content: "a".repeat(5000), want: `${"a".repeat(2000)}…` },
  ])("$name", ({ content, want }) => {
    const { show } = setup({ ...DOWNLOADED, messages: [question] });
    show({ ...DOWNLOADED, isGenerating: true, messages: [question, streaming("")] });
    show({ ...DOWNLOADED, messages: [question, message("m2", "assistant", content)] });
    expect(announced()).toBe(want);
  });

  it("stays quiet for the replies of a conversation that is opened", () => {
    const { show } = setup({ ...DOWNLOADED });
    show({ ...DOWNLOADED, messages: [question, message("m2", "assistant", "An old reply")] });
    expect(announced()).toBe("");
  });
});
