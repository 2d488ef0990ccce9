// File names (and titles and messages made from them) drawn as plain, visible text: a
// control character or a character that reorders text (a bidirectional override, embedding,
// isolate or mark) is shown as its escape, "\u202E", so a name cannot hide its real ending,
// turn the text around it or break the line it stands in. Callers also draw a name inside
// <bdi>, isolated from its neighbours.

/** C0 and C1 controls, DEL, and the bidirectional formatting characters. */
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

const escape = (c: string) => "\\u" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0");

export function visibleName(name: string): string {
  return name.replace(HIDDEN, escape);
}

/** Line breaks and tabs kept, as in a dialog's message; everything else as visibleName. */
const HIDDEN_IN_TEXT = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

export function visibleText(text: string): string {
  return text.replace(HIDDEN_IN_TEXT, escape);
}

/** The page's alert box, its hidden characters made visible (texts can name files). */
export function alertText(text: string): void {
  window.alert(visibleText(text));
}
