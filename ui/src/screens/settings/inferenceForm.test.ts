import { describe, expect, it } from "vitest";
import type { InferenceSettings } from "../../bridge/types";
import { canSave, changeOf, formFrom, keyStorageText, keyWillBeSet, plainTextKeyWarning } from "./inferenceForm";

const stored: InferenceSettings = {
  mode: "remote",
  url: "https://gpu.example:8000",
  model: "qwen2.5-7b",
  hasApiKey: true,
  keyStorage: "keyring",
};

describe("the inference form", () => {
  it.each([
    ["http://gpu.example:8000", true, true],
    ["http://10.0.0.5:8080/v1", true, true],
    ["https://gpu.example", true, false],
    ["http://127.0.0.1:8081", true, false],
    ["http://localhost:8081", true, false],
    ["http://[::1]:8081", true, false],
    ["http://gpu.example:8000", false, false],
    ["not an address", true, false],
  ])("%s with a key %s warns: %s", (url, keySet, warns) => {
    expect(plainTextKeyWarning(url, keySet)).toBe(warns);
  });

  it.each([
    [{ apiKey: "", clearKey: false }, undefined, true],
    [{ apiKey: "", clearKey: true }, "", false],
    [{ apiKey: "sk-new", clearKey: false }, "sk-new", true],
    [{ apiKey: "sk-new", clearKey: true }, "sk-new", true],
  ])("key field %o sends %s", (key, sent, set) => {
    const form = { ...formFrom(stored), ...key };
    expect(changeOf(form).apiKey).toBe(sent);
    expect("apiKey" in changeOf(form)).toBe(sent !== undefined);
    expect(keyWillBeSet(form, stored)).toBe(set);
  });

  it("trims the address and the model, and needs both for a remote server", () => {
    const form = { ...formFrom(stored), url: "  https://gpu.example:8000/ ", model: " qwen " };
    expect(changeOf(form)).toEqual({ mode: "remote", url: "https://gpu.example:8000/", model: "qwen" });
    expect(canSave({ ...form, model: "  " })).toBe(false);
    expect(canSave({ ...form, url: "" })).toBe(false);
    expect(canSave({ ...form, mode: "local", url: "", model: "" })).toBe(true);
  });

  it.each([
    [stored, "The API key is kept in the desktop keyring."],
    [
      { ...stored, keyStorage: "file" as const },
      "The API key is kept in /home/ada/.local/share/com.zentarogpt.app/remote-server-key, which only you can read (no desktop keyring answered).",
    ],
    [{ ...stored, hasApiKey: false, keyStorage: null }, "No API key is stored."],
  ])("says where the key is: %#", (settings, text) => {
    expect(keyStorageText(settings, "/home/ada/.local/share/com.zentarogpt.app")).toBe(text);
  });
});
