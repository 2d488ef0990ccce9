import { describe, expect, it, vi } from "vitest";
import { reportFailure } from "./report";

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
