// One meeting: its header (rename, folder, export, retranscribe, delete),
// the audio player with the playing line highlighted, the transcript (click
// to play from a line, edit a line), the speakers, and the summary.
import { Fragment } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { audio, meetings, recording, speakers } from '../../api/client';
import { type Shown, describeError } from '../../api/errors';
import type {
  MeetingDetails,
  MeetingSpeakerView,
  MeetingSpeakersResponse,
  TranscriptGaps,
  TranscriptLine,
} from '../../api/types';
import { Badge, ConfirmDialog, ErrorText, Spinner, go } from '../../ui/components';
import { count, formatClock, formatDate, formatDuration } from '../../ui/format';
import { type Load, focusOnMount, useEvent, useShortcuts } from '../../ui/hooks';
import { JobFailures } from '../../ui/JobFailures';
import { AppMark, IconBack, IconFolder } from '../../ui/icons';
import { LiveRecordingBanner, SOURCE_LABEL, isRecordingMeeting, useLiveRecording } from '../../ui/live';
import { RecordingStrip } from '../../ui/recording';
import { AppEvents } from '../main/AppEvents';
import { Retranscription } from './Retranscribe';
import {
  type ChannelNames,
  DEFAULT_CHANNELS,
  SpeakersPanel,
  effectiveSpeakerId,
  isChannel,
  speakerNameProblem,
} from './SpeakersPanel';
import { SummaryPanel } from './SummaryPanel';
import { ExportMenu, type ExportKind, transcriptMarkdown } from './Export';
import { Player, startPlaying, usePlayerKeys } from './Player';

export function lineLabel(l: TranscriptLine, channels: ChannelNames = DEFAULT_CHANNELS): string {
  if (isChannel(l.speaker)) return channels[l.speaker];
  return (l.speaker && SOURCE_LABEL[l.speaker]) || l.speaker || 'Speaker';
}

// The transcript as plain text, one line per segment, for summaries and export.
export function transcriptText(lines: TranscriptLine[], label: (l: TranscriptLine) => string = lineLabel): string {
  return lines
    .map((l) => `[${formatClock(l.audio_start_time ?? 0)}] ${label(l)}: ${l.text}`)
    .join('\n');
}

// The meeting with its lines as saved here: an edit that changed a line's
// text or speaker is the transcript's latest change (the program recorded it
// too, and says so when the page reads the meeting again).
export function withLines(m: MeetingDetails, lines: TranscriptLine[]): MeetingDetails {
  const before = new Map(m.transcripts.map((l) => [l.id, l]));
  const changed = lines.some((l) => {
    const b = before.get(l.id);
    return !b || b.text !== l.text || b.speaker !== l.speaker;
  });
  return { ...m, transcripts: lines, ...(changed ? { transcript_changed_at: new Date().toISOString() } : {}) };
}

const NOTICE_MS = 5000;

// The line playing at `t` seconds: the last one that started at or before it.
export function lineAt(lines: TranscriptLine[], t: number): string | null {
  let current: string | null = null;
  for (const l of lines) {
    if (l.audio_start_time === undefined) continue;
    if (l.audio_start_time <= t + 0.05) current = l.id;
    else break;
  }
  return current;
}

// The line's stored text word by word, each with the time it was spoken,
// while the line's word times still fit its text: an edit keeps the times of
// the words it kept in place; one that changes how many words there are
// leaves the times nothing to point at, and the line shows its plain text.
export function timedWords(l: TranscriptLine): { text: string; start: number }[] | null {
  const words = l.words ?? [];
  const tokens = l.text.split(/\s+/).filter((t) => t.length > 0);
  if (words.length === 0 || tokens.length !== words.length) return null;
  if (!words.every((w) => Number.isFinite(w.startSec))) return null;
  return tokens.map((text, i) => ({ text, start: words[i].startSec }));
}

