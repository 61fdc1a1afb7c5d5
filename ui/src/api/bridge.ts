// The page's end of the channel to the back end: `window.__corvane`, which
// the desktop host defines in every page before the page's own scripts run.
// Only the client in this folder reaches it; tests put a stand-in in its place.

export type Unlisten = () => void;

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Unlisten;
  // Sends an event to the app; only the names the window is allowed to send.
  emit(event: string, payload: unknown): Promise<unknown>;
  // Closes the page's own window (not the main window, which only hides).
  close?(): Promise<unknown>;
}

declare global {
  interface Window {
    __corvane?: Bridge;
  }
}

let override: Bridge | undefined;

// Tests: replaces the host's bridge (undefined brings it back).
export function setBridge(bridge: Bridge | undefined): void {
  override = bridge;
}

export function bridge(): Bridge {
  const b = override ?? (typeof window !== 'undefined' ? window.__corvane : undefined);
  if (!b) throw new Error('This page runs outside Corvane Pro: the app bridge is missing.');
  return b;
}
