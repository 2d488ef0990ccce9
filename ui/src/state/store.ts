// The page's one store of the core's state: the mirror's view, read by screens through
// selectors with useSyncExternalStore, so a change re-renders only the components whose
// selected value changed. Selectors must return values held in the state (fields, list
// items) or primitives, never freshly built objects.

import { createContext, useContext, useSyncExternalStore } from "react";
import type { AppState } from "../bridge/types";
import { initialView, StateMirror, type MirrorBridge, type MirrorView } from "./mirror";

export class AppStore {
  private view: MirrorView = initialView;
  private readonly listeners = new Set<() => void>();
  private mirror: StateMirror | null = null;

  /** Starts mirroring the core's state through the bridge. */
  start(bridge: MirrorBridge): void {
    this.mirror ??= new StateMirror(bridge, (view) => this.set(view));
    this.mirror.start();
  }

  /** For tests: shows this state as if the core had sent it. */
  set(view: MirrorView): void {
    this.view = view;
    for (const listener of [...this.listeners]) listener();
  }

  getView = (): MirrorView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export const StoreContext = createContext<AppStore>(new AppStore());

/** The selected part of the core's state; `fallback` until the first snapshot. */
export function useAppSelector<T>(select: (state: AppState) => T, fallback: T): T {
  const store = useContext(StoreContext);
  return useSyncExternalStore(store.subscribe, () => {
    const state = store.getView().state;
    return state === null ? fallback : select(state);
  });
}

/** The mirror's failure text, if the last snapshot or patch failed. */
export function useMirrorError(): string | null {
  const store = useContext(StoreContext);
  return useSyncExternalStore(store.subscribe, () => store.getView().error);
}
