// How a diagram deep inside a message opens the one diagram editor of the page.

import { createContext, useContext } from "react";
import type { FlowEdge, FlowNode } from "./canvasModel";

export interface DiagramEditorInit {
  nodes: FlowNode[];
  edges: FlowEdge[];
  /** May be empty. */
  title: string;
}

export type OpenDiagramEditor = (init: DiagramEditorInit) => void;

export const DiagramEditorOpener = createContext<OpenDiagramEditor | null>(null);

/** The opener the shell provides; null where no editor can be opened. */
export const useDiagramEditorOpener = () => useContext(DiagramEditorOpener);
