import { describe, expect, it } from "vitest";
import {
  connect,
  diagramJson,
  diagramUpdate,
  drawnInline,
  droppedKind,
  EDGE_LABEL_BG_STYLE,
  EDGE_LABEL_STYLE,
  inlineDiagramModel,
  newPaletteNode,
  nextNodeId,
  pictureFileName,
  relabelEdge,
  tooLargeText,
  withMeasuredSizes,
  type FlowEdge,
} from "./canvasModel";

/** A node as "id:type:label@x,y", and an edge as "id:source>target". */
const nodeText = (n: { id: string; type?: string; data: { label: string; kind: string }; position: { x: number; y: number } }) =>
  `${n.id}:${n.type}/${n.data.kind}:${n.data.label}@${n.position.x},${n.position.y}`;
const edgeText = (e: FlowEdge) => `${e.id}:${e.source}>${e.target}${e.label !== undefined ? `[${String(e.label)}]` : ""}`;

describe("inlineDiagramModel", () => {
  it.each<[string, string, { title?: string; nodes: string[]; edges: string[] } | null]>([
    [
      "one start node, a pill at (-90, 50)",
      '{"nodes":[{"id":"a","type":"start","data":{"label":"A"}}],"edges":[]}',
      { nodes: ["a:start/start:A@-90,50"], edges: [] },
    ],
    [
      "a type none of the ten is the plain box, keeping its type",
      '{"title":"T","nodes":[{"id":"s","type":"service","label":"S"}]}',
      { title: "T", nodes: ["s:default/service:S@-90,50"], edges: [] },
    ],
    [
      "types that name built-in properties are plain boxes too",
      '{"nodes":[{"id":"a","type":"constructor"},{"id":"b","type":"__proto__"},{"id":"c","type":"group"}]}',
      {
        nodes: ["a:default/constructor:Node@-310,50", "b:default/__proto__:Node@-90,50", "c:default/group:Node@130,50"],
        edges: [],
      },
    ],
    [
      "edges without ids are numbered by position; edges to nowhere are not drawn",
      '{"nodes":[{"id":"a"},{"id":"b"},{"id":"c"}],"edges":[{"source":"a","target":"b","label":"go"},{"source":"a","target":"zz"},{"id":"x","source":"a","target":"c"}]}',
      {
        nodes: ["a:process/process:Node@-90,50", "b:process/process:Node@-200,170", "c:process/process:Node@20,170"],
        edges: ["e-0:a>b[go]", "x:a>c"],
      },
    ],
    [
      "an edge id given twice is drawn once",
      '{"nodes":[{"id":"a"},{"id":"b"}],"edges":[{"id":"e","source":"a","target":"b"},{"id":"e","source":"b","target":"a"}]}',
      { nodes: ["a:process/process:Node@0,50", "b:process/process:Node@0,170"], edges: ["e:a>b"] },
    ],
    ["no nodes", '{"title":"T","edges":[]}', null],
    ["no JSON at all", "the model rambled", null],
  ])("%s", (_name, text, expected) => {
    const model = inlineDiagramModel(text);
    if (expected === null) return expect(model).toBeNull();
    expect(model && { title: model.title, nodes: model.nodes.map(nodeText), edges: model.edges.map(edgeText) }).toEqual(
      { title: expected.title, ...expected },
    );
  });

  it("draws every edge lime, animated, right-angled, with the label look", () => {
    const model = inlineDiagramModel('{"nodes":[{"id":"a"},{"id":"b"}],"edges":[{"source":"a","target":"b"}]}');
    expect(model?.edges[0]).toMatchObject({
      type: "smoothstep",
      animated: true,
      markerEnd: { type: "arrowclosed", color: "#a3e635" },
      style: { stroke: "#a3e635", strokeWidth: 2 },
      labelStyle: EDGE_LABEL_STYLE,
      labelBgStyle: EDGE_LABEL_BG_STYLE,
    });
  });
});

