import { describe, expect, it } from "vitest";
import { showsShell } from "./loadingGate";

describe("showsShell", () => {
  it.each([
    { dbReady: false, minimumPassed: false, shownBefore: false, shell: false },
    { dbReady: true, minimumPassed: false, shownBefore: false, shell: false },
    { dbReady: false, minimumPassed: true, shownBefore: false, shell: false },
    { dbReady: true, minimumPassed: true, shownBefore: false, shell: true },
    // Once shown, the shell stays, whatever happens to the flags.
    { dbReady: false, minimumPassed: true, shownBefore: true, shell: true },
  ])("dbReady $dbReady, minimum passed $minimumPassed, shown before $shownBefore: $shell", (c) => {
    expect(showsShell(c.dbReady, c.minimumPassed, c.shownBefore)).toBe(c.shell);
  });
});
