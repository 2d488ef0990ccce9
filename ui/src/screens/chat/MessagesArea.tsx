// The scrolling column of the chat view: the empty state or the message rows, the search
// row, and the end marker that is scrolled into view on every change of the conversation.

import { memo, useEffect, useRef, useState } from "react";
import type { Message } from "../../bridge/types";
import { HIGHLIGHT_MS, onFocusMessage } from "../../messages/messageFocus";
import { MessageRow } from "../../messages/MessageRow";
import { useAppSelector } from "../../state";
import { EmptyChat, type EmptyChatProps } from "./EmptyChat";
import { GlobeIcon } from "../../components/icons";
import { mediaMatches, REDUCED_MOTION } from "../../components/useMediaQuery";
import "./MessagesArea.css";

const NO_MESSAGES: Message[] = [];

export interface MessagesAreaProps extends EmptyChatProps {
  onRegenerate?: () => void;
  onEditQuestion?: (text: string) => void;
}

export const MessagesArea = memo(function MessagesArea({ onRegenerate, onEditQuestion, ...props }: MessagesAreaProps) {
  const messages = useAppSelector((s) => s.messages, NO_MESSAGES);
  const generating = useAppSelector((s) => s.isGenerating, false);
  const streamingContent = useAppSelector((s) => s.streamingContent, "");
  const isSearching = useAppSelector((s) => s.isSearching, false);
  const endRef = useRef<HTMLDivElement>(null);

  // Every streamed piece brings the view back to the bottom, wherever the user scrolled.
  // Scrolling asks for a layout, so it happens once per display frame, when the frame lays
  // the page out anyway, not once per state event. A long way down is jumped, not glided:
  // a smooth scroll would bring every screenful on the way into view, and so make the page
  // lay out all of a long reply's text, which it otherwise leaves for when it is seen.
  const scrollFrame = useRef(0);
  const columnRef = useRef<HTMLDivElement>(null);
  // A message asked for (a chosen search hit) is scrolled to instead, and highlighted.
  const [focusId, setFocusId] = useState<string | null>(null);
  const [highlightId, setHighlightId] = useState<string | null>(null);
  const focusing = useRef(false);
  useEffect(
    () =>
      onFocusMessage((id) => {
        focusing.current = true;
        setFocusId(id);
      }),
    [],
  );
  useEffect(() => {
    if (focusId === null || !messages.some((m) => m.id === focusId)) return;
    setFocusId(null);
    setHighlightId(focusId);
    // After the frame that lays the loaded conversation out.
    const frame = requestAnimationFrame(() => {
      const row = columnRef.current?.querySelector(`[data-message-id="${CSS.escape(focusId)}"]`);
      row?.scrollIntoView?.({ block: "center", behavior: "instant" });
      focusing.current = false;
    });
    return () => cancelAnimationFrame(frame);
  }, [focusId, messages]);
  useEffect(() => {
    if (highlightId === null) return;
    const timer = setTimeout(() => setHighlightId(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlightId]);

  useEffect(() => {
    if (focusing.current) return;
    if (scrollFrame.current) return;
    scrollFrame.current = requestAnimationFrame(() => {
      scrollFrame.current = 0;
      const column = columnRef.current;
      const distance = column ? column.scrollHeight - column.clientHeight - column.scrollTop : 0;
      const far = column !== null && distance > 2 * column.clientHeight;
      // With motion turned down every move is a jump.
      const jump = far || mediaMatches(REDUCED_MOTION);
      endRef.current?.scrollIntoView?.({ behavior: jump ? "instant" : "smooth" });
    });
  }, [messages, streamingContent, isSearching]);
  useEffect(() => () => cancelAnimationFrame(scrollFrame.current), []);

  let lastQuestionAt = messages.length - 1;
  while (lastQuestionAt >= 0 && messages[lastQuestionAt]!.role !== "user") lastQuestionAt--;
  return (
    <div ref={columnRef} className="chat-messages" data-testid="chat-messages">
      {messages.length === 0 && <EmptyChat {...props} />}
      {messages.map((m, i) => {
        // The last exchange may be asked again while nothing generates.
        const idle = !generating && !m.streaming;
        const lastReply = idle && m.role === "assistant" && i === messages.length - 1 && i > 0;
        const lastQuestion = idle && m.role === "user" && i === lastQuestionAt;
        return (
          <MessageRow
            key={m.id}
            message={m}
            messageId={m.id}
            highlighted={m.id === highlightId}
            onRegenerate={lastReply ? onRegenerate : undefined}
            onEdit={lastQuestion ? onEditQuestion : undefined}
          />
        );
      })}
      {isSearching && <SearchRow />}
      <div ref={endRef} className="chat-messages-end" data-testid="messages-end" />
    </div>
  );
});

/** Drawn as an assistant message row, with the row, avatar and bubble looks of MessageRow. */
function SearchRow() {
  return (
    <div className="msg-row msg-row--assistant" data-testid="search-row">
      <div className="msg-avatar">
        <img src="/logo-dark.png" alt="ZentaroGPT Avatar" draggable={false} />
      </div>
      <div className="msg-bubble msg-bubble--assistant">
        <div className="chat-search-text">
          <GlobeIcon size={16} className="chat-search-globe" />
          Searching the web &amp; gathering context...
        </div>
      </div>
    </div>
  );
}