describe("inlineDiagramModel on hostile data", () => {
  const many = JSON.stringify({
    nodes: Array.from({ length: 20000 }, (_, i) => ({ id: `n${i}`, data: { label: "x".repeat(80) } })),
    edges: Array.from({ length: 20000 }, (_, i) => ({ source: `n${i}`, target: `n${(i * 7) % 20000}` })),
  });
  it.each<[string, string, string[] | null]>([
    ["nesting 100,000 deep", `{"nodes":${"[".repeat(100000)}`, null],
    ["nodes as an object", '{"nodes":{"id":"a"}}', null],
    ["null", "null", null],
    ["numbers where texts belong", '{"nodes":[{"id":7,"type":3,"label":4.5,"position":{"x":"12","y":"x"}}]}', ["7:default/3:4.5@-90,50"]],
    ["repeated ids keep the first", '{"nodes":[{"id":"a","label":"one"},{"id":"a","label":"two"}]}', ["a:process/process:one@-90,50"]],
    [
      "markup stays text",
      '{"nodes":[{"id":"<img src=x onerror=alert(1)>","label":"<script>alert(1)</script>"}]}',
      ["<img src=x onerror=alert(1)>:process/process:<script>alert(1)</script>@-90,50"],
    ],
  ])("%s", (_name, text, expected) => {
    const model = inlineDiagramModel(text);
    expect(model && model.nodes.map(nodeText)).toEqual(expected);
  });

  it("reads megabytes of diagram", () => {
    expect(many.length).toBeGreaterThan(2_000_000);
    const model = inlineDiagramModel(many);
    expect(model?.nodes).toHaveLength(20000);
    expect(model?.edges).toHaveLength(20000);
  });

  it.each<[string, number, number, boolean]>([
    ["2,000 nodes and 5,000 edges are drawn", 2000, 5000, true],
    ["2,001 nodes are not", 2001, 0, false],
    ["a complete graph of 150 nodes is not", 150, 150 * 149, false],
    ["a complete graph of 70 nodes is", 70, 70 * 69, true],
  ])("%s inline", (_name, nodes, edges, drawn) => {
    const diagram = {
      nodes: Array.from({ length: nodes }, (_, i) => ({ id: `n${i}` })),
      edges: Array.from({ length: edges }, (_, i) => ({ source: `n${i % nodes}`, target: `n${(i + 1 + Math.floor(i / nodes)) % nodes}` })),
    };
    const model = inlineDiagramModel(JSON.stringify(diagram))!;
    expect(model.nodes).toHaveLength(nodes);
    expect(drawnInline(model)).toBe(drawn);
  });

  it("says why a diagram is not drawn", () => {
    expect(tooLargeText(150, 22350)).toBe(
      "This diagram is too large to draw here (150 nodes, 22350 edges). Open it in the editor to see it.",
    );
  });

  it.each([
    ["1e308", "1e308"],
    ["a million and one", "1000001"],
    ["minus 1e300", "-1e300"],
  ])("a coordinate of %s is laid out as if absent", (_name, x) => {
    const model = inlineDiagramModel(`{"nodes":[{"id":"a"},{"id":"b","position":{"x":${x},"y":5}}],"edges":[]}`)!;
    expect(model.nodes.map(nodeText)).toEqual(["a:process/process:Node@-200,50", "b:process/process:Node@20,50"]);
  });
});

describe("withMeasuredSizes", () => {
  it("copies the nodes with the sizes another canvas measured, leaving the originals alone", () => {
    const model = inlineDiagramModel('{"nodes":[{"id":"a","label":"A"},{"id":"b","label":"B"}],"edges":[]}')!;
    const copies = withMeasuredSizes(model.nodes, new Map([["a", { width: 181, height: 52 }]]));
    expect(copies.map((n) => [n.id, n.measured, n.initialWidth])).toEqual([
      ["a", { width: 181, height: 52 }, 160],
      ["b", undefined, 160],
    ]);
    copies[0].data.label = "changed";
    copies[0].position.x = 999;
    expect(model.nodes[0].data.label).toBe("A");
    expect(model.nodes[0].position.x).not.toBe(999);
    expect(model.nodes[0].measured).toBeUndefined();
  });
});

