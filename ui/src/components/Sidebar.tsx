// The panel at the left of the app shell: logo, "New Chat", navigation between the chat and
// the models view, the stored conversations grouped by age, and the status badge.
//
// The sidebar makes no bridge calls itself; the shell passes them in. Each prop must make
// exactly this sequence of calls:
//
//   onClose()                  close button and overlay click:
//                                invoke("dispatch", { type: "TOGGLE_SIDEBAR" })
//   onNewChat()                "New Chat":
//                                await invoke("startNewChat", {});
//                                invoke("dispatch", { type: "TOGGLE_SIDEBAR" })
//   onShowChat()               "Chat" navigation item: the same two calls as onNewChat
//   onShowModels()             "Models" navigation item:
//                                await invoke("dispatch", { type: "SET_VIEW", payload: "models" });
//                                invoke("dispatch", { type: "TOGGLE_SIDEBAR" })
//   onShowSettings()           "Settings" navigation item: the same with "settings"
//   onOpenConversation(id)     a conversation in the list:
//                                await invoke("loadConversation", { id });
//                                invoke("dispatch", { type: "TOGGLE_SIDEBAR" })
//                              If loadConversation fails the sidebar is NOT toggled.
//   onSearch(query)            a query typed in the search field (after a pause):
//                                return invoke("searchConversations", { query })
//   onOpenHit(hit)             a search hit:
//                                await invoke("loadConversation", { id: hit.conversationId });
//                                invoke("dispatch", { type: "TOGGLE_SIDEBAR" }); then the chat
//                                view scrolls to the message and highlights it for a moment
//   onExportConversation(id, title, format)   "Markdown" or "JSON" in an entry's export menu:
//                                invoke("exportConversation", { id, format }), saved as a download
//   onDeleteConversation(id)   "Delete" in the delete dialog:
//                                return invoke("removeConversation", { id })
//                              No toggle. The returned promise must reject on failure: the
//                              dialog closes when it resolves and stays open when it rejects.
//
// `sidebarOpen` only matters below 768 px wide, where the panel slides in over the content
// behind a blurred overlay (see Sidebar.css); on wider windows it stands in the shell's row.
// There, opened, it takes the focus and Escape closes it; closed, nothing in it is reached.
// The conversation list moves with the arrow keys, Home and End.

import {
  useEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
} from "react";
import type { Conversation, SearchHit } from "../bridge/types";
import { useAppSelector } from "../state";
import { DeleteDialog } from "./DeleteDialog";
import { groupConversations, relativeTimeLabel, startOfLocalDay } from "./conversationGroups";
import { ChatIcon, CloseIcon, DownloadIcon, MonitorIcon, SettingsIcon, PlusIcon, TrashLinesIcon } from "./icons";
import { listMoveIndex } from "./listKeys";
import { NARROW_WINDOW, useMediaQuery } from "./useMediaQuery";
import type { ExportFormat } from "../conversations/transfer";
import { isSearchShortcut } from "./searchSnippet";
import { SearchField, SearchResults } from "./SidebarSearch";
import { visibleName } from "./visibleName";
import "./Sidebar.css";

export interface SidebarProps {
  onClose(): void;
  onNewChat(): void;
  onShowChat(): void;
  onShowModels(): void;
  onShowSettings?(): void;
  onOpenConversation(id: string): void;
  onDeleteConversation(id: string): Promise<void>;
  onSearch?(query: string): Promise<SearchHit[]>;
  onOpenHit?(hit: SearchHit): void;
  onExportConversation?(id: string, title: string, format: ExportFormat): void;
  /** Current time in ms for the group boundaries and time labels; the time of drawing if left out. */
  now?: number;
}

const NO_CONVERSATIONS: Conversation[] = [];
const NO_HITS = () => Promise.resolve<SearchHit[]>([]);

