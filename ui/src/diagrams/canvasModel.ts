// What the canvas draws, as plain data: diagram nodes and edges turned into
// canvas elements, the looks edges take, the editor's pure steps (new nodes,
// connections, the model's reply applied) and the picture's file name.

import { MarkerType, type Connection, type Edge, type Node } from "@xyflow/react";
import {
  connectedEdges,
  normaliseEdges,
  normaliseNodes,
  readDiagramData,
  type DiagramEdge,
  type DiagramNode,
} from "./diagramData";
import { levelLayout, type CanvasNode } from "./levelLayout";

/** The ten node kinds with their own look, in no particular order. */
export const NODE_KINDS = [
  "start",
  "end",
  "process",
  "decision",
  "database",
  "api",
  "model",
  "document",
  "input",
  "output",
] as const;
export type NodeKind = (typeof NODE_KINDS)[number];

const KIND_SET: ReadonlySet<string> = new Set(NODE_KINDS);
export const isNodeKind = (type: string): type is NodeKind => KIND_SET.has(type);

/** The canvas's own plain box, used for every type that is none of the ten. */
export const PLAIN_NODE_TYPE = "default";

/** The class of nodes drawn by the kinds' own component. */
export const KIND_NODE_CLASS = "dnode-wrap";

/** A canvas node's data: the label, and the type the diagram gave it. */
export type FlowNodeData = { label: string; kind: string };
export type FlowNode = Node<FlowNodeData>;
export type FlowEdge = Edge;

export const EDGE_COLOR = "#a3e635";
export const EDGE_LINE = { stroke: EDGE_COLOR, strokeWidth: 2 } as const;
export const EDGE_ARROW = { type: MarkerType.ArrowClosed, color: EDGE_COLOR } as const;
export const EDGE_LABEL_STYLE = { fill: "#f4f4f5", fontWeight: 600, fontSize: 11 } as const;
export const EDGE_LABEL_BG_STYLE = { fill: "#141419", fillOpacity: 0.8 } as const;

/** The arrow head and line of edges that bring none of their own (the editor's default). */
export const DEFAULT_EDGE_OPTIONS = { markerEnd: EDGE_ARROW, style: EDGE_LINE } as const;

/**
 * A canvas node. Types that are none of the ten are drawn as the plain box;
 * the given type stays in `data.kind`, so the diagram written back keeps it.
 * (Looking a model-given type up among the canvas's components directly would
 * let names such as "constructor" pick up things that are no component.)
 */
export function toFlowNode(node: CanvasNode): FlowNode {
  const known = isNodeKind(node.type);
  const out: FlowNode = {
    id: node.id,
    type: known ? node.type : PLAIN_NODE_TYPE,
    data: { label: node.data.label, kind: node.type },
    position: node.position,
  };
  // The canvas gives "input" and "output" nodes a look of its own; this class sets it aside.
  if (known) out.className = KIND_NODE_CLASS;
  // A size to go by until the node is measured, so the first frame can already fit the
  // view and draw the edges.
  out.initialWidth = node.type === "decision" ? 100 : 160;
  out.initialHeight = node.type === "decision" ? 100 : 44;
  return out;
}

/** An edge in the inline diagram's look: right-angled with curved bends, animated, lime. */
export function styledEdge(edge: DiagramEdge): FlowEdge {
  return {
    id: edge.id,
    source: edge.source,
    target: edge.target,
    label: edge.label,
    type: "smoothstep",
    animated: true,
    markerEnd: EDGE_ARROW,
    style: EDGE_LINE,
    labelStyle: EDGE_LABEL_STYLE,
    labelBgStyle: EDGE_LABEL_BG_STYLE,
  };
}

/** An edge as the model's reply gives it: drawn with the editor's defaults only. */
function plainEdge(edge: DiagramEdge): FlowEdge {
  const out: FlowEdge = { id: edge.id, source: edge.source, target: edge.target };
  if (edge.label !== undefined) out.label = edge.label;
  return out;
}

