// The running recording as every page sees it: whether one runs and which
// meeting it is, its title, and its live transcript so far (with the
// stretches its transcription failed on). A page that
// mounts in the middle of a recording (the user went to Settings or a
// meeting and came back) reads the lines spoken so far from the back end,
// then follows the events; nothing depends on the page having been open.
import { useEffect, useRef, useState } from 'preact/hooks';
import { recording } from '../api/client';
import type { RecordingNotice, TrackStatus } from '../api/events';
import type { TranscriptHistorySegment, TranscriptUpdate, UntranscribedStretch } from '../api/types';
import { go } from './components';
import { formatClock } from './format';
import { useEvent } from './hooks';

export interface LiveItem {
  key: string;
  at: number; // seconds into the recording
  kind: 'line' | 'notice';
  who?: string;
  text: string;
  partial?: boolean;
  seq?: number;
}

export const SOURCE_LABEL: Record<string, string> = { mic: 'Microphone', system: 'System audio', mixed: 'Mixed' };
const TRACK_NAME: Record<string, string> = { mic: 'microphone', system: 'system audio' };

// A speaker's name, or the channel the words came from ("mic" reads as "Microphone").
export function speakerLabel(u: { speaker?: string | null; source?: string | null }): string {
  if (u.speaker) return SOURCE_LABEL[u.speaker] ?? u.speaker;
  return SOURCE_LABEL[u.source ?? ''] ?? (u.source || 'Speaker');
}

// The sentence shown in the transcript for a track's status change.
export function trackNotice(s: TrackStatus): string {
  const track = TRACK_NAME[s.track] ?? s.track;
  const other = s.track === 'mic' ? 'system audio' : 'the microphone';
  const gap = s.gap_ms ? ` (a gap of ${Math.round(s.gap_ms / 100) / 10} s)` : '';
  const Track = `${track[0].toUpperCase()}${track.slice(1)}`;
  switch (s.state) {
    case 'failed':
      return `${Track} lost — recording continues with ${other}.`;
    case 'restarting':
      return `${Track} interrupted — reconnecting…`;
    case 'recovered':
      return `${Track} is back${gap}.`;
  }
  return `${track}: ${s.reason}`;
}

// What the transcript says for a recording notice: its sentence, with the
// detail after it where the sentence does not hold it already (the outputs
// of a moved output; a sleep's length is in its sentence).
export function recordingNoticeText(n: RecordingNotice): string {
  const detail = n.detail?.trim();
  if (!detail || n.reason.includes(detail)) return n.reason;
  return n.reason ? `${n.reason} (${detail})` : detail;
}

// The sentence shown for a stretch whose transcription failed.
export function untranscribedNotice(s: UntranscribedStretch): string {
  const why = s.error ? `: ${s.error.replace(/[.\s]+$/, '')}` : '';
  return (
    `Not transcribed from ${formatClock(s.startS)} to ${formatClock(Math.ceil(s.endS))}${why}. ` +
    "The audio is kept: this part can be transcribed from the meeting's page once the recording has stopped."
  );
}

// The notice of a failed stretch, replaced as the stretch grows (one per stretch).
export function withUntranscribed(items: LiveItem[], s: UntranscribedStretch): LiveItem[] {
  const item: LiveItem = { key: `untranscribed-${s.startS}`, at: s.startS, kind: 'notice', text: untranscribedNotice(s) };
  const i = items.findIndex((x) => x.key === item.key);
  if (i < 0) return [...items, item];
  const next = [...items];
  next[i] = item;
  return next;
}

// Folds one live update into the list: a partial line is replaced by the
// next update of the same sequence; repeated deliveries are dropped.
export function addUpdate(items: LiveItem[], u: TranscriptUpdate): LiveItem[] {
  const key = `seq-${u.sequence_id}`;
  const item: LiveItem = {
    key,
    at: u.audio_start_time,
    kind: 'line',
    who: speakerLabel(u),
    text: u.text,
    partial: u.is_partial,
    seq: u.sequence_id,
  };
  const i = items.findIndex((x) => x.key === key);
  if (i >= 0) {
    const next = [...items];
    next[i] = item;
    return next;
  }
  if (!u.text.trim()) return items;
  return [...items, item];
}

// The lines the recording holds so far, merged with what arrived live while
// they were being read (a line known both ways is kept once, the live one
// winning), in the order they were spoken.
export function withHistory(items: LiveItem[], history: TranscriptHistorySegment[]): LiveItem[] {
  const seen = new Set(items.map((x) => x.key));
  const older: LiveItem[] = history
    .filter((h) => h.text.trim() && !seen.has(`seq-${h.sequence_id}`))
    .map((h) => ({
      key: `seq-${h.sequence_id}`,
      at: h.audio_start_time,
      kind: 'line',
      who: speakerLabel(h),
      text: h.text,
      seq: h.sequence_id,
    }));
  return [...older, ...items].sort((a, b) => a.at - b.at);
}

export type LivePhase = 'unknown' | 'idle' | 'recording' | 'stopping';

export interface LiveRecording {
  phase: LivePhase;
  meetingId: string | null;
  title: string;
  // The title is one given to the meeting (a rename, here or elsewhere),
  // not the name the recording started with.
  renamed: boolean;
  paused: boolean;
  items: LiveItem[];
}

