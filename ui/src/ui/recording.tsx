// A running recording wherever the user is: its clock (the back end's
// active time, pauses excluded, counted on between readings) for the pill
// and the strip that the Settings and meeting pages show while it runs.
import { useEffect, useRef, useState } from 'preact/hooks';
import { recording } from '../api/client';
import { go } from './components';
import { formatClock } from './format';
import { useEvent } from './hooks';

const TICK_MS = 250;
// The back end's time is read again this often: a clock that drifted (a
// pause from elsewhere, a sleeping machine) is set right.
const SYNC_MS = 3000;

export interface RecordingClock {
  recording: boolean;
  paused: boolean;
  stopping: boolean;
  elapsed: number; // seconds
}

// The clock, and a way to show at once what the user just did (the back
// end's events and readings follow).
export function useRecordingClock(): RecordingClock & { update: (change: Partial<RecordingClock>) => void } {
  const [state, setState] = useState<RecordingClock>({ recording: false, paused: false, stopping: false, elapsed: 0 });
  // The active time last read and when: the clock counts on from it.
  const base = useRef<{ active: number; at: number }>({ active: 0, at: performance.now() });

  const sync = () =>
    recording
      .state()
      .then((s) => {
        const active = s.active_duration ?? s.recording_duration ?? 0;
        base.current = { active, at: performance.now() };
        setState({ recording: s.is_recording, paused: s.is_paused, stopping: s.is_stopping, elapsed: active });
      })
      .catch(() => undefined);

  useEffect(() => {
    sync();
    const s = setInterval(sync, SYNC_MS);
    return () => clearInterval(s);
  }, []);
  useEffect(() => {
    if (!state.recording || state.paused || state.stopping) return;
    const t = setInterval(() => {
      const b = base.current;
      setState((c) => ({ ...c, elapsed: b.active + (performance.now() - b.at) / 1000 }));
    }, TICK_MS);
    return () => clearInterval(t);
  }, [state.recording, state.paused, state.stopping]);

  useEvent('recording-started', () => {
    base.current = { active: 0, at: performance.now() };
    setState({ recording: true, paused: false, stopping: false, elapsed: 0 });
  });
  useEvent('recording-paused', () => {
    setState((c) => ({ ...c, paused: true }));
    sync();
  });
  useEvent('recording-resumed', () => {
    setState((c) => ({ ...c, paused: false }));
    sync();
  });
  useEvent('recording-stopping-started', () => setState((c) => ({ ...c, stopping: true })));
  useEvent('recording-stopped', () => setState((c) => ({ ...c, recording: false, stopping: false })));
  const update = (change: Partial<RecordingClock>) => {
    if (change.paused !== undefined && change.paused !== state.paused) {
      // The time stands where the pause came, and counts on from there.
      const b = base.current;
      const now = performance.now();
      base.current = { active: state.paused ? b.active : b.active + (now - b.at) / 1000, at: now };
    }
    setState((c) => ({ ...c, ...change }));
  };
  return { ...state, update };
}

// Whether the running recording is paused, for lists that mark it (no clock).
export function useRecordingPaused(): boolean {
  const [paused, setPaused] = useState(false);
  useEffect(() => {
    recording.state().then((s) => setPaused(s.is_recording && s.is_paused), () => undefined);
  }, []);
  useEvent('recording-paused', () => setPaused(true));
  useEvent('recording-resumed', () => setPaused(false));
  useEvent('recording-started', () => setPaused(false));
  useEvent('recording-stopped', () => setPaused(false));
  return paused;
}

// "● Recording 0:23" under the top bar while a recording runs; a click goes
// back to the recorder.
export function RecordingStrip() {
  const clock = useRecordingClock();
  if (!clock.recording) return null;
  const word = clock.stopping ? 'Saving the recording' : clock.paused ? 'Paused' : 'Recording';
  return (
    <button
      type="button"
      class={clock.paused || clock.stopping ? 'recording-strip quiet' : 'recording-strip'}
      id="recording-strip"
      onClick={() => go('/index.html')}
      title="Back to the recording"
    >
      <span class="strip-dot" aria-hidden="true">
        ●
      </span>{' '}
      <span id="recording-strip-text">
        {word} {!clock.stopping && <span class="strip-time">{formatClock(clock.elapsed)}</span>}
      </span>
      <span class="spacer" />
      <span class="strip-action">Back to the recording</span>
    </button>
  );
}
