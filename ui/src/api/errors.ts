// The one place that turns what a failed command sends back into the text a
// page shows. Commands fail with their own message (a string, shown as it
// stands); a few answer an object with a message or an error member.

const NOT_FOUND = /^Command (\S+) not found$/;
const NOT_READY = /^state not managed for field `[^`]*` on command `[^`]*`/;

export function describeError(err: unknown): string {
  if (typeof err === 'string') {
    if (NOT_READY.test(err)) return 'The meeting library is not open yet.';
    if (NOT_FOUND.test(err)) return 'This action is not available in this version of Corvane Pro.';
    return err.trim() || 'Something went wrong (no details were given).';
  }
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object') {
    const o = err as Record<string, unknown>;
    for (const key of ['message', 'error']) if (typeof o[key] === 'string' && o[key]) return o[key] as string;
  }
  return 'Something went wrong (no details were given).';
}

// The command is not registered in this build (its area has not landed).
export function isMissingCommand(err: unknown): boolean {
  return typeof err === 'string' && NOT_FOUND.test(err);
}

// A failure a command reports inside a successful answer ({success: false, error}).
export class CommandFailed extends Error {}
