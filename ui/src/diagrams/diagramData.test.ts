import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import {
  DIAGRAM_ERROR_TEXT,
  DIAGRAM_PARSE_LOG,
  connectedEdges,
  extractDiagramJson,
  readDiagramData,
  type DiagramReadResult,
} from "./diagramData";

const ok = (diagram: Extract<DiagramReadResult, { ok: true }>["diagram"]): DiagramReadResult => ({ ok: true, diagram });
const unparseable: DiagramReadResult = { ok: false, reason: "unparseable" };
const noNodes: DiagramReadResult = { ok: false, reason: "no-nodes" };
const deep = (n: number) => "[".repeat(n) + "]".repeat(n);

let logSpy: MockInstance<typeof console.error>;
beforeEach(() => {
  logSpy = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  logSpy.mockRestore();
});

describe("extractDiagramJson", () => {
  it.each<[string, string, string]>([
    ["prose and fences around the braces", 'Sure:\n```json\n{"a":1}\n```\nbye', '{"a":1}'],
    ["no closing brace gets the closers", '  {"nodes":[  ', '{"nodes":[\n]}'],
    ["a closing brace only before the opening one", '}{"a":', '{"a":\n]}'],
    ["trailing commas go with their whitespace", '{"a":[1, 2 ,\n ] ,\t}', '{"a":[1, 2 ] }'],
    ["text without braces is only trimmed", "  [1,]  ", "[1]"],
  ])("%s", (_name, input, expected) => {
    expect(extractDiagramJson(input)).toBe(expected);
  });
});

