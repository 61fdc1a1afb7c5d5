// The error page: what failed, where the logs are, and a way back. The
// start-up shows its own here, in the main window, before the app can
// answer any command: the library held by another program while the start
// waits for it ("library-busy") and the start given up on it
// ("library-locked"); the same two for the data folder, which another
// process (corvane-invoke running a command) owns as the program starts
// ("folder-busy", "folder-locked"), and a data folder that cannot be
// locked at all ("folder-unlockable"); a library the start could not use:
// damaged ("library-damaged"), one it may not change ("library-no-access")
// or one that failed to open otherwise ("library-failed"). Everything they
// show comes in the page's query.

import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { bridge } from '../../api/bridge';
import { library } from '../../api/client';
import { ProgressBar } from '../../ui/components';
import { AppMark } from '../../ui/icons';
import { queryParam } from '../../ui/hooks';

const REASONS: Record<string, string> = {
  load: 'A part of the window could not be loaded.',
};

const DEFAULT_LOGS = 'the logs folder of the Corvane Pro data folder (~/.local/share/com.brannock.corvanepro/logs)';

// "2 minutes", "1 minute", "45 seconds".
function spanText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s >= 60 && s % 60 === 0) return s === 60 ? '1 minute' : `${s / 60} minutes`;
  return s === 1 ? '1 second' : `${s} seconds`;
}

// "1:05" left.
const clock = (seconds: number) => {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
};

const quit = () => {
  // The main window closed before the app is up ends the start.
  void bridge().close?.();
};

function number(name: string): number {
  const v = Number(queryParam(name));
  return Number.isFinite(v) && v >= 0 ? v : 0;
}

// What the start waits for: the library file, or the whole data folder.
interface Held {
  id: string; // the element ids: `${id}-busy`, `${id}-locked`, `${id}-file`, `${id}-holder`
  busyTitle: string;
  what: string; // "the library file", "the data folder"
  waitLabel: string;
  busyAdvice: string;
  lockedWhat: string; // "The meeting library", "The data folder"
  lockedAdvice: string;
}

const LIBRARY: Held = {
  id: 'library',
  busyTitle: 'The meeting library is busy',
  what: 'the library file',
  waitLabel: 'Waiting for the library',
  busyAdvice:
    'Corvane Pro starts as soon as it is free. A backup tool or an SQLite browser with the library open does this: ' +
    'let it finish, or close it.',
  lockedWhat: 'The meeting library',
  lockedAdvice:
    'Close the program that holds it (a backup tool or an SQLite browser, for instance), then start Corvane Pro ' +
    'again. Nothing in the library was changed.',
};

const FOLDER: Held = {
  id: 'folder',
  busyTitle: 'Corvane Pro is waiting for its data folder',
  what: 'the data folder',
  waitLabel: 'Waiting for the data folder',
  busyAdvice:
    'Corvane Pro starts as soon as it is free. corvane-invoke running a command does this, and lets go when the ' +
    'command ends.',
  lockedWhat: 'The data folder',
  lockedAdvice:
    'Let the program that holds it finish, or end it, then start Corvane Pro again. Nothing in the folder was ' +
    'changed.',
};

