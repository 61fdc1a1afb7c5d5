// What every page of the main window answers, wherever the user is: a link
// that opens a meeting, another program asking to start or stop a
// recording (asked first), the tray or a meeting offer asking for a
// recording, a quit held back by work in progress, a second copy of the
// recordings found at launch, and the end of a recording, which puts the
// pill away.
import { useEffect, useState } from 'preact/hooks';
import { app, overlay, recording } from '../../api/client';
import { describeError } from '../../api/errors';
import type { EventMap } from '../../api/events';
import { ConfirmDialog, ErrorText, NoticeDialog, go } from '../../ui/components';
import { useEvent } from '../../ui/hooks';
import { openMeeting } from './Library';
import { RecordingRequests } from './RecordingRequests';

type Ask =
  | { kind: 'record'; word: 'start' | 'stop' }
  | { kind: 'quit'; why: EventMap['quit-blocked-by-active-work'] };

export function quitReasons(p: EventMap['quit-blocked-by-active-work']): string[] {
  const out: string[] = [];
  if (p.has_recording) out.push('a recording is running: quitting ends it, and what it has recorded so far is kept');
  if (p.active_job_count > 0)
    out.push(`${p.active_job_count} background job${p.active_job_count === 1 ? ' is' : 's are'} still working`);
  if (p.has_transfer) {
    const what: Record<string, string> = {
      transfer: 'the recordings folder is being moved',
      delete_all: 'recordings are being deleted',
      retention: 'old recordings are being cleaned up',
      import: 'meetings are being imported',
    };
    out.push(what[p.transfer_kind ?? ''] ?? 'files are being changed');
  }
  return out;
}

export function AppEvents({ drain = false }: { drain?: boolean }) {
  const [ask, setAsk] = useState<Ask | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Folders holding a second copy of the recordings (after a copy or a move); never deleted for the user.
  const [copies, setCopies] = useState<string[]>([]);

  useEffect(() => {
    if (drain) app.drainLaunchLinks().catch(() => undefined);
  }, []);
  useEvent('deeplink-open-meeting', (id) => {
    if (typeof id === 'string' && id) openMeeting(id);
  });
  useEvent('deeplink-record-request', (word) => setAsk({ kind: 'record', word }));
  useEvent('quit-blocked-by-active-work', (why) => setAsk({ kind: 'quit', why }));
  useEvent('recordings-cleanup-double-store', (p) => {
    if (typeof p?.path === 'string' && p.path)
      setCopies((c) => (c.includes(p.path) ? c : [...c, p.path]));
  });
  // The pill belongs to the recording: whoever showed it (the hotkey, another
  // program) and wherever the stop came from, it goes once the recording ends.
  useEvent('recording-stopped', () => {
    overlay.hide().catch(() => undefined);
  });

  async function confirm() {
    const a = ask;
    setAsk(null);
    setError(null);
    try {
      if (a?.kind === 'quit') await app.forceQuit();
      else if (a?.word === 'start') {
        const prefs = await recording.preferences().catch(() => null);
        await recording.start(prefs?.preferred_mic_device ?? null, prefs?.preferred_system_device ?? null, null);
        if (window.location.pathname !== '/index.html' && window.location.pathname !== '/') go('/index.html');
      } else if (a?.word === 'stop') await recording.stop();
    } catch (e) {
      setError(describeError(e));
    }
  }

  return (
    <>
      <RecordingRequests />
      {error && (
        <NoticeDialog onClose={() => setError(null)}>
          <ErrorText text={error} />
        </NoticeDialog>
      )}
      {copies.length > 0 && !error && !ask && (
        <NoticeDialog id="recordings-copies" title="A second copy of your recordings" onClose={() => setCopies([])}>
          <div class="dialog-body">
            <p>
              Besides the recordings folder, {copies.length === 1 ? 'this folder still holds' : 'these folders still hold'}{' '}
              recordings from an earlier copy or move:
            </p>
            <ul>
              {copies.map((c) => (
                <li key={c}>
                  <code>{c}</code>
                </li>
              ))}
            </ul>
            <p>Corvane Pro never deletes them by itself. Remove them when you no longer need them.</p>
          </div>
        </NoticeDialog>
      )}
      {ask?.kind === 'record' && (
        <ConfirmDialog
          title={ask.word === 'start' ? 'Start recording?' : 'Stop recording?'}
          confirmLabel={ask.word === 'start' ? 'Start recording' : 'Stop recording'}
          danger={ask.word === 'stop'}
          onCancel={() => setAsk(null)}
          onConfirm={confirm}
        >
          <p>
            A link from another program asks Corvane Pro to {ask.word} the recording. Do it only if you meant to.
          </p>
        </ConfirmDialog>
      )}
      {ask?.kind === 'quit' && (
        <ConfirmDialog title="Quit Corvane Pro now?" confirmLabel="Quit anyway" danger onCancel={() => setAsk(null)} onConfirm={confirm}>
          <p>Corvane Pro is still busy:</p>
          <ul>
            {quitReasons(ask.why).map((r) => (
              <li key={r}>{r}</li>
            ))}
          </ul>
          <p>
            Quitting now stops this work.
            {ask.why.has_recording &&
              ' The recording is saved up to this moment and stays in the library as an interrupted meeting.'}
          </p>
        </ConfirmDialog>
      )}
    </>
  );
}
