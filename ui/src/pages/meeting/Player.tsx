// The meeting's audio player: play and pause, 15 seconds back and forward,
// the time and a seek bar, and the speed; drawn by the page over an <audio>
// element without the browser's own controls. The page's keys: Space plays
// and pauses, the arrows seek 5 seconds (15 with Shift).
import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatClock } from '../../ui/format';
import { IconPause, IconPlay } from '../../ui/icons';

export const SPEEDS = [0.75, 1, 1.25, 1.5, 2];
const JUMP = 15;
const STEP = 5;

// Starts playing; a play that a pause (or a new source) ended before it
// began is no failure, anything else goes to `onFailed`.
//
// The web view opens its sound output once it has read the file's header,
// and the sound server's client library counts that output's time from
// then, although nothing plays: the first play of an element that has waited
// a minute loaded starts a minute into silence, its time standing still. So
// until the element's time has moved on while playing, a play loads the
// source afresh, which opens the output as the sound starts, keeping the
// place and the speed asked for (the web view keeps both across a load, the
// standard does not). Pausing and playing again after that have no such wait.
export function startPlaying(p: HTMLAudioElement, onFailed: (e: unknown) => void): void {
  watchSound(p);
  if (p.readyState >= HTMLMediaElement.HAVE_METADATA && !sounded.has(p)) {
    const at = p.currentTime;
    const rate = p.playbackRate;
    p.load();
    p.playbackRate = rate;
    if (at > 0) p.currentTime = at;
  }
  p.play().catch((e) => {
    if (!isInterruptedPlay(e)) onFailed(e);
  });
}

// The elements whose current source has sounded: their time moved on while
// they played. A new source (or a fresh load) starts over.
const sounded = new WeakSet<HTMLMediaElement>();
const watched = new WeakSet<HTMLMediaElement>();
function watchSound(p: HTMLMediaElement): void {
  if (watched.has(p)) return;
  watched.add(p);
  let from: number | null = null;
  p.addEventListener('playing', () => (from = p.currentTime));
  p.addEventListener('pause', () => (from = null));
  p.addEventListener('timeupdate', () => {
    if (from !== null && !p.paused && p.currentTime > from) sounded.add(p);
  });
  p.addEventListener('emptied', () => {
    from = null;
    sounded.delete(p);
  });
}

export function isInterruptedPlay(e: unknown): boolean {
  return typeof e === 'object' && e !== null && (e as { name?: unknown }).name === 'AbortError';
}

export function seek(p: HTMLAudioElement, by: number): void {
  const end = isFinite(p.duration) ? p.duration : Infinity;
  p.currentTime = Math.max(0, Math.min(end, p.currentTime + by));
}

// Where a key belongs to what has the focus: Space types in a text field,
// opens a list, ticks a box or works a menu or a dialog; the arrows move in
// those and in the seek bar too.
const SPACE_TAKEN = 'input:not([type=range]), textarea, select, [contenteditable], [role=menu], .dialog';
const ARROWS_TAKEN = 'input, textarea, select, [contenteditable], [role=menu], .dialog';