function Busy({ held }: { held: Held }) {
  const file = queryParam('file') ?? '';
  const holder = queryParam('holder') ?? '';
  const wait = number('wait');
  const [left, setLeft] = useState(number('left'));
  useEffect(() => {
    const started = Date.now();
    const initial = number('left');
    const timer = setInterval(() => setLeft(Math.max(0, initial - (Date.now() - started) / 1000)), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div class="error-page card" id={`${held.id}-busy`}>
      <div class="row">
        <AppMark /> <h1>{held.busyTitle}</h1>
      </div>
      <p>
        Another program is using {held.what} <code id={`${held.id}-file`}>{file}</code>
        {holder ? (
          <>
            {' '}
            (held by <strong id={`${held.id}-holder`}>{holder}</strong>)
          </>
        ) : null}
        .
      </p>
      <p>{held.busyAdvice}</p>
      <div class="row">
        <ProgressBar value={wait > 0 ? ((wait - left) / wait) * 100 : null} label={held.waitLabel} />
        <span class="muted" id={`${held.id}-wait`}>
          Waiting up to {spanText(wait)}: {clock(left)} left
        </span>
      </div>
      <div class="row">
        <button type="button" onClick={quit}>
          Quit
        </button>
      </div>
    </div>
  );
}

// A start that cannot go on: its reason, the log folder and Quit; the
// window stays until the user has read it.
function CannotStart({ id, children }: { id: string; children: ComponentChildren }) {
  const logs = queryParam('logs') || DEFAULT_LOGS;
  return (
    <div class="error-page card" id={id} role="alert">
      <div class="row">
        <AppMark /> <h1>Corvane Pro cannot start</h1>
      </div>
      {children}
      <p class="muted">
        The log files are in <code>{logs}</code>.
      </p>
      <button type="button" class="primary" onClick={quit}>
        Quit
      </button>
    </div>
  );
}

function Locked({ held }: { held: Held }) {
  const file = queryParam('file') ?? '';
  const holder = queryParam('holder') ?? '';
  return (
    <CannotStart id={`${held.id}-locked`}>
      <p>
        {held.lockedWhat} <code id={`${held.id}-file`}>{file}</code> stayed in use by another program
        {holder ? (
          <>
            {' '}
            (<strong id={`${held.id}-holder`}>{holder}</strong>)
          </>
        ) : null}{' '}
        for {spanText(number('wait'))}, so Corvane Pro could not open it.
      </p>
      <p>{held.lockedAdvice}</p>
    </CannotStart>
  );
}

// The start could not go on for a reason of the file itself: what it is,
// what was found, and what the user can do about it.
interface Unusable {
  id: string; // the element ids: `${id}`, `${prefix}-file`, `${prefix}-detail`, `${prefix}-kept`
  prefix: string;
  what: string; // "The meeting library"
  problem: string; // "is damaged"
  advice: (kept: string) => ComponentChildren;
}

const UNUSABLE: Record<string, Unusable> = {
  'library-damaged': {
    id: 'library-damaged',
    prefix: 'library',
    what: 'The meeting library',
    problem: 'is damaged, so Corvane Pro could not open it.',
    advice: (kept) => (
      <>
        <p>
          Corvane Pro left it as it is and wrote nothing into it.
          {kept ? (
            <>
              {' '}
              Copies of the files beside it (its log) are in <code id="library-kept">{kept}</code>.
            </>
          ) : null}
        </p>
        <p>
          Restore it from a backup, or move it out of its folder (with the meeting_minutes.sqlite-wal and
          meeting_minutes.sqlite-shm files beside it, if there are any): Corvane Pro then starts with a new, empty
          library. Then start Corvane Pro again.
        </p>
      </>
    ),
  },
  'library-no-access': {
    id: 'library-no-access',
    prefix: 'library',
    what: 'The meeting library',
    problem: 'cannot be changed by Corvane Pro.',
    advice: () => (
      <p>
        Corvane Pro needs to read and write the file and the folder it is in. Give your account write access to them
        (for a file marked immutable: chattr -i), then start Corvane Pro again. Nothing in the library was changed.
      </p>
    ),
  },
  'library-failed': {
    id: 'library-failed',
    prefix: 'library',
    what: 'The meeting library',
    problem: 'could not be opened.',
    advice: () => (
      <p>The log files say more. Once the cause is dealt with (a full disk, for one), start Corvane Pro again.</p>
    ),
  },
  'folder-unlockable': {
    id: 'folder-unlockable',
    prefix: 'folder',
    what: 'The data folder',
    problem: 'cannot be locked.',
    advice: () => (
      <p>
        While it runs, Corvane Pro keeps its data folder to itself, so that no other process takes a recording from
        under it, and it could not do so here. If instance.lock in that folder is not a plain file (a folder, a link
        or a pipe), remove it: Corvane Pro makes it again. Then start Corvane Pro again.
      </p>
    ),
  },
};

function Unusable({ page }: { page: Unusable }) {
  const file = queryParam('file') ?? '';
  const detail = queryParam('detail') ?? '';
  const kept = queryParam('kept') ?? '';
  return (
    <CannotStart id={page.id}>
      <p>
        {page.what} <code id={`${page.prefix}-file`}>{file}</code> {page.problem}
      </p>
      {detail ? (
        <p class="muted">
          What was found: <code id={`${page.prefix}-detail`}>{detail}</code>
        </p>
      ) : null}
      {page.advice(kept)}
    </CannotStart>
  );
}

export function ErrorPage() {
  const reason = queryParam('reason') ?? '';
  if (reason === 'library-busy') return <Busy held={LIBRARY} />;
  if (reason === 'library-locked') return <Locked held={LIBRARY} />;
  if (reason === 'folder-busy') return <Busy held={FOLDER} />;
  if (reason === 'folder-locked') return <Locked held={FOLDER} />;
  if (Object.prototype.hasOwnProperty.call(UNUSABLE, reason)) return <Unusable page={UNUSABLE[reason]} />;
  return <WindowError reason={reason} />;
}

function WindowError({ reason }: { reason: string }) {
  const page = queryParam('page') || '/index.html';
  const [logs, setLogs] = useState<string | null>(null);
  useEffect(() => {
    library
      .folder()
      .then((dir) => setLogs(`${dir.replace(/\/+$/, '')}/logs`))
      .catch(() => setLogs(null));
  }, []);
  // Only pages of this app are offered for reloading.
  const target = /^\/[a-z-]+\.html$/.test(page) ? page : '/index.html';
  return (
    <div class="error-page card" id="error-page">
      <div class="row">
        <AppMark /> <h1>Something went wrong</h1>
      </div>
      <p>{REASONS[reason] ?? 'The window ran into a problem it could not recover from.'}</p>
      <p class="muted">
        What failed: <code>{target}</code>
      </p>
      <p class="muted">
        The log files that describe it are in <code>{logs ?? DEFAULT_LOGS}</code>.
      </p>
      <button type="button" class="primary" onClick={() => window.location.replace(target)}>
        Reload the window
      </button>
    </div>
  );
}
