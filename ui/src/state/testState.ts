// Test helper: the core's state as it is before anything has happened.

import type { AppState } from "../bridge/types";

export function initialAppState(): AppState {
  return {
    dbReady: false,
    conversations: [],
    activeConversationId: null,
    messages: [],
    models: [],
    activeModelId: null,
    isGenerating: false,
    streamingContent: "",
    view: "chat",
    sidebarOpen: false,
    webSearchEnabled: false,
    isSearching: false,
    uploadedDocuments: [],
    isProcessingFile: false,
    databaseProblem: null,
    remoteServer: null,
  };
}
