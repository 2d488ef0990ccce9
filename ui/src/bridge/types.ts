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

export interface AppState {
  view: "chat" | "models";
  sidebarOpen: boolean;
}

export interface StateSnapshot {
  seq: number;
  state: AppState;
}

export type PatchPath = (string | number)[];

/** "set" replaces the value at `path`; "append" adds `value` to the end of the string at `path`. */
export type PatchOp =
  | { op: "set"; path: PatchPath; value: unknown }
  | { op: "append"; path: PatchPath; value: string };

export interface StatePatch {
  seq: number;
  ops: PatchOp[];
}