/** Keeps the first edge of every id: the canvas tells edges apart by id. */
function uniqueIds<T extends { id: string }>(items: readonly T[]): T[] {
  const seen = new Set<string>();
  return items.filter((item) => (seen.has(item.id) ? false : (seen.add(item.id), true)));
}

export interface InlineDiagramModel {
  title?: string;
  nodes: FlowNode[];
  edges: FlowEdge[];
}

/** A diagram with more nodes or edges than these is not drawn inside a message. */
export const MAX_INLINE_NODES = 2000;
export const MAX_INLINE_EDGES = 5000;

/** Whether the message draws the diagram itself, or only offers the editor. */
export function drawnInline(model: InlineDiagramModel): boolean {
  return model.nodes.length <= MAX_INLINE_NODES && model.edges.length <= MAX_INLINE_EDGES;
}

/** Shown in place of a diagram too large to draw inside a message. */
export function tooLargeText(nodes: number, edges: number): string {
  return `This diagram is too large to draw here (${nodes} nodes, ${edges} edges). Open it in the editor to see it.`;
}

/** A message's diagram block read, laid out and styled; null when it cannot be drawn. */
export function inlineDiagramModel(text: string): InlineDiagramModel | null {
  const read = readDiagramData(text);
  if (!read.ok) return null;
  const { nodes, edges, title } = read.diagram;
  const model: InlineDiagramModel = {
    nodes: levelLayout(nodes, edges).map(toFlowNode),
    edges: uniqueIds(connectedEdges(nodes, edges)).map(styledEdge),
  };
  if (title !== undefined && title !== "") model.title = title;
  return model;
}

// ---- the editor ---------------------------------------------------------------------

let nodeCounter = 0;

/** "dndnode_0", "dndnode_1", ...: counted across all editors for the life of the page. */
export type NodeSize = { width: number; height: number };

/**
 * Copies of the nodes for another canvas, carrying the sizes this one measured: that
 * canvas can then fit its view and show the nodes in its first frame without waiting to
 * measure them. Nodes without a size keep their estimate.
 */
export function withMeasuredSizes(nodes: readonly FlowNode[], sizes: ReadonlyMap<string, NodeSize>): FlowNode[] {
  return nodes.map((n) => {
    const size = sizes.get(n.id);
    const copy: FlowNode = { ...n, data: { ...n.data }, position: { ...n.position } };
    if (size) copy.measured = { ...size };
    return copy;
  });
}

export function nextNodeId(): string {
  return `dndnode_${nodeCounter++}`;
}

/** A node added from the palette: "New " and its type, at the given canvas position. */
export function newPaletteNode(kind: NodeKind, position: { x: number; y: number }): FlowNode {
  return toFlowNode({ id: nextNodeId(), type: kind, data: { label: `New ${kind}` }, position });
}

/** The palette's entries, in order, with the type each adds. */
export const PALETTE: readonly { label: string; kind: NodeKind }[] = [
  { label: "⚙️ Process", kind: "process" },
  { label: "💾 Database", kind: "database" },
  { label: "🌐 API", kind: "api" },
  { label: "🧠 AI Model", kind: "model" },
  { label: "📄 Document", kind: "document" },
  { label: "❓ Decision", kind: "decision" },
  { label: "📥 Input", kind: "input" },
  { label: "📥 Output", kind: "output" },
];

const PALETTE_KINDS: ReadonlySet<string> = new Set(PALETTE.map((p) => p.kind));

/** The type a drop carries, when it is one of the palette's; anything else is no drop. */
export function droppedKind(data: string): NodeKind | null {
  return PALETTE_KINDS.has(data) && isNodeKind(data) ? data : null;
}

const sameHandle = (a: string | null | undefined, b: string | null | undefined) => (a ?? null) === (b ?? null);

/**
 * The edges with a connection drawn by the user added, in the inline diagram's
 * look; unchanged when an edge already joins the same handles.
 */
