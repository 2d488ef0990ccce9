import { describe, expect, it, vi } from "vitest";
import { startDialogResponder, type DialogBridge, type DialogUi } from "./dialogs";
import type { DialogRequest } from "./types";

function fakes(invoke: DialogBridge["invoke"] = () => Promise.resolve(null)) {
  const handlers = new Set<(r: DialogRequest) => void>();
  const answers: unknown[] = [];
  const shown: string[] = [];
  const bridge: DialogBridge = {
    listen: (_event, handler) => {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
    invoke: (cmd, args) => {
      answers.push([cmd, args]);
      return invoke(cmd, args);
    },
  };
  const emit = (r: DialogRequest) => handlers.forEach((h) => h(r));
  return { bridge, answers, shown, emit };
}

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

describe("startDialogResponder", () => {
  it.each<{ name: string; request: DialogRequest; ui: (shown: string[]) => DialogUi; shown: string[]; ok: boolean }>([
    {
      name: "alert is shown and answered ok",
      request: { id: 1, kind: "alert", text: "Download failed" },
      ui: (shown) => ({ alert: (t) => void shown.push(`alert ${t}`), confirm: () => false }),
      shown: ["alert Download failed"],
      ok: true,
    },
    {
      name: "confirm accepted",
      request: { id: 2, kind: "confirm", text: "Delete this chat?" },
      ui: (shown) => ({ alert: () => {}, confirm: (t) => (shown.push(`confirm ${t}`), true) }),
      shown: ["confirm Delete this chat?"],
      ok: true,
    },
    {
      name: "confirm declined",
      request: { id: 3, kind: "confirm", text: "Delete this chat?" },
      ui: (shown) => ({ alert: () => {}, confirm: (t) => (shown.push(`confirm ${t}`), false) }),
      shown: ["confirm Delete this chat?"],
      ok: false,
    },
    {
      name: "unknown kind is not shown and answered not ok",
      request: { id: 4, kind: "prompt" as DialogRequest["kind"], text: "Name?" },
      ui: (shown) => ({
        alert: (t) => void shown.push(`alert ${t}`),
        confirm: (t) => (shown.push(`confirm ${t}`), true),
      }),
      shown: [],
      ok: false,
    },
    {
      name: "a box that cannot be shown is answered not ok",
      request: { id: 5, kind: "alert", text: "Hi" },
      ui: () => ({
        alert: () => {
          throw new Error("dialogs blocked");
        },
        confirm: () => true,
      }),
      shown: [],
      ok: false,
    },
  ])("$name", ({ request, ui, shown, ok }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const f = fakes();
    startDialogResponder(f.bridge, ui(f.shown));
    f.emit(request);
    expect(f.shown).toEqual(shown);
    expect(f.answers).toEqual([["answerDialog", { id: request.id, ok }]]);
  });

  it.each<[string, DialogBridge["invoke"]]>([
    ["rejects", () => Promise.reject(new Error("core gone"))],
    [
      "throws",
      () => {
        throw new Error("core gone");
      },
    ],
  ])("logs and swallows an answer that %s", async (_, invoke) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const f = fakes(invoke);
    startDialogResponder(f.bridge, { alert: () => {}, confirm: () => true });
    expect(() => f.emit({ id: 7, kind: "confirm", text: "Sure?" })).not.toThrow();
    await settle();
    expect(error).toHaveBeenCalledWith("zentaro: answering dialog 7 failed:", "core gone");
  });

  it("stops answering once unsubscribed", () => {
    const f = fakes();
    const stop = startDialogResponder(f.bridge, { alert: () => {}, confirm: () => true });
    stop();
    f.emit({ id: 8, kind: "alert", text: "Hi" });
    expect(f.answers).toEqual([]);
  });
});
