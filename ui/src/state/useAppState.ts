import { useEffect, useState } from "react";
import { invoke, listen } from "../bridge";
import { initialView, StateMirror, type MirrorBridge, type MirrorView } from "./mirror";

const defaultBridge: MirrorBridge = { invoke, listen };

/** The core's application state as mirrored in the page; null until the first snapshot. */
export function useAppState(bridge: MirrorBridge = defaultBridge): MirrorView {
  const [view, setView] = useState<MirrorView>(initialView);
  useEffect(() => {
    const mirror = new StateMirror(bridge, setView);
    mirror.start();
    return () => mirror.stop();
  }, [bridge]);
  return view;
}
