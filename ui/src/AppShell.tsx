import { lazy, Suspense, useCallback, useState, type ReactNode } from "react";
import { invoke } from "./bridge";
import { tellFailure } from "./bridge/report";
import { alertText } from "./components/visibleName";
import { Sidebar } from "./components/Sidebar";
import { ChatScreen } from "./screens/ChatScreen";
import { ModelsScreen } from "./screens/models/ModelsScreen";
import { SettingsScreen } from "./screens/settings/SettingsScreen";
import { useAppSelector } from "./state";
import { focusMessage } from "./messages/messageFocus";
import { NativeClipboard, type NativeCopy } from "./messages/copyText";
import type { SearchHit } from "./bridge/types";
import { exportFileName, saveText, type ExportFormat } from "./conversations/transfer";
import { DiagramEditorOpener, useDiagramEditorOpener, type DiagramEditorInit } from "./diagrams/editorOpener";

// The editor and its canvas load the first time a diagram is opened.
const DiagramEditor = lazy(() => import("./diagrams/editor/DiagramEditor"));

const MANUAL_DIAGRAM: DiagramEditorInit = { nodes: [], edges: [], title: "Manual Diagram" };

function report(err: unknown): void {
  console.error("zentaro:", err instanceof Error ? err.message : err);
}

const toggleSidebar = () => invoke("dispatch", { type: "TOGGLE_SIDEBAR" });

// Each sidebar action, then the toggle that closes the sidebar on narrow windows.
const sidebarActions = {
  onNewChat: () => invoke("startNewChat", {}).then(toggleSidebar).catch(report),
  onShowChat: () => invoke("startNewChat", {}).then(toggleSidebar).catch(report),
  onShowModels: () =>
    invoke("dispatch", { type: "SET_VIEW", payload: "models" }).then(toggleSidebar).catch(report),
  onShowSettings: () =>
    invoke("dispatch", { type: "SET_VIEW", payload: "settings" }).then(toggleSidebar).catch(report),
  onOpenConversation: (id: string) => invoke("loadConversation", { id }).then(toggleSidebar).catch(report),
  onSearch: (query: string) => invoke("searchConversations", { query }),
  onOpenHit: (hit: SearchHit) =>
    invoke("loadConversation", { id: hit.conversationId })
      .then(() => {
        focusMessage(hit.messageId);
        return toggleSidebar();
      })
      .catch(report),
  onExportConversation: (id: string, title: string, format: ExportFormat) =>
    void invoke("exportConversation", { id, format })
      .then((text) => saveText(exportFileName(title, format), text, format))
      .catch(tellFailure("exportConversation", alertText)),
  // The dialog stays open when the removal fails, so the failure goes back to it.
  onDeleteConversation: (id: string) => invoke("removeConversation", { id }).then(() => undefined),
  onClose: () => void toggleSidebar().catch(report),
};

const copyToClipboard: NativeCopy = (text) => invoke("copyToClipboard", { text });

/** Holds the one diagram editor of the page; opening it leaves everything else as it was. */
function DiagramEditorHost({ children }: { children: ReactNode }) {
  const [editor, setEditor] = useState<DiagramEditorInit | null>(null);
  return (
    <DiagramEditorOpener.Provider value={setEditor}>
      {children}
      {editor && (
        <Suspense fallback={null}>
          <DiagramEditor {...editor} onClose={() => setEditor(null)} />
        </Suspense>
      )}
    </DiagramEditorOpener.Provider>
  );
}

/** The chat view, whose "Flowchart Designer" opens the editor on an empty diagram. */
function ChatWithDesigner() {
  const open = useDiagramEditorOpener();
  const openManual = useCallback(() => open?.(MANUAL_DIAGRAM), [open]);
  return <ChatScreen onOpenDiagramEditor={openManual} />;
}

/**
 * The sidebar beside the main area, which shows the chat, the models or the settings view, and the
 * diagram editor over both while one is open.
 */
export default function AppShell() {
  const view = useAppSelector((s) => s.view, "chat");
  return (
    <NativeClipboard.Provider value={copyToClipboard}>
      <DiagramEditorHost>
        <div className="app-shell" data-testid="app-shell">
          <Sidebar {...sidebarActions} />
          <main className="main-area">
            {view === "chat" && <ChatWithDesigner />}
            {view === "models" && <ModelsScreen />}
            {view === "settings" && <SettingsScreen />}
          </main>
        </div>
      </DiagramEditorHost>
    </NativeClipboard.Provider>
  );
}
