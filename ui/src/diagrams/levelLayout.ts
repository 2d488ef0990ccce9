// Level layout: nodes are placed in rows by their distance from the nodes
// nobody points at, each row centred on x = 0. Linear in nodes plus edges
// (apart from ordering each row's outgoing edges).

import type { DiagramNode, DiagramPosition } from "./diagramData";

export const LAYOUT_NODE_WIDTH = 180;
export const LAYOUT_NODE_GAP = 40;
export const LAYOUT_TOP = 50;
export const LAYOUT_ROW_HEIGHT = 120;
export const DEFAULT_NODE_TYPE = "process";

export interface LayoutEdge {
  source: string;
  target: string;
}

export interface CanvasNode {
  id: string;
  type: string;
  data: { label: string };
  position: DiagramPosition;
}

/** The ids in rows: row 0 holds the nodes without incoming edges, in node order. */
export function levelRows(nodes: readonly DiagramNode[], edges: readonly LayoutEdge[]): string[][] {
  const inCount = new Map<string, number>();
  for (const n of nodes) inCount.set(n.id, 0);

  // Outgoing edge indices per source id, ascending because edges are walked in order.
  const outgoing = new Map<string, number[]>();
  for (let i = 0; i < edges.length; i++) {
    const { source, target } = edges[i];
    const count = inCount.get(target);
    if (count !== undefined) inCount.set(target, count + 1);
    if (!inCount.has(source)) continue;
    const list = outgoing.get(source);
    if (list) list.push(i);
    else outgoing.set(source, [i]);
  }

  const first: string[] = [];
  const seen = new Set<string>();
  for (const n of nodes) {
    if (seen.has(n.id)) continue;
    seen.add(n.id);
    if (inCount.get(n.id) === 0) first.push(n.id);
  }

  const rows: string[][] = [];
  const placed = new Set<string>();
  let current = first;
  while (current.length > 0) {
    rows.push(current);
    for (const id of current) placed.add(id);

    // The edges leaving this row, in list order.
    const leaving: number[] = [];
    for (const id of current) {
      const list = outgoing.get(id);
      if (list) for (const i of list) leaving.push(i);
    }
    if (current.length > 1) leaving.sort((a, b) => a - b);

    const next: string[] = [];
    const queued = new Set<string>();
    for (const i of leaving) {
      const target = edges[i].target;
      if (placed.has(target)) continue;
      const count = inCount.get(target);
      if (count === undefined) continue;
      inCount.set(target, count - 1);
      if (count - 1 <= 0 && !queued.has(target)) {
        queued.add(target);
        next.push(target);
      }
    }
    current = next;
  }
  return rows;
}

function toCanvasNode(node: DiagramNode, x: number, y: number): CanvasNode {
  return {
    id: node.id,
    type: node.type ?? DEFAULT_NODE_TYPE,
    data: { label: node.label },
    position: node.position ? { x: node.position.x, y: node.position.y } : { x, y },
  };
}

/**
 * Canvas nodes, row by row, then the nodes no row reached (cycles, or fed by
 * such nodes or by unknown ids) stacked at x = 0 below the rows. A node with
 * its own position keeps it, but still takes its slot. Each id is laid out
 * once, as the first node carrying it.
 */
export function levelLayout(nodes: readonly DiagramNode[], edges: readonly LayoutEdge[]): CanvasNode[] {
  const firstById = new Map<string, DiagramNode>();
  for (const n of nodes) if (!firstById.has(n.id)) firstById.set(n.id, n);

  const rows = levelRows(nodes, edges);
  const out: CanvasNode[] = [];
  const placed = new Set<string>();
  const step = LAYOUT_NODE_WIDTH + LAYOUT_NODE_GAP;

  rows.forEach((row, l) => {
    const k = row.length;
    const x0 = -(LAYOUT_NODE_WIDTH * k + LAYOUT_NODE_GAP * (k - 1)) / 2;
    const y = LAYOUT_TOP + LAYOUT_ROW_HEIGHT * l;
    row.forEach((id, i) => {
      placed.add(id);
      const node = firstById.get(id);
      if (node) out.push(toCanvasNode(node, x0 + step * i, y));
    });
  });

  let y = LAYOUT_TOP + LAYOUT_ROW_HEIGHT * rows.length;
  for (const [id, node] of firstById) {
    if (placed.has(id)) continue;
    out.push(toCanvasNode(node, 0, y));
    y += LAYOUT_ROW_HEIGHT;
  }
  return out;
}
