// The recording pill: elapsed time, pause or resume, stop, and "finish now"
// (which brings the main window forward). Drag it by its empty parts.
// Its window must allow: get_recording_state, overlay_pause_recording,
// overlay_resume_recording, overlay_stop_recording, overlay_open_finish_now,
// overlay_start_drag.

import { useState } from 'preact/hooks';
import { overlay } from '../../api/client';
import { describeError } from '../../api/errors';
import { formatClock } from '../../ui/format';
import { IconPause, IconPlay, IconStop } from '../../ui/icons';
import { useRecordingClock } from '../../ui/recording';

export function Pill() {
  const clock = useRecordingClock();
  const [error, setError] = useState<string | null>(null);
  const { paused, stopping, elapsed } = clock;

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
            clock.update({ paused: !paused });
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
            clock.update({ stopping: true });
            await overlay.stop();
          })}
        >
          <IconStop />
        </button>
        <button
          type="button"
          class="finish"
          aria-label="Finish now in the main window"
          title="Opens the main window, to finish the meeting there"
          onClick={act(() => overlay.finishNow())}
        >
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
