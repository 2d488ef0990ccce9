// Shows the questions the core asks (the "dialog" event) with the page's own alert and
// confirm boxes and sends the answer back with answerDialog. The core waits for that answer,
// so one is always sent: false when the question cannot be shown.

import { reportFailure } from "./report";
import type { DialogRequest } from "./types";

export interface DialogBridge {
  listen(event: "dialog", handler: (request: DialogRequest) => void): () => void;
  invoke(cmd: "answerDialog", args: { id: number; ok: boolean }): Promise<unknown>;
}

export interface DialogUi {
  alert(text: string): void;
  confirm(text: string): boolean;
}

function ask(ui: DialogUi, request: DialogRequest): boolean {
  try {
    switch (request.kind) {
      case "alert":
        ui.alert(request.text);
        return true;
      case "confirm":
        return ui.confirm(request.text) === true;
      default:
        console.error("zentaro: unknown dialog kind", request);
        return false;
    }
  } catch (err) {
    console.error("zentaro: dialog could not be shown", err);
    return false;
  }
}

/** Answers every dialog request until the returned function is called. */
export function startDialogResponder(bridge: DialogBridge, ui: DialogUi): () => void {
  return bridge.listen("dialog", (request) => {
    const ok = ask(ui, request);
    const report = reportFailure(`answering dialog ${request.id}`);
    try {
      bridge.invoke("answerDialog", { id: request.id, ok }).catch(report);
    } catch (err) {
      report(err);
    }
  });
}
