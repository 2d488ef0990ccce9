// A polite live region that reads a finished reply once, as a whole: nothing while it streams
// in, nothing for the replies of a conversation that is opened.

import { memo, useEffect, useRef, useState } from "react";
import type { Message } from "../../bridge/types";
import { splitContent } from "../../messages/content";
import { useAppSelector } from "../../state";

const NO_MESSAGES: Message[] = [];

/** A screen reader is given at most this much of a reply; the rest is there to read in the chat. */
export const ANNOUNCED_CHARS = 2000;

/** The reply's text as read out: without its sources and diagram blocks, cut at the limit. */
export function spokenReply(content: string): string {
  const text = splitContent("assistant", content).reply.trim();
  return text.length > ANNOUNCED_CHARS ? `${text.slice(0, ANNOUNCED_CHARS)}…` : text;
}

export const ReplyAnnouncer = memo(function ReplyAnnouncer() {
  const isGenerating = useAppSelector((s) => s.isGenerating, false);
  const messages = useAppSelector((s) => s.messages, NO_MESSAGES);
  const [text, setText] = useState("");
  const awaiting = useRef(false);

  useEffect(() => {
    if (isGenerating) {
      awaiting.current = true;
      setText("");
      return;
    }
    const last = messages.at(-1);
    if (!awaiting.current || last?.role !== "assistant" || last.streaming) return;
    awaiting.current = false;
    setText(spokenReply(last.content));
  }, [isGenerating, messages]);

  return (
    <div className="visually-hidden" role="status" aria-live="polite" data-testid="reply-announcer">
      {text}
    </div>
  );
});
