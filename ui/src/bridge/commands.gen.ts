// Generated from the native command table by zentarogpt-bridge-types. Do not edit.
import type { DialogRequest, DownloadProgress, InferenceSettings, LocalModel, SearchHit, StatePatch, StateSnapshot, UploadTicket } from "./types";

export interface BridgeCommands {
  "start_inference_server": { args: { "modelPath": string; "nCtx"?: number | null; "nThreads"?: number | null; "nGpuLayers"?: number | null }; reply: number };
  "stop_inference_server": { args: Record<string, never>; reply: boolean };
  "get_server_status": { args: Record<string, never>; reply: boolean };
  "list_local_models": { args: Record<string, never>; reply: LocalModel[] };
  "download_model_native": { args: { "modelId": string; "url": string }; reply: string };
  "delete_model_native": { args: { "modelId": string }; reply: boolean };
  "open_url": { args: { "url": string }; reply: null };
  "getState": { args: Record<string, never>; reply: StateSnapshot };
  "getSiteIconsHost": { args: Record<string, never>; reply: string };
  "getLocalPicturesAllowed": { args: Record<string, never>; reply: boolean };
  "dispatch": { args: { "type": string; "payload"?: unknown }; reply: null };
  "sendMessage": { args: { "text": string }; reply: null };
  "stopGeneration": { args: Record<string, never>; reply: null };
  "startNewChat": { args: Record<string, never>; reply: null };
  "loadConversation": { args: { "id": string }; reply: null };
  "removeConversation": { args: { "id": string }; reply: null };
  "selectModel": { args: { "id": string }; reply: null };
  "downloadModel": { args: { "id": string }; reply: null };
  "removeModel": { args: { "id": string }; reply: null };
  "importModel": { args: { "path": string }; reply: string };
  "chooseModelFile": { args: Record<string, never>; reply: string | null };
  "toggleWebSearch": { args: Record<string, never>; reply: null };
  "handleFileUpload": { args: { "files": { name: string; size: number }[] }; reply: UploadTicket[] };
  "removeDocument": { args: { "id": string }; reply: null };
  "clearAllDocuments": { args: Record<string, never>; reply: null };
  "searchConversations": { args: { "query": string }; reply: SearchHit[] };
  "regenerateReply": { args: Record<string, never>; reply: null };
  "editLastQuestion": { args: { "text": string }; reply: null };
  "exportConversation": { args: { "id": string; "format": "markdown" | "json" }; reply: string };
  "importConversation": { args: { "json": string }; reply: string };
  "copyToClipboard": { args: { "text": string }; reply: null };
  "answerDialog": { args: { "id": number; "ok": boolean }; reply: null };
  "quit": { args: Record<string, never>; reply: null };
  "startWithNewDatabase": { args: Record<string, never>; reply: null };
  "generateDiagram": { args: { "modelId": string; "input": string; "existingDiagram"?: string | null }; reply: string };
  "getInferenceSettings": { args: Record<string, never>; reply: InferenceSettings };
  "setInferenceSettings": { args: { "mode": "local" | "remote"; "url"?: string | null; "model"?: string | null; "apiKey"?: string | null }; reply: InferenceSettings };
  "testInferenceServer": { args: { "url": string; "apiKey"?: string | null }; reply: { models: string[] } };
  "getDataFolder": { args: Record<string, never>; reply: string };
}

export interface BridgeEvents {
  "download-progress": DownloadProgress;
  "state": StatePatch;
  "dialog": DialogRequest;
}

/** The document types the core accepts, as a file chooser's accept list. */
export const ACCEPTED_FILES = ".pdf,.docx,.txt,.png,.jpg,.jpeg,.webp";
