// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MessageRow } from "./MessageRow";

const written: string[] = [];
beforeEach(() => {
  written.length = 0;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: (t: string) => (written.push(t), Promise.resolve()) },
  });
});
afterEach(cleanup);

const REPLY =
  '[SOURCES_START]{"sources":[{"title":"T","url":"https://a.example/","snippet":"s"}],"images":[]}[SOURCES_END]' +
  "Use this:\n\n```sh\nls -la\n```\n\nDone [DIAGRAM_START\u2060] here." +
  '\n\n[DIAGRAM_START]\n{"nodes":[],"edges":[]}\n[DIAGRAM_END]';

describe("message actions", () => {
  it("copies the reply's Markdown without its blocks, and each code block on its own", async () => {
    render(<MessageRow message={{ role: "assistant", content: REPLY }} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy reply" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy code" })));
    expect(written).toEqual(["Use this:\n\n```sh\nls -la\n```\n\nDone [DIAGRAM_START] here.", "ls -la"]);
    expect(screen.getByRole("button", { name: "Copy reply" }).textContent).toBe("Copied");
    expect(screen.queryByTestId("regenerate")).toBeNull();
  });

  it.each([
    ["a streaming reply", { role: "assistant" as const, content: "partial", streaming: true as const }],
    ["a question", { role: "user" as const, content: "hi" }],
  ])("offers no reply actions on %s", (_, message) => {
    render(<MessageRow message={message} />);
    expect(screen.queryByTestId("reply-actions")).toBeNull();
  });

  it("regenerates and edits only through the given actions", () => {
    const onRegenerate = vi.fn();
    const onEdit = vi.fn();
    const { rerender } = render(<MessageRow message={{ role: "assistant", content: "Old" }} onRegenerate={onRegenerate} />);
    fireEvent.click(screen.getByTestId("regenerate"));
    expect(onRegenerate).toHaveBeenCalledOnce();

    rerender(<MessageRow message={{ role: "user", content: "First <b>text</b>" }} onEdit={onEdit} />);
    fireEvent.click(screen.getByTestId("edit-question-button"));
    const area = screen.getByTestId("edit-question") as HTMLTextAreaElement;
    expect(area.value).toBe("First <b>text</b>");
    fireEvent.change(area, { target: { value: "   " } });
    expect((screen.getByTestId("edit-save") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(area, { target: { value: "Second" } });
    fireEvent.click(screen.getByTestId("edit-save"));
    expect(onEdit).toHaveBeenCalledWith("Second");
    expect(screen.queryByTestId("edit-question")).toBeNull();
  });
});