export function MeetingPage({ meetingId, startAt }: { meetingId: string; startAt?: number }) {
  const [meeting, setMeeting] = useState<Load<MeetingDetails>>({ state: 'loading' });
  const [title, setTitle] = useState('');
  const [notice, setNotice] = useState<string | null>(null);
  // A notice says that something worked; it goes by itself after a while.
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(t);
  }, [notice]);
  // A failure of what the user did here, over the page (see page-messages).
  const [error, setError] = useState<Shown>(null);
  const [audioUrl, setAudioUrl] = useState<Load<string | null>>({ state: 'loading' });
  const [current, setCurrent] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleteFiles, setDeleteFiles] = useState(false);
  const [recordingNow, setRecordingNow] = useState(false);
  const [retranscribing, setRetranscribing] = useState(false);
  // Where a gap's "Transcribe from here" starts the retranscription (null: the panel's own choice).
  const [retranscribeFrom, setRetranscribeFrom] = useState<number | null>(null);
  const [gaps, setGaps] = useState<TranscriptGaps | null>(null);
  const [roster, setRoster] = useState<MeetingSpeakersResponse | null>(null);
  const [rosterError, setRosterError] = useState<string | null>(null);
  // Speakers added by hand during this visit: choosable for a line before they have any.
  const [added, setAdded] = useState<MeetingSpeakerView[]>([]);
  // The channel speakers' names, and whether this meeting can keep names of
  // its own (null: it cannot, and says why).
  const [channels, setChannels] = useState<ChannelNames>(DEFAULT_CHANNELS);
  const [channelsError, setChannelsError] = useState<string | null>(null);
  // The summary's Markdown as the summary panel shows it (null: none yet).
  const [summaryMarkdown, setSummaryMarkdown] = useState<string | null>(null);
  const player = useRef<HTMLAudioElement>(null);
  // While this meeting is being recorded its page shows the live lines; once
  // the recording stops the page reads the saved meeting again.
  const [live] = useLiveRecording();
  const [version, setVersion] = useState(0);
  const liveHere = isRecordingMeeting(live, meetingId);
  const wasLive = useRef(false);
  useEffect(() => {
    if (wasLive.current && !liveHere) setVersion((v) => v + 1);
    wasLive.current = liveHere;
  }, [liveHere]);

  const loadRoster = () =>
    speakers.list(meetingId).then(
      (r) => {
        setRoster(r);
        setRosterError(null);
      },
      (e) => setRosterError(describeError(e)),
    );

  const loadChannels = () =>
    meetings.channelLabels(meetingId).then(
      (l) => {
        setChannels({ mic: l.host_label, system: l.guest_label });
        setChannelsError(null);
      },
      (e) => setChannelsError(`The speakers' names cannot be read: ${describeError(e)}`),
    );

  const load = () =>
    meetings.get(meetingId).then(
      (m) => {
        m.transcripts.sort((a, b) => (a.audio_start_time ?? 0) - (b.audio_start_time ?? 0));
        setMeeting({ state: 'ready', value: m });
        setTitle(m.title);
      },
      (e) => setMeeting({ state: 'error', error: describeError(e) }),
    );

  const loadGaps = () => meetings.gaps(meetingId).then(setGaps, () => setGaps(null));

  useEffect(() => {
    load();
    loadRoster();
    loadGaps();
    loadChannels();
    recording.state().then((s) => setRecordingNow(s.is_recording), () => undefined);
    (async () => {
      try {
        const path = await meetings.audioPath(meetingId);
        if (!path) return setAudioUrl({ state: 'ready', value: null });
        const server = await audio.startServer();
        if (!server) throw 'The audio player could not start its local server. Reopen the meeting to try again.';
        setAudioUrl({ state: 'ready', value: await audio.fileUrl(path) });
      } catch (e) {
        setAudioUrl({ state: 'error', error: describeError(e) });
      }
    })();
  }, [meetingId, version]);
  useShortcuts({ settings: () => go('/settings.html') });
  usePlayerKeys(player, (e) => setError(`The audio cannot play: ${describeError(e)}`));
  useEvent('recording-started', () => setRecordingNow(true));
  useEvent('recording-stopped', () => setRecordingNow(false));
  useEvent('meeting-title-updated', (p) => {
    if ((p.meetingId ?? p.meeting_id) === meetingId) load();
  });
  // Its audio rebuilt (after an interrupted recording): the player and the length follow it.
  useEvent('meeting-audio-rebuilt', (p) => {
    if (p.meetingId === meetingId) setVersion((v) => v + 1);
  });

  // Jump to the time a search hit pointed at, once the audio is there.
  useEffect(() => {
    if (startAt !== undefined && player.current && audioUrl.state === 'ready' && audioUrl.value)
      player.current.currentTime = startAt;
  }, [audioUrl]);

  function playFrom(l: TranscriptLine) {
    const p = player.current;
    if (!p || l.audio_start_time === undefined) return;
    p.currentTime = l.audio_start_time;
    startPlaying(p, (e) => setError(`The audio cannot play: ${describeError(e)}`));
  }

  async function saveTitle() {
    if (meeting.state !== 'ready') return;
    const t = title.trim();
    if (!t || t === meeting.value.title) return setTitle(meeting.value.title);
    setError(null);
    try {
      await meetings.rename(meetingId, t);
      setMeeting({ state: 'ready', value: { ...meeting.value, title: t } });
      setNotice('Title saved.');
    } catch (e) {
      setError(describeError(e));
      setTitle(meeting.value.title);
    }
  }

  async function remove() {
    setConfirmDelete(false);
    setError(null);
    try {
      await meetings.remove(meetingId, deleteFiles);
      go('/index.html');
    } catch (e) {
      setError(describeError(e));
    }
  }

  if (liveHere)
    return (
      <Shell>
        <div class="meeting-head">
          <h1 class="meeting-live-title">{live.title || (meeting.state === 'ready' ? meeting.value.title : '')}</h1>
        </div>
        <LiveRecordingBanner meetingId={meetingId} live={live} />
      </Shell>
    );
  if (meeting.state === 'loading')
    return (
      <Shell>
        <p class="empty">
          <Spinner label="Loading" /> Loading the meeting…
        </p>
      </Shell>
    );
  if (meeting.state === 'error')
    return (
      <Shell>
        <div class="empty" id="meeting-error">
          <ErrorText text={meeting.error} />
          <button type="button" onClick={() => go('/index.html')}>
            Back to the library
          </button>
        </div>
      </Shell>
    );

  const m = meeting.value;
  const identified = roster?.hasSpeakerDiarization ? roster.speakers : null;
  const byId = new Map<number, MeetingSpeakerView>();
  for (const sp of [...added, ...(identified ?? [])]) byId.set(sp.meetingSpeakerId, sp);
  // A line's speaker: its roster entry's name when the meeting has a roster, else its own label.
  const labelOf = (l: TranscriptLine) => {
    const id = effectiveSpeakerId(l);
    return (identified && id !== null && byId.get(id)?.displayName) || lineLabel(l, channels);
  };
  const reloadSpeakers = () => {
    load();
    loadRoster();
  };
  const duration = m.duration_seconds ?? 0;
  const subtitle = `${formatDate(m.created_at)}${duration > 0 ? ` · ${formatDuration(duration)}` : ''}`;
  const interrupted = m.status === 'interrupted' && !m.interrupted_dismissed_at;
  return (
    <Shell>
      <div class="meeting-head">
        <div class="row">
          <label class="spacer row">
            <span class="visually-hidden">Meeting title</span>
            <input
              id="meeting-title"
              class="title-input"
              type="text"
              value={title}
              onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
              onBlur={saveTitle}
              onKeyDown={(e) => {
                if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
                if (e.key === 'Escape') setTitle(m.title);
              }}
            />
          </label>
          <Badge status={m.status} />
          {/* What changes or removes the meeting comes first; the far end,
              where the recorder's Stop sat as this page opened, holds what
              only shows or copies it. */}
          <button
            type="button"
            id="retranscribe-button"
            onClick={() => {
              setRetranscribeFrom(null);
              setRetranscribing(!retranscribing);
            }}
            aria-expanded={retranscribing}
            disabled={recordingNow}
            title={recordingNow ? 'Not while a recording runs' : undefined}
          >
            Retranscribe
          </button>
          <button
            type="button"
            id="delete-button"
            class="danger-outline destructive-end"
            onClick={() => setConfirmDelete(true)}
            disabled={recordingNow}
            title={recordingNow ? 'Not while a recording runs' : undefined}
          >
            Delete
          </button>
          <button type="button" onClick={() => meetings.openFolder(meetingId).catch((e) => setError(describeError(e)))}>
            <IconFolder /> Folder
          </button>
          <ExportMenu
            title={m.title}
            onError={setError}
            content={(kind: ExportKind) => {
              if (kind === 'summary-md') return summaryMarkdown;
              if (m.transcripts.length === 0) return null;
              if (kind === 'transcript-md') return transcriptMarkdown(m.title, subtitle, m.transcripts, labelOf);
              return `${m.title}\n\n${transcriptText(m.transcripts, labelOf)}\n`;
            }}
          />
        </div>
        <p class="muted small">
          {subtitle} · {count(m.transcripts.length, 'line')}
        </p>
        {interrupted && (
          <div class="warning">
            <span class="spacer">
              This recording was interrupted (the app or the computer stopped). What was saved up to then is kept.
            </span>
            <button
              type="button"
              onClick={() => meetings.dismissInterrupted(meetingId).then(load, (e) => setError(describeError(e)))}
            >
              Dismiss
            </button>
          </div>
        )}
        <JobFailures meetingId={meetingId} except={['diarization']} />
        <Retranscription
          meetingId={meetingId}
          open={retranscribing && !recordingNow}
          from={retranscribeFrom}
          onClose={() => setRetranscribing(false)}
          playerTime={() => player.current?.currentTime ?? 0}
          onDone={() => {
            // A retranscription fills what was missing: its gaps are gone.
            reloadSpeakers();
            loadGaps();
          }}
        />
        {/* Over the page, not in its flow: a message never moves the player or the panels. */}
        <div class="page-messages">
          {error && (
            <div class="page-message">
              <ErrorText text={error} id="meeting-action-error" />
              <button type="button" class="icon" aria-label="Dismiss the message" onClick={() => setError(null)}>
                ×
              </button>
            </div>
          )}
          {notice && (
            <p class="page-message muted small" role="status" id="meeting-notice">
              {notice}
            </p>
          )}
        </div>
        {audioUrl.state === 'ready' && audioUrl.value ? (
          <Player
            src={audioUrl.value}
            audio={player}
            onTime={(t) => setCurrent(lineAt(m.transcripts, t))}
            onPlayFailed={(e) => setError(`The audio cannot play: ${describeError(e)}`)}
          />
        ) : audioUrl.state === 'error' ? (
          <ErrorText text={`The audio is not available: ${audioUrl.error}`} />
        ) : audioUrl.state === 'ready' ? (
          <p class="muted small">{m.audio_purged_at ? 'The audio was removed to save space.' : 'No audio file.'}</p>
        ) : null}
      </div>
      <div class="meeting-page">
        <div class="pane" aria-label="Transcript">
          <Transcript
            meetingId={meetingId}
            lines={m.transcripts}
            gaps={gaps && !gaps.dismissedAt ? gaps.gaps : []}
            onDismissGaps={() =>
              meetings.dismissGaps(meetingId).then(
                () => setGaps(gaps && { ...gaps, dismissedAt: 'now' }),
                (e) => setError(describeError(e)),
              )
            }
            onTranscribeGap={(startS) => {
              setRetranscribeFrom(startS);
              setRetranscribing(true);
            }}
            current={current}
            onPlay={playFrom}
            labelOf={labelOf}
            roster={identified ? [...byId.values()] : null}
            channels={channels}
            onSpeakerCreated={(sp) => setAdded((a) => [...a, sp])}
            onSpeakersChanged={reloadSpeakers}
            onChanged={(lines) => setMeeting({ state: 'ready', value: withLines(m, lines) })}
          />
        </div>
        <div class="pane">
          <SpeakersPanel
            meetingId={meetingId}
            roster={roster}
            rosterError={rosterError ?? channelsError}
            lines={m.transcripts}
            labelOf={labelOf}
            channels={channels}
            onChannelsChanged={setChannels}
            recordingNow={recordingNow}
            onReload={reloadSpeakers}
            onCreated={(sp) => setAdded((a) => [...a, sp])}
          />
          <SummaryPanel
            meetingId={meetingId}
            transcript={() => transcriptText(m.transcripts, labelOf)}
            transcriptChangedAt={m.transcript_changed_at}
            onMarkdown={setSummaryMarkdown}
          />
        </div>
      </div>
      {confirmDelete && (
        <ConfirmDialog
          title="Delete this meeting?"
          confirmLabel="Delete"
          danger
          onCancel={() => setConfirmDelete(false)}
          onConfirm={remove}
        >
          <p>“{m.title}” and its transcript and summary are removed from the library.</p>
          <label class="row">
            <input
              type="checkbox"
              id="delete-files"
              checked={deleteFiles}
              onChange={(e) => setDeleteFiles((e.target as HTMLInputElement).checked)}
            />
            Also delete its recording files from disk
          </label>
        </ConfirmDialog>
      )}
    </Shell>
  );
}

