// The recording pill: elapsed time, pause or resume, stop, and "finish now"
// (which brings the main window forward). Drag it by its empty parts.
// Its window must allow: get_recording_state, overlay_pause_recording,
// overlay_resume_recording, overlay_stop_recording, overlay_open_finish_now,
// overlay_start_drag.

import { useEffect, useState } from 'preact/hooks';
import { overlay, recording } from '../../api/client';
import { describeError } from '../../api/errors';
import { formatClock } from '../../ui/format';
import { useEvent } from '../../ui/hooks';
import { IconPause, IconPlay, IconStop } from '../../ui/icons';

export function Pill() {
  const [elapsed, setElapsed] = useState(0);
  const [paused, setPaused] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const sync = () =>
    recording
      .state()
      .then((s) => {
        setElapsed(s.active_duration ?? s.recording_duration ?? 0);
        setPaused(s.is_paused);
        setStopping(s.is_stopping);
      })
      .catch(() => undefined);
  useEffect(() => {
    sync();
    const t = setInterval(() => setElapsed((x) => x + (paused || stopping ? 0 : 0.5)), 500);
    const s = setInterval(sync, 3000);
    return () => {
      clearInterval(t);
      clearInterval(s);
    };
  }, [paused, stopping]);
  useEvent('recording-paused', () => setPaused(true));
  useEvent('recording-resumed', () => setPaused(false));
  useEvent('recording-started', () => {
    setElapsed(0);
    setPaused(false);
    setStopping(false);
  });
  useEvent('recording-stopping-started', () => setStopping(true));

  const act = (f: () => Promise<unknown>) => () => {
    setError(null);
    f().catch((e) => setError(describeError(e)));
  };

  return (
    <div
      class="pill"
      id="pill"
      title={error ?? undefined}
      onMouseDown={(e) => {
        if ((e.target as HTMLElement).closest('button') === null && e.button === 0) overlay.startDrag().catch(() => undefined);
      }}
    >
      <div class="pill-head">
        <span class={paused ? 'rec-dot paused' : 'rec-dot'} aria-hidden="true" />
        <span class="timer" aria-label="Recording time">
          {stopping ? 'Saving…' : formatClock(elapsed)}
        </span>
        <span class="pill-state muted small">{error ? 'Failed' : paused ? 'Paused' : stopping ? '' : 'Recording'}</span>
      </div>
      <div class="pill-actions">
        <button
          type="button"
          class="icon"
          aria-label={paused ? 'Resume recording' : 'Pause recording'}
          title={paused ? 'Resume' : 'Pause'}
          disabled={stopping}
          onClick={act(async () => {
            if (paused) await overlay.resume();
            else await overlay.pause();
            setPaused(!paused);
          })}
        >
          {paused ? <IconPlay /> : <IconPause />}
        </button>
        <button
          type="button"
          class="icon danger"
          aria-label="Stop recording"
          title="Stop"
          disabled={stopping}
          onClick={act(async () => {
            setStopping(true);
            await overlay.stop();
          })}
        >
          <IconStop />
        </button>
        <button type="button" class="finish" aria-label="Finish now in the main window" onClick={act(() => overlay.finishNow())}>
          Finish now
        </button>
      </div>
      {error && (
        <span class="visually-hidden" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
