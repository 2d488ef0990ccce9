// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppState, Conversation, ModelRecord } from "../bridge/types";
import { AppStore, StoreContext } from "../state";
import { initialAppState } from "../state/testState";
import { Sidebar } from "./Sidebar";

afterEach(cleanup);

const NOW = new Date(2024, 5, 12, 0, 5).getTime(); // 00:05 local time
const MINUTE = 60_000;
const DAY = 86_400_000;

const conv = (id: string, title: string, updated_at: number, model = "llama-3"): Conversation => ({
  id,
  title,
  model,
  created_at: updated_at,
  updated_at,
});

const model = (id: string, downloaded: number) => ({ id, downloaded }) as ModelRecord;

function setup(patch: Partial<AppState> = {}, onDelete = vi.fn(() => Promise.resolve())) {
  const store = new AppStore();
  store.set({ state: { ...initialAppState(), dbReady: true, ...patch }, seq: 1, error: null });
  const props = {
    onClose: vi.fn(),
    onNewChat: vi.fn(),
    onShowChat: vi.fn(),
    onShowModels: vi.fn(),
    onOpenConversation: vi.fn(),
    onDeleteConversation: onDelete,
  };
  render(
    <StoreContext.Provider value={store}>
      <Sidebar {...props} now={NOW} />
    </StoreContext.Provider>,
  );
  return props;
}

const rows = () => screen.queryAllByTestId("conversation-row");
const rowTexts = () => rows().map((r) => r.textContent);
const navItem = (name: string) => screen.getByRole("button", { name: new RegExp(`^${name}`) });

describe("Sidebar", () => {
  it("shows the header, the footer badge and the empty-list texts", () => {
    setup();
    expect(screen.getByAltText("ZentaroGPT Logo").getAttribute("src")).toBe("/logo.png");
    expect(screen.getByText("In Your Service")).toBeTruthy();
    expect(screen.getByText("No conversations yet")).toBeTruthy();
    expect(screen.getByText("Start chatting!")).toBeTruthy();
    expect(rows()).toHaveLength(0);
    expect(screen.queryAllByTestId("conversation-group")).toHaveLength(0);
  });

  it("groups conversations by local midnight and labels them by elapsed time", () => {
    setup({
      conversations: [
        conv("a", "Fresh", NOW - 30_000),
        conv("b", "Late last night", new Date(2024, 5, 11, 23, 50).getTime()),
        conv("c", "Monday", NOW - 6 * DAY, "mistral"),
        conv("d", "Ancient", NOW - 8 * DAY),
        conv("e", "Just after midnight", NOW - 4 * MINUTE),
      ],
    });
    expect(screen.getAllByTestId("conversation-group").map((g) => g.textContent)).toEqual([
      "Today",
      "Yesterday",
      "This Week",
      "Older",
    ]);
    expect(rowTexts().slice(0, 4)).toEqual([
      "Freshllama-3Just now",
      "Just after midnightllama-34m ago",
      "Late last nightllama-315m ago",
      "Mondaymistral6d ago",
    ]);
    expect(rowTexts()[4]).not.toMatch(/ago|now/);
  });

  it.each([
    { view: "chat", activeConversationId: null, chat: true, models: false },
    { view: "chat", activeConversationId: "a", chat: false, models: false },
    { view: "models", activeConversationId: null, chat: false, models: true },
    { view: "models", activeConversationId: "a", chat: false, models: true },
  ] as const)(
    "highlights navigation for view $view, active conversation $activeConversationId",
    ({ view, activeConversationId, chat, models }) => {
      setup({ view, activeConversationId, conversations: [conv("a", "Plan", NOW)] });
      expect(navItem("Chat").getAttribute("aria-current") === "page").toBe(chat);
      expect(navItem("Models").getAttribute("aria-current") === "page").toBe(models);
      expect(rows()[0]!.classList.contains("active")).toBe(activeConversationId === "a");
    },
  );

  it.each([
    { downloaded: [1, 1, 1, 0], badge: "3" },
    { downloaded: [1], badge: "1" },
    { downloaded: [0, 0], badge: null },
    { downloaded: [], badge: null },
  ])("models badge for $downloaded is $badge", ({ downloaded, badge }) => {
    setup({ models: downloaded.map((d, i) => model(`m${i}`, d)) });
    expect(screen.queryByTestId("models-badge")?.textContent ?? null).toBe(badge);
  });

  it.each([
    { open: true, cls: true },
    { open: false, cls: false },
  ])("sidebarOpen $open sets the open class: $cls", ({ open, cls }) => {
    setup({ sidebarOpen: open });
    expect(screen.getByTestId("sidebar").classList.contains("open")).toBe(cls);
  });

  it.each([
    { control: () => screen.getByRole("button", { name: "Close sidebar" }), prop: "onClose" },
    { control: () => screen.getByRole("button", { name: "New Chat" }), prop: "onNewChat" },
    { control: () => navItem("Chat"), prop: "onShowChat" },
    { control: () => navItem("Models"), prop: "onShowModels" },
  ] as const)("control calls $prop", ({ control, prop }) => {
    const props = setup();
    fireEvent.click(control());
    const called = Object.entries(props).filter(([, fn]) => fn.mock.calls.length > 0);
    expect(called.map(([name]) => name)).toEqual([prop]);
  });

  it("opens a conversation when its row is clicked", () => {
    const props = setup({ conversations: [conv("a", "One", NOW), conv("b", "Two", NOW)] });
    fireEvent.click(rows()[1]!);
    expect(props.onOpenConversation.mock.calls).toEqual([["b"]]);
  });

  it("asks before deleting and cancels without deleting", () => {
    const props = setup({ conversations: [conv("a", "Plan", NOW)] });
    fireEvent.click(within(rows()[0]!).getByTitle("Delete Chat"));
    expect(props.onOpenConversation).not.toHaveBeenCalled();

    const dialog = screen.getByTestId("delete-dialog");
    expect(within(dialog).getByRole("heading").textContent).toBe("Delete Chat");
    expect(within(dialog).getByText(/Are you sure/).textContent).toBe(
      'Are you sure you want to delete the chat "Plan"? This action cannot be undone.',
    );
    expect(dialog.querySelector("strong")?.textContent).toBe('"Plan"');

    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByTestId("delete-dialog")).toBeNull();
    expect(props.onDeleteConversation).not.toHaveBeenCalled();
  });

  it.each([
    { outcome: "succeeds", result: () => Promise.resolve(), stillOpen: false },
    { outcome: "fails", result: () => Promise.reject(new Error("locked")), stillOpen: true },
  ])("Delete closes the dialog only when removal $outcome", async ({ result, stillOpen }) => {
    const onDelete = vi.fn(result);
    setup({ conversations: [conv("a", "One", NOW), conv("b", "Two", NOW)] }, onDelete);
    fireEvent.click(within(rows()[1]!).getByTitle("Delete Chat"));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    });
    expect(onDelete.mock.calls).toEqual([["b"]]);
    expect(screen.queryByTestId("delete-dialog") !== null).toBe(stillOpen);
  });

  it("keeps the dialog open when clicking beside the card", () => {
    setup({ conversations: [conv("a", "One", NOW)] });
    fireEvent.click(within(rows()[0]!).getByTitle("Delete Chat"));
    fireEvent.click(screen.getByTestId("delete-dialog").parentElement!);
    expect(screen.getByTestId("delete-dialog")).toBeTruthy();
  });
});

