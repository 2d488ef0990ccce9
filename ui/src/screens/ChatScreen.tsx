// The chat view: header, messages, context file tray and input area, with the hidden file
// chooser and the drag-and-drop overlay. Each part reads only the state it draws, so a
// streamed piece redraws the messages area and its streaming row, not the bars.

import { useCallback, useContext, useMemo, useRef, useState, type ChangeEvent, type DragEvent } from "react";
import { ACCEPTED_FILES } from "../bridge/commands.gen";
import { reportFailure, tellFailure } from "../bridge/report";
import { alertText } from "../components/visibleName";
import { exportFileName, importText, saveText, type ExportFormat } from "../conversations/transfer";
import { StoreContext } from "../state";
import { ChatHeader } from "./chat/ChatHeader";
import { defaultChatBridge, type ChatBridge } from "./chat/chatBridge";
import { DropOverlay } from "./chat/DropOverlay";
import { FileTray } from "./chat/FileTray";
import { InputArea } from "./chat/InputArea";
import { MessagesArea } from "./chat/MessagesArea";
import { ReplyAnnouncer } from "./chat/ReplyAnnouncer";
import "./ChatScreen.css";

export type { ChatBridge } from "./chat/chatBridge";

export interface ChatScreenProps {
  bridge?: ChatBridge;
  /** Opens the diagram editor on an empty "Manual Diagram". */
  onOpenDiagramEditor?: () => void;
}

export function ChatScreen({ bridge = defaultChatBridge, onOpenDiagramEditor }: ChatScreenProps) {
  const [dragOver, setDragOver] = useState(false);
  const chooserRef = useRef<HTMLInputElement>(null);
  const openEditor = useCallback(() => onOpenDiagramEditor?.(), [onOpenDiagramEditor]);

  const store = useContext(StoreContext);
  const actions = useMemo(() => {
    const { invoke } = bridge;
    const exportActive = (format: ExportFormat) => {
      const state = store.getView().state;
      const id = state?.activeConversationId;
      if (!state || !id) return;
      const title = state.conversations.find((c) => c.id === id)?.title ?? "";
      void invoke("exportConversation", { id, format })
        .then((text) => saveText(exportFileName(title, format), text, format))
        .catch(tellFailure("exportConversation", alertText));
    };
    const importFile = (file: File) =>
      void importText(file)
        .then((json) => invoke("importConversation", { json }))
        .catch(tellFailure("importConversation", alertText));
    const upload = (files: File[]) => {
      if (files.length > 0) void bridge.upload(files).catch(reportFailure("handleFileUpload"));
    };
    return {
      upload,
      toggleSidebar: () => void invoke("dispatch", { type: "TOGGLE_SIDEBAR" }).catch(reportFailure("TOGGLE_SIDEBAR")),
      showModels: () =>
        void invoke("dispatch", { type: "SET_VIEW", payload: "models" }).catch(reportFailure("SET_VIEW")),
      showSettings: () =>
        void invoke("dispatch", { type: "SET_VIEW", payload: "settings" }).catch(reportFailure("SET_VIEW")),
      newChat: () => void invoke("startNewChat", {}).catch(reportFailure("startNewChat")),
      send: (text: string) => void invoke("sendMessage", { text }).catch(reportFailure("sendMessage")),
      stop: () => void invoke("stopGeneration", {}).catch(reportFailure("stopGeneration")),
      regenerate: () => void invoke("regenerateReply", {}).catch(reportFailure("regenerateReply")),
      editQuestion: (text: string) =>
        void invoke("editLastQuestion", { text }).catch(reportFailure("editLastQuestion")),
      toggleWebSearch: () => void invoke("toggleWebSearch", {}).catch(reportFailure("toggleWebSearch")),
      clearAll: () => void invoke("clearAllDocuments", {}).catch(reportFailure("clearAllDocuments")),
      remove: (id: string) => void invoke("removeDocument", { id }).catch(reportFailure("removeDocument")),
      chooseFiles: () => chooserRef.current?.click(),
      exportActive,
      importFile,
    };
  }, [bridge, store]);

  const onChosen = (e: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(e.target.files ?? []);
    // Reset, so that choosing the same file again is reported again.
    e.target.value = "";
    actions.upload(files);
  };

  const onDragOver = (e: DragEvent<HTMLElement>) => {
    e.preventDefault();
    setDragOver(true);
  };

  const onDragLeave = (e: DragEvent<HTMLElement>) => {
    // Moving across the view's own parts keeps the overlay.
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragOver(false);
  };

  const onDrop = (e: DragEvent<HTMLElement>) => {
    e.preventDefault();
    setDragOver(false);
    actions.upload(Array.from(e.dataTransfer?.files ?? []));
  };

  return (
    <section
      className={`chat-screen${dragOver ? " chat-screen--drag-over" : ""}`}
      data-testid="chat-screen"
      onDragEnter={onDragOver}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      <h1 className="visually-hidden">Chat</h1>
      <ChatHeader
        onToggleSidebar={actions.toggleSidebar}
        onShowModels={actions.showModels}
        onShowSettings={actions.showSettings}
        onNewChat={actions.newChat}
        onExport={actions.exportActive}
        onImport={actions.importFile}
      />
      <MessagesArea
        onShowModels={actions.showModels}
        onSend={actions.send}
        onChooseFiles={actions.chooseFiles}
        onRegenerate={actions.regenerate}
        onEditQuestion={actions.editQuestion}
      />
      <ReplyAnnouncer />
      <FileTray onClearAll={actions.clearAll} onRemove={actions.remove} />
      <InputArea
        onSend={actions.send}
        onStop={actions.stop}
        onToggleWebSearch={actions.toggleWebSearch}
        onChooseFiles={actions.chooseFiles}
        onOpenDiagramEditor={openEditor}
      />
      <input
        ref={chooserRef}
        className="chat-file-chooser"
        data-testid="file-chooser"
        type="file"
        multiple
        accept={ACCEPTED_FILES}
        hidden
        tabIndex={-1}
        onChange={onChosen}
      />
      {dragOver && <DropOverlay />}
    </section>
  );
}
