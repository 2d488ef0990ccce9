// The scrolling column of the chat view: the empty state or the message rows, the search
// row, and the end marker that is scrolled into view on every change of the conversation.

import { memo, useEffect, useRef } from "react";
import type { Message } from "../../bridge/types";
import { MessageRow } from "../../messages/MessageRow";
import { useAppSelector } from "../../state";
import { EmptyChat, type EmptyChatProps } from "./EmptyChat";
import { GlobeIcon } from "../../components/icons";
import { mediaMatches, REDUCED_MOTION } from "../../components/useMediaQuery";
import "./MessagesArea.css";

const NO_MESSAGES: Message[] = [];

export const MessagesArea = memo(function MessagesArea(props: EmptyChatProps) {
  const messages = useAppSelector((s) => s.messages, NO_MESSAGES);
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
  useEffect(() => {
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

  return (
    <div ref={columnRef} className="chat-messages" data-testid="chat-messages">
      {messages.length === 0 && <EmptyChat {...props} />}
      {messages.map((m) => (
        <MessageRow key={m.id} message={m} />
      ))}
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
