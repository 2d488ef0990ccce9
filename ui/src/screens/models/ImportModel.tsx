// "Import model file…": a GGUF file of this machine brought into the models folder. The
// desktop window asks the desktop's own file chooser for it; a browser page cannot learn a
// file's path, so there the user types it.

import { useId, useState, type FormEvent } from "react";
import type { invoke } from "../../bridge";
import { reportFailure } from "../../bridge/report";
import { FolderIcon } from "../../components/icons";
import "../../components/forms.css";

export interface ImportBridge {
  invoke: typeof invoke;
  /** The core can open the desktop's file chooser (the desktop window). */
  fileChooser: boolean;
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function ImportModel({ bridge }: { bridge: ImportBridge }) {
  const fieldId = useId();
  const [pathOpen, setPathOpen] = useState(false);
  const [path, setPath] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const importFile = async (chosen: string) => {
    setBusy(true);
    setError(null);
    try {
      await bridge.invoke("importModel", { path: chosen });
      setPathOpen(false);
      setPath("");
    } catch (err) {
      reportFailure("importModel")(err);
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };

  const onImportButton = async () => {
    if (!bridge.fileChooser) {
      setPathOpen((open) => !open);
      setError(null);
      return;
    }
    let chosen: string | null;
    try {
      chosen = await bridge.invoke("chooseModelFile", {});
    } catch (err) {
      reportFailure("chooseModelFile")(err);
      setError(messageOf(err));
      return;
    }
    if (chosen) await importFile(chosen);
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    const typed = path.trim();
    if (typed && !busy) void importFile(typed);
  };

  return (
    <section className="models-import" aria-labelledby={`${fieldId}-title`}>
      <div className="models-import-row">
        <div className="models-import-text">
          <h2 className="models-import-title" id={`${fieldId}-title`}>
            Your own model file
          </h2>
          <p className="models-import-hint">
            A GGUF file on this computer: a fine-tune, another quantization, a model the catalog
            lacks. Your file stays where it is.
          </p>
        </div>
        <button
          type="button"
          className="form-button"
          disabled={busy}
          aria-expanded={bridge.fileChooser ? undefined : pathOpen}
          onClick={() => void onImportButton()}
        >
          {busy ? <span className="form-spinner" aria-hidden="true" /> : <FolderIcon size={14} />}
          {busy ? "Importing..." : "Import model file…"}
        </button>
      </div>
      {pathOpen && !bridge.fileChooser && (
        <form className="models-import-form" onSubmit={onSubmit}>
          <label className="form-label" htmlFor={fieldId}>
            Full path of the .gguf file
          </label>
          <div className="models-import-field">
            <input
              id={fieldId}
              className="form-input"
              type="text"
              value={path}
              onChange={(e) => setPath(e.target.value)}
              placeholder="/home/you/models/model.gguf"
              spellCheck={false}
              autoComplete="off"
              autoFocus
              disabled={busy}
            />
            <button type="submit" className="form-button" disabled={busy || !path.trim()}>
              Import
            </button>
          </div>
        </form>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
