// The chat view's flags for the current state and network.

import { useMemo, useSyncExternalStore } from "react";
import type { ModelRecord, UploadedDocument } from "../../bridge/types";
import { useAppSelector } from "../../state";
import { chatFlags, type ChatFlags } from "./chatFlags";

const NO_MODELS: ModelRecord[] = [];
const NO_DOCUMENTS: UploadedDocument[] = [];

function subscribeOnline(listener: () => void): () => void {
  window.addEventListener("online", listener);
  window.addEventListener("offline", listener);
  return () => {
    window.removeEventListener("online", listener);
    window.removeEventListener("offline", listener);
  };
}

/** The web view's online flag. */
export function useOnline(): boolean {
  return useSyncExternalStore(subscribeOnline, () => navigator.onLine);
}

export function useChatFlags(): ChatFlags {
  const models = useAppSelector((s) => s.models, NO_MODELS);
  const activeModelId = useAppSelector((s) => s.activeModelId, null);
  const webSearchEnabled = useAppSelector((s) => s.webSearchEnabled, false);
  const isGenerating = useAppSelector((s) => s.isGenerating, false);
  const uploadedDocuments = useAppSelector((s) => s.uploadedDocuments, NO_DOCUMENTS);
  const remoteServer = useAppSelector((s) => s.remoteServer, null);
  const online = useOnline();
  return useMemo(
    () => chatFlags({ models, activeModelId, webSearchEnabled, isGenerating, uploadedDocuments, online, remoteServer }),
    [models, activeModelId, webSearchEnabled, isGenerating, uploadedDocuments, online, remoteServer],
  );
}
