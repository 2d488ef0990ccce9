// The settings view's "Inference server" section: this computer, or a remote OpenAI-compatible
// server with its address, API key and model, a connection test and a save.

import { useId, useState } from "react";
import type { invoke } from "../../bridge";
import { reportFailure } from "../../bridge/report";
import type { InferenceSettings } from "../../bridge/types";
import "../../components/forms.css";
import {
  canSave,
  changeOf,
  formFrom,
  keyStorageText,
  keyWillBeSet,
  plainTextKeyWarning,
  type InferenceForm,
} from "./inferenceForm";

export interface InferenceBridge {
  invoke: typeof invoke;
}

type TestResult = { kind: "models"; models: string[] } | { kind: "failed"; text: string };

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function InferenceSection({
  bridge,
  settings,
  dataFolder,
  onSaved,
}: {
  bridge: InferenceBridge;
  settings: InferenceSettings;
  dataFolder: string;
  onSaved(settings: InferenceSettings): void;
}) {
  const id = useId();
  const [form, setForm] = useState<InferenceForm>(() => formFrom(settings));
  const [test, setTest] = useState<TestResult | null>(null);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const change = (part: Partial<InferenceForm>) => {
    setForm((f) => ({ ...f, ...part }));
    setOutcome(null);
  };

  const remote = form.mode === "remote";
  const warn = remote && plainTextKeyWarning(form.url, keyWillBeSet(form, settings));

  const runTest = async () => {
    setTesting(true);
    setTest(null);
    try {
      const args = form.apiKey !== "" ? { url: form.url.trim(), apiKey: form.apiKey } : { url: form.url.trim() };
      const { models } = await bridge.invoke("testInferenceServer", args);
      setTest({ kind: "models", models });
    } catch (err) {
      reportFailure("testInferenceServer")(err);
      setTest({ kind: "failed", text: messageOf(err) });
    } finally {
      setTesting(false);
    }
  };

  const save = async () => {
    setSaving(true);
    setOutcome(null);
    try {
      const saved = await bridge.invoke("setInferenceSettings", changeOf(form));
      onSaved(saved);
      setForm(formFrom(saved));
      setOutcome({
        ok: true,
        text: saved.mode === "remote" ? `Saved. Questions now go to ${hostOf(saved.url)}.` : "Saved. This computer answers.",
      });
    } catch (err) {
      reportFailure("setInferenceSettings")(err);
      setOutcome({ ok: false, text: messageOf(err) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="settings-card" aria-labelledby={`${id}-title`} data-testid="inference-settings">
      <h2 className="settings-card-title" id={`${id}-title`}>
        Inference server
      </h2>
      <fieldset className="settings-choices">
        <legend className="visually-hidden">Where the answers come from</legend>
        <label className={form.mode === "local" ? "settings-choice settings-choice--on" : "settings-choice"}>
          <input type="radio" name={`${id}-mode`} checked={form.mode === "local"} onChange={() => change({ mode: "local" })} />
          <span>
            <span className="settings-choice-name">This computer</span>
            <span className="settings-choice-text">
              The local inference server runs the model chosen in Models. Nothing leaves this machine.
            </span>
          </span>
        </label>
        <label className={remote ? "settings-choice settings-choice--on" : "settings-choice"}>
          <input type="radio" name={`${id}-mode`} checked={remote} onChange={() => change({ mode: "remote" })} />
          <span>
            <span className="settings-choice-name">Remote server (OpenAI-compatible)</span>
            <span className="settings-choice-text">
              llama.cpp's llama-server on a bigger machine, vLLM, or any server that answers /v1/chat/completions.
              The questions and their context go there; documents, embeddings and chats stay here.
            </span>
          </span>
        </label>
      </fieldset>

      {remote && (
        <div className="settings-fields">
          <label className="form-label settings-label" htmlFor={`${id}-url`}>
            Server address
          </label>
          <input
            id={`${id}-url`}
            className="form-input"
            type="url"
            value={form.url}
            placeholder="https://gpu.example:8000"
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => change({ url: e.target.value })}
          />

          <label className="form-label settings-label" htmlFor={`${id}-key`}>
            API key (optional)
          </label>
          <div className="settings-row">
            <input
              id={`${id}-key`}
              className="form-input"
              type="password"
              value={form.apiKey}
              placeholder={settings.hasApiKey && !form.clearKey ? "A key is stored: type a new one to replace it" : "None"}
              autoComplete="off"
              onChange={(e) => change({ apiKey: e.target.value })}
            />
            {settings.hasApiKey && (
              <button
                type="button"
                className="form-button"
                aria-pressed={form.clearKey}
                onClick={() => change({ clearKey: !form.clearKey, apiKey: "" })}
              >
                {form.clearKey ? "Keep the stored key" : "Remove the stored key"}
              </button>
            )}
          </div>
          <p className="settings-hint">{keyStorageText(settings, dataFolder)}</p>
          {warn && (
            <p className="settings-warning" data-testid="plain-key-warning">
              This address is not encrypted (http): the API key would travel in the clear to {hostOf(form.url)}. Use
              https, or a server on this computer.
            </p>
          )}

          <div className="settings-row">
            <button
              type="button"
              className="form-button"
              disabled={testing || form.url.trim() === ""}
              onClick={() => void runTest()}
            >
              {testing && <span className="form-spinner" aria-hidden="true" />}
              Test connection
            </button>
          </div>
          <div aria-live="polite" data-testid="test-result">
            {test?.kind === "failed" && <p className="form-error">{test.text}</p>}
            {test?.kind === "models" && (
              <div className="settings-models">
                <p className="form-ok">
                  {test.models.length > 0
                    ? `Connected. The server offers ${test.models.length === 1 ? "one model" : `${test.models.length} models`}:`
                    : "Connected. The server lists no models: type the model's name below."}
                </p>
                {test.models.length > 0 && (
                  <div className="settings-model-list">
                    {test.models.map((m) => (
                      <button
                        key={m}
                        type="button"
                        className={m === form.model ? "settings-model settings-model--on" : "settings-model"}
                        aria-pressed={m === form.model}
                        onClick={() => change({ model: m })}
                      >
                        {m}
                      </button>
                    ))}
                  </div>
                )}
              </div>
            )}
          </div>

          <label className="form-label settings-label" htmlFor={`${id}-model`}>
            Model
          </label>
          <input
            id={`${id}-model`}
            className="form-input"
            type="text"
            value={form.model}
            placeholder={test?.kind === "models" && test.models.length > 0 ? "Choose one above, or type its name" : "The model's name on the server"}
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => change({ model: e.target.value })}
          />
        </div>
      )}

      <div className="settings-row settings-save-row">
        <button
          type="button"
          className="form-button settings-primary"
          disabled={saving || !canSave(form)}
          onClick={() => void save()}
        >
          {saving && <span className="form-spinner" aria-hidden="true" />}
          Save
        </button>
        {outcome && (
          <p className={outcome.ok ? "form-ok" : "form-error"} role={outcome.ok ? "status" : "alert"}>
            {outcome.text}
          </p>
        )}
      </div>
    </section>
  );
}

function hostOf(url: string): string {
  try {
    return new URL(url.trim()).host;
  } catch {
    return url;
  }
}
