import { describe, expect, it } from "vitest";
import { drawHexGrid, hexCorners, hexGridCells, type HexPen } from "./hexGrid";

const ROW = 18 * Math.sqrt(3);
const cells = hexGridCells(580, 580);
const cellAt = (x: number, y: number) =>
  cells.find((c) => Math.abs(c.x - x) < 1e-9 && Math.abs(c.y - y) < 1e-9);

describe("hexGridCells on the 580 × 580 canvas", () => {
  it.each([
    // column, row, x, opacity (undefined: too faint, left out)
    { column: 5, row: 10, x: 270, opacity: 0.11135 },
    { column: 5, row: 9, x: 297, opacity: 0.11657 },
    { column: 6, row: 9, x: 351, opacity: 0.10194 },
    { column: 0, row: 9, x: 27, opacity: 0.043 },
    { column: -1, row: 9, x: -27, opacity: 0.02721 },
    { column: -1, row: 10, x: -54, opacity: 0.01915 },
    { column: 12, row: 10, x: 648, opacity: 0.01506 },
    { column: 0, row: 0, x: 0, opacity: undefined },
    { column: -1, row: -1, x: -27, opacity: undefined },
  ])("column $column row $row sits at x $x with opacity $opacity", ({ row, x, opacity }) => {
    const cell = cellAt(x, row * ROW);
    if (opacity === undefined) expect(cell).toBeUndefined();
    else expect(cell?.opacity).toBeCloseTo(opacity, 5);
  });

  it("spans columns -1 to 12 and rows -1 to 20, odd rows (row -1 too) shifted by half a pitch", () => {
    const xs = cells.map((c) => c.x);
    const ys = cells.map((c) => c.y);
    expect(Math.min(...xs)).toBe(-54);
    expect(Math.max(...xs)).toBe(12 * 54 + 27);
    expect(Math.min(...ys)).toBeCloseTo(-ROW, 9);
    expect(Math.max(...ys)).toBeCloseTo(20 * ROW, 9);
    const topRow = cells.filter((c) => Math.abs(c.y + ROW) < 1e-9);
    expect(topRow.length).toBeGreaterThan(0);
    expect(topRow.every((c) => (c.x - 27) % 54 === 0)).toBe(true);
  });

  it("keeps only opacities between 0.005 and 0.12", () => {
    expect(cells.every((c) => c.opacity >= 0.005 && c.opacity <= 0.12)).toBe(true);
  });
});

describe("hexCorners", () => {
  const s = 18 * Math.cos(Math.PI / 6);
  it.each([
    { k: 0, x: 100 + s, y: 91 },
    { k: 1, x: 100 + s, y: 109 },
    { k: 2, x: 100, y: 118 },
    { k: 3, x: 100 - s, y: 109 },
    { k: 4, x: 100 - s, y: 91 },
    { k: 5, x: 100, y: 82 },
  ])("corner $k of the hexagon at (100, 100) is ($x, $y)", ({ k, x, y }) => {
    const [cx, cy] = hexCorners(100, 100)[k];
    expect(cx).toBeCloseTo(x, 9);
    expect(cy).toBeCloseTo(y, 9);
  });
});

describe("drawHexGrid", () => {
  it("strokes every kept hexagon once as a closed six-corner path", () => {
    const log: string[] = [];
    const styles: string[] = [];
    const pen = {
      lineWidth: 1,
      strokeStyle: "",
      clearRect: () => log.push("clear"),
      beginPath: () => log.push("begin"),
      moveTo: () => log.push("move"),
      lineTo: () => log.push("line"),
      closePath: () => log.push("close"),
      stroke() {
        log.push("stroke");
        styles.push(String(this.strokeStyle));
      },
    } satisfies HexPen;
    drawHexGrid(pen, 580, 580);

    expect(pen.lineWidth).toBe(0.6);
    expect(log.filter((e) => e === "stroke")).toHaveLength(cells.length);
    expect(log.slice(0, 10)).toEqual(["clear", "begin", "move", "line", "line", "line", "line", "line", "close", "stroke"]);
    expect(styles[0]).toBe(`rgba(163, 230, 53, ${cells[0].opacity})`);
  });
});
