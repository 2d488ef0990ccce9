import { lazy, Suspense, useCallback, useState } from "react";
import { invoke } from "./bridge";
import { Sidebar } from "./components/Sidebar";
import { ChatScreen } from "./screens/ChatScreen";
import { ModelsScreen } from "./screens/ModelsScreen";
import { useAppSelector } from "./state";
import { DiagramEditorOpener, type DiagramEditorInit } from "./diagrams/editorOpener";

// The editor and its canvas load the first time a diagram is opened.
const DiagramEditor = lazy(() => import("./screens/DiagramEditor"));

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
  onOpenConversation: (id: string) => invoke("loadConversation", { id }).then(toggleSidebar).catch(report),
  // The dialog stays open when the removal fails, so the failure goes back to it.
  onDeleteConversation: (id: string) => invoke("removeConversation", { id }).then(() => undefined),
  onClose: () => void toggleSidebar().catch(report),
};

/**
 * The sidebar beside the main area, which shows the chat or the models view, and the
 * diagram editor over both while one is open.
 */
export default function AppShell() {
  const view = useAppSelector((s) => s.view, "chat");
  const [editor, setEditor] = useState<DiagramEditorInit | null>(null);
  const openManual = useCallback(() => setEditor(MANUAL_DIAGRAM), []);
  return (
    <DiagramEditorOpener.Provider value={setEditor}>
      <div className="app-shell" data-testid="app-shell">
        <Sidebar {...sidebarActions} />
        <main className="main-area">
          {view === "chat" && <ChatScreen onOpenDiagramEditor={openManual} />}
          {view === "models" && <ModelsScreen />}
        </main>
      </div>
      {editor && (
        <Suspense fallback={null}>
          <DiagramEditor {...editor} onClose={() => setEditor(null)} />
        </Suspense>
      )}
    </DiagramEditorOpener.Provider>
  );
}
