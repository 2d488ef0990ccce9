// Shapes exchanged with the native core. The command and event tables that use them
// are generated into commands.gen.ts.

export interface LocalModel {
  name: string;
  path: string;
  size: number;
}

export interface DownloadProgress {
  model_id: string;
  progress: number;
  total: number;
}

export interface Conversation {
  id: string;
  title: string;
  model: string;
  created_at: number;
  updated_at: number;
}

export interface Message {
  id: string;
  conversation_id: string;
  role: "user" | "assistant";
  content: string;
  created_at: number;
  /** Present (always true) only while the reply is still streaming in. */
  streaming?: true;
}

/** What an imported model file says about itself. */
export interface ImportedFacts {
  architecture: string;
  /** "135M", "7B". */
  size_label: string;
  /** "Q4_1"; empty when the file does not say. */
  quantization: string;
  /** Trained context in tokens; 0 when the file does not say. */
  context_length: number;
  /** Bytes. */
  file_size: number;
  /** The user's file it was imported from. */
  source_path: string;
}

export interface ModelRecord {
  id: string;
  name: string;
  description: string;
  size: string;
  url: string;
  local_path: string | null;
  /** 0 or 1. */
  downloaded: number;
  download_progress: number;
  created_at: number;
  /** Only on a model file the user imported. */
  imported?: ImportedFacts;
}

export type DocumentStatus = "uploading" | "extracting" | "embedding" | "ready" | "error";

export interface UploadedDocument {
  id: string;
  fileName: string;
  fileSize: number;
  fileType: string;
  status: DocumentStatus;
  statusMessage: string;
  chunkCount: number;
  uploadedAt: number;
}

/** Why the record store did not open, and the file it is in. */
export interface DatabaseProblem {
  reason: string;
  path: string;
}

/** The whole application state, owned by the core and mirrored by the page. */
export interface AppState {
  dbReady: boolean;
  conversations: Conversation[];
  activeConversationId: string | null;
  messages: Message[];
  models: ModelRecord[];
  activeModelId: string | null;
  isGenerating: boolean;
  streamingContent: string;
  view: "chat" | "models" | "settings";
  sidebarOpen: boolean;
  webSearchEnabled: boolean;
  isSearching: boolean;
  uploadedDocuments: UploadedDocument[];
  isProcessingFile: boolean;
  /** Set while the record store cannot be opened; the loading screen offers a way out. */
  databaseProblem: DatabaseProblem | null;
  /** Set while questions go to a remote server instead of this computer's. */
  remoteServer: RemoteServerShown | null;
}

/** The remote server the questions go to, as the chat header names it. */
export interface RemoteServerShown {
  model: string;
  /** "gpu.example:8000". */
  host: string;
}

/** Which inference server answers, as the settings view shows it; never the key itself. */
export interface InferenceSettings {
  mode: "local" | "remote";
  url: string;
  model: string;
  hasApiKey: boolean;
  /** Where the key is kept; null without one. */
  keyStorage: "keyring" | "file" | null;
}

/** A question the core asks the user; answered with the answerDialog command. */
export interface DialogRequest {
  id: number;
  kind: "alert" | "confirm";
  text: string;
}

/**
 * What became of one file offered to handleFileUpload: refused, or a document whose raw
 * bytes the page sends, once, to `upload`.
 */
export type UploadTicket = { accepted: false } | { accepted: true; id: string; upload: string };

/**
 * A message that matches a search. In `snippet` every matched term stands between U+0002
 * and U+0003; the rest is the message's visible text, to be drawn as text.
 */
export interface SearchHit {
  conversationId: string;
  messageId: string;
  title: string;
  role: "user" | "assistant";
  createdAt: number;
  snippet: string;
}

export interface StateSnapshot {
  seq: number;
  state: AppState;
}

export type PatchPath = (string | number)[];

/**
 * "set" replaces the value at `path` (an index equal to the array's length adds one element);
 * "append" adds `value` to the end of the string at `path`;
 * "remove" deletes the array element at the last index (later elements move down) or the
 * object key at the last key; it must exist.
 */
export type PatchOp =
  | { op: "set"; path: PatchPath; value: unknown }
  | { op: "append"; path: PatchPath; value: string }
  | { op: "remove"; path: PatchPath };

export interface StatePatch {
  seq: number;
  ops: PatchOp[];
}
