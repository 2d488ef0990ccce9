// The bridge calls the chat view makes; tests pass their own.

import { invoke, uploadBridge } from "../../bridge";
import { uploadFiles } from "../../uploads/uploadFiles";

export interface ChatBridge {
  invoke: typeof invoke;
  /** Offers the files to handleFileUpload and sends the accepted ones. */
  upload(files: File[]): Promise<unknown>;
}

export const defaultChatBridge: ChatBridge = {
  invoke,
  // uploadBridge is read at call time, so the module loads where only invoke is provided.
  upload: (files) => uploadFiles(files, uploadBridge),
};
