import { invoke } from "../bridge";
import { useAppSelector } from "../state";
import "./ChatScreen.css";

/** The chat view's frame: its header with the menu button that opens the sidebar on narrow windows. */
export function ChatScreen() {
  const title = useAppSelector((s) => {
    const active = s.conversations.find((c) => c.id === s.activeConversationId);
    return active ? active.title : "New Chat";
  }, "New Chat");
  const toggleSidebar = () => void invoke("dispatch", { type: "TOGGLE_SIDEBAR" }).catch(console.error);
  return (
    <section className="chat-screen" data-testid="chat-screen">
      <header className="chat-header">
        <button type="button" className="chat-menu-button" aria-label="Open menu" onClick={toggleSidebar}>
          <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2">
            <path d="M3 6h18M3 12h18M3 18h18" />
          </svg>
        </button>
        <h2 className="chat-title">{title}</h2>
      </header>
      <div className="chat-body" />
    </section>
  );
}
