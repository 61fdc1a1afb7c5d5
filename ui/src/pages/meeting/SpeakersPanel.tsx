// The meeting's speakers. With an identified roster: each speaker with the
// lines and time attributed to them, a sample to play, rename and merge
// (saved as one reviewed change each), adding a speaker by hand, marking the
// roster reviewed, and running the identification again as a background job
// with its progress and Cancel. Without one: the two channel speakers (the
// microphone's lines and the system audio's), whose names the meeting keeps,
// and any other label the transcript's lines carry (an import's), as they are.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { audio, jobs, meetings, speakers } from '../../api/client';
import { type Shown, describeError, explainError } from '../../api/errors';
import type { MeetingSpeakerView, MeetingSpeakersResponse, SpeakerReviewState, TranscriptLine } from '../../api/types';
import { ConfirmDialog, ErrorText, ProgressBar, go, shown } from '../../ui/components';
import { SpeakerModelsNote, useSpeakerModels } from '../../ui/speakerModels';
import { count as countOf, formatDuration } from '../../ui/format';
import { useEvent } from '../../ui/hooks';
import { isInterruptedPlay } from './Player';
import { isLiveJob, jobPercent, useJob, useMeetingJobs } from '../../ui/jobs';

export const MAX_SPEAKER_NAME = 100;

// The names of a meeting's two channel speakers: the microphone's lines
// ("mic") and the system audio's ("system"). The program keeps them with the
// meeting; these are its names until the user gives others.
export interface ChannelNames {
  mic: string;
  system: string;
}
export const DEFAULT_CHANNELS: ChannelNames = { mic: 'Host', system: 'Guest' };
export type Channel = keyof ChannelNames;
export const isChannel = (speaker: string | null | undefined): speaker is Channel => speaker === 'mic' || speaker === 'system';

const shownText = (e: Shown): string => (typeof e === 'string' ? e : (e?.text ?? ''));

// The line's speaker: the one the user chose, else the one identified.
export function effectiveSpeakerId(l: TranscriptLine): number | null {
  return l.assigned_meeting_speaker_id ?? l.detected_meeting_speaker_id ?? null;
}

// Why a new name cannot be given to `who`, or null when it can: the back end
// refuses empty and over-long names, and two speakers sharing a name
// (letter case and surrounding blanks aside).
export function speakerNameProblem(name: string, who: number | null, roster: MeetingSpeakerView[]): string | null {
  const trimmed = name.trim();
  if (!trimmed) return 'A speaker needs a name.';
  if ([...trimmed].length > MAX_SPEAKER_NAME) return `A speaker's name can have at most ${MAX_SPEAKER_NAME} characters.`;
  const key = trimmed.toLowerCase();
  const clash = roster.find((s) => s.meetingSpeakerId !== who && s.displayName.trim().toLowerCase() === key);
  return clash ? `Another speaker is already called “${clash.displayName}”. Merge them instead, or choose another name.` : null;
}

// Why a channel speaker cannot be called `name`, or null when it can.
export function channelNameProblem(name: string, channel: Channel, channels: ChannelNames): string | null {
  const trimmed = name.trim();
  if (!trimmed) return 'A speaker needs a name.';
  if ([...trimmed].length > MAX_SPEAKER_NAME) return `A speaker's name can have at most ${MAX_SPEAKER_NAME} characters.`;
  const other = channels[channel === 'mic' ? 'system' : 'mic'];
  if (other.trim().toLowerCase() === trimmed.toLowerCase()) return `The other speaker is already called “${other}”. Choose another name.`;
  return null;
}

const CHANNEL_SOURCE: Record<Channel, string> = { mic: 'microphone', system: 'system audio' };

// Why this meeting cannot keep names of its own, in the user's words.
function cannotNameReason(e: unknown): string {
  const raw = typeof e === 'string' ? e : '';
  if (/has no folder_path/.test(raw)) return 'These speakers cannot be named: the meeting has no folder to keep their names in.';
  return `These speakers cannot be named: ${describeError(e)}`;
}

// A speaker whose lines can move to another, or receive another's lines.
export function mergeable(s: MeetingSpeakerView): boolean {
  return s.sourceClusterKey !== null && s.segmentCount > 0;
}

const DEGRADED: Record<string, string> = {
  no_speakers_found: 'No distinct speakers were found in this meeting.',
  partial_embedding_loss: 'Parts of the audio could not be told apart, so the speakers may be less accurate.',
};

