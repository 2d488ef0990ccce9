import { describe, expect, it } from "vitest";
import type { DiagramNode } from "./diagramData";
import { levelLayout, type LayoutEdge } from "./levelLayout";

const n = (id: string, extra: Partial<DiagramNode> = {}): DiagramNode => ({ id, label: id.toUpperCase(), ...extra });
const e = (pair: string): LayoutEdge => {
  const [source, target] = pair.split(">");
  return { source, target };
};
/** Output as "id@x,y" in output order. */
const placements = (nodes: DiagramNode[], edges: string[]) =>
  levelLayout(nodes, edges.map(e)).map((c) => `${c.id}@${c.position.x},${c.position.y}`);

describe("levelLayout positions and order", () => {
  it.each<[string, DiagramNode[], string[], string[]]>([
    ["one node", [n("a")], [], ["a@-90,50"]],
    ["a fan-out", [n("a"), n("b"), n("c")], ["a>b", "a>c"], ["a@-90,50", "b@-200,170", "c@20,170"]],
    ["a two-node cycle", [n("a"), n("b")], ["a>b", "b>a"], ["a@0,50", "b@0,170"]],
    ["a self-loop", [n("a")], ["a>a"], ["a@0,50"]],
    ["three roots", [n("a"), n("b"), n("c")], [], ["a@-310,50", "b@-90,50", "c@130,50"]],
    [
      "a row follows edge order, not node order",
      [n("a"), n("b"), n("c"), n("d")],
      ["b>d", "a>c"],
      ["a@-200,50", "b@20,50", "d@-200,170", "c@20,170"],
    ],
    [
      "a join waits for all its sources",
      [n("a"), n("b"), n("c"), n("d")],
      ["a>b", "a>c", "b>d", "c>d"],
      ["a@-90,50", "b@-200,170", "c@20,170", "d@-90,290"],
    ],
    [
      "an edge to a node of an earlier row is ignored",
      [n("a"), n("b"), n("c")],
      ["a>b", "b>a", "a>c"],
      ["a@0,50", "b@0,170", "c@0,290"],
    ],
    [
      "edges to unknown ids are ignored, edges from them hold their target back",
      [n("a"), n("b"), n("c")],
      ["a>ghost", "ghost>b", "a>c"],
      ["a@-90,50", "c@-90,170", "b@0,290"],
    ],
    [
      "a node fed from a cycle is stacked with it, in node order, below the rows",
      [n("c"), n("a"), n("x"), n("y")],
      ["a>c", "x>y", "y>x", "y>c"],
      ["a@-90,50", "c@0,170", "x@0,290", "y@0,410"],
    ],
    [
      "a node reached twice from one row is listed once",
      [n("a"), n("b"), n("c")],
      ["a>c", "b>c", "a>c"],
      ["a@-200,50", "b@20,50", "c@-90,170"],
    ],
    [
      "own positions are kept and still take their slots",
      [n("a", { position: { x: 5, y: 6 } }), n("b"), n("d", { position: { x: -1, y: -2 } }), n("c"), n("e")],
      ["c>d", "d>c", "e>c"],
      ["a@5,6", "b@-90,50", "e@130,50", "d@-1,-2", "c@0,290"],
    ],
    ["no nodes", [], ["a>b"], []],
  ])("%s", (_name, nodes, edges, expected) => {
    expect(placements(nodes, edges)).toEqual(expected);
  });
});

describe("levelLayout canvas nodes", () => {
  it.each<[string, DiagramNode[], ReturnType<typeof levelLayout>]>([
    [
      "type, label and position",
      [n("a", { type: "start", label: "A" })],
      [{ id: "a", type: "start", data: { label: "A" }, position: { x: -90, y: 50 } }],
    ],
    [
      "type defaults to process",
      [n("a")],
      [{ id: "a", type: "process", data: { label: "A" }, position: { x: -90, y: 50 } }],
    ],
    [
      "a repeated id is laid out once, as its first node",
      [n("a", { label: "first" }), n("b"), n("a", { label: "second", type: "end" })],
      [
        { id: "a", type: "process", data: { label: "first" }, position: { x: -200, y: 50 } },
        { id: "b", type: "process", data: { label: "B" }, position: { x: 20, y: 50 } },
      ],
    ],
  ])("%s", (_name, nodes, expected) => {
    expect(levelLayout(nodes, [])).toEqual(expected);
  });

  it("does not share position objects with its input", () => {
    const position = { x: 1, y: 2 };
    const [out] = levelLayout([n("a", { position })], []);
    out.position.x = 99;
    expect(position).toEqual({ x: 1, y: 2 });
  });

  it("lays out a long chain row by row", () => {
    const count = 5_000;
    const nodes = Array.from({ length: count }, (_, i) => n(`n${i}`));
    const edges = Array.from({ length: count - 1 }, (_, i) => ({ source: `n${i}`, target: `n${i + 1}` }));
    // Skip edges n(i) -> n(i+2) are each cleared a row before the chain edge into their target.
    for (let i = 0; i + 2 < count; i++) edges.push({ source: `n${i}`, target: `n${i + 2}` });
    const out = levelLayout(nodes, edges);
    expect(out).toHaveLength(count);
    expect(out[count - 1]).toEqual({ id: `n${count - 1}`, type: "process", data: { label: `N${count - 1}` }, position: { x: -90, y: 50 + 120 * (count - 1) } });
  });
});
