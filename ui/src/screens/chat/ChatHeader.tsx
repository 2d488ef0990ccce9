// The bar at the top of the chat view: menu button (narrow windows), model or warning pill
// with the context badge, and the new-chat button.

import { memo } from "react";
import { contextBadge, headerPill } from "./chatFlags";
import { ChevronDownIcon, FolderIcon, MenuIcon, PlusIcon } from "../../components/icons";
import { useChatFlags } from "./useChatFlags";
import "./ChatHeader.css";

export interface ChatHeaderProps {
  onToggleSidebar(): void;
  onShowModels(): void;
  onNewChat(): void;
}

export const ChatHeader = memo(function ChatHeader({ onToggleSidebar, onShowModels, onNewChat }: ChatHeaderProps) {
  const flags = useChatFlags();
  const pill = headerPill(flags);
  const badge = contextBadge(flags.readyDocuments);
  return (
    <header className="chat-header" data-testid="chat-header">
      <button type="button" className="chat-header-button chat-menu-button" aria-label="Open menu" onClick={onToggleSidebar}>
        <MenuIcon size={20} />
      </button>

      <div className="chat-header-center">
        {pill.kind === "model" ? (
          <button type="button" className="chat-pill" data-testid="model-pill" onClick={onShowModels}>
            <span className="chat-pill-dot" aria-hidden="true" />
            {pill.name}
            <ChevronDownIcon size={14} />
          </button>
        ) : (
          <button type="button" className="chat-pill chat-pill--warning" data-testid="model-pill" onClick={onShowModels}>
            {pill.text}
          </button>
        )}
        {badge && (
          <span className="chat-context-badge" data-testid="context-badge" title={badge.title}>
            <FolderIcon size={11} />
            {badge.label}
          </span>
        )}
      </div>

      <button
        type="button"
        className="chat-header-button chat-new-button"
        aria-label="New chat"
        title="New chat"
        onClick={onNewChat}
      >
        <PlusIcon size={18} />
      </button>
    </header>
  );
});