function Shell({ children }: { children: preact.ComponentChildren }) {
  return (
    <div class="app">
      <header class="topbar">
        <button type="button" id="back-button" onClick={() => go('/index.html')} aria-label="Back to the library">
          <IconBack /> Library
        </button>
        <div class="brand">
          <AppMark size={22} /> Corvane Pro
        </div>
      </header>
      <RecordingStrip />
      <div class="page" style={{ display: 'flex', flexDirection: 'column' }}>
        {children}
      </div>
      <AppEvents />
    </div>
  );
}

// In a meeting with a roster, a line's speaker is chosen from it (or a new
// one is added); without one, from the two channel speakers, when the line
// is one of theirs (an imported line's own label offers no choice).
const NEW_SPEAKER = 'new';
const AS_IDENTIFIED = 'identified';

function Transcript(props: {
  meetingId: string;
  lines: TranscriptLine[];
  gaps: TranscriptGaps['gaps'];
  onDismissGaps: () => void;
  // Offers a retranscription from this time (a gap's start) to the end.
  onTranscribeGap: (startS: number) => void;
  current: string | null;
  onPlay: (l: TranscriptLine) => void;
  labelOf: (l: TranscriptLine) => string;
  roster: MeetingSpeakerView[] | null;
  channels: ChannelNames;
  onSpeakerCreated: (s: MeetingSpeakerView) => void;
  onSpeakersChanged: () => void;
  onChanged: (lines: TranscriptLine[]) => void;
}) {
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [speakerDraft, setSpeakerDraft] = useState('');
  const [newSpeaker, setNewSpeaker] = useState('');
  const [error, setError] = useState<string | null>(null);
  const gap = (g: TranscriptGaps['gaps'][number]) => (
    <GapNotice key={`gap-${g.startS}`} gap={g} onTranscribe={props.onTranscribeGap} onDismiss={props.onDismissGaps} />
  );
  if (props.lines.length === 0 && props.gaps.length === 0) return <p class="empty">This meeting has no transcript.</p>;
  if (props.lines.length === 0)
    return (
      <div id="transcript">
        {props.gaps.map(gap)}
        <p class="empty">This meeting has no transcript.</p>
      </div>
    );
  const lastStart = props.lines[props.lines.length - 1].audio_start_time ?? 0;

  function startEdit(l: TranscriptLine) {
    setEditing(l.id);
    setDraft(l.text);
    setNewSpeaker('');
    const id = effectiveSpeakerId(l);
    setSpeakerDraft(props.roster ? (id === null ? AS_IDENTIFIED : String(id)) : (l.speaker ?? ''));
  }

  // The roster choice of a line: a speaker's id, null to go back to the identified one.
  async function saveRosterSpeaker(l: TranscriptLine): Promise<boolean> {
    const before = effectiveSpeakerId(l);
    if (speakerDraft === NEW_SPEAKER) {
      const problem = speakerNameProblem(newSpeaker, null, props.roster ?? []);
      if (problem) throw problem;
      const created = await speakers.create(props.meetingId, newSpeaker.trim());
      props.onSpeakerCreated(created);
      await speakers.setLineSpeaker(props.meetingId, l.id, created.meetingSpeakerId);
      return true;
    }
    if (speakerDraft === AS_IDENTIFIED) {
      if (l.assigned_meeting_speaker_id == null) return false;
      await speakers.setLineSpeaker(props.meetingId, l.id, null);
      return true;
    }
    if (Number(speakerDraft) === before) return false;
    await speakers.setLineSpeaker(props.meetingId, l.id, Number(speakerDraft));
    return true;
  }

  async function save(l: TranscriptLine) {
    setError(null);
    try {
      if (draft !== l.text) await meetings.editLines(props.meetingId, [{ id: l.id, text: draft }]);
      if (props.roster) {
        const changed = await saveRosterSpeaker(l);
        props.onChanged(props.lines.map((x) => (x.id === l.id ? { ...x, text: draft } : x)));
        // The roster's counts and the line's speaker come back from the program.
        if (changed) props.onSpeakersChanged();
        setEditing(null);
        return;
      }
      // Without a roster a line moves between the two channel speakers; the
      // line keeps the channel ("mic" or "system"), the name comes with it.
      const speaker = speakerDraft;
      const changedSpeaker = isChannel(l.speaker) && isChannel(speaker) && speaker !== l.speaker;
      if (changedSpeaker) await meetings.setLineSpeakers(props.meetingId, [{ id: l.id, speaker }]);
      props.onChanged(
        props.lines.map((x) => (x.id === l.id ? { ...x, text: draft, speaker: changedSpeaker ? speaker : x.speaker } : x)),
      );
      setEditing(null);
    } catch (e) {
      setError(describeError(e));
    }
  }

  const speakerField = (l: TranscriptLine) =>
    props.roster ? (
      <span class="row small">
        <label class="row">
          Speaker
          <select
            aria-label="Speaker of this line"
            value={speakerDraft}
            onChange={(e) => setSpeakerDraft((e.target as HTMLSelectElement).value)}
          >
            {(l.assigned_meeting_speaker_id != null || effectiveSpeakerId(l) === null) && (
              <option value={AS_IDENTIFIED}>As identified</option>
            )}
            {props.roster.map((sp) => (
              <option key={sp.meetingSpeakerId} value={String(sp.meetingSpeakerId)}>
                {sp.displayName}
              </option>
            ))}
            <option value={NEW_SPEAKER}>New speaker…</option>
          </select>
        </label>
        {speakerDraft === NEW_SPEAKER && (
          <input
            type="text"
            aria-label="Name of the new speaker"
            value={newSpeaker}
            onInput={(e) => setNewSpeaker((e.target as HTMLInputElement).value)}
          />
        )}
      </span>
    ) : isChannel(l.speaker) ? (
      <label class="row small">
        Speaker
        <select
          aria-label="Speaker of this line"
          value={speakerDraft}
          onChange={(e) => setSpeakerDraft((e.target as HTMLSelectElement).value)}
        >
          {(['mic', 'system'] as const).map((c) => (
            <option key={c} value={c}>
              {props.channels[c]}
            </option>
          ))}
        </select>
      </label>
    ) : null;

  return (
    <div id="transcript">
      <ErrorText text={error} />
      {props.lines.map((l, i) => (
        <Fragment key={l.id}>
        {props.gaps
          .filter((g) => g.startS <= (l.audio_start_time ?? 0) && (i === 0 || g.startS > (props.lines[i - 1].audio_start_time ?? 0)))
          .map(gap)}
        <div
          key={l.id}
          class={l.id === props.current ? 'line current' : 'line'}
          data-line-id={l.id}
          tabIndex={editing === l.id ? -1 : 0}
          role="button"
          title={`Play from ${formatClock(l.audio_start_time ?? 0)}`}
          onClick={() => editing !== l.id && props.onPlay(l)}
          // Enter plays from the line; Space is the page's play and pause.
          onKeyDown={(e) => {
            if (editing !== l.id && e.target === e.currentTarget && e.key === 'Enter') {
              e.preventDefault();
              props.onPlay(l);
            }
          }}
        >
          <span class="who">
            <span class="time">{formatClock(l.audio_start_time ?? 0)}</span> {props.labelOf(l)}
          </span>
          {editing === l.id ? (
            <span>
              {speakerField(l)}
              <textarea
                ref={focusOnMount}
                aria-label="Line text"
                value={draft}
                rows={3}
                onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
                onKeyDown={(e) => e.key === 'Escape' && setEditing(null)}
              />
              <span class="row">
                <button type="button" class="primary" onClick={() => save(l)}>
                  Save
                </button>
                <button type="button" onClick={() => setEditing(null)}>
                  Cancel
                </button>
              </span>
            </span>
          ) : (
            <span class="row" style={{ alignItems: 'flex-start', flexWrap: 'nowrap' }}>
              <span class="spacer text">
                {timedWords(l)?.map((w, wi) => (
                  <span
                    key={wi}
                    class="word"
                    title={`Play from ${formatClock(w.start)}`}
                    onClick={(e) => {
                      e.stopPropagation();
                      props.onPlay({ ...l, audio_start_time: w.start });
                    }}
                  >
                    {w.text}{' '}
                  </span>
                )) ?? l.text}
              </span>
              <button
                type="button"
                class="link small"
                aria-label="Edit this line"
                onClick={(e) => {
                  e.stopPropagation();
                  startEdit(l);
                }}
              >
                Edit
              </button>
            </span>
          )}
        </div>
        </Fragment>
      ))}
      {props.gaps.filter((g) => g.startS > lastStart).map(gap)}
    </div>
  );
}

