// The recordings the back end asks the main window to start: the tray's
// Start, a meeting offer's Start and the end of its countdown. The back end
// keeps each request until this window takes it; "tray-start-recording"
// only says that one waits. So the window takes what waits as soon as it
// listens (a request made while the page was loading or being reloaded is
// not lost) and after each start it ran (a request made meanwhile is
// served next, never dropped). It starts the recording as its Record
// button would: the remembered microphone and system output when they still
// exist (else the defaults), the transcription engine of the settings (the
// back end reads it). It does so whether the window is shown or hidden. A
// refused start is said here (the back end has brought the window
// forward); the back end learns of it from the start command's failure, so
// the tray and the offer stop waiting at once.
import { useEffect, useState } from 'preact/hooks';
import { recording } from '../../api/client';
import { describeError } from '../../api/errors';
import type { EventMap } from '../../api/events';
import { ErrorText, NoticeDialog } from '../../ui/components';
import { useEvent } from '../../ui/hooks';

// The devices the recorder would record from: the saved choices that are
// still plugged in; null (the system's default) for the others.
export async function recorderDevices(): Promise<{ mic: string | null; system: string | null }> {
  const [devices, prefs] = await Promise.all([
    recording.devices().catch(() => null),
    recording.preferences().catch(() => null),
  ]);
  const has = (name: string | null | undefined, kind: 'Input' | 'Output') =>
    !!name && (devices === null || devices.some((d) => d.device_type === kind && d.name === name));
  return {
    mic: has(prefs?.preferred_mic_device, 'Input') ? prefs!.preferred_mic_device : null,
    system: has(prefs?.preferred_system_device, 'Output') ? prefs!.preferred_system_device : null,
  };
}

// The detection generation an offer's request carries (none for the tray's).
export function requestGeneration(payload: EventMap['tray-start-recording']): number | null {
  return typeof payload === 'number' && Number.isSafeInteger(payload) && payload > 0 ? payload : null;
}

// Starts the requested recording; the refusal's text, or null once it runs.
export async function startRequested(payload: EventMap['tray-start-recording']): Promise<string | null> {
  const generation = requestGeneration(payload);
  const { mic, system } = await recorderDevices();
  try {
    await recording.startRequested(mic, system, generation, generation === null ? 'tray' : 'detection');
    return null;
  } catch (e) {
    return describeError(e);
  }
}

// The page's one serving loop, whichever RecordingRequests is mounted (the
// main window swaps it when its mode changes): one start at a time, and a
// request that arrives meanwhile is taken once it has ended (`again`), so
// none waits unseen. `say` shows a refusal in the mounted one.
let busy = false;
let again = false;
let say: ((why: string | null) => void) | null = null;

async function serveRequests(): Promise<void> {
  if (busy) {
    again = true;
    return;
  }
  busy = true;
  try {
    do {
      again = false;
      for (;;) {
        const payload = await recording.takeRequested().catch(() => null);
        if (payload === null || payload === undefined) break;
        say?.(null);
        const why = await startRequested(payload);
        say?.(why);
      }
    } while (again);
  } finally {
    busy = false;
  }
}

export function RecordingRequests() {
  const [refused, setRefused] = useState<string | null>(null);

  useEvent('tray-start-recording', () => void serveRequests());
  useEffect(() => {
    say = setRefused;
    // Subscribed above before this runs: a request from now on pokes the
    // loop, and what waited before is taken here.
    void serveRequests();
    return () => {
      if (say === setRefused) say = null;
    };
  }, []);
  useEvent('recording-started', () => setRefused(null));

  if (!refused) return null;
  return <Refused text={refused} onClose={() => setRefused(null)} />;
}

function Refused({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <NoticeDialog id="start-refused" title="The recording did not start" onClose={onClose}>
      <ErrorText text={text} />
    </NoticeDialog>
  );
}
