// A message's diagram: the frame, the title row, "⛶ Maximize & Edit" and a
// 400 px canvas for viewing, or the error box when the data cannot be drawn.

import { useMemo } from "react";
import { ReactFlowProvider } from "@xyflow/react";
import { inlineDiagramModel } from "./canvasModel";
import { DiagramCanvas } from "./DiagramCanvas";
import { DiagramErrorBox } from "./DiagramErrorBox";
import { useDiagramEditorOpener } from "./editorOpener";
import "./InlineDiagram.css";

export default function InlineDiagram({ data }: { data: string }) {
  // Laid out once per data text; the canvas never writes back into it.
  const model = useMemo(() => inlineDiagramModel(data), [data]);
  const openEditor = useDiagramEditorOpener();
  if (!model) return <DiagramErrorBox />;

  const maximise = () =>
    openEditor?.({
      nodes: model.nodes.map((n) => ({ ...n, data: { ...n.data }, position: { ...n.position } })),
      edges: model.edges.map((e) => ({ ...e })),
      title: model.title ?? "",
    });

  return (
    <div className="inline-diagram" data-testid="inline-diagram">
      {model.title !== undefined && <div className="inline-diagram__title">{model.title}</div>}
      {openEditor && (
        <button type="button" className="inline-diagram__maximise" onClick={maximise}>
          ⛶ Maximize &amp; Edit
        </button>
      )}
      <div className="inline-diagram__canvas">
        <ReactFlowProvider>
          <DiagramCanvas
            nodes={model.nodes}
            edges={model.edges}
            nodesDraggable={false}
            nodesConnectable={false}
            elementsSelectable={false}
            deleteKeyCode={null}
          />
        </ReactFlowProvider>
      </div>
    </div>
  );
}
