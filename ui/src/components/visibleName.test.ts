import { describe, expect, it } from "vitest";
import { visibleName, visibleText } from "./visibleName";

describe("visibleName", () => {
  it.each([
    ["a plain name stays", "report.pdf", "report.pdf"],
    ["accents and other scripts stay", "Résumé – 履歴書.pdf", "Résumé – 履歴書.pdf"],
    ["a right-to-left override cannot turn the ending around", "invoice\u202Efdp.exe", "invoice\\u202Efdp.exe"],
    ["isolates and marks", "a\u2066b\u2069c\u200Fd\u061C", "a\\u2066b\\u2069c\\u200Fd\\u061C"],
    ["embeddings and the pop", "x\u202Ay\u202Bz\u202C", "x\\u202Ay\\u202Bz\\u202C"],
    ["a line break and a tab", "two\nlines\t.txt", "two\\u000Alines\\u0009.txt"],
    ["NUL, escape, DEL and a C1 control", "a\u0000b\u001bc\u007fd\u0085", "a\\u0000b\\u001Bc\\u007Fd\\u0085"],
    ["right-to-left letters themselves stay", "שלום.txt", "שלום.txt"],
  ])("%s", (_name, name, shown) => {
    expect(visibleName(name)).toBe(shown);
  });
});

describe("visibleText", () => {
  it.each([
    ["a dialog keeps its lines", '"a.pdf" is already uploaded.\nReplace it?', '"a.pdf" is already uploaded.\nReplace it?'],
    ["and escapes the rest", '"x\u202Etxt.exe" is\talready\u0007 uploaded', '"x\\u202Etxt.exe" is\talready\\u0007 uploaded'],
  ])("%s", (_name, text, shown) => {
    expect(visibleText(text)).toBe(shown);
  });
});
