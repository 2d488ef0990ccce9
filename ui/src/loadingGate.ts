// When the interface leaves the loading screen: once the record store is open and the
// loading screen has been up for its minimum time. The switch happens once and never
// reverts.

export const MINIMUM_LOADING_MS = 4000;

export function showsShell(dbReady: boolean, minimumPassed: boolean, shownBefore: boolean): boolean {
  return shownBefore || (dbReady && minimumPassed);
}
