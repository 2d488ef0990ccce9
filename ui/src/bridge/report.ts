// How the page logs a bridge call that failed; the page goes on as it was.

/** A rejection handler logging `zentaro: <what> failed:` and the failure text (an Error's message). */
export function reportFailure(what: string): (err: unknown) => void {
  return (err) => console.error(`zentaro: ${what} failed:`, err instanceof Error ? err.message : err);
}

/**
 * A rejection handler for what the user asked for and waits to see (a file saved or
 * brought in): the failure text is logged and given to `show`.
 */
export function tellFailure(what: string, show: (text: string) => void): (err: unknown) => void {
  return (err) => {
    reportFailure(what)(err);
    show(err instanceof Error ? err.message : String(err));
  };
}
