// The graph canvas both the inline diagram and the editor draw on: the node
// kinds, fit view on start, zoom 0.5x to 2x, a dot background and the zoom
// controls. Everything else is passed through to the canvas.

import { useEffect, useRef } from "react";
import {
  Background,
  BackgroundVariant,
  Controls,
  ReactFlow,
  useNodesInitialized,
  useReactFlow,
  useStore,
  type ReactFlowProps,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { DEFAULT_EDGE_OPTIONS, type FlowEdge, type FlowNode } from "./canvasModel";
import { diagramNodeTypes } from "./DiagramNodes";
import "./diagrams.css";

export const MIN_ZOOM = 0.5;
export const MAX_ZOOM = 2;

// The canvas reports unknown node types and the like on the console in development; the
// data is model output, so such reports are expected and say nothing about the page.
const ignoreCanvasNotes = () => undefined;

const PRO_OPTIONS = { hideAttribution: true };

// The first fit goes by the node sizes known then (estimates, unless another canvas
// measured them), so the first frame is already framed; when that was by estimates, the
// view is fitted again, once, when every node has its real size.
function FitWhenMeasured({ options }: { options: ReactFlowProps["fitViewOptions"] }) {
  const measured = useNodesInitialized();
  const { fitView } = useReactFlow();
  const fitted = useRef(measured);
  useEffect(() => {
    if (!measured || fitted.current) return;
    fitted.current = true;
    void fitView(options);
  }, [measured, fitView, options]);
  return null;
}

// A canvas that only shows a diagram keeps it framed when its box changes size
// (the window narrowed or widened).
function FitOnResize({ options }: { options: ReactFlowProps["fitViewOptions"] }) {
  const width = useStore((s) => s.width);
  const height = useStore((s) => s.height);
  const { fitView } = useReactFlow();
  const seen = useRef<string | null>(null);
  useEffect(() => {
    if (!width || !height) return;
    const size = `${width}x${height}`;
    const first = seen.current === null;
    if (seen.current === size) return;
    seen.current = size;
    if (!first) void fitView(options);
  }, [width, height, fitView, options]);
  return null;
}

export function DiagramCanvas({
  fitOnResize = false,
  ...props
}: ReactFlowProps<FlowNode, FlowEdge> & { fitOnResize?: boolean }) {
  return (
    <ReactFlow<FlowNode, FlowEdge>
      nodeTypes={diagramNodeTypes}
      defaultEdgeOptions={DEFAULT_EDGE_OPTIONS}
      fitView
      minZoom={MIN_ZOOM}
      maxZoom={MAX_ZOOM}
      proOptions={PRO_OPTIONS}
      onError={ignoreCanvasNotes}
      onlyRenderVisibleElements
      {...props}
    >
      <Background className="diagram-dots" variant={BackgroundVariant.Dots} gap={16} color="#333" />
      <Controls className="diagram-controls" position="bottom-left" />
      {props.fitView !== false && <FitWhenMeasured options={props.fitViewOptions} />}
      {fitOnResize && <FitOnResize options={props.fitViewOptions} />}
    </ReactFlow>
  );
}
