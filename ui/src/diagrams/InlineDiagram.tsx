// A message's diagram: the frame, the title row, "⛶ Maximize & Edit" and a
// 400 px canvas for viewing, or the error box when the data cannot be drawn.

import { useEffect, useMemo, useRef, type MutableRefObject } from "react";
import { ReactFlowProvider, useStoreApi } from "@xyflow/react";
import { drawnInline, inlineDiagramModel, tooLargeText, withMeasuredSizes, type NodeSize } from "./canvasModel";
import { DiagramCanvas } from "./DiagramCanvas";
import { DiagramErrorBox } from "./DiagramErrorBox";
import { useDiagramEditorOpener } from "./editorOpener";
import "./InlineDiagram.css";

type SizeReader = () => Map<string, NodeSize>;

// Gives the frame a way to read the sizes the canvas has measured.
function MeasuredSizes({ into }: { into: MutableRefObject<SizeReader | null> }) {
  const store = useStoreApi();
  useEffect(() => {
    into.current = () => {
      const sizes = new Map<string, NodeSize>();
      for (const [id, node] of store.getState().nodeLookup) {
        const { width, height } = node.measured;
        if (width && height) sizes.set(id, { width, height });
      }
      return sizes;
    };
    return () => {
      into.current = null;
    };
  }, [store, into]);
  return null;
}

export default function InlineDiagram({ data }: { data: string }) {
  // Laid out once per data text; the canvas never writes back into it.
  const model = useMemo(() => inlineDiagramModel(data), [data]);
  const openEditor = useDiagramEditorOpener();
  const sizes = useRef<SizeReader | null>(null);
  if (!model) return <DiagramErrorBox />;

  const maximise = () =>
    openEditor?.({
      nodes: withMeasuredSizes(model.nodes, sizes.current?.() ?? new Map()),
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
      {drawnInline(model) ? (
        <div className="inline-diagram__canvas">
          <ReactFlowProvider>
            <MeasuredSizes into={sizes} />
            <DiagramCanvas
              nodes={model.nodes}
              edges={model.edges}
              nodesDraggable={false}
              nodesConnectable={false}
              elementsSelectable={false}
              deleteKeyCode={null}
              fitOnResize
            />
          </ReactFlowProvider>
        </div>
      ) : (
        // Too many elements to draw here without stalling the page; the editor still opens on it.
        <div className="inline-diagram__too-large" data-testid="diagram-too-large" role="note">
          {tooLargeText(model.nodes.length, model.edges.length)}
        </div>
      )}
    </div>
  );
}
