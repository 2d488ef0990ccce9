// The panel that renames the selected node or labels the selected line.

import { useState } from "react";

export interface EditPanelProps {
  heading: string;
  placeholder: string;
  initial: string;
  onSave(text: string): void;
}

/** Keyed by what it edits, so another selection starts from that one's text. */
export function EditPanel({ heading, placeholder, initial, onSave }: EditPanelProps) {
  const [text, setText] = useState(initial);
  return (
    <div className="diagram-edit-panel" data-testid="diagram-edit-panel">
      <div className="diagram-edit-panel__heading">{heading}</div>
      <input
        className="diagram-edit-panel__field"
        placeholder={placeholder}
        aria-label={heading}
        value={text}
        autoFocus
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && onSave(text)}
      />
      <button type="button" className="diagram-edit-panel__save" onClick={() => onSave(text)}>
        Save
      </button>
    </div>
  );
}
