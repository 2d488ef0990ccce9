import { invoke } from "./bridge";
import { Sidebar } from "./components/Sidebar";
import { ChatScreen } from "./screens/ChatScreen";
import { ModelsScreen } from "./screens/ModelsScreen";
import { useAppSelector } from "./state";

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

/** The sidebar beside the main area, which shows the chat or the models view. */
export default function AppShell() {
  const view = useAppSelector((s) => s.view, "chat");
  return (
    <div className="app-shell" data-testid="app-shell">
      <Sidebar {...sidebarActions} />
      <main className="main-area">
        {view === "chat" && <ChatScreen />}
        {view === "models" && <ModelsScreen />}
      </main>
    </div>
  );
}
