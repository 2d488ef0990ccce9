import { describe, expect, it } from "vitest";
import type { DocumentStatus, ModelRecord, UploadedDocument } from "../../bridge/types";
import {
  canSubmit,
  chatFlags,
  contextBadge,
  emptyChatText,
  headerPill,
  inputFooter,
  inputPlaceholder,
  submission,
  type ChatInputs,
} from "./chatFlags";

function model(id: string, downloaded: number): ModelRecord {
  return {
    id,
    name: `Model ${id}`,
    description: "",
    size: "1 GB",
    url: "",
    local_path: null,
    downloaded,
    download_progress: downloaded ? 100 : 0,
    created_at: 0,
  };
}

function doc(id: string, status: DocumentStatus): UploadedDocument {
  return { id, fileName: `${id}.txt`, fileSize: 10, fileType: "txt", status, statusMessage: status, chunkCount: 0, uploadedAt: 0 };
}

const REMOTE = { model: "qwen2.5-72b", host: "gpu.example:8000" };

const base: ChatInputs = {
  models: [model("a", 0), model("b", 0)],
  activeModelId: null,
  webSearchEnabled: false,
  isGenerating: false,
  uploadedDocuments: [],
  online: true,
};

describe("chatFlags and the texts drawn from them", () => {
  it.each([
    {
      name: "nothing downloaded, web search off",
      input: {},
      pill: { kind: "warning", text: "Download a model →" },
      flags: { canChat: false, inputLocked: true, webMode: false },
      empty: "download",
      placeholder: "Download a model or enable web search to chat...",
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "nothing downloaded, web search on but offline",
      input: { webSearchEnabled: true, online: false },
      pill: { kind: "warning", text: "Download a model →" },
      flags: { canChat: false, inputLocked: true, webMode: false },
      empty: "download",
      placeholder: "Download a model or enable web search to chat...",
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "nothing downloaded, web search on and online",
      input: { webSearchEnabled: true },
      pill: { kind: "warning", text: "🌐 Web Search Mode" },
      flags: { canChat: true, inputLocked: false, webMode: true },
      empty: "web",
      placeholder: "Message ZentaroGPT...",
      footer: "🌐 Web search + AI Results",
    },
    {
      name: "a model downloaded but none active",
      input: { models: [model("a", 0), model("b", 1)] },
      pill: { kind: "warning", text: "Download a model →" },
      flags: { canChat: true, inputLocked: false, webMode: false },
      empty: "blank",
      placeholder: "Message ZentaroGPT...",
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "the active model downloaded",
      input: { models: [model("a", 0), model("b", 1)], activeModelId: "b" },
      pill: { kind: "model", name: "Model b" },
      flags: { canChat: true, inputLocked: false, webMode: false },
      empty: "blank",
      placeholder: "Message ZentaroGPT...",
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "the active model not downloaded",
      input: { models: [model("a", 0), model("b", 1)], activeModelId: "a" },
      pill: { kind: "warning", text: "Download a model →" },
      flags: { canChat: true, inputLocked: false, webMode: false },
      empty: "blank",
      placeholder: "Message ZentaroGPT...",
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "cannot chat while a reply is still generating",
      input: { isGenerating: true },
      pill: { kind: "warning", text: "Download a model →" },
      flags: { canChat: false, inputLocked: false, webMode: false },
      empty: "download",
      placeholder: "Message ZentaroGPT...",
      footer: "ZentaroGPT runs locally· No data leaves your device",
    },
    {
      name: "one document ready, one embedding, offline mode",
      input: { models: [model("b", 1)], uploadedDocuments: [doc("x", "ready"), doc("y", "embedding")] },
      pill: { kind: "warning", text: "Download a model →" },
      flags: { canChat: true, inputLocked: false, webMode: false, readyDocuments: 1 },
      empty: "blank",
      placeholder: "Ask anything about your 1 document(s)...",
      footer: "📄 1 doc(s) loaded as context · Offline mode",
    },
    {
      name: "two documents ready in web mode",
      input: { webSearchEnabled: true, uploadedDocuments: [doc("x", "ready"), doc("y", "ready"), doc("z", "error")] },
      pill: { kind: "warning", text: "🌐 Web Search Mode" },
      flags: { canChat: true, inputLocked: false, webMode: true, readyDocuments: 2 },
      empty: "web",
      placeholder: "Ask anything about your 2 document(s)...",
      footer: "📄 2 doc(s) loaded as context · 🌐 Web search ON",
    },
    {
      name: "documents ready but input locked",
      input: { uploadedDocuments: [doc("x", "ready")] },
      pill: { kind: "warning", text: "Download a model →" },
      flags: { canChat: false, inputLocked: true, readyDocuments: 1 },
      empty: "download",
      placeholder: "Download a model or enable web search to chat...",
      footer: "📄 1 doc(s) loaded as context · Offline mode",
    },
    {
      name: "nothing downloaded, a remote server answers",
      input: { remoteServer: REMOTE },
      pill: { kind: "remote", name: "qwen2.5-72b", host: "gpu.example:8000" },
      flags: { canChat: true, inputLocked: false, webMode: false },
      empty: "blank",
      placeholder: "Message ZentaroGPT...",
      footer: "Answered by gpu.example:8000 · Documents and chats stay on this computer",
    },
    {
      name: "a remote server with a model downloaded, documents ready",
      input: { remoteServer: REMOTE, models: [model("b", 1)], activeModelId: "b", uploadedDocuments: [doc("x", "ready")] },
      pill: { kind: "remote", name: "qwen2.5-72b", host: "gpu.example:8000" },
      flags: { canChat: true, readyDocuments: 1 },
      empty: "blank",
      placeholder: "Ask anything about your 1 document(s)...",
      footer: "📄 1 doc(s) loaded as context · Answered by gpu.example:8000",
    },
    {
      name: "a remote server in web mode",
      input: { remoteServer: REMOTE, webSearchEnabled: true },
      pill: { kind: "remote", name: "qwen2.5-72b", host: "gpu.example:8000" },
      flags: { canChat: true, webMode: true },
      empty: "web",
      placeholder: "Message ZentaroGPT...",
      footer: "🌐 Web search + answers from gpu.example:8000",
    },
  ])("$name", ({ input, pill, flags, empty, placeholder, footer }) => {
    const f = chatFlags({ ...base, ...input });
    expect(f).toMatchObject(flags);
    expect(headerPill(f)).toEqual(pill);
    expect(emptyChatText(f)).toBe(empty);
    expect(inputPlaceholder(f)).toBe(placeholder);
    expect(inputFooter(f)).toBe(footer);
  });
});

describe("contextBadge", () => {
  it.each([
    { ready: 0, badge: null },
    { ready: 1, badge: { label: "1 docs", title: "1 document(s) loaded as context" } },
    { ready: 3, badge: { label: "3 docs", title: "3 document(s) loaded as context" } },
  ])("$ready ready", ({ ready, badge }) => {
    expect(contextBadge(ready)).toEqual(badge);
  });
});

describe("submitting", () => {
  it.each([
    { text: "hello", generating: false, locked: false, enabled: true, result: { kind: "send", text: "hello" } },
    { text: "  two words \n", generating: false, locked: false, enabled: true, result: { kind: "send", text: "two words" } },
    { text: "   ", generating: false, locked: false, enabled: false, result: { kind: "none" } },
    { text: "", generating: true, locked: false, enabled: true, result: { kind: "stop" } },
    { text: "kept", generating: true, locked: false, enabled: true, result: { kind: "stop" } },
    { text: "hello", generating: false, locked: true, enabled: false, result: { kind: "send", text: "hello" } },
  ])("$text (generating $generating, locked $locked)", ({ text, generating, locked, enabled, result }) => {
    expect(canSubmit(locked, text, generating)).toBe(enabled);
    expect(submission(text, generating)).toEqual(result);
  });
});