describe("readDiagramData", () => {
  it.each<[string, string, DiagramReadResult]>([
    [
      "a well-formed diagram",
      '{"title":"Flow","diagramType":"flowchart","nodes":[{"id":"a","type":"start","data":{"label":"A"}},{"id":"b","label":"B","position":{"x":10,"y":-5}}],"edges":[{"id":"x","source":"a","target":"b","label":"go"}]}',
      ok({
        title: "Flow",
        nodes: [
          { id: "a", type: "start", label: "A" },
          { id: "b", label: "B", position: { x: 10, y: -5 } },
        ],
        edges: [{ id: "x", source: "a", target: "b", label: "go" }],
      }),
    ],
    [
      "prose around the object",
      'Here is the diagram:\n```json\n{"nodes":[{"id":"a"}]}\n```\nHope it helps {:',
      ok({ nodes: [{ id: "a", label: "Node" }], edges: [] }),
    ],
    [
      "cut off after the last node object",
      '{"title":"T","nodes":[{"id":"a","name":"A"},{"id":"b","name":"B"}',
      ok({ title: "T", nodes: [{ id: "a", label: "A" }, { id: "b", label: "B" }], edges: [] }),
    ],
    [
      "cut off inside a node with a nested object",
      '{"nodes":[{"id":"a","data":{"label":"A"}',
      ok({ nodes: [{ id: "a", label: "A" }], edges: [] }),
    ],
    [
      "cut off after a comma",
      '{"nodes":[{"id":"a"},',
      ok({ nodes: [{ id: "a", label: "Node" }], edges: [] }),
    ],
    [
      "trailing commas everywhere",
      '{"nodes":[{"id":"a",},{"id":"b"} , ],"edges":[{"source":"a","target":"b",},],}',
      ok({
        nodes: [{ id: "a", label: "Node" }, { id: "b", label: "Node" }],
        edges: [{ id: "e-0", source: "a", target: "b" }],
      }),
    ],
    [
      "label order: data.label, label, name, Node; empty texts fall through",
      '{"nodes":[{"id":"1","data":{"label":"D"},"label":"L","name":"N"},{"id":"2","data":{"label":""},"label":"L","name":"N"},{"id":"3","data":{},"name":"N"},{"id":"4","data":"x","label":""}]}',
      ok({
        nodes: [
          { id: "1", label: "D" },
          { id: "2", label: "L" },
          { id: "3", label: "N" },
          { id: "4", label: "Node" },
        ],
        edges: [],
      }),
    ],
    [
      "numbers where texts belong become texts",
      '{"title":7,"nodes":[{"id":1,"type":5,"label":42},{"id":2,"label":true}],"edges":[{"id":9,"source":1,"target":2,"label":0}]}',
      ok({
        title: "7",
        nodes: [
          { id: "1", type: "5", label: "42" },
          { id: "2", label: "true" },
        ],
        edges: [{ id: "9", source: "1", target: "2", label: "0" }],
      }),
    ],
    [
      "numeric texts where numbers belong become numbers; anything else drops the position",
      '{"nodes":[{"id":"a","position":{"x":"12.5","y":" -3 "}},{"id":"b","position":{"x":"left","y":1}},{"id":"c","position":{"x":1}},{"id":"d","position":[1,2]},{"id":"e","position":{"x":"","y":0}},{"id":"f","position":{"x":1e999,"y":0}},{"id":"g","position":{"x":1e308,"y":0}},{"id":"h","position":{"x":"-2e6","y":0}},{"id":"i","position":{"x":1000000,"y":-1000000}}]}',
      ok({
        nodes: [
          { id: "a", label: "Node", position: { x: 12.5, y: -3 } },
          { id: "b", label: "Node" },
          { id: "c", label: "Node" },
          { id: "d", label: "Node" },
          { id: "e", label: "Node" },
          { id: "f", label: "Node" },
          { id: "g", label: "Node" },
          { id: "h", label: "Node" },
          { id: "i", label: "Node", position: { x: 1000000, y: -1000000 } },
        ],
        edges: [],
      }),
    ],
    [
      "objects where texts belong are ignored; unusable nodes and edges are dropped",
      '{"title":{"t":1},"nodes":[null,"a",3,[],{"label":"no id"},{"id":""},{"id":{"x":1}},{"id":"ok","type":{},"label":["x"],"name":"Named"}],"edges":[null,{"source":"ok"},{"target":"ok"},{"source":[],"target":"ok"},{"source":"ok","target":"ok","label":{}}]}',
      ok({
        nodes: [{ id: "ok", label: "Named" }],
        edges: [{ id: "e-4", source: "ok", target: "ok" }],
      }),
    ],
    [
      "markup in labels stays plain text",
      '{"nodes":[{"id":"a","label":"<img src=x onerror=alert(1)> **b**"}]}',
      ok({ nodes: [{ id: "a", label: "<img src=x onerror=alert(1)> **b**" }], edges: [] }),
    ],
    [
      "repeated ids and edges to unknown ids are kept for the layout",
      '{"nodes":[{"id":"a","label":"1"},{"id":"a","label":"2"}],"edges":[{"source":"a","target":"ghost"},{"source":"nobody","target":"a"}]}',
      ok({
        nodes: [{ id: "a", label: "1" }, { id: "a", label: "2" }],
        edges: [
          { id: "e-0", source: "a", target: "ghost" },
          { id: "e-1", source: "nobody", target: "a" },
        ],
      }),
    ],
    [
      "prototype names are ordinary keys",
      '{"nodes":[{"id":"constructor","label":"toString"}],"edges":"__proto__"}',
      ok({ nodes: [{ id: "constructor", label: "toString" }], edges: [] }),
    ],
    [
      "deep nesting in a label falls back to the default label",
      `{"nodes":[{"id":"a","data":{"label":${deep(100_000)}}}]}`,
      ok({ nodes: [{ id: "a", label: "Node" }], edges: [] }),
    ],
    ["nodes missing", '{"title":"T","edges":[]}', noNodes],
    ["nodes empty", '{"nodes":[]}', noNodes],
    ["nodes not an array", '{"nodes":{"id":"a"}}', noNodes],
    ["nodes without ids", '{"nodes":[{"label":"A"}]}', noNodes],
    ["cut off before any node", '{"title":"T","nodes":[', noNodes],
    ["a JSON array", "[1,2]", noNodes],
    ["JSON null", "null", noNodes],
    ["empty text", "", unparseable],
    ["plain prose", "I cannot draw that.", unparseable],
    ["unbalanced braces", "{{{{", unparseable],
    ["braces in the wrong order", "} and {", unparseable],
    ["broken inside a string", '{"nodes":[{"id":"a}]}', unparseable],
    ["deep unclosed nesting", `{"nodes":${"[".repeat(200_000)}`, unparseable],
  ])("%s", (_name, input, expected) => {
    expect(readDiagramData(input)).toEqual(expected);
    if (expected.ok || expected.reason === "no-nodes") {
      expect(logSpy).not.toHaveBeenCalled();
    } else {
      expect(logSpy).toHaveBeenCalledTimes(1);
      expect(logSpy.mock.calls[0][0]).toBe(DIAGRAM_PARSE_LOG);
      expect(logSpy.mock.calls[0][1]).toBeInstanceOf(SyntaxError);
    }
  });

  it("reads megabytes of nodes", () => {
    const nodes = Array.from({ length: 50_000 }, (_, i) => ({ id: `n${i}`, data: { label: `Node number ${i}` } }));
    const result = readDiagramData(JSON.stringify({ nodes, edges: [] }));
    expect(result.ok && result.diagram.nodes.length).toBe(50_000);
    expect(result.ok && result.diagram.nodes[49_999]).toEqual({ id: "n49999", label: "Node number 49999" });
  });

  it("has the error box text", () => {
    expect(DIAGRAM_ERROR_TEXT).toBe("Diagram could not be rendered.");
  });
});

describe("connectedEdges", () => {
  const nodes = [
    { id: "a", label: "A" },
    { id: "b", label: "B" },
  ];
  it.each<[string, { source: string; target: string }[], string[]]>([
    ["both ends known", [{ source: "a", target: "b" }], ["e-0"]],
    ["unknown target", [{ source: "a", target: "x" }], []],
    ["unknown source", [{ source: "x", target: "b" }], []],
    [
      "mixed, order kept",
      [
        { source: "b", target: "a" },
        { source: "a", target: "zz" },
        { source: "a", target: "a" },
      ],
      ["e-0", "e-2"],
    ],
  ])("%s", (_name, edges, ids) => {
    const withIds = edges.map((e, i) => ({ ...e, id: `e-${i}` }));
    expect(connectedEdges(nodes, withIds).map((e) => e.id)).toEqual(ids);
  });
});
