// The settings view's inference-server form, worked out without drawing: what the view warns
// of, what it says about the key, and the change a save asks the core for.

import type { InferenceSettings } from "../../bridge/types";

export interface InferenceForm {
  mode: "local" | "remote";
  url: string;
  model: string;
  /** What was typed into the key field; "" leaves the stored key as it is. */
  apiKey: string;
  /** The stored key is to go. */
  clearKey: boolean;
}

export function formFrom(settings: InferenceSettings): InferenceForm {
  return { mode: settings.mode, url: settings.url, model: settings.model, apiKey: "", clearKey: false };
}

const LOOPBACK = /^(localhost|127(\.\d{1,3}){3}|\[::1\]|::1)$/i;

/** A key would travel unencrypted to another machine: http to a host other than this one. */
export function plainTextKeyWarning(url: string, keySet: boolean): boolean {
  if (!keySet) return false;
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return false;
  }
  return parsed.protocol === "http:" && !LOOPBACK.test(parsed.hostname);
}

/** The key the form would leave in place: a typed one, or the stored one unless it goes. */
export function keyWillBeSet(form: InferenceForm, settings: InferenceSettings): boolean {
  if (form.apiKey !== "") return true;
  return settings.hasApiKey && !form.clearKey;
}

export function keyStorageText(settings: InferenceSettings, dataFolder: string): string {
  if (!settings.hasApiKey) return "No API key is stored.";
  if (settings.keyStorage === "keyring") return "The API key is kept in the desktop keyring.";
  const file = dataFolder ? `${dataFolder.replace(/\/$/, "")}/remote-server-key` : "a file of its own";
  return `The API key is kept in ${file}, which only you can read (no desktop keyring answered).`;
}

/** The arguments of setInferenceSettings for the form: the key only when it changes. */
export function changeOf(form: InferenceForm): {
  mode: "local" | "remote";
  url: string;
  model: string;
  apiKey?: string;
} {
  const change: { mode: "local" | "remote"; url: string; model: string; apiKey?: string } = {
    mode: form.mode,
    url: form.url.trim(),
    model: form.model.trim(),
  };
  if (form.apiKey !== "") change.apiKey = form.apiKey;
  else if (form.clearKey) change.apiKey = "";
  return change;
}

/** Whether saving can be asked for: a remote server needs its address and its model. */
export function canSave(form: InferenceForm): boolean {
  return form.mode === "local" || (form.url.trim() !== "" && form.model.trim() !== "");
}