describe("Sidebar from the keyboard", () => {
  it("opens the dialog on Cancel, closes it on Escape and gives the focus back", () => {
    const props = setup({ conversations: [conv("a", "One", NOW)] });
    const remove = within(rows()[0]!).getByTitle("Delete Chat");
    remove.focus();
    fireEvent.click(remove);
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByTestId("delete-dialog")).toBeNull();
    expect(document.activeElement).toBe(remove);
    expect(props.onDeleteConversation).not.toHaveBeenCalled();
    expect(props.onClose).not.toHaveBeenCalled();
  });

  it.each([
    { from: 0, key: "ArrowDown", to: 1 },
    { from: 2, key: "ArrowDown", to: 2 },
    { from: 1, key: "ArrowUp", to: 0 },
    { from: 2, key: "Home", to: 0 },
    { from: 0, key: "End", to: 2 },
  ])("$key from row $from moves to row $to, across groups", ({ from, key, to }) => {
    setup({ conversations: [conv("a", "One", NOW - MINUTE), conv("b", "Two", NOW - DAY), conv("c", "Three", NOW - 9 * DAY)] });
    const openers = rows().map((r) => r.querySelector<HTMLElement>(".conversation-open")!);
    openers[from]!.focus();
    fireEvent.keyDown(openers[from]!, { key });
    expect(document.activeElement).toBe(openers[to]);
  });

  it("a row's button, named by its title, opens the conversation", () => {
    const props = setup({ conversations: [conv("a", "Plan", NOW)] });
    const opener = screen.getByRole("button", { name: /^Plan/ });
    fireEvent.click(opener);
    expect(props.onOpenConversation.mock.calls).toEqual([["a"]]);
  });
});
