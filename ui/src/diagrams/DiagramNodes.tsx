// The ten node kinds: one component, an icon per kind and a class per kind for
// the look. Each has one incoming handle on top and one outgoing handle below.

import { memo } from "react";
import { Handle, Position, type NodeProps, type NodeTypes } from "@xyflow/react";
import { NODE_KINDS, type FlowNode, type NodeKind } from "./canvasModel";

const ICONS: Record<NodeKind, string> = {
  start: "⏺",
  end: "⏺",
  process: "⚙️",
  decision: "❓",
  database: "💾",
  api: "🌐",
  model: "🧠",
  document: "📄",
  input: "📥",
  output: "📥",
};

function kindOf(type: string | undefined): NodeKind {
  return (NODE_KINDS as readonly string[]).includes(type ?? "") ? (type as NodeKind) : "process";
}

const DiagramNode = memo(function DiagramNode({ type, data }: NodeProps<FlowNode>) {
  const kind = kindOf(type);
  return (
    <div className={`dnode dnode--${kind}`} data-testid="diagram-node" data-kind={kind}>
      {kind === "decision" && <div className="dnode__diamond" />}
      <Handle type="target" position={Position.Top} className="dnode__handle" />
      <div className="dnode__content">
        <span className="dnode__icon" aria-hidden="true">
          {ICONS[kind]}
        </span>
        <span className="dnode__label">{data.label}</span>
      </div>
      <Handle type="source" position={Position.Bottom} className="dnode__handle" />
    </div>
  );
});

/** Every kind drawn by the one component; other types fall to the canvas's plain box. */
export const diagramNodeTypes: NodeTypes = Object.fromEntries(NODE_KINDS.map((k) => [k, DiagramNode]));