const GAP_REASON: Record<string, string> = {
  transcription_failed: 'the transcription failed while recording; the audio is kept',
  ended_by_user: 'the wait for the transcript was ended at the stop',
  timed_out: 'the transcription ran out of time at the stop',
  interrupted: 'the recording ended before this part was transcribed; the audio is kept',
};

// A stretch of the meeting without transcript, where it would be: why, a
// retranscription from its start where the meeting's audio holds it (the
// reasons above; an import's unread part has no audio to transcribe), and
// the notice's dismissal.
function GapNotice(props: {
  gap: TranscriptGaps['gaps'][number];
  onTranscribe: (startS: number) => void;
  onDismiss: () => void;
}) {
  const g = props.gap;
  return (
    <div class="notice-line gap-notice">
      {formatClock(g.startS)}–{formatClock(Math.ceil(g.endS))}: part of the transcript is missing here (
      {GAP_REASON[g.reason] ?? g.reason}).{' '}
      {g.reason in GAP_REASON && (
        <>
          <button type="button" class="link small transcribe-gap" onClick={() => props.onTranscribe(g.startS)}>
            Transcribe from here
          </button>{' '}
        </>
      )}
      <button type="button" class="link small" onClick={props.onDismiss}>
        Dismiss
      </button>
    </div>
  );
}
