// The one place that turns what a failed command sends back into the text a
// page shows. Commands fail with their own message (a string); a few answer
// an object with a message or an error member. Texts a person should not
// have to read (database errors, a chain of retries, byte counts) become one
// sentence, with the original kept as details for a disclosure.

const NOT_FOUND = /^Command (\S+) not found$/;
const NOT_READY = /^state not managed for field `[^`]*` on command `[^`]*`/;

export interface Explained {
  text: string;
  details: string | null;
}
// What a page shows for a failure: a sentence of its own, or an explained error.
export type Shown = string | Explained | null | undefined;

function mb(bytes: string): string {
  const n = Number(bytes) / 1048576;
  return n >= 10 ? `${Math.round(n)} MB` : `${n.toFixed(1)} MB`;
}

// Raw back-end texts and the sentence each stands for; the first match wins.
const RULES: { test: RegExp; say: (m: RegExpMatchArray) => string }[] = [
  {
    test: /not a valid model: (\d+) bytes, where a complete (\S+) has at least (\d+) bytes/,
    say: (m) =>
      `The downloaded ${m[2]} is not a valid model: the file is incomplete or damaged (${mb(m[1])} of at least ${mb(m[3])}). Try the download again.`,
  },
  {
    test: /Invalid model file: (\d+) MB, expected (\d+)-\d+ MB/,
    say: (m) =>
      `The downloaded model is not valid: the file is incomplete or damaged (${m[1]} MB of at least ${m[2]} MB). Try the download again.`,
  },
  {
    test: /Invalid model file: (?:missing GGML magic number|magic number)/,
    say: () => 'The downloaded file is not a model Corvane Pro can use (it may be damaged). Try the download again.',
  },
  // The speaker models' own texts name their folder: the sentence does not.
  {
    test: /Speaker identification needs its model files in |missing diarization model file /,
    say: () => 'Speaker identification needs model files that are not installed (see the Speakers panel or Settings).',
  },
  {
    test: /Speaker identification cannot use the model files in /,
    say: () => 'Speaker identification cannot use its model files: they do not match their manifest.',
  },
  {
    test: /Provider '[^']*' requires a base URL/,
    say: () => 'Enter the service address.',
  },
  {
    test: /Authentication failed: invalid API key|Incorrect API key provided|\b401 Unauthorized\b/i,
    say: () => 'The service refused the API key. Check the key in Settings.',
  },
  {
    test: /Cannot connect to (https?:\/\/\S+?:11434)|No Ollama server answers/,
    say: (m) => `No Ollama server answers${m[1] ? ` at ${m[1]}` : ''}. Start Ollama, or choose another provider.`,
  },
  {
    test: /\bno such table\b|\bno such column\b|database is locked|disk image is malformed|\bSQLITE_[A-Z]+/i,
    say: () => 'This information could not be read from the database. Restarting Corvane Pro may help.',
  },
  {
    test: /Cannot connect to (https?:\/\/\S+?)\.?(?:\s|$)/,
    say: (m) => `Nothing answers at ${m[1]}. Check the address, and that the server is running.`,
  },
  // A model download names no address the user gave: the sentence says which server it needs.
  {
    test: /^Failed to download (?:Parakeet )?model: .*(?:Couldn't connect to server|Could not resolve host|Connection refused)/,
    say: () => 'The model could not be downloaded: its download server cannot be reached from this computer. Check the internet connection and try again.',
  },
  {
    test: /Couldn't connect to server|Could not resolve host|Connection refused/,
    say: () => 'The server could not be reached. Check the address and your connection.',
  },
  {
    test: /Timeout was reached|Operation timed out after \d+ milliseconds/,
    say: () => 'The server took too long to answer. Try again in a moment.',
  },
];

// The longest text shown as it stands; longer ones are cut to their first sentence.
const MAX_PLAIN = 200;

// The back end's own text of a failure, whatever form it arrived in.
export function rawText(err: unknown): string {
  if (typeof err === 'string') return err.trim();
  if (err instanceof Error) return err.message.trim();
  if (err && typeof err === 'object') {
    const o = err as Record<string, unknown>;
    for (const key of ['message', 'error']) if (typeof o[key] === 'string' && o[key]) return (o[key] as string).trim();
  }
  return '';
}

export function explainError(err: unknown): Explained {
  const raw = rawText(err);
  if (!raw) return { text: 'Something went wrong (no details were given).', details: null };
  if (NOT_READY.test(raw)) return { text: 'The meeting library is not open yet.', details: raw };
  if (NOT_FOUND.test(raw)) return { text: 'This action is not available in this version of Corvane Pro.', details: raw };
  for (const rule of RULES) {
    const m = raw.match(rule.test);
    if (m) return { text: rule.say(m), details: raw };
  }
  if (raw.length > MAX_PLAIN) {
    const end = raw.search(/[.!?](\s|$)/);
    if (end > 0 && end < MAX_PLAIN) return { text: raw.slice(0, end + 1), details: raw };
  }
  return { text: raw, details: null };
}

// "<what>: <why>", the reason in one sentence and the program's own text as details.
export function explainFailure(what: string, error: string | null | undefined): Explained {
  if (!error) return { text: `${what}: no reason was given.`, details: null };
  const why = explainError(error);
  return { text: `${what}: ${why.text}`, details: why.details };
}

// The sentence alone, for places that show no disclosure.
export function describeError(err: unknown): string {
  return explainError(err).text;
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
