import { describe, expect, it, vi } from "vitest";
import type { UploadTicket } from "../bridge/types";
import type { UploadBridge } from "../bridge/transport";
import { uploadFiles } from "./uploadFiles";

function file(name: string, text: string): File {
  return new File([text], name, { type: "application/octet-stream" });
}

function stubBridge(tickets: UploadTicket[], failing: Record<string, string> = {}) {
  const sent: { path: string; body: Blob }[] = [];
  const bridge: UploadBridge = {
    offer: vi.fn(async () => tickets),
    send: vi.fn(async (path: string, body: Blob) => {
      if (failing[path]) throw new Error(failing[path]);
      sent.push({ path, body });
    }),
  };
  return { bridge, sent };
}

describe("uploadFiles", () => {
  it.each([
    {
      name: "every file accepted",
      files: [file("a.txt", "alpha"), file("b.pdf", "%PDF-1.4")],
      tickets: [
        { accepted: true, id: "d1", upload: "/api/upload/1" },
        { accepted: true, id: "d2", upload: "/api/upload/2" },
      ] as UploadTicket[],
      results: [
        { name: "a.txt", accepted: true, id: "d1", error: null },
        { name: "b.pdf", accepted: true, id: "d2", error: null },
      ],
      sentTo: ["/api/upload/1", "/api/upload/2"],
    },
    {
      name: "a refused file in the middle is not sent",
      files: [file("a.txt", "alpha"), file("run.exe", "MZ"), file("c.png", "png")],
      tickets: [
        { accepted: true, id: "d1", upload: "/api/upload/1" },
        { accepted: false },
        { accepted: true, id: "d3", upload: "/api/upload/3" },
      ] as UploadTicket[],
      results: [
        { name: "a.txt", accepted: true, id: "d1", error: null },
        { name: "run.exe", accepted: false },
        { name: "c.png", accepted: true, id: "d3", error: null },
      ],
      sentTo: ["/api/upload/1", "/api/upload/3"],
    },
    {
      name: "everything refused",
      files: [file("notes", "x")],
      tickets: [{ accepted: false }] as UploadTicket[],
      results: [{ name: "notes", accepted: false }],
      sentTo: [],
    },
  ])("$name", async ({ files, tickets, results, sentTo }) => {
    const { bridge, sent } = stubBridge(tickets);
    expect(await uploadFiles(files, bridge)).toEqual(results);
    expect(bridge.offer).toHaveBeenCalledWith(files.map((f) => ({ name: f.name, size: f.size })));
    expect(sent.map((s) => s.path).sort()).toEqual(sentTo);
    // The File itself goes to the transport: its bytes are streamed, not copied into text.
    for (const s of sent) expect(files).toContain(s.body);
  });

  it("reports a failed send in its own result and still sends the others", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const files = [file("a.txt", "alpha"), file("b.txt", "beta")];
    const { bridge, sent } = stubBridge(
      [
        { accepted: true, id: "d1", upload: "/api/upload/1" },
        { accepted: true, id: "d2", upload: "/api/upload/2" },
      ],
      { "/api/upload/1": "Upload failed: the file's bytes arrived incomplete" },
    );
    expect(await uploadFiles(files, bridge)).toEqual([
      { name: "a.txt", accepted: true, id: "d1", error: "Upload failed: the file's bytes arrived incomplete" },
      { name: "b.txt", accepted: true, id: "d2", error: null },
    ]);
    expect(sent.map((s) => s.path)).toEqual(["/api/upload/2"]);
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });

  it("offers nothing for an empty selection and fails loudly on a mismatched reply", async () => {
    const { bridge } = stubBridge([]);
    expect(await uploadFiles([], bridge)).toEqual([]);
    expect(bridge.offer).not.toHaveBeenCalled();
    await expect(uploadFiles([file("a.txt", "a")], bridge)).rejects.toThrow("answered 0 tickets for 1 files");
  });

  it("passes on the core's refusal of the whole call", async () => {
    const bridge: UploadBridge = {
      offer: () => Promise.reject(new Error("invalid args `files` for command `handleFileUpload`")),
      send: vi.fn(),
    };
    await expect(uploadFiles([file("a.txt", "a")], bridge)).rejects.toThrow("invalid args");
    expect(bridge.send).not.toHaveBeenCalled();
  });
});
