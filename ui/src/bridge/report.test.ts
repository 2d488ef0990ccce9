import { describe, expect, it, vi } from "vitest";
import { reportFailure, tellFailure } from "./report";

describe("reportFailure", () => {
  it.each([
    { what: "sendMessage", err: new Error("no model loaded"), logged: ["zentaro: sendMessage failed:", "no model loaded"] },
    { what: "answering dialog 7", err: "core gone", logged: ["zentaro: answering dialog 7 failed:", "core gone"] },
    { what: "removeModel", err: { code: 3 }, logged: ["zentaro: removeModel failed:", { code: 3 }] },
  ])("$what: logs $logged", ({ what, err, logged }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    reportFailure(what)(err);
    expect(error.mock.calls).toEqual([logged]);
  });
});

describe("tellFailure", () => {
  it.each([
    { err: new Error("The file is larger than 10 MB and was not imported."), shown: "The file is larger than 10 MB and was not imported." },
    { err: "core gone", shown: "core gone" },
  ])("logs and shows $shown", ({ err, shown }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    tellFailure("importConversation", (text) => seen.push(text))(err);
    expect(seen).toEqual([shown]);
    expect(error.mock.calls).toEqual([["zentaro: importConversation failed:", shown]]);
    error.mockRestore();
  });
});