describe("the editor's steps", () => {
  it("numbers new nodes on from wherever the page's counter stands", () => {
    const first = Number(nextNodeId().slice("dndnode_".length));
    const added = [0, 1, 2].map(() => newPaletteNode("process", { x: 5, y: 6 }));
    expect(added.map(nodeText)).toEqual(
      [1, 2, 3].map((k) => `dndnode_${first + k}:process/process:New process@5,6`),
    );
  });

  it.each<[string, string | null]>([
    ["process", "process"],
    ["decision", "decision"],
    ["start", null],
    ["", null],
    ["text/plain", null],
  ])("a drop carrying %j adds %j", (data, kind) => expect(droppedKind(data)).toBe(kind));

  const ab: FlowEdge = { id: "e-0", source: "a", target: "b" };
  it.each<[string, FlowEdge[], Parameters<typeof connect>[1], string[]]>([
    ["a new connection", [], { source: "a", target: "b", sourceHandle: null, targetHandle: null }, ["e-a-b:a>b"]],
    ["the same handles again (null against none)", [ab], { source: "a", target: "b", sourceHandle: null, targetHandle: null }, ["e-0:a>b"]],
    ["the other way round", [ab], { source: "b", target: "a", sourceHandle: null, targetHandle: null }, ["e-0:a>b", "e-b-a:b>a"]],
    [
      "an id already taken",
      [{ id: "e-a-b", source: "x", target: "y" }],
      { source: "a", target: "b", sourceHandle: null, targetHandle: null },
      ["e-a-b:x>y", "e-a-b-1:a>b"],
    ],
  ])("connect: %s", (_name, edges, c, expected) => expect(connect(edges, c).map(edgeText)).toEqual(expected));

  it("a labelled edge without a label look takes the inline one; one with its own keeps it", () => {
    const own = { fill: "red" };
    const edges = relabelEdge([ab, { id: "k", source: "b", target: "a", labelStyle: own }], "e-0", "yes");
    expect(edges[0]).toMatchObject({ label: "yes", labelStyle: EDGE_LABEL_STYLE, labelBgStyle: EDGE_LABEL_BG_STYLE });
    expect(relabelEdge(edges, "k", "no")[1].labelStyle).toBe(own);
  });

  it("shows the model the diagram with positions and given types", () => {
    const nodes = inlineDiagramModel('{"nodes":[{"id":"a","type":"service","label":"A"}]}')!.nodes;
    expect(JSON.parse(diagramJson(nodes, [{ ...ab, label: "L", animated: true }]))).toEqual({
      nodes: [{ id: "a", type: "service", data: { label: "A" }, position: { x: -90, y: 50 } }],
      edges: [{ id: "e-0", source: "a", target: "b", label: "L" }],
    });
  });

  const current: FlowEdge[] = [{ id: "old", source: "p", target: "q" }];
  it.each<[string, string, { nodes: string[]; edges: string[] } | null]>([
    [
      "nodes and edges replace both, laid out against the new edges",
      'Sure! {"nodes":[{"id":"a"},{"id":"b","type":"api"}],"edges":[{"source":"a","target":"b"}]} Done.',
      { nodes: ["a:process/process:Node@-90,50", "b:api/api:Node@-90,170"], edges: ["e-0:a>b"] },
    ],
    [
      "nodes without edges keep the current edges",
      '{"nodes":[{"id":"p"},{"id":"q"}]}',
      { nodes: ["p:process/process:Node@-90,50", "q:process/process:Node@-90,170"], edges: ["old:p>q"] },
    ],
    ["neither empties the canvas", '{"title":"x"}', { nodes: [], edges: ["old:p>q"] }],
    ["an empty reply changes nothing", "", null],
    ["a reply without braces changes nothing", "I cannot do that.", null],
  ])("diagramUpdate: %s", (_name, reply, expected) => {
    const update = diagramUpdate(reply, current);
    expect(update && { nodes: update.nodes.map(nodeText), edges: update.edges.map(edgeText) }).toEqual(expected);
  });

  it("diagramUpdate tries no repair: a broken reply throws for the caller to log", () => {
    expect(() => diagramUpdate('{"nodes":[{"id":"a"},]}', current)).toThrow();
  });

  it.each([
    ["Manual Diagram", "Manual_Diagram.png"],
    ["", "architecture_diagram.png"],
    ["A \t  B\nC", "A_B_C.png"],
  ])("the picture of %j is %j", (title, name) => expect(pictureFileName(title)).toBe(name));
});
