import { memo, useMemo, useState } from "react";
import type { Message } from "../bridge/types";
import { splitContent } from "./content";
import { DiagramBlock } from "../diagrams/DiagramBlock";
import { MarkdownView } from "./MarkdownView";
import { SourcesPanel } from "./SourcesPanel";
import { CopyButton } from "./CopyButton";
import { PencilIcon, RegenerateIcon } from "../components/icons";
import "./messages.css";

/** What a row reads of a message record. */
export type StateMessage = Pick<Message, "role" | "content" | "streaming">;

export interface MessageRowProps {
  message: StateMessage;
  /** The stored message's id, for finding its row (a search hit scrolls to it). */
  messageId?: string;
  /** Drawn highlighted for a moment after a search hit brought it into view. */
  highlighted?: boolean;
  /** Given for the last reply while no reply runs: makes it anew. */
  onRegenerate?: () => void;
  /** Given for the last question while no reply runs: asks it again with a new text. */
  onEdit?: (text: string) => void;
}

function ThinkingIndicator() {
  return (
    <div className="msg-thinking" data-testid="thinking-indicator" aria-label="Thinking">
      <span />
      <span />
      <span />
    </div>
  );
}

/** One message of the conversation: avatar (assistant only) and bubble. */
export const MessageRow = memo(function MessageRow({
  message,
  messageId,
  highlighted = false,
  onRegenerate,
  onEdit,
}: MessageRowProps) {
  const { role, content } = message;
  const streaming = message.streaming === true;
  const parts = useMemo(() => splitContent(role, content, streaming), [role, content, streaming]);
  const assistant = role === "assistant";
  const [draft, setDraft] = useState<string | null>(null);
  const editing = draft !== null && onEdit !== undefined;

  if (editing) {
    const save = () => {
      if (draft.trim() === "") return;
      onEdit(draft);
      setDraft(null);
    };
    return (
      <div className="msg-row msg-row--user msg-row--editing" data-testid="message-row" data-role={role}>
        <div className="msg-edit">
          <textarea
            className="msg-edit-text"
            data-testid="edit-question"
            aria-label="Edit question"
            value={draft}
            autoFocus
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") setDraft(null);
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                save();
              }
            }}
          />
          <div className="msg-edit-buttons">
            <button type="button" className="msg-edit-cancel" onClick={() => setDraft(null)}>
              Cancel
            </button>
            <button type="button" className="msg-edit-save" data-testid="edit-save" disabled={draft.trim() === ""} onClick={save}>
              Save &amp; ask again
            </button>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div
      className={`msg-row msg-row--${role}${highlighted ? " msg-row--highlighted" : ""}`}
      data-testid="message-row"
      data-role={role}
      data-message-id={messageId}
      data-highlighted={highlighted ? "true" : undefined}
    >
      {assistant && (
        <div className="msg-avatar">
          <img src="/logo-dark.png" alt="ZentaroGPT Avatar" />
        </div>
      )}
      <div className={`msg-bubble msg-bubble--${role}`}>
        {assistant && (parts.sources.length > 0 || parts.images.length > 0) && (
          <SourcesPanel sources={parts.sources} images={parts.images} />
        )}
        {parts.thinking ? (
          <ThinkingIndicator />
        ) : (
          <div className="msg-content">
            <MarkdownView text={parts.reply} />
            {streaming && <span className="msg-cursor" data-testid="streaming-cursor" />}
            {parts.diagram !== "" && <DiagramBlock data={parts.diagram} />}
          </div>
        )}
        {assistant && !streaming && parts.reply.trim() !== "" && (
          <div className="msg-actions" data-testid="reply-actions">
            <CopyButton className="msg-action" label="Copy reply" text={() => parts.reply.trim()} />
            {onRegenerate && (
              <button type="button" className="msg-action" data-testid="regenerate" onClick={onRegenerate}>
                <RegenerateIcon size={14} />
                <span>Regenerate</span>
              </button>
            )}
          </div>
        )}
        {!assistant && onEdit && (
          <div className="msg-actions msg-actions--user">
            <button type="button" className="msg-action" data-testid="edit-question-button" onClick={() => setDraft(content)}>
              <PencilIcon size={13} />
              <span>Edit</span>
            </button>
          </div>
        )}
      </div>
    </div>
  );
});
