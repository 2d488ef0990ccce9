// Reading the diagram block a reply carries: the model's JSON text, repaired
// where it is commonly broken (cut off, trailing commas, prose around it), and
// normalised so every field has the type the canvas needs. Never throws.

/** Shown in place of a diagram whose data is unreadable or has no nodes. */
export const DIAGRAM_ERROR_TEXT = "Diagram could not be rendered.";

/** Logged (with the parse error) when no repair attempt yields JSON. */
export const DIAGRAM_PARSE_LOG = "Failed to parse diagram data:";

/** Closers tried, in order, after the text as it stands fails to parse. */
const REPAIR_SUFFIXES = ["", "}", "]}", "}]}"] as const;

export interface DiagramPosition {
  x: number;
  y: number;
}

export interface DiagramNode {
  id: string;
  /** Absent when the data gives no usable type; the layout defaults it. */
  type?: string;
  /** Plain text, never markup. */
  label: string;
  position?: DiagramPosition;
}

export interface DiagramEdge {
  /** The given id, else "e-" followed by the edge's index in the list. */
  id: string;
  source: string;
  target: string;
  label?: string;
}

export interface Diagram {
  title?: string;
  nodes: DiagramNode[];
  edges: DiagramEdge[];
}

export type DiagramFailure = "unparseable" | "no-nodes";

export type DiagramReadResult =
  | { ok: true; diagram: Diagram }
  | { ok: false; reason: DiagramFailure };

type Obj = Record<string, unknown>;

function isObj(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Own properties only, so keys such as "constructor" never reach the prototype. */
function own(o: Obj, key: string): unknown {
  return Object.hasOwn(o, key) ? o[key] : undefined;
}

/** Text from a string, a finite number or a boolean; anything else is no text. */
function asText(v: unknown): string | undefined {
  if (typeof v === "string") return v;
  if (typeof v === "number") return Number.isFinite(v) ? String(v) : undefined;
  if (typeof v === "boolean") return String(v);
  return undefined;
}

function nonEmptyText(v: unknown): string | undefined {
  const t = asText(v);
  return t === undefined || t === "" ? undefined : t;
}

/**
 * The largest distance from the origin a given coordinate may have; one further out (a
 * model's 1e308) would put every other node out of sight, and is treated as absent.
 */
export const MAX_COORDINATE = 1_000_000;

/** A finite, sensible number from a number or a numeric string. */
function asCoordinate(v: unknown): number | undefined {
  let n: number | undefined;
  if (typeof v === "number") n = v;
  else if (typeof v === "string" && v.trim() !== "") n = Number(v);
  return n !== undefined && Number.isFinite(n) && Math.abs(n) <= MAX_COORDINATE ? n : undefined;
}

function asPosition(v: unknown): DiagramPosition | undefined {
  if (!isObj(v)) return undefined;
  const x = asCoordinate(own(v, "x"));
  const y = asCoordinate(own(v, "y"));
  return x === undefined || y === undefined ? undefined : { x, y };
}

/** `data.label`, else `label`, else `name`, else "Node". */
function nodeLabel(raw: Obj): string {
  const data = own(raw, "data");
  return (
    (isObj(data) ? nonEmptyText(own(data, "label")) : undefined) ??
    nonEmptyText(own(raw, "label")) ??
    nonEmptyText(own(raw, "name")) ??
    "Node"
  );
}

/**
 * Nodes from a JSON `nodes` value. Entries that are not objects, or have no
 * usable id, are dropped: the canvas cannot draw or connect a node without one.
 * Repeated ids are kept here; the layout keeps the first node of each id.
 */
export function normaliseNodes(raw: unknown): DiagramNode[] {
  if (!Array.isArray(raw)) return [];
  const out: DiagramNode[] = [];
  for (const item of raw) {
    if (!isObj(item)) continue;
    const id = nonEmptyText(own(item, "id"));
    if (id === undefined) continue;
    const node: DiagramNode = { id, label: nodeLabel(item) };
    const type = nonEmptyText(own(item, "type"));
    if (type !== undefined) node.type = type;
    const position = asPosition(own(item, "position"));
    if (position !== undefined) node.position = position;
    out.push(node);
  }
  return out;
}

/**
 * Edges from a JSON `edges` value. Entries without a usable source and target
 * are dropped; edges to unknown ids are kept (they matter to the layout) and
 * left out when drawing, see `connectedEdges`.
 */
export function normaliseEdges(raw: unknown): DiagramEdge[] {
  if (!Array.isArray(raw)) return [];
  const out: DiagramEdge[] = [];
  for (let i = 0; i < raw.length; i++) {
    const item: unknown = raw[i];
    if (!isObj(item)) continue;
    const source = nonEmptyText(own(item, "source"));
    const target = nonEmptyText(own(item, "target"));
    if (source === undefined || target === undefined) continue;
    const edge: DiagramEdge = {
      id: nonEmptyText(own(item, "id")) ?? `e-${i}`,
      source,
      target,
    };
    const label = asText(own(item, "label"));
    if (label !== undefined) edge.label = label;
    out.push(edge);
  }
  return out;
}

/** Only the edges whose source and target are both nodes of the diagram. */
export function connectedEdges(nodes: readonly DiagramNode[], edges: readonly DiagramEdge[]): DiagramEdge[] {
  const ids = new Set<string>();
  for (const n of nodes) ids.add(n.id);
  return edges.filter((e) => ids.has(e.source) && ids.has(e.target));
}

/**
 * The JSON candidate inside the text: trimmed; the span from the first "{" to
 * the last "}" after it, or, for a reply cut off before any closing brace,
 * everything from the first "{" plus "\n]}"; then every comma directly before
 * a "]" or "}" removed.
 */
export function extractDiagramJson(text: string): string {
  let s = text.trim();
  const open = s.indexOf("{");
  if (open !== -1) {
    const close = s.lastIndexOf("}");
    s = close > open ? s.slice(open, close + 1) : `${s.slice(open)}\n]}`;
  }
  return s.replace(/,\s*([\]}])/g, "$1");
}

function parseWithRepairs(json: string): { ok: true; value: unknown } | { ok: false; error: unknown } {
  let error: unknown;
  for (const suffix of REPAIR_SUFFIXES) {
    try {
      return { ok: true, value: JSON.parse(json + suffix) as unknown };
    } catch (e) {
      error = e;
    }
  }
  return { ok: false, error };
}

/** Reads the text between the diagram markers of a reply. */
export function readDiagramData(text: string): DiagramReadResult {
  const parsed = parseWithRepairs(extractDiagramJson(typeof text === "string" ? text : ""));
  if (!parsed.ok) {
    console.error(DIAGRAM_PARSE_LOG, parsed.error);
    return { ok: false, reason: "unparseable" };
  }
  const value = isObj(parsed.value) ? parsed.value : {};
  const nodes = normaliseNodes(own(value, "nodes"));
  if (nodes.length === 0) return { ok: false, reason: "no-nodes" };
  const diagram: Diagram = { nodes, edges: normaliseEdges(own(value, "edges")) };
  const title = asText(own(value, "title"));
  if (title !== undefined) diagram.title = title;
  return { ok: true, diagram };
}