// The page's keys for the player: Space plays and pauses wherever the focus
// is (on a button or a line too, which Enter works), the arrows seek, except
// where the focus takes the key itself (above).
export function usePlayerKeys(audio: RefObject<HTMLAudioElement>, onPlayFailed: (e: unknown) => void): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const p = audio.current;
      if (!p || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
      const t = e.target as HTMLElement | null;
      if (e.key === ' ') {
        if (t?.closest(SPACE_TAKEN)) return;
        // Also keeps a focused button from taking the press as a click.
        e.preventDefault();
        if (e.repeat) return;
        if (p.paused) startPlaying(p, onPlayFailed);
        else p.pause();
      } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        if (t?.closest(ARROWS_TAKEN)) return;
        e.preventDefault();
        seek(p, (e.key === 'ArrowLeft' ? -1 : 1) * (e.shiftKey ? JUMP : STEP));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

export function Player(props: {
  src: string;
  audio: RefObject<HTMLAudioElement>;
  onTime: (seconds: number) => void;
  onPlayFailed: (e: unknown) => void;
}) {
  const [playing, setPlaying] = useState(false);
  // Asked to play and not playing yet: the audio is still arriving. The web
  // view can say it has enough data long before its sound starts, so this
  // holds until the time moves on from where the play began.
  const [loading, setLoading] = useState(false);
  const playFrom = useRef<number | null>(null);
  const waitFrom = (a: HTMLAudioElement) => {
    playFrom.current = a.currentTime;
    setLoading(!a.error);
  };
  const settled = () => {
    playFrom.current = null;
    setLoading(false);
  };
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState<number | null>(null);
  const [rate, setRate] = useState(1);
  const p = () => props.audio.current;
  // The length stays shown while the first play loads the source afresh.
  const readDuration = (a: HTMLAudioElement) => {
    if (isFinite(a.duration) && a.duration > 0) setDuration(a.duration);
  };

  return (
    <div class="player" id="player-controls" aria-label="Audio player">
      <audio
        id="player"
        ref={props.audio}
        preload="metadata"
        src={props.src}
        onPlay={(e) => {
          setPlaying(true);
          if (playFrom.current === null) waitFrom(e.target as HTMLAudioElement);
        }}
        onWaiting={(e) => {
          const a = e.target as HTMLAudioElement;
          if (!a.paused) waitFrom(a);
        }}
        onSeeked={(e) => {
          const a = e.target as HTMLAudioElement;
          if (!a.paused) waitFrom(a);
        }}
        onPause={() => {
          setPlaying(false);
          settled();
        }}
        onEnded={() => {
          setPlaying(false);
          settled();
        }}
        onError={settled}
        onLoadedMetadata={(e) => readDuration(e.target as HTMLAudioElement)}
        onDurationChange={(e) => readDuration(e.target as HTMLAudioElement)}
        onRateChange={(e) => setRate((e.target as HTMLAudioElement).playbackRate)}
        onTimeUpdate={(e) => {
          const t = (e.target as HTMLAudioElement).currentTime;
          if (playFrom.current !== null && t > playFrom.current) settled();
          setTime(t);
          props.onTime(t);
        }}
      />
      <button
        type="button"
        class="icon"
        id="player-back"
        aria-label="Back 15 seconds"
        title="Back 15 seconds (Shift+←)"
        onClick={() => p() && seek(p()!, -JUMP)}
      >
        −15
      </button>
      <button
        type="button"
        class="icon play"
        id="player-play"
        aria-label={playing ? 'Pause' : 'Play'}
        aria-busy={loading}
        title={playing ? 'Pause (Space)' : 'Play (Space)'}
        onClick={() => {
          const a = p();
          if (!a) return;
          if (a.paused) {
            waitFrom(a);
            startPlaying(a, (e) => {
              settled();
              props.onPlayFailed(e);
            });
          } else a.pause();
        }}
      >
        {loading ? <span class="spinner" aria-hidden="true" /> : playing ? <IconPause /> : <IconPlay />}
      </button>
      <button
        type="button"
        class="icon"
        id="player-forward"
        aria-label="Forward 15 seconds"
        title="Forward 15 seconds (Shift+→)"
        onClick={() => p() && seek(p()!, JUMP)}
      >
        +15
      </button>
      <span class="player-time small" id="player-time" role={loading ? 'status' : undefined}>
        {loading ? 'Loading…' : `${formatClock(time)} / ${duration !== null ? formatClock(duration) : '–:––'}`}
      </span>
      <input
        type="range"
        class="player-seek"
        aria-label="Position"
        min={0}
        max={duration ?? 0}
        step={0.1}
        value={time}
        disabled={duration === null}
        onInput={(e) => {
          const a = p();
          if (a) a.currentTime = Number((e.target as HTMLInputElement).value);
        }}
      />
      <label>
        <span class="visually-hidden">Speed</span>
        <select
          class="player-speed small"
          id="player-speed"
          value={String(rate)}
          onChange={(e) => {
            const a = p();
            if (a) a.playbackRate = Number((e.target as HTMLSelectElement).value);
          }}
        >
          {SPEEDS.map((s) => (
            <option key={s} value={String(s)}>
              {s}×
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
