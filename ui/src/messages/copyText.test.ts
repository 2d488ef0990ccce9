// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { copyText } from "./copyText";

afterEach(() => vi.restoreAllMocks());

type Way = "allowed" | "denied" | "absent";

function setClipboard(way: Way, into: string[]) {
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value:
      way === "absent"
        ? undefined
        : { writeText: (t: string) => (way === "allowed" ? (into.push(`page:${t}`), Promise.resolve()) : Promise.reject(new Error("denied"))) },
  });
}

describe("copyText", () => {
  it.each([
    { page: "allowed", native: "works", command: true, copied: true, by: ["page:x"] },
    { page: "denied", native: "works", command: true, copied: true, by: ["native:x"] },
    { page: "absent", native: "works", command: true, copied: true, by: ["native:x"] },
    { page: "denied", native: "refuses", command: true, copied: true, by: ["command:x"] },
    { page: "denied", native: "none", command: true, copied: true, by: ["command:x"] },
    { page: "denied", native: "refuses", command: false, copied: false, by: [] },
  ] as const)("page clipboard $page, program's $native, copy command $command", async ({ page, native, command, copied, by }) => {
    const into: string[] = [];
    setClipboard(page as Way, into);
    document.execCommand = vi.fn(() => {
      const area = document.querySelector("textarea");
      if (command && area) into.push(`command:${area.value}`);
      return command;
    });
    const nativeCopy =
      native === "none"
        ? null
        : (t: string) => (native === "works" ? (into.push(`native:${t}`), Promise.resolve()) : Promise.reject(new Error("none")));
    expect(await copyText("x", nativeCopy)).toBe(copied);
    expect(into).toEqual(by);
    expect(document.querySelector("textarea")).toBeNull();
  });
});
