// The editor's node palette: a click adds a node in the middle of the canvas,
// a drag carries the node's type to where it is dropped.

import type { DragEvent } from "react";
import { PALETTE, type NodeKind } from "../canvasModel";

/** The private drag data type a palette entry carries its node type in. */
export const NODE_DRAG_TYPE = "application/x-zentaro-node";

export function NodePalette({ onAdd }: { onAdd(kind: NodeKind): void }) {
  const startDrag = (event: DragEvent, kind: NodeKind) => {
    event.dataTransfer.setData(NODE_DRAG_TYPE, kind);
    event.dataTransfer.effectAllowed = "move";
  };
  return (
    <aside className="diagram-palette" data-testid="diagram-palette">
      <div className="diagram-palette__heading">Click or Drag to add</div>
      {PALETTE.map(({ label, kind }) => (
        <div
          key={kind}
          className="diagram-palette__entry"
          role="button"
          tabIndex={0}
          draggable
          onDragStart={(e) => startDrag(e, kind)}
          onClick={() => onAdd(kind)}
          onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), onAdd(kind))}
        >
          {label}
        </div>
      ))}
    </aside>
  );
}
