// The recordings the back end asks the main window to start: the tray's
// Start, a meeting offer's Start and the end of its countdown all arrive as
// "tray-start-recording" (true, or the detection generation the offer
// armed). The window starts the recording as its Record button would: the
// remembered microphone and system output when they still exist (else the
// defaults), the transcription engine of the settings (the back end reads
// it). It does so whether the window is shown or hidden. A refused start is
// said here (the back end has brought the window forward); the back end
// learns of it from the start command's failure, so the tray and the offer
// stop waiting at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { recording } from '../../api/client';
import { describeError } from '../../api/errors';
import type { EventMap } from '../../api/events';
import { ErrorText } from '../../ui/components';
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

export function RecordingRequests() {
  const [refused, setRefused] = useState<string | null>(null);
  // One start at a time: a second request while one is under way would only
  // be refused as a duplicate.
  const busy = useRef(false);

  useEvent('tray-start-recording', (payload) => {
    if (busy.current) return;
    busy.current = true;
    setRefused(null);
    startRequested(payload)
      .then(setRefused)
      .finally(() => {
        busy.current = false;
      });
  });
  useEvent('recording-started', () => setRefused(null));

  if (!refused) return null;
  return <Refused text={refused} onClose={() => setRefused(null)} />;
}

function Refused({ text, onClose }: { text: string; onClose: () => void }) {
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    close.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="dialog-backdrop" onClick={onClose}>
      <div
        class="dialog"
        role="alertdialog"
        aria-labelledby="start-refused-title"
        id="start-refused"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id="start-refused-title">The recording did not start</h2>
        <ErrorText text={text} />
        <div class="dialog-actions">
          <button type="button" ref={close} onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
