// A search hit's snippet as pieces of text, each marked as a matched term or not. The core
// puts every matched term between U+0002 and U+0003; the pieces are drawn as text, never
// read as markup.

export const HIT_START = "\u0002";
export const HIT_END = "\u0003";

export interface SnippetPiece {
  text: string;
  hit: boolean;
}

/**
 * The snippet split at the marks, white space folded to single spaces (a snippet is drawn on
 * one or two lines). A start without an end marks the rest; a stray end is dropped.
 */
export function snippetPieces(snippet: string): SnippetPiece[] {
  const pieces: SnippetPiece[] = [];
  let hit = false;
  let text = "";
  const flush = () => {
    if (text !== "") pieces.push({ text, hit });
    text = "";
  };
  for (const c of snippet.replace(/\s+/g, " ")) {
    if (c === HIT_START || c === HIT_END) {
      flush();
      hit = c === HIT_START;
    } else {
      text += c;
    }
  }
  flush();
  return pieces;
}

/** Whether a key press is the search shortcut: Ctrl+K (or Cmd+K), nothing else held. */
export function isSearchShortcut(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === "k" || e.key === "K");
}
