// What the chat view works out from the state at every drawing: whether chatting is
// possible, whether the input is locked, and the texts that depend on those answers.

import type { ModelRecord, RemoteServerShown, UploadedDocument } from "../../bridge/types";

export interface ChatInputs {
  models: ModelRecord[];
  activeModelId: string | null;
  webSearchEnabled: boolean;
  isGenerating: boolean;
  uploadedDocuments: UploadedDocument[];
  online: boolean;
  /** The remote server the questions go to; none when this computer answers. */
  remoteServer?: RemoteServerShown | null;
}

export interface ChatFlags {
  activeModel: ModelRecord | undefined;
  anyDownloaded: boolean;
  webMode: boolean;
  canChat: boolean;
  inputLocked: boolean;
  readyDocuments: number;
  remoteServer: RemoteServerShown | null;
}

export function chatFlags(input: ChatInputs): ChatFlags {
  const activeModel = input.models.find((m) => m.id === input.activeModelId);
  const anyDownloaded = input.models.some((m) => Boolean(m.downloaded));
  const webMode = input.webSearchEnabled && input.online;
  const remoteServer = input.remoteServer ?? null;
  const canChat = anyDownloaded || webMode || remoteServer !== null;
  return {
    activeModel,
    anyDownloaded,
    webMode,
    canChat,
    inputLocked: !canChat && !input.isGenerating,
    readyDocuments: input.uploadedDocuments.filter((d) => d.status === "ready").length,
    remoteServer,
  };
}

export type HeaderPill =
  | { kind: "model"; name: string }
  | { kind: "remote"; name: string; host: string }
  | { kind: "warning"; text: string };

export function headerPill(flags: ChatFlags): HeaderPill {
  if (flags.remoteServer) return { kind: "remote", name: flags.remoteServer.model, host: flags.remoteServer.host };
  const model = flags.activeModel;
  if (model && model.downloaded) return { kind: "model", name: model.name };
  return { kind: "warning", text: flags.webMode ? "🌐 Web Search Mode" : "Download a model →" };
}

/** The context badge beside the pill; null when no document is ready. */
export function contextBadge(readyDocuments: number): { label: string; title: string } | null {
  if (readyDocuments <= 0) return null;
  return { label: `${readyDocuments} docs`, title: `${readyDocuments} document(s) loaded as context` };
}

/** Which sentence the empty chat shows under its heading. */
export function emptyChatText(flags: ChatFlags): "web" | "blank" | "download" {
  if (!flags.canChat) return "download";
  return flags.webMode ? "web" : "blank";
}

export function inputPlaceholder(flags: ChatFlags): string {
  if (flags.inputLocked) return "Download a model or enable web search to chat...";
  if (flags.readyDocuments > 0) return `Ask anything about your ${flags.readyDocuments} document(s)...`;
  return "Message ZentaroGPT...";
}

export function inputFooter(flags: ChatFlags): string {
  // A remote server reads the questions: the footer must not say that nothing leaves.
  const remote = flags.remoteServer?.host;
  if (flags.readyDocuments > 0) {
    const mode = flags.webMode ? "🌐 Web search ON" : remote ? `Answered by ${remote}` : "Offline mode";
    return `📄 ${flags.readyDocuments} doc(s) loaded as context · ${mode}`;
  }
  if (flags.webMode) return remote ? `🌐 Web search + answers from ${remote}` : "🌐 Web search + AI Results";
  if (remote) return `Answered by ${remote} · Documents and chats stay on this computer`;
  return "ZentaroGPT runs locally· No data leaves your device";
}

/** Whether the send button is enabled (and drawn active). */
export function canSubmit(inputLocked: boolean, text: string, isGenerating: boolean): boolean {
  return !inputLocked && (text.trim() !== "" || isGenerating);
}

export type Submission = { kind: "stop" } | { kind: "send"; text: string } | { kind: "none" };

/** What the send button or Enter does with the typed text. */
export function submission(text: string, isGenerating: boolean): Submission {
  if (isGenerating) return { kind: "stop" };
  const trimmed = text.trim();
  return trimmed === "" ? { kind: "none" } : { kind: "send", text: trimmed };
}
