import { memo, useMemo } from "react";
import type { Message } from "../bridge/types";
import { splitContent } from "./content";
import { DiagramBlock } from "../diagrams/DiagramBlock";
import { MarkdownView } from "./MarkdownView";
import { SourcesPanel } from "./SourcesPanel";
import "./messages.css";

/** What a row reads of a message record. */
export type StateMessage = Pick<Message, "role" | "content" | "streaming">;

export interface MessageRowProps {
  message: StateMessage;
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
export const MessageRow = memo(function MessageRow({ message }: MessageRowProps) {
  const { role, content } = message;
  const streaming = message.streaming === true;
  const parts = useMemo(() => splitContent(role, content, streaming), [role, content, streaming]);
  const assistant = role === "assistant";

  return (
    <div className={`msg-row msg-row--${role}`} data-testid="message-row" data-role={role}>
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
      </div>
    </div>
  );
});
