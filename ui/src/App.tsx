import { useEffect, useState, type ComponentType } from "react";
import { MINIMUM_LOADING_MS, showsShell } from "./loadingGate";
import { LoadingScreen } from "./screens/LoadingScreen";
import { useAppSelector } from "./state";
import "./App.css";

// The shell's code is loaded when it is due, not before: the first paint waits only for the
// loading screen's code, and evaluating the shell's code and styles never costs the loading
// screen's animation a frame.
const loadShell = () => import("./AppShell");

const SHELL_READY = "ZentaroGPT is ready";

/** The loading screen until the store is open and its minimum time has passed, then the shell. */
export function App() {
  const dbReady = useAppSelector((s) => s.dbReady, false);
  const [minimumPassed, setMinimumPassed] = useState(false);
  const [Shell, setShell] = useState<ComponentType | null>(null);

  useEffect(() => {
    const timer = setTimeout(() => setMinimumPassed(true), MINIMUM_LOADING_MS);
    return () => clearTimeout(timer);
  }, []);

  const due = showsShell(dbReady, minimumPassed, Shell !== null);
  useEffect(() => {
    if (!due || Shell) return;
    let live = true;
    loadShell().then(
      (module) => live && setShell(() => module.default),
      (err: unknown) => console.error("zentaro: the app shell failed to load", err),
    );
    return () => {
      live = false;
    };
  }, [due, Shell]);

  // One polite status for the whole start: "Loading" while the loading screen shows, then the
  // shell's arrival, each read once.
  return (
    <>
      <p className="visually-hidden" role="status" data-testid="start-status">
        {Shell ? SHELL_READY : "Loading"}
      </p>
      {Shell ? <Shell /> : <LoadingScreen />}
    </>
  );
}
