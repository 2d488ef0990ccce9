// The editor's canvas area as a PNG picture, offered as a download.

import { toPng } from "html-to-image";
import { embeddedFontCss } from "./pictureFonts";

export const PICTURE_BACKGROUND = "#141419";

/** Parts of the canvas area that never appear in the picture. */
const LEFT_OUT = ["react-flow__controls", "react-flow__minimap", "diagram-edit-panel"];

const keep = (node: HTMLElement) =>
  !(node instanceof Element && LEFT_OUT.some((name) => node.classList.contains(name)));

export async function savePicture(area: HTMLElement, fileName: string): Promise<void> {
  const url = await toPng(area, {
    backgroundColor: PICTURE_BACKGROUND,
    pixelRatio: window.devicePixelRatio || 1,
    filter: keep,
    // The fonts go along inlined, read by the page itself (see pictureFonts).
    fontEmbedCSS: await embeddedFontCss(area),
  });
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.click();
}
