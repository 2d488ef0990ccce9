// What the messages area shows while the conversation has no messages.

import { emptyChatText } from "./chatFlags";
import { UploadIcon } from "../../components/icons";
import { useChatFlags } from "./useChatFlags";
import "./EmptyChat.css";

export const STARTER_PROMPTS = [
  "What is quantum computing?",
  "Write a Python hello world",
  "Latest news in AI",
  "Help me plan my week",
];

export interface EmptyChatProps {
  onShowModels(): void;
  onSend(text: string): void;
  onChooseFiles(): void;
}

export function EmptyChat({ onShowModels, onSend, onChooseFiles }: EmptyChatProps) {
  const flags = useChatFlags();
  const text = emptyChatText(flags);
  return (
    <div className="empty-chat" data-testid="empty-chat">
      <img className="empty-chat-logo" src="/logo-dark.png" alt="" draggable={false} />
      <h2 className="empty-chat-title">ZentaroGPT</h2>
      <p className="empty-chat-text">
        {text === "web" && "Web search enabled. I'll search the internet and answer with ZentaroGPT"}
        {text === "download" && (
          <>
            Download a model or enable web search to start chatting.{" "}
            <button type="button" className="empty-chat-link" onClick={onShowModels}>
              Browse models →
            </button>
          </>
        )}
      </p>
      {flags.canChat && (
        <>
          <div className="starter-prompts">
            {STARTER_PROMPTS.map((prompt) => (
              <button
                key={prompt}
                type="button"
                className="starter-prompt"
                data-testid="starter-prompt"
                onClick={() => onSend(prompt)}
              >
                {prompt}
              </button>
            ))}
          </div>
          <button type="button" className="upload-hint" data-testid="upload-hint" onClick={onChooseFiles}>
            <UploadIcon size={16} className="upload-hint-icon" />
            <span>Upload a document to chat with it — PDF, DOCX, TXT, Images</span>
          </button>
        </>
      )}
    </div>
  );
}
