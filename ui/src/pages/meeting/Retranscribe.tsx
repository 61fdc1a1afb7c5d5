// Retranscribing a meeting: the whole of it or from a time to its end (a
// transcript gap's start, when the user came from its notice), with
// the engine, model and language chosen here; then the job's progress with
// Pause, Resume and Cancel, and the transcript read again when it is done.
import { useEffect, useRef, useState } from 'preact/hooks';
import { imports, jobs, meetings } from '../../api/client';
import { describeError } from '../../api/errors';
import { ErrorText, ProgressBar } from '../../ui/components';
import { EngineChoice, type EngineValue, engineArgs, engineDefaults } from '../../ui/EngineChoice';
import { count, formatClock } from '../../ui/format';
import { useEvent } from '../../ui/hooks';
import { isLiveJob, jobPercent, useJob } from '../../ui/jobs';

// "m:ss" or "h:mm:ss" (or plain seconds) as seconds; null when it is not a time.
export function parseClock(text: string): number | null {
  const t = text.trim();
  if (!/^\d+(:\d{1,2}){0,2}(\.\d+)?$/.test(t)) return null;
  const parts = t.split(':').map(Number);
  if (parts.slice(1).some((p) => p >= 60)) return null;
  return parts.reduce((acc, p) => acc * 60 + p, 0);
}

export function Retranscription(props: {
  meetingId: string;
  open: boolean;
  onClose: () => void;
  // Where the player is, offered as the start of a partial retranscription.
  playerTime: () => number;
  // A start chosen for the user (a transcript gap's): the panel opens on it.
  from?: number | null;
  onDone: () => void;
}) {
  const [engine, setEngine] = useState<EngineValue | null>(null);
  const [span, setSpan] = useState<'all' | 'from'>('all');
  const [from, setFrom] = useState('0:00');
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [jobId, setJobId] = useState<string | null>(null);
  const [job, setJob] = useJob(jobId);
  const ended = useRef<string | null>(null);

  // One already under way for this meeting shows its progress.
  useEffect(() => {
    jobs.list().then(
      (all) => {
        const running = all.find((j) => j.kind === 'retranscription' && j.meetingId === props.meetingId && isLiveJob(j));
        if (running) {
          setJobId(running.id);
          setJob(running);
        }
      },
      () => undefined,
    );
  }, [props.meetingId]);

  useEffect(() => {
    if (!props.open) return;
    setError(null);
    const chosen = props.from ?? null;
    setFrom(formatClock(chosen ?? props.playerTime()));
    if (chosen !== null) setSpan('from');
    if (!engine) engineDefaults().then(setEngine);
  }, [props.open, props.from]);

  useEffect(() => {
    if (!job || isLiveJob(job) || ended.current === job.id) return;
    ended.current = job.id;
    if (job.state === 'succeeded') {
      setNotice('The meeting was transcribed again.');
      props.onDone();
    } else if (job.state === 'failed') {
      // Why is said once, with the meeting's other failed jobs, until dismissed.
      setNotice('Nothing was replaced: the transcript is as it was.');
    } else if (job.state === 'cancelled') setNotice('The retranscription was cancelled; the transcript is as it was.');
  }, [job]);
  useEvent('retranscription-complete', (p) => {
    if (p.meeting_id !== props.meetingId) return;
    setNotice(`The meeting was transcribed again (${count(p.segments_count, 'line')}).`);
    // The new lines are stored by now: the page shows them.
    props.onDone();
  });

  async function start() {
    if (!engine) return;
    let spanStartS: number | null = null;
    if (span === 'from') {
      spanStartS = parseClock(from);
      if (spanStartS === null) return setError('Give the start as minutes and seconds, like 12:30.');
    }
    setError(null);
    setNotice(null);
    try {
      const folder = await meetings.folderPath(props.meetingId);
      if (!folder) throw 'This meeting has no recording folder to transcribe from.';
      const started = await imports.retranscribe({
        meetingId: props.meetingId,
        meetingFolderPath: folder,
        spanStartS,
        ...engineArgs(engine),
      });
      ended.current = null;
      setJobId(started.jobId);
      const snapshot = (await jobs.list()).find((j) => j.id === started.jobId) ?? null;
      setJob((seen) => (seen?.id === started.jobId ? seen : snapshot));
      props.onClose();
    } catch (e) {
      setError(describeError(e));
    }
  }

  const act = (f: () => Promise<unknown>) => f().catch((e) => setError(describeError(e)));
  return (
    <>
      {job && isLiveJob(job) && (
        <div class="row retranscription" id="retranscription-progress">
          <span class="spacer">
            <span class="small">{job.state === 'paused' ? 'Paused' : job.message || 'Transcribing again…'}</span>
            <ProgressBar value={jobPercent(job)} label="Retranscription progress" />
          </span>
          {(job.state === 'running' || job.state === 'paused') && (
            <button type="button" onClick={() => act(() => (job.state === 'paused' ? jobs.resume(job.id) : jobs.pause(job.id)))}>
              {job.state === 'paused' ? 'Resume' : 'Pause'}
            </button>
          )}
          <button type="button" id="retranscription-cancel" disabled={job.state === 'cancelling'} onClick={() => act(() => jobs.cancel(job.id))}>
            {job.state === 'cancelling' ? 'Cancelling…' : 'Cancel'}
          </button>
        </div>
      )}
      {props.open && engine && (
        <div class="retranscribe-panel" id="retranscribe-panel" aria-label="Retranscribe">
          <EngineChoice idPrefix="retranscribe" value={engine} onChange={setEngine} />
          <div class="row small">
            <label class="row">
              <input type="radio" name="retranscribe-span" checked={span === 'all'} onChange={() => setSpan('all')} />
              The whole meeting
            </label>
            <label class="row">
              <input type="radio" name="retranscribe-span" checked={span === 'from'} onChange={() => setSpan('from')} />
              From
            </label>
            <input
              type="text"
              aria-label="Retranscribe from (minutes:seconds)"
              style={{ width: '6em' }}
              value={from}
              disabled={span !== 'from'}
              onInput={(e) => setFrom((e.target as HTMLInputElement).value)}
            />
            <span class="muted">to the end</span>
          </div>
          <p class="muted small">The new transcript replaces the old one for that part; speaker names are kept where they can be.</p>
          <div class="row">
            <button type="button" class="primary" id="retranscribe-start" onClick={start}>
              Retranscribe
            </button>
            <button type="button" onClick={props.onClose}>
              Cancel
            </button>
          </div>
        </div>
      )}
      <ErrorText text={error} id="retranscription-error" />
      {notice && (
        <p class="muted small" role="status" id="retranscription-notice">
          {notice}
        </p>
      )}
    </>
  );
}