export function Sidebar(props: SidebarProps) {
  const { onClose, onNewChat, onShowChat, onShowModels, onOpenConversation } = props;
  const conversations = useAppSelector((s) => s.conversations, NO_CONVERSATIONS);
  const activeId = useAppSelector((s) => s.activeConversationId, null);
  const view = useAppSelector((s) => s.view, "chat");
  const open = useAppSelector((s) => s.sidebarOpen, false);
  const downloaded = useAppSelector((s) => s.models.filter((m) => m.downloaded).length, 0);

  const now = props.now ?? Date.now();
  const todayStart = startOfLocalDay(now);
  const groups = useMemo(
    () => groupConversations(conversations, todayStart),
    [conversations, todayStart],
  );

  const [query, setQuery] = useState("");
  const searchRef = useRef<HTMLInputElement>(null);
  const searching = query.trim() !== "";
  const search = props.onSearch ?? NO_HITS;
  const openHit = (hit: SearchHit) => props.onOpenHit?.(hit);

  // Ctrl+K focuses the search field from anywhere. On narrow windows it opens the sidebar
  // first, which then takes the focus to the field rather than to its close button.
  const openRef = useRef(open);
  openRef.current = open;
  const focusSearchOnOpen = useRef(false);
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!isSearchShortcut(e)) return;
      e.preventDefault();
      if (!openRef.current && window.matchMedia?.("(max-width: 767.98px)").matches) {
        focusSearchOnOpen.current = true;
        onClose();
        return;
      }
      searchRef.current?.focus();
      searchRef.current?.select();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const [pendingDelete, setPendingDelete] = useState<{ id: string; title: string } | null>(null);
  const deleting = useRef(false);

  const confirmDelete = async () => {
    if (pendingDelete === null || deleting.current) return;
    deleting.current = true;
    try {
      await props.onDeleteConversation(pendingDelete.id);
      setPendingDelete(null);
    } catch {
      // The conversation is still there: keep the dialog open so the user can retry or cancel.
    } finally {
      deleting.current = false;
    }
  };

  const narrow = useMediaQuery(NARROW_WINDOW);
  const panel = useRef<HTMLElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    if (!narrow || !open) return;
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (focusSearchOnOpen.current) {
      focusSearchOnOpen.current = false;
      searchRef.current?.focus();
      searchRef.current?.select();
    } else {
      closeButton.current?.focus();
    }
    const onKeyDown = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      closeRef.current();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      const lost = document.activeElement === document.body || panel.current?.contains(document.activeElement);
      if (lost && returnTo?.isConnected) returnTo.focus();
    };
  }, [narrow, open]);

  const onListKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const rows = Array.from(e.currentTarget.querySelectorAll<HTMLElement>(".conversation-open"));
    const next = listMoveIndex(e.key, rows.indexOf(e.target as HTMLElement), rows.length);
    if (next === null) return;
    e.preventDefault();
    rows[next].focus();
  };

  const chatActive = view === "chat" && activeId === null;
  const modelsActive = view === "models";
  const settingsActive = view === "settings";

  return (
    <>
      <div
        className={open ? "sidebar-overlay open" : "sidebar-overlay"}
        data-testid="sidebar-overlay"
        aria-hidden="true"
        onClick={onClose}
      />
      <aside
        ref={panel}
        className={open ? "sidebar open" : "sidebar"}
        data-testid="sidebar"
        aria-label="Sidebar"
        inert={narrow && !open}
      >
        <header className="sidebar-header">
          <div className="sidebar-logo">
            <span className="sidebar-logo-mark">
              <img src="/logo.png" alt="ZentaroGPT Logo" draggable={false} />
            </span>
            <span>ZentaroGPT</span>
          </div>
          <button
            ref={closeButton}
            type="button"
            className="sidebar-close"
            aria-label="Close sidebar"
            onClick={onClose}
          >
            <CloseIcon size={18} />
          </button>
        </header>

        <SearchField ref={searchRef} query={query} onQuery={setQuery} />

        <div className="sidebar-actions">
          <button type="button" className="sidebar-new-chat" onClick={onNewChat}>
            <PlusIcon size={16} />
            New Chat
          </button>
        </div>

        <nav className="sidebar-nav">
          <button
            type="button"
            className={chatActive ? "sidebar-nav-item active" : "sidebar-nav-item"}
            aria-current={chatActive ? "page" : undefined}
            onClick={onShowChat}
          >
            <ChatIcon size={16} />
            Chat
          </button>
          <button
            type="button"
            className={modelsActive ? "sidebar-nav-item active" : "sidebar-nav-item"}
            aria-current={modelsActive ? "page" : undefined}
            onClick={onShowModels}
          >
            <MonitorIcon size={16} />
            Models
            {downloaded > 0 && (
              <span className="sidebar-models-badge" data-testid="models-badge">
                {downloaded}
              </span>
            )}
          </button>
          <button
            type="button"
            className={settingsActive ? "sidebar-nav-item active" : "sidebar-nav-item"}
            aria-current={settingsActive ? "page" : undefined}
            onClick={props.onShowSettings}
          >
            <SettingsIcon size={16} />
            Settings
          </button>
        </nav>

        <div className="conversation-list" onKeyDown={onListKeyDown}>
          {searching ? (
            <SearchResults query={query} search={search} onOpen={openHit} now={now} />
          ) : conversations.length === 0 ? (
            <div className="conversation-list-empty">
              <p className="conversation-list-empty-title">No conversations yet</p>
              <p>Start chatting!</p>
            </div>
          ) : (
            groups.map((group) => (
              <section key={group.label} className="conversation-group">
                <div className="conversation-group-label" data-testid="conversation-group">
                  {group.label}
                </div>
                <div className="conversation-group-items">
                  {group.items.map((conversation) => (
                    <ConversationRow
                      key={conversation.id}
                      conversation={conversation}
                      active={conversation.id === activeId}
                      timeLabel={relativeTimeLabel(conversation.updated_at, now)}
                      onOpen={onOpenConversation}
                      onDelete={setPendingDelete}
                      onExport={props.onExportConversation}
                    />
                  ))}
                </div>
              </section>
            ))
          )}
        </div>

        <footer className="sidebar-footer">
          <div className="sidebar-status">
            <span className="sidebar-status-dot" />
            In Your Service
          </div>
        </footer>
      </aside>

      {pendingDelete !== null && (
        <DeleteDialog
          title={pendingDelete.title}
          onCancel={() => setPendingDelete(null)}
          onConfirm={() => void confirmDelete()}
        />
      )}
    </>
  );
}

