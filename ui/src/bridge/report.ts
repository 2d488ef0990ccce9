// How the page logs a bridge call that failed; the page goes on as it was.

/** A rejection handler logging `zentaro: <what> failed:` and the failure text (an Error's message). */
export function reportFailure(what: string): (err: unknown) => void {
  return (err) => console.error(`zentaro: ${what} failed:`, err instanceof Error ? err.message : err);
}
