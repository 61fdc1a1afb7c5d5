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

// A failure a command reports inside a successful answer ({success: false, error}).
export class CommandFailed extends Error {}

// The speaker review is answered with a code only; these are its texts.
const REVIEW_REFUSALS: Record<string, string> = {
  roster_updating: 'The speakers are being updated by a retranscription of this meeting. Try again when it has finished.',
  validation:
    'These speaker changes were refused: every speaker needs a distinct name, and merged speakers must still have lines. Reload the speakers and try again.',
  persistence: 'The speaker changes could not be saved (the database refused them); nothing was changed.',
};
export class SpeakerReviewRefused extends Error {
  constructor(readonly code: string) {
    super(REVIEW_REFUSALS[code] ?? `The speaker changes were refused (${code}).`);
  }
}