export function connect(edges: readonly FlowEdge[], c: Connection): FlowEdge[] {
  const repeats = edges.some(
    (e) =>
      e.source === c.source &&
      e.target === c.target &&
      sameHandle(e.sourceHandle, c.sourceHandle) &&
      sameHandle(e.targetHandle, c.targetHandle),
  );
  if (repeats) return edges as FlowEdge[];
  const taken = new Set(edges.map((e) => e.id));
  let id = `e-${c.source}-${c.target}`;
  for (let n = 1; taken.has(id); n++) id = `e-${c.source}-${c.target}-${n}`;
  const edge: FlowEdge = {
    id,
    source: c.source,
    target: c.target,
    type: "smoothstep",
    animated: true,
    markerEnd: EDGE_ARROW,
    style: EDGE_LINE,
  };
  if (c.sourceHandle) edge.sourceHandle = c.sourceHandle;
  if (c.targetHandle) edge.targetHandle = c.targetHandle;
  return [...edges, edge];
}

/** Sets an edge's label; an edge without a label look takes the inline diagram's. */
export function relabelEdge(edges: readonly FlowEdge[], id: string, label: string): FlowEdge[] {
  return edges.map((e) =>
    e.id !== id
      ? e
      : {
          ...e,
          label,
          labelStyle: e.labelStyle ?? EDGE_LABEL_STYLE,
          labelBgStyle: e.labelBgStyle ?? EDGE_LABEL_BG_STYLE,
        },
  );
}

export function relabelNode(nodes: readonly FlowNode[], id: string, label: string): FlowNode[] {
  return nodes.map((n) => (n.id !== id ? n : { ...n, data: { ...n.data, label } }));
}

/** The diagram as the model is shown it: {"nodes": [...], "edges": [...]}, positions included. */
export function diagramJson(nodes: readonly FlowNode[], edges: readonly FlowEdge[]): string {
  return JSON.stringify({
    nodes: nodes.map((n) => ({
      id: n.id,
      type: n.data.kind,
      data: { label: n.data.label },
      position: { x: n.position.x, y: n.position.y },
    })),
    edges: edges.map((e) => {
      const out: Record<string, unknown> = { id: e.id, source: e.source, target: e.target };
      if (typeof e.label === "string") out.label = e.label;
      return out;
    }),
  });
}

export interface DiagramUpdate {
  nodes: FlowNode[];
  edges: FlowEdge[];
}

/**
 * The diagram the model's reply describes: the span from the first "{" to the
 * last "}" parsed as it stands (throws when it is no JSON). Its nodes are laid
 * out against the new edges; without `edges` the current ones stay. Null when
 * the reply holds no such span: nothing changes then.
 */
export function diagramUpdate(reply: string, currentEdges: readonly FlowEdge[]): DiagramUpdate | null {
  const open = reply.indexOf("{");
  const close = reply.lastIndexOf("}");
  if (open === -1 || close <= open) return null;
  const value: unknown = JSON.parse(reply.slice(open, close + 1));
  const obj = typeof value === "object" && value !== null && !Array.isArray(value) ? value : {};
  const rawNodes = Object.hasOwn(obj, "nodes") ? (obj as { nodes: unknown }).nodes : undefined;
  const rawEdges = Object.hasOwn(obj, "edges") ? (obj as { edges: unknown }).edges : undefined;
  const nodes: DiagramNode[] = normaliseNodes(rawNodes);
  const edges = Array.isArray(rawEdges) ? uniqueIds(normaliseEdges(rawEdges)).map(plainEdge) : [...currentEdges];
  return { nodes: levelLayout(nodes, edges).map(toFlowNode), edges };
}

/** The picture's file name: whitespace runs of the title as "_", else "architecture_diagram". */
export function pictureFileName(title: string): string {
  return title === "" ? "architecture_diagram.png" : `${title.replace(/\s+/g, "_")}.png`;
}
