/** Background hexagon lattice behind the loading logo, drawn once onto a canvas. */

export const HEX_RADIUS = 18;
export const HEX_COLUMN_PITCH = 3 * HEX_RADIUS; // 54
export const HEX_ROW_PITCH = HEX_RADIUS * Math.sqrt(3);
const HEX_MAX_OPACITY = 0.12;
const HEX_MIN_OPACITY = 0.005;

export interface HexCell {
  x: number;
  y: number;
  opacity: number;
}

/** Centres and opacities of the hexagons covering a width × height canvas, faint ones left out. */
export function hexGridCells(width: number, height: number): HexCell[] {
  const cx = width / 2;
  const cy = height / 2;
  const reach = Math.hypot(cx, cy);
  const lastColumn = Math.ceil(width / HEX_COLUMN_PITCH) + 1;
  const lastRow = Math.ceil(height / HEX_ROW_PITCH) + 1;
  const cells: HexCell[] = [];
  for (let row = -1; row <= lastRow; row++) {
    const shift = Math.abs(row % 2) === 1 ? HEX_COLUMN_PITCH / 2 : 0;
    for (let column = -1; column <= lastColumn; column++) {
      const x = column * HEX_COLUMN_PITCH + shift;
      const y = row * HEX_ROW_PITCH;
      const opacity = HEX_MAX_OPACITY - (HEX_MAX_OPACITY * Math.hypot(x - cx, y - cy)) / reach;
      if (opacity < HEX_MIN_OPACITY) continue;
      cells.push({ x, y, opacity });
    }
  }
  return cells;
}

/** The six corners of a pointy-topped hexagon, starting at -30°. */
export function hexCorners(x: number, y: number, radius = HEX_RADIUS): [number, number][] {
  const corners: [number, number][] = [];
  for (let k = 0; k < 6; k++) {
    const angle = ((k * 60 - 30) * Math.PI) / 180;
    corners.push([x + radius * Math.cos(angle), y + radius * Math.sin(angle)]);
  }
  return corners;
}

export type HexPen = Pick<
  CanvasRenderingContext2D,
  "clearRect" | "beginPath" | "moveTo" | "lineTo" | "closePath" | "stroke" | "lineWidth" | "strokeStyle"
>;

/** Strokes the whole lattice; one call per canvas size. */
export function drawHexGrid(pen: HexPen, width: number, height: number): void {
  pen.clearRect(0, 0, width, height);
  pen.lineWidth = 0.6;
  for (const cell of hexGridCells(width, height)) {
    const corners = hexCorners(cell.x, cell.y);
    pen.beginPath();
    pen.moveTo(corners[0][0], corners[0][1]);
    for (let k = 1; k < corners.length; k++) pen.lineTo(corners[k][0], corners[k][1]);
    pen.closePath();
    pen.strokeStyle = `rgba(163, 230, 53, ${cell.opacity})`;
    pen.stroke();
  }
}
