// The bar at the top of the chat view: menu button (narrow windows), model or warning pill
// with the context badge, and the new-chat button.

import { memo, useEffect, useRef, useState, type ChangeEvent } from "react";
import { contextBadge, headerPill } from "./chatFlags";
import { ChevronDownIcon, DownloadIcon, FolderIcon, MenuIcon, PlusIcon, UploadIcon } from "../../components/icons";
import type { ExportFormat } from "../../conversations/transfer";
import { useAppSelector } from "../../state";
import { useChatFlags } from "./useChatFlags";
import "./ChatHeader.css";

export interface ChatHeaderProps {
  onToggleSidebar(): void;
  onShowModels(): void;
  /** Where the remote server is chosen; the models view when left out. */
  onShowSettings?(): void;
  onNewChat(): void;
  /** Exports the active conversation. */
  onExport?(format: ExportFormat): void;
  /** Imports a chosen conversation file. */
  onImport?(file: File): void;
}

export const ChatHeader = memo(function ChatHeader({
  onToggleSidebar,
  onShowModels,
  onShowSettings = onShowModels,
  onNewChat,
  onExport,
  onImport,
}: ChatHeaderProps) {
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
        ) : pill.kind === "remote" ? (
          <button
            type="button"
            className="chat-pill chat-pill--remote"
            data-testid="model-pill"
            title={`Questions go to ${pill.host}`}
            onClick={onShowSettings}
          >
            <span className="chat-pill-dot" aria-hidden="true" />
            {pill.name}
            <span className="chat-pill-host">{pill.host}</span>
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

      <ConversationMenu onExport={onExport} onImport={onImport} />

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

/** The header's menu: export the shown conversation, import one from a file. */
function ConversationMenu({ onExport, onImport }: Pick<ChatHeaderProps, "onExport" | "onImport">) {
  const [open, setOpen] = useState(false);
  const active = useAppSelector((s) => s.activeConversationId, null);
  const chooser = useRef<HTMLInputElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  const choose = (format: ExportFormat) => {
    setOpen(false);
    onExport?.(format);
  };
  const chosen = (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (file) onImport?.(file);
  };
  return (
    <div className="chat-menu" ref={menu}>
      <button
        type="button"
        className="chat-header-button"
        aria-label="Conversation menu"
        title="Export or import"
        aria-expanded={open}
        data-testid="chat-menu-button"
        onClick={() => setOpen((o) => !o)}
      >
        <DownloadIcon size={17} />
      </button>
      {open && (
        <div className="chat-menu-list" role="menu" data-testid="chat-menu">
          <button type="button" role="menuitem" disabled={active === null} onClick={() => choose("markdown")}>
            <DownloadIcon size={14} /> Export as Markdown
          </button>
          <button type="button" role="menuitem" disabled={active === null} onClick={() => choose("json")}>
            <DownloadIcon size={14} /> Export as JSON
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              chooser.current?.click();
            }}
          >
            <UploadIcon size={14} /> Import conversation…
          </button>
        </div>
      )}
      <input
        ref={chooser}
        type="file"
        accept=".json,application/json"
        hidden
        tabIndex={-1}
        data-testid="import-chooser"
        onChange={chosen}
      />
    </div>
  );
}
