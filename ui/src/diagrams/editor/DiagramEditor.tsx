// The diagram editor: a layer over the whole window with the node palette, the
// canvas, the node and line panels, the prompt bar that asks the model for a
// changed diagram, and the picture download. Its lists are its own copies;
// nothing goes back to the message it was opened from. It holds the focus while
// open; Escape closes an open panel, else the editor, and the focus goes back to
// what opened it.

import { useCallback, useRef, useState, type DragEvent } from "react";
import { flushSync } from "react-dom";
import {
  ReactFlowProvider,
  useEdgesState,
  useNodesState,
  useReactFlow,
  type Connection,
} from "@xyflow/react";
import { invoke } from "../../bridge";
import {
  connect,
  diagramJson,
  diagramUpdate,
  droppedKind,
  newPaletteNode,
  pictureFileName,
  relabelEdge,
  relabelNode,
  type FlowEdge,
  type FlowNode,
  type NodeKind,
} from "../canvasModel";
import { DiagramCanvas } from "../DiagramCanvas";
import type { DiagramEditorInit } from "../editorOpener";
import { useAppSelector } from "../../state";
import { useModalFocus } from "../../components/useModalFocus";
import { EditPanel } from "./EditPanel";
import { NodePalette, NODE_DRAG_TYPE } from "./NodePalette";
import { PromptBar } from "./PromptBar";
import { savePicture } from "./savePicture";
import "./DiagramEditor.css";

// The prompt bar floats over the bottom of the canvas; the first view keeps the
// diagram above it.
const EDITOR_FIT = { padding: { top: "40px", right: "40px", left: "40px", bottom: "130px" } } as const;

/** Used when no model is active. */
export const FALLBACK_MODEL_ID = "zentarogpt";

export interface DiagramEditorProps extends DiagramEditorInit {
  onClose(): void;
}

type Editing = { what: "node" | "edge"; id: string; text: string };

function EditorLayer({ nodes: initialNodes, edges: initialEdges, title, onClose }: DiagramEditorProps) {
  const [nodes, setNodes, onNodesChange] = useNodesState<FlowNode>(initialNodes);
  const [edges, setEdges, onEdgesChange] = useEdgesState<FlowEdge>(initialEdges);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [prompt, setPrompt] = useState("");
  const [busy, setBusy] = useState(false);
  const [exporting, setExporting] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  useModalFocus(layer, {
    onEscape: () => {
      if (editing) {
        setEditing(null);
        area.current?.focus({ preventScroll: true });
      } else onClose();
    },
  });
  const flow = useReactFlow<FlowNode, FlowEdge>();
  const activeModelId = useAppSelector((s) => s.activeModelId, null);

  const add = useCallback(
    (kind: NodeKind, at: { x: number; y: number }) =>
      setNodes((list) => [...list, newPaletteNode(kind, flow.screenToFlowPosition(at))]),
    [flow, setNodes],
  );

  const addInMiddle = (kind: NodeKind) => {
    const box = area.current?.getBoundingClientRect();
    if (box) add(kind, { x: box.left + box.width / 2 - 50, y: box.top + box.height / 2 - 50 });
  };

  const onDragOver = (event: DragEvent) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = "move";
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    const kind = droppedKind(event.dataTransfer.getData(NODE_DRAG_TYPE));
    if (kind) add(kind, { x: event.clientX, y: event.clientY });
  };

  const onConnect = useCallback((c: Connection) => setEdges((list) => connect(list, c)), [setEdges]);

  const saveEdit = (text: string) => {
    if (!editing) return;
    if (editing.what === "node") setNodes((list) => relabelNode(list, editing.id, text));
    else setEdges((list) => relabelEdge(list, editing.id, text));
    setEditing(null);
  };

  const generate = async () => {
    const input = prompt.trim();
    if (input === "" || busy) return;
    setBusy(true);
    try {
      const reply = await invoke("generateDiagram", {
        modelId: activeModelId ?? FALLBACK_MODEL_ID,
        input,
        existingDiagram: diagramJson(flow.getNodes(), flow.getEdges()),
      });
      const update = diagramUpdate(reply, flow.getEdges());
      if (update) {
        setNodes(update.nodes);
        setEdges(update.edges);
        setEditing(null);
      }
    } catch (err) {
      console.error("Failed to generate diagram update", err);
    } finally {
      setBusy(false);
      setPrompt("");
    }
  };

  const download = async () => {
    const element = area.current;
    if (!element) return;
    // The mark hides the dots and the zoom controls; it must be drawn before the picture is taken.
    flushSync(() => setExporting(true));
    try {
      await savePicture(element, pictureFileName(title));
    } catch (err) {
      console.error("Oops, something went wrong!", err);
    } finally {
      setExporting(false);
    }
  };

  return (
    <div
      ref={layer}
      className="diagram-editor"
      data-testid="diagram-editor"
      role="dialog"
      aria-modal="true"
      aria-label="Diagram editor"
      tabIndex={-1}
    >
      <header className="diagram-editor__header">
        <div className="diagram-editor__title">{title === "" ? "Diagram Editor" : title}</div>
        <div className="diagram-editor__actions">
          <button
            type="button"
            className="diagram-editor__button diagram-editor__button--primary"
            onClick={() => void download()}
          >
            ⬇️ Download Image
          </button>
          <button type="button" className="diagram-editor__button" onClick={onClose}>
            ✖ Close
          </button>
        </div>
      </header>
      <div className="diagram-editor__body">
        <NodePalette onAdd={addInMiddle} />
        <div
          ref={area}
          className={`diagram-editor__area${exporting ? " is-exporting" : ""}`}
          data-testid="diagram-canvas-area"
          tabIndex={-1}
          onDragOver={onDragOver}
          onDrop={onDrop}
        >
          <DiagramCanvas
            nodes={nodes}
            edges={edges}
            onNodesChange={onNodesChange}
            onEdgesChange={onEdgesChange}
            onConnect={onConnect}
            fitViewOptions={EDITOR_FIT}
            onNodeClick={(_, node) => setEditing({ what: "node", id: node.id, text: node.data.label })}
            onEdgeClick={(_, edge) =>
              setEditing({ what: "edge", id: edge.id, text: typeof edge.label === "string" ? edge.label : "" })
            }
            onPaneClick={() => setEditing(null)}
            onDelete={({ nodes: gone, edges: cut }) => {
              if (editing && [...gone, ...cut].some((x) => x.id === editing.id)) setEditing(null);
            }}
          />
          {editing && (
            <EditPanel
              key={`${editing.what}:${editing.id}`}
              heading={editing.what === "node" ? "Edit Node Name" : "Edit Line Label"}
              placeholder={editing.what === "node" ? "Node name" : "Line name"}
              initial={editing.text}
              onSave={saveEdit}
            />
          )}
          <PromptBar value={prompt} busy={busy} onChange={setPrompt} onSubmit={() => void generate()} />
        </div>
      </div>
    </div>
  );
}

export default function DiagramEditor(props: DiagramEditorProps) {
  return (
    <ReactFlowProvider>
      <EditorLayer {...props} />
    </ReactFlowProvider>
  );
}
