// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SearchHit } from "../bridge/types";
import { AppStore, StoreContext } from "../state";
import { initialAppState } from "../state/testState";
import { Sidebar } from "./Sidebar";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const NOW = new Date(2024, 5, 12, 12, 0).getTime();

const hit = (messageId: string, snippet: string, title = "Birds"): SearchHit => ({
  conversationId: "c-" + messageId,
  messageId,
  title,
  role: "assistant",
  createdAt: NOW - 5 * 60_000,
  snippet,
});

function setup(answer: (query: string) => Promise<SearchHit[]>) {
  vi.useFakeTimers();
  const store = new AppStore();
  store.set({
    state: {
      ...initialAppState(),
      dbReady: true,
      conversations: [{ id: "a", title: "Listed", model: "m", created_at: NOW, updated_at: NOW }],
    },
    seq: 1,
    error: null,
  });
  const onSearch = vi.fn(answer);
  const onOpenHit = vi.fn();
  render(
    <StoreContext.Provider value={store}>
      <Sidebar
        onClose={vi.fn()}
        onNewChat={vi.fn()}
        onShowChat={vi.fn()}
        onShowModels={vi.fn()}
        onOpenConversation={vi.fn()}
        onDeleteConversation={() => Promise.resolve()}
        onSearch={onSearch}
        onOpenHit={onOpenHit}
        now={NOW}
      />
    </StoreContext.Provider>,
  );
  return { onSearch, onOpenHit, field: screen.getByTestId("conversation-search") as HTMLInputElement };
}

async function type(field: HTMLInputElement, text: string) {
  fireEvent.change(field, { target: { value: text } });
  await act(async () => {
    await vi.advanceTimersByTimeAsync(200);
  });
}

describe("Sidebar search", () => {
  it("asks once typing rests, shows hits in place of the list, marks terms as text", async () => {
    const { onSearch, onOpenHit, field } = setup(() =>
      Promise.resolve([hit("m1", "the \u0002osprey\u0003 <img src=x onerror=alert(1)> dives")]),
    );
    fireEvent.change(field, { target: { value: "o" } });
    fireEvent.change(field, { target: { value: "osp" } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(onSearch.mock.calls).toEqual([["osp"]]);
    expect(screen.queryAllByTestId("conversation-row")).toHaveLength(0);
    const snippet = screen.getByTestId("search-hit-snippet");
    expect(snippet.querySelector("mark")?.textContent).toBe("osprey");
    expect(snippet.querySelector("img")).toBeNull();
    expect(snippet.textContent).toBe("the osprey <img src=x onerror=alert(1)> dives");
    expect(screen.getByTestId("search-hit").textContent).toContain("5m ago");

    fireEvent.click(screen.getByTestId("search-hit"));
    expect(onOpenHit).toHaveBeenCalledWith(expect.objectContaining({ messageId: "m1", conversationId: "c-m1" }));

    fireEvent.keyDown(field, { key: "Escape" });
    expect(field.value).toBe("");
    expect(screen.getAllByTestId("conversation-row")).toHaveLength(1);
  });

  it("drops an answer to an older query and says when nothing matched", async () => {
    let first!: (hits: SearchHit[]) => void;
    const { field } = setup((q) =>
      q === "old" ? new Promise((resolve) => (first = resolve)) : Promise.resolve([]),
    );
    await type(field, "old");
    await type(field, "new");
    await act(async () => first([hit("late", "stale \u0002old\u0003")]));
    expect(screen.queryByTestId("search-hit")).toBeNull();
    expect(screen.getByTestId("search-empty").textContent).toBe("No messages found");
    await type(field, "   ");
    expect(screen.getAllByTestId("conversation-row")).toHaveLength(1);
  });

  it("Ctrl+K focuses the field", () => {
    const { field } = setup(() => Promise.resolve([]));
    expect(document.activeElement).not.toBe(field);
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    expect(document.activeElement).toBe(field);
  });
});