interface ConversationRowProps {
  conversation: Conversation;
  active: boolean;
  timeLabel: string;
  onOpen(id: string): void;
  onDelete(target: { id: string; title: string }): void;
  onExport?(id: string, title: string, format: ExportFormat): void;
}

/** The whole row opens the conversation; its button is what the keyboard and screen readers reach. */
function ConversationRow({ conversation, active, timeLabel, onOpen, onDelete, onExport }: ConversationRowProps) {
  const { id, title, model } = conversation;
  const [exporting, setExporting] = useState(false);
  const exportAs = (e: MouseEvent<HTMLButtonElement>, format: ExportFormat) => {
    e.stopPropagation();
    setExporting(false);
    onExport?.(id, title, format);
  };
  const onDeleteClick = (e: MouseEvent<HTMLButtonElement>) => {
    e.stopPropagation();
    onDelete({ id, title });
  };
  return (
    <div
      className={active ? "conversation-row active" : "conversation-row"}
      data-testid="conversation-row"
      onClick={() => onOpen(id)}
    >
      <button type="button" className="conversation-body conversation-open" aria-current={active ? "true" : undefined}>
        <span className="conversation-title">
          <bdi>{visibleName(title)}</bdi>
        </span>
        <span className="conversation-meta">
          <span className="conversation-model">{model}</span>
          <span className="conversation-time">{timeLabel}</span>
        </span>
      </button>
      {onExport &&
        (exporting ? (
          <span className="conversation-export-choices" data-testid="conversation-export-choices">
            <button type="button" onClick={(e) => exportAs(e, "markdown")}>
              MD
            </button>
            <button type="button" onClick={(e) => exportAs(e, "json")}>
              JSON
            </button>
          </span>
        ) : (
          <button
            type="button"
            className="conversation-delete conversation-export"
            title="Export Chat"
            aria-label="Export Chat"
            onClick={(e) => {
              e.stopPropagation();
              setExporting(true);
            }}
          >
            <DownloadIcon size={14} />
          </button>
        ))}
      <button
        type="button"
        className="conversation-delete"
        title="Delete Chat"
        aria-label="Delete Chat"
        onClick={onDeleteClick}
      >
        <TrashLinesIcon size={14} />
      </button>
    </div>
  );
}