// The running recording, read when the page mounts and kept up to date
// from the events. `items` holds the live transcript (lines and notices).
export function useLiveRecording(): [LiveRecording, (f: (r: LiveRecording) => LiveRecording) => void] {
  const [live, setLive] = useState<LiveRecording>({ phase: 'unknown', meetingId: null, title: '', renamed: false, paused: false, items: [] });
  const at = useRef(0);

  async function load() {
    try {
      const s = await recording.state();
      if (!(s.is_recording || s.is_active || s.is_stopping)) {
        setLive((l) => ({ ...l, phase: 'idle' }));
        return;
      }
      const [id, name, history, transcription] = await Promise.all([
        recording.meetingId().catch(() => null),
        recording.meetingName().catch(() => null),
        recording.history().catch(() => [] as TranscriptHistorySegment[]),
        recording.transcriptionStatus().catch(() => null),
      ]);
      setLive((l) => ({
        phase: s.is_stopping ? 'stopping' : 'recording',
        meetingId: id ?? l.meetingId,
        title: l.title || name || '',
        renamed: l.renamed,
        paused: s.is_paused,
        items: withHistory((transcription?.untranscribed ?? []).reduce(withUntranscribed, l.items), history ?? []),
      }));
    } catch {
      setLive((l) => ({ ...l, phase: l.phase === 'unknown' ? 'idle' : l.phase }));
    }
  }
  useEffect(() => {
    load();
  }, []);

  useEvent('recording-started', (p) => {
    setLive({ phase: 'recording', meetingId: p.meetingId, title: '', renamed: false, paused: false, items: [] });
    recording.meetingName().then(
      (n) => n && setLive((l) => ({ ...l, title: l.title || n })),
      () => undefined,
    );
  });
  useEvent('recording-paused', () => setLive((l) => ({ ...l, paused: true })));
  useEvent('recording-resumed', () => setLive((l) => ({ ...l, paused: false })));
  useEvent('recording-stopping-started', () => setLive((l) => ({ ...l, phase: 'stopping' })));
  useEvent('recording-stopping-finished', () => setLive((l) => ({ ...l, phase: 'idle' })));
  // "recording-stopped" comes part way through the stop, before the meeting
  // takes its final state: the recording is done once the stop has finished.
  useEvent('recording-stopped', () => setLive((l) => (l.phase === 'idle' ? l : { ...l, phase: 'stopping' })));
  useEvent('meeting-title-updated', (p) => {
    const id = p.meetingId ?? p.meeting_id;
    if (p.title !== undefined)
      setLive((l) => (l.meetingId && l.meetingId === id ? { ...l, title: p.title ?? l.title, renamed: true } : l));
  });
  useEvent('transcript-update', (u) => {
    at.current = Math.max(at.current, u.audio_end_time ?? 0);
    setLive((l) => ({ ...l, items: addUpdate(l.items, u) }));
  });
  const notice = (text: string) =>
    setLive((l) => ({
      ...l,
      items: [...l.items, { key: `n-${l.items.length}-${Date.now()}`, at: at.current, kind: 'notice', text }],
    }));
  useEvent('recording-track-status', (s) => notice(trackNotice(s)));
  useEvent('mic-device-switched', (p) => notice(`Microphone switched to ${p.device_name}.`));
  useEvent('mic-swap-failed', (p) =>
    notice(`The microphone could not be switched to ${p.device_name} (${p.error.replace(/[.\s]+$/, '')}).`),
  );
  // A segment the transcription failed on: its stretch is said (and grows) in the transcript.
  useEvent('transcription-error', (e) => {
    const stretch = e?.untranscribed;
    if (stretch) setLive((l) => ({ ...l, items: withUntranscribed(l.items, { ...stretch, error: e.error }) }));
  });
  useEvent('recording-notice', (n) => notice(recordingNoticeText(n)));
  return [live, setLive];
}

export function LiveTranscript({ items }: { items: LiveItem[] }) {
  const box = useRef<HTMLDivElement>(null);
  const [follow, setFollow] = useState(true);
  useEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [items, follow]);
  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    setFollow(el.scrollHeight - el.scrollTop - el.clientHeight < 24);
  };
  return (
    <div class="live" id="live-transcript" ref={box} onScroll={onScroll} aria-live="polite" aria-label="Live transcript">
      {items.length === 0 && <p class="muted">The transcript appears here as people speak.</p>}
      {items.map((it) =>
        it.kind === 'notice' ? (
          <div class="notice-line" key={it.key}>
            {formatClock(it.at)} — {it.text}
          </div>
        ) : (
          <div class={it.partial ? 'live-line partial' : 'live-line'} key={it.key}>
            <span class="who">
              {formatClock(it.at)} {it.who}
            </span>
            <span class="text">{it.text}</span>
          </div>
        ),
      )}
      {!follow && (
        <button type="button" class="jump-live primary" onClick={() => setFollow(true)}>
          Jump to live
        </button>
      )}
    </div>
  );
}

// On the page of the meeting being recorded: says so, shows the lines so
// far as they come, and leads back to the recorder. Renders nothing for
// any other meeting.
export function LiveRecordingBanner({ meetingId, live }: { meetingId: string; live: LiveRecording }) {
  if (!isRecordingMeeting(live, meetingId)) return null;
  return (
    <section class="live-banner" id="live-banner" aria-label="Recording in progress">
      <div class="row">
        <span class={live.paused ? 'rec-dot paused' : 'rec-dot'} aria-hidden="true" />
        <span class="spacer">
          {live.phase === 'stopping'
            ? 'This meeting is being saved. Its transcript and audio appear here when the recording has stopped.'
            : live.paused
              ? 'This meeting is being recorded (paused). Its transcript and audio appear here when the recording stops.'
              : 'This meeting is being recorded. Its transcript and audio appear here when the recording stops.'}
        </span>
        <button type="button" class="primary" id="back-to-live" onClick={() => go('/index.html')}>
          Back to the live recording
        </button>
      </div>
      <LiveTranscript items={live.items} />
    </section>
  );
}

export function isRecordingMeeting(live: LiveRecording, meetingId: string): boolean {
  return (live.phase === 'recording' || live.phase === 'stopping') && !!live.meetingId && live.meetingId === meetingId;
}
