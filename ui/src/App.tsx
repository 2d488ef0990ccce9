import { useEffect, useState } from "react";
import { invoke, listen } from "./bridge";
import { useAppState } from "./state";
import "./App.css";

function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** Placeholder screen: shows that calls, events and the state mirror work under either shell. */
export function App() {
  const mirror = useAppState();
  const [serverRunning, setServerRunning] = useState<boolean | null>(null);
  const [lastEvent, setLastEvent] = useState("none");
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke("get_server_status", {}).then(
      (running) => live && setServerRunning(running),
      (err: unknown) => live && setFailure(message(err)),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const offState = listen("state", (patch) => setLastEvent(`state #${patch.seq}`));
    const offDownload = listen("download-progress", (p) =>
      setLastEvent(`download-progress ${p.model_id} ${p.progress}/${p.total}`),
    );
    return () => {
      offState();
      offDownload();
    };
  }, []);

  const toggleSidebar = () => {
    invoke("dispatch", { type: "TOGGLE_SIDEBAR" }).catch((err: unknown) => setFailure(message(err)));
  };

  const serverText = serverRunning === null ? "…" : serverRunning ? "running" : "stopped";
  const sidebarText = mirror.state === null ? "…" : mirror.state.sidebarOpen ? "open" : "closed";
  const error = failure ?? mirror.error;

  return (
    <main className="app">
      <h1>ZentaroGPT</h1>
      <dl className="facts">
        <div>
          <dt>Server</dt>
          <dd data-testid="server-status">Inference server: {serverText}</dd>
        </div>
        <div>
          <dt>Sidebar</dt>
          <dd data-testid="sidebar-state">Sidebar: {sidebarText}</dd>
        </div>
        <div>
          <dt>Last event</dt>
          <dd data-testid="last-event">{lastEvent}</dd>
        </div>
      </dl>
      <button type="button" onClick={toggleSidebar}>
        Toggle sidebar
      </button>
      {error !== null && (
        <p className="error" role="alert" data-testid="error">
          {error}
        </p>
      )}
    </main>
  );
}
