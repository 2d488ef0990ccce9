// Attaching files: the core accepts or refuses each by name and size (asking the user
// where needed), then each accepted file's bytes go, unencoded, to the single-use path the
// core gave it. A File is handed to the transport as it is, so the browser streams it from
// disk instead of reading it into memory.

import type { UploadBridge } from "../bridge/transport";

export type UploadResult =
  | { name: string; accepted: false }
  | { name: string; accepted: true; id: string; error: string | null };

/**
 * Offers the files, then sends the accepted ones side by side. Resolves when every send has
 * settled; a failed send is reported in its result (the core marks that document "error").
 */
export async function uploadFiles(files: ArrayLike<File>, bridge: UploadBridge): Promise<UploadResult[]> {
  const list = Array.from(files);
  if (list.length === 0) return [];
  const tickets = await bridge.offer(list.map((f) => ({ name: f.name, size: f.size })));
  if (tickets.length !== list.length) {
    throw new Error(`handleFileUpload answered ${tickets.length} tickets for ${list.length} files`);
  }
  return Promise.all(
    list.map(async (file, i): Promise<UploadResult> => {
      const ticket = tickets[i];
      if (!ticket.accepted) return { name: file.name, accepted: false };
      try {
        await bridge.send(ticket.upload, file);
        return { name: file.name, accepted: true, id: ticket.id, error: null };
      } catch (err) {
        const error = err instanceof Error ? err.message : String(err);
        console.error(`zentaro: sending ${file.name} failed:`, error);
        return { name: file.name, accepted: true, id: ticket.id, error };
      }
    }),
  );
}
