import type { JSX } from "react";
import type { DatabaseProblem } from "../bridge/types";
import "./DatabaseProblemPanel.css";

export interface DatabaseProblemPanelProps {
  problem: DatabaseProblem;
  /** A choice is being carried out: both buttons wait. */
  busy: boolean;
  onQuit: () => void;
  onStartAfresh: () => void;
}

/** What the loading screen shows when the conversations' database does not open, and the way out. */
export function DatabaseProblemPanel({ problem, busy, onQuit, onStartAfresh }: DatabaseProblemPanelProps): JSX.Element {
  return (
    <div className="db-problem-backdrop">
      <section
        className="db-problem"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="db-problem-title"
        aria-describedby="db-problem-reason"
        data-testid="database-problem"
      >
        <h2 id="db-problem-title" className="db-problem-title">
          The database could not be opened
        </h2>
        <p id="db-problem-reason" className="db-problem-reason">
          {problem.reason}
        </p>
        <div className="db-problem-file">
          <span className="db-problem-label">File</span>
          <code className="db-problem-path">{problem.path}</code>
        </div>
        <p className="db-problem-note">
          Starting with a new database keeps this file: it is renamed, with a “.damaged-” and today’s date added to
          its name, and stays in its folder.
        </p>
        <div className="db-problem-actions">
          <button type="button" className="db-problem-button" onClick={onQuit} disabled={busy}>
            Quit
          </button>
          <button
            type="button"
            className="db-problem-button db-problem-button--primary"
            onClick={onStartAfresh}
            disabled={busy}
          >
            Start with a new database
          </button>
        </div>
      </section>
    </div>
  );
}
