// Confirmation before a conversation is deleted. Drawn over the whole window (through a
// portal, so a transformed or blurred sidebar does not become its containing block).
// A click beside the card does nothing; the two buttons close it, and Escape cancels. While it
// is open the focus stays inside it, starting on Cancel, and goes back where it came from.

import { useId, useRef } from "react";
import { createPortal } from "react-dom";
import { useModalFocus } from "./useModalFocus";
import { visibleName } from "./visibleName";
import "./DeleteDialog.css";

export interface DeleteDialogProps {
  /** Title of the conversation awaiting confirmation. */
  title: string;
  onCancel(): void;
  onConfirm(): void;
}

export function DeleteDialog({ title, onCancel, onConfirm }: DeleteDialogProps) {
  const headingId = useId();
  const textId = useId();
  const card = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useModalFocus(card, { onEscape: onCancel, initial: cancel });
  return createPortal(
    <div className="delete-dialog-layer">
      <div
        ref={card}
        className="delete-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        aria-describedby={textId}
        data-testid="delete-dialog"
      >
        <h2 id={headingId} className="delete-dialog-title">
          Delete Chat
        </h2>
        <p id={textId} className="delete-dialog-text">
          Are you sure you want to delete the chat <strong>
            &quot;<bdi>{visibleName(title)}</bdi>&quot;
          </strong>? This action
          cannot be undone.
        </p>
        <div className="delete-dialog-actions">
          <button ref={cancel} type="button" className="delete-dialog-cancel" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="delete-dialog-confirm" onClick={onConfirm}>
            Delete
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