export function SpeakersPanel(props: {
  meetingId: string;
  roster: MeetingSpeakersResponse | null;
  rosterError: string | null;
  lines: TranscriptLine[];
  labelOf: (l: TranscriptLine) => string;
  channels: ChannelNames;
  onChannelsChanged: (channels: ChannelNames) => void;
  recordingNow: boolean;
  // The roster or the transcript changed on the back end: read both again.
  onReload: () => void;
  // Speakers added by hand during this visit (listed nowhere until they have lines).
  onCreated: (s: MeetingSpeakerView) => void;
}) {
  const [error, setError] = useState<Shown>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // The identification's own outcome, shown under its button.
  const [runError, setRunError] = useState<Shown>(null);
  const [starting, setStarting] = useState(false);
  const [models, checkModels] = useSpeakerModels();
  const [review, setReview] = useState<SpeakerReviewState | null>(null);
  const [renaming, setRenaming] = useState<number | string | null>(null);
  // The name field takes the keys as it opens, its name selected, so that
  // what is typed replaces it (and Enter saves what was typed, not the old name).
  // Focused and selected as the field is put on the page, before the next key
  // is handled: an effect run after paint came late on a busy machine and
  // selected the first letter typed, which the second then replaced.
  const nameField = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (renaming === null) return;
    nameField.current?.focus();
    nameField.current?.select();
  }, [renaming]);
  const [name, setName] = useState('');
  const [merging, setMerging] = useState<{ from: MeetingSpeakerView; into: MeetingSpeakerView } | null>(null);
  const [adding, setAdding] = useState<string | null>(null);
  const [count, setCount] = useState('');
  const [jobId, setJobId] = useState<string | null>(null);
  const [job, setJob] = useJob(jobId);
  const sample = useRef<HTMLAudioElement>(null);

  const identified = props.roster?.hasSpeakerDiarization ? props.roster.speakers : null;
  // The names this meeting keeps for its channels (null: the default), or why it keeps none.
  const [stored, setStored] = useState<{ mic: string | null; system: string | null } | null>(null);
  const [cannotName, setCannotName] = useState<string | null>(null);
  useEffect(() => {
    if (identified) return;
    meetings.ownChannelLabels(props.meetingId).then(
      (l) => {
        setStored({ mic: l.host_label, system: l.guest_label });
        setCannotName(null);
      },
      (e) => setCannotName(cannotNameReason(e)),
    );
  }, [props.meetingId, !!identified]);

  useEffect(() => {
    if (!identified) return setReview(null);
    speakers.reviewState(props.meetingId).then(setReview, (e) => setError(describeError(e)));
  }, [props.roster]);

  // An identification already under way (started here before, or elsewhere) shows its progress.
  useEffect(() => {
    jobs.list().then(
      (all) => {
        const running = all.find((j) => j.kind === 'diarization' && j.meetingId === props.meetingId && isLiveJob(j));
        if (running) {
          setJobId(running.id);
          setJob(running);
        }
      },
      () => undefined,
    );
  }, [props.meetingId]);

  // An identification that failed before this visit (and nobody dismissed) says why here.
  const earlier = useMeetingJobs(props.meetingId)
    .filter((j) => j.kind === 'diarization' && j.state === 'failed' && j.id !== job?.id)
    .sort((a, b) => a.createdAt.localeCompare(b.createdAt))
    .at(-1);

  // The job's end, once.
  const ended = useRef<string | null>(null);
  useEffect(() => {
    if (!job || isLiveJob(job) || ended.current === job.id) return;
    ended.current = job.id;
    if (job.state === 'succeeded') {
      setNotice(`Speaker identification finished.`);
      props.onReload();
    } else if (job.state === 'failed') {
      const why = explainError(job.error ?? 'no reason was given');
      setRunError({ text: `Speaker identification failed: ${why.text}`, details: why.details });
      // A failure for want of models: the note below says which files and where.
      checkModels();
    } else if (job.state === 'cancelled') {
      setNotice('Speaker identification was cancelled; the speakers are as they were.');
    }
  }, [job]);

  useEvent('diarization-degraded', (p) => {
    if (p.meetingId === props.meetingId) setNotice(DEGRADED[p.reason] ?? `Speaker identification was degraded (${p.reason}).`);
  });

  async function act(what: () => Promise<unknown>, done?: string) {
    setError(null);
    setNotice(null);
    try {
      await what();
      if (done) setNotice(done);
      return true;
    } catch (e) {
      setError(shown(e));
      return false;
    }
  }

  async function identify() {
    let requested: number | null = null;
    if (identified && count.trim()) {
      requested = Number(count);
      if (!Number.isInteger(requested) || requested < 1)
        return setRunError('The number of speakers must be a whole number of at least 1 (or empty to find it out).');
    }
    setRunError(null);
    setStarting(true);
    await act(async () => {
      const id = await (identified ? speakers.rerunJob(props.meetingId, requested) : speakers.submitJob(props.meetingId)).catch(
        (e) => {
          setRunError(shown(e));
          return null;
        },
      );
      setStarting(false);
      if (!id) return;
      ended.current = null;
      setJobId(id);
      // The job's first events may have gone by while the answer came back.
      const snapshot = (await jobs.list()).find((j) => j.id === id) ?? null;
      setJob((seen) => (seen?.id === id ? seen : snapshot));
    });
  }

  async function rename(s: MeetingSpeakerView) {
    const problem = speakerNameProblem(name, s.meetingSpeakerId, identified ?? []);
    if (problem) return setError(problem);
    if (name.trim() === s.displayName) return setRenaming(null);
    const ok = await act(() =>
      speakers.commit(props.meetingId, { tags: [{ groupKey: s.sourceClusterKey!, displayName: name.trim() }], merges: [] }),
    );
    if (ok) {
      setRenaming(null);
      props.onReload();
    }
  }

  async function merge() {
    const m = merging!;
    setMerging(null);
    const ok = await act(
      () =>
        speakers.commit(props.meetingId, {
          tags: [],
          merges: [{ sourceMeetingSpeakerIds: [m.from.meetingSpeakerId], targetMeetingSpeakerId: m.into.meetingSpeakerId }],
        }),
      `${m.from.displayName}'s lines are now ${m.into.displayName}'s.`,
    );
    if (ok) props.onReload();
  }

  async function add() {
    const problem = speakerNameProblem(adding ?? '', null, identified ?? []);
    if (problem) return setError(problem);
    const label = adding!.trim();
    await act(async () => {
      const created = await speakers.create(props.meetingId, label);
      props.onCreated(created);
      setAdding(null);
    }, `${label} was added: choose them for a line with the line's Edit.`);
  }

  // The speaker's sample window, from the meeting's audio through the local audio server.
  async function playSample(s: MeetingSpeakerView) {
    await act(async () => {
      const clip = await speakers.previewClip(props.meetingId, s.sourceClusterKey!);
      const server = await audio.startServer();
      if (!server) throw 'The audio player could not start its local server. Reopen the meeting to try again.';
      const url = await audio.fileUrl(clip.audioPath);
      const p = sample.current;
      if (!url || !p) throw 'This meeting has no audio to play.';
      if (p.getAttribute('src') !== url) p.src = url;
      const stopAt = () => {
        if (p.currentTime >= clip.endSeconds) {
          p.pause();
          p.removeEventListener('timeupdate', stopAt);
        }
      };
      p.addEventListener('timeupdate', stopAt);
      p.currentTime = clip.startSeconds;
      // A sample stopped (or replaced) before it began is no failure.
      await p.play().catch((e) => {
        if (!isInterruptedPlay(e)) throw e;
      });
    });
  }

  // A channel speaker's new name, kept with the meeting; its lines stay the channel's.
  async function renameChannel(c: Channel) {
    const problem = channelNameProblem(name, c, props.channels);
    if (problem) return setError(problem);
    const to = name.trim();
    if (to === props.channels[c]) return setRenaming(null);
    const next = { mic: stored?.mic ?? null, system: stored?.system ?? null, [c]: to };
    const ok = await act(() => meetings.saveChannelLabels(props.meetingId, next.mic, next.system));
    if (ok) {
      setStored(next);
      props.onChannelsChanged({ ...props.channels, [c]: to });
      setRenaming(null);
    }
  }

  const nameEditor = (onSave: () => void, label: string) => (
    <>
      <input
        ref={nameField}
        type="text"
        aria-label={label}
        class="spacer"
        value={name}
        maxLength={MAX_SPEAKER_NAME * 2}
        onInput={(e) => setName((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onSave();
          if (e.key === 'Escape') setRenaming(null);
        }}
      />
      <button type="button" class="primary" onClick={onSave}>
        Save
      </button>
      <button type="button" onClick={() => setRenaming(null)}>
        Cancel
      </button>
    </>
  );

  // A failure for want of the models: their sentence is said once, in the note below.
  const outcome = (e: Shown): Shown =>
    models && !models.ready && models.message && [shownText(e), typeof e === 'object' ? (e?.details ?? '') : ''].some((t) => t.includes(models.message!))
      ? { text: 'Speaker identification could not run: it needs the model files listed below.', details: models.message }
      : e;

  // Without a roster: the lines of each channel, then of each other label.
  const counts = new Map<string, { channel: Channel | null; label: string; n: number }>();
  if (!identified)
    for (const l of props.lines) {
      const key = isChannel(l.speaker) ? l.speaker : `label:${props.labelOf(l)}`;
      const seen = counts.get(key) ?? { channel: isChannel(l.speaker) ? l.speaker : null, label: props.labelOf(l), n: 0 };
      counts.set(key, { ...seen, n: seen.n + 1 });
    }
  const modelsMissing = !!models && !models.ready;
  const targets = (s: MeetingSpeakerView) => (identified ?? []).filter((t) => t !== s && mergeable(t));

  return (
    <div class="group" id="speakers">
      <div class="row">
        <h2 class="spacer">Speakers</h2>
        {identified &&
          review &&
          (review.reviewed ? (
            <span class="muted small" id="speakers-reviewed">
              Reviewed
            </span>
          ) : (
            <button
              type="button"
              class="small"
              id="speakers-mark-reviewed"
              disabled={!review.reviewKey}
              onClick={() =>
                act(async () => {
                  await speakers.markReviewed(props.meetingId, review.reviewKey!);
                  setReview(await speakers.reviewState(props.meetingId));
                })
              }
            >
              Mark reviewed
            </button>
          ))}
      </div>
      <ErrorText text={error ?? props.rosterError} id="speakers-error" />
      {identified
        ? identified.map((s) => (
            <div class="speaker-row row" key={s.meetingSpeakerId} data-speaker-id={s.meetingSpeakerId}>
              {renaming === s.meetingSpeakerId ? (
                nameEditor(() => rename(s), `New name for ${s.displayName}`)
              ) : (
                <>
                  <span class="spacer">
                    <span class="speaker-name">{s.displayName}</span>{' '}
                    {s.boundProfileName && (
                      <span
                        class="badge badge-profile"
                        title={`This voice matched the stored voice profile “${s.boundProfileName}”${s.bindingSource === 'manual' ? ' (chosen by you)' : ''}`}
                      >
                        Voice: {s.boundProfileName}
                      </span>
                    )}{' '}
                    <span class="muted small">
                      · {countOf(s.segmentCount, 'line')} · {formatDuration(s.totalDurationSeconds)}
                    </span>
                  </span>
                  {s.previewAvailable && s.sourceClusterKey !== null && (
                    <button type="button" class="link small" onClick={() => playSample(s)} aria-label={`Play a sample of ${s.displayName}`}>
                      Play sample
                    </button>
                  )}
                  {s.sourceClusterKey !== null && (
                    <button
                      type="button"
                      class="link small"
                      aria-label={`Rename ${s.displayName}`}
                      onClick={() => {
                        setRenaming(s.meetingSpeakerId);
                        setName(s.displayName);
                      }}
                    >
                      Rename
                    </button>
                  )}
                  {mergeable(s) && targets(s).length > 0 && (
                    <select
                      class="small"
                      aria-label={`Merge ${s.displayName} into`}
                      value=""
                      onChange={(e) => {
                        const into = targets(s).find((t) => String(t.meetingSpeakerId) === (e.target as HTMLSelectElement).value);
                        (e.target as HTMLSelectElement).value = '';
                        if (into) setMerging({ from: s, into });
                      }}
                    >
                      <option value="">Merge into…</option>
                      {targets(s).map((t) => (
                        <option key={t.meetingSpeakerId} value={String(t.meetingSpeakerId)}>
                          {t.displayName}
                        </option>
                      ))}
                    </select>
                  )}
                </>
              )}
            </div>
          ))
        : [...counts.entries()].map(([key, { channel, label, n }]) => (
            <div class="speaker-row row" key={key} data-channel={channel ?? undefined}>
              {channel && renaming === channel ? (
                nameEditor(() => renameChannel(channel), `New name for ${label}`)
              ) : (
                <>
                  <span class="spacer">
                    <span class="speaker-name">{label}</span>{' '}
                    <span class="muted small">
                      {channel ? `· ${CHANNEL_SOURCE[channel]} ` : ''}· {countOf(n, 'line')}
                    </span>
                  </span>
                  {channel && stored && (
                    <button
                      type="button"
                      class="link small"
                      aria-label={`Rename ${label}`}
                      onClick={() => {
                        setError(null);
                        setRenaming(channel);
                        setName(label);
                      }}
                    >
                      Rename
                    </button>
                  )}
                </>
              )}
            </div>
          ))}
      {!identified && cannotName && [...counts.values()].some((c) => c.channel) && (
        <p class="muted small" id="speakers-cannot-name">
          {cannotName}
        </p>
      )}
      {identified && (
        <div class="row">
          {adding === null ? (
            <button type="button" class="link small" id="speaker-add" onClick={() => setAdding('')}>
              Add a speaker
            </button>
          ) : (
            <>
              <input
                type="text"
                class="spacer"
                aria-label="Name of the new speaker"
                value={adding}
                onInput={(e) => setAdding((e.target as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') add();
                  if (e.key === 'Escape') setAdding(null);
                }}
              />
              <button type="button" class="primary" onClick={add}>
                Add
              </button>
              <button type="button" onClick={() => setAdding(null)}>
                Cancel
              </button>
            </>
          )}
        </div>
      )}
      <div class="row" style={{ marginTop: '6px' }} id="speakers-run">
        {starting || (job && isLiveJob(job)) ? (
          <>
            <span class="spacer" id="speakers-progress">
              <span class="small">{job?.message || (job?.state === 'queued' ? 'Waiting to identify the speakers…' : 'Identifying speakers…')}</span>
              <ProgressBar value={job ? jobPercent(job) : null} label="Speaker identification progress" />
            </span>
            {job && (
              <button
                type="button"
                id="speakers-cancel"
                disabled={job.state === 'cancelling'}
                onClick={() => act(() => jobs.cancel(job.id))}
              >
                {job.state === 'cancelling' ? 'Cancelling…' : 'Cancel'}
              </button>
            )}
          </>
        ) : (
          <>
            {identified && (
              <label class="row small">
                Speakers
                <input
                  type="number"
                  min={1}
                  step={1}
                  style={{ width: '5em' }}
                  placeholder="auto"
                  aria-label="Number of speakers (empty: find out)"
                  value={count}
                  onInput={(e) => setCount((e.target as HTMLInputElement).value)}
                />
              </label>
            )}
            <button
              type="button"
              id="speakers-identify"
              onClick={identify}
              disabled={props.recordingNow || modelsMissing}
              aria-describedby={modelsMissing ? 'speakers-identify-reason' : undefined}
              title={props.recordingNow ? 'Not while a recording runs' : undefined}
            >
              {identified ? 'Identify speakers again' : 'Identify speakers'}
            </button>
            {modelsMissing && !props.recordingNow && (
              <span class="muted small" id="speakers-identify-reason">
                It needs the model files named below.
              </span>
            )}
          </>
        )}
      </div>
      <ErrorText text={outcome(runError)} id="speakers-run-error" />
      {!runError && !job && earlier && (
        <div class="row" id="speakers-earlier-failure">
          <span class="spacer">
            <ErrorText
              text={outcome({ text: `Speaker identification failed: ${describeError(earlier.error ?? 'no reason was given')}`, details: earlier.error })}
            />
          </span>
          <button type="button" class="small" onClick={() => act(() => jobs.dismiss(earlier.id))}>
            Dismiss
          </button>
        </div>
      )}
      {[error, runError].some((e) => shownText(e).includes('disabled in Settings')) && (
        <button type="button" class="link small" onClick={() => go('/settings.html#transcription')}>
          Open the settings
        </button>
      )}
      {models && !models.ready && <SpeakerModelsNote status={models} onCheck={checkModels} />}
      {notice && (
        <p class="muted small" role="status" id="speakers-notice">
          {notice}
        </p>
      )}
      <audio ref={sample} preload="none" id="speaker-sample" hidden />
      {merging && (
        <ConfirmDialog
          title={`Merge ${merging.from.displayName} into ${merging.into.displayName}?`}
          confirmLabel="Merge"
          onCancel={() => setMerging(null)}
          onConfirm={merge}
        >
          <p>
            {merging.from.displayName}'s {merging.from.segmentCount} lines become {merging.into.displayName}'s. A line can still
            be given to another speaker afterwards with its Edit.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}
