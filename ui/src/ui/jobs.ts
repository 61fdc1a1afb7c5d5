// Background jobs as the pages follow them: which states are still live, the
// percentage a snapshot carries, a hook that keeps one job's latest snapshot
// from the job events, and one that keeps the jobs of a meeting.
import { useEffect, useState } from 'preact/hooks';
import { jobs as jobsApi } from '../api/client';
import type { Job } from '../api/types';
import { useEvent } from './hooks';

export const LIVE_JOB_STATES = new Set(['queued', 'running', 'pausing', 'paused', 'resuming', 'cancelling']);

export function isLiveJob(j: Job): boolean {
  return LIVE_JOB_STATES.has(j.state);
}

// Jobs report percent done, 0 to 100 (null: not known yet).
export function jobPercent(j: Job): number | null {
  const p = j.progress;
  if (typeof p === 'number') return p;
  if (p && typeof p === 'object') {
    const o = p as Record<string, unknown>;
    if (typeof o.percent === 'number') return o.percent;
    if (typeof o.current === 'number' && typeof o.total === 'number' && o.total > 0) return (o.current / o.total) * 100;
  }
  return null;
}

export const JOB_EVENTS = [
  'job-created',
  'job-progress',
  'job-paused',
  'job-resumed',
  'job-cancelling',
  'job-cancelled',
  'job-completed',
  'job-failed',
  'job-removed',
] as const;
export type JobEvent = (typeof JOB_EVENTS)[number];

// The state each event leaves a job in, when its payload does not say.
const STATE_AFTER: Partial<Record<JobEvent, string>> = {
  'job-resumed': 'running',
  'job-cancelling': 'cancelling',
  'job-cancelled': 'cancelled',
  'job-completed': 'succeeded',
  'job-failed': 'failed',
};

// The job as an event leaves it. Only "job-created" carries the whole job;
// the others carry its id and what changed (the stage and percent, the new
// state, the error), so they are folded into the snapshot seen before. Null:
// the job is gone ("job-removed").
export function applyJobEvent(prev: Job | null, name: JobEvent, payload: unknown): Job | null {
  const p = (payload ?? {}) as Partial<Job> & { id: string };
  if (name === 'job-removed') return null;
  if (name === 'job-created') return { ...(prev ?? {}), ...p } as Job;
  const base: Job = prev ?? {
    id: p.id,
    kind: p.kind ?? '',
    state: 'queued',
    displayTitle: '',
    provider: '',
    model: null,
    meetingId: null,
    stage: '',
    progress: null,
    message: null,
    error: null,
    createdAt: '',
  };
  const next: Job = { ...base, ...p };
  if (p.state === undefined) {
    if (name === 'job-progress') next.state = base.state === 'queued' || base.state === 'resuming' ? 'running' : base.state;
    else next.state = STATE_AFTER[name] ?? base.state;
  }
  if (name === 'job-completed') next.progress = 100;
  return next;
}

// The latest snapshot of the job `id` (null: none followed), from the events.
export function useJob(
  id: string | null,
  initial: Job | null = null,
): [Job | null, (j: Job | null | ((seen: Job | null) => Job | null)) => void] {
  const [job, setJob] = useState<Job | null>(initial);
  for (const name of JOB_EVENTS)
    useEvent(name, (p) => {
      if (id && p && (p as { id: string }).id === id) setJob((seen) => applyJobEvent(seen?.id === id ? seen : null, name, p));
    });
  return [job, setJob];
}

// The jobs of one meeting that still matter to its page: the live ones and
// the failed ones nobody dismissed (the program keeps those until then), each
// as its latest snapshot, from the job list and then the job events.
// `dismiss` drops a failed one (the program announces no dismissal).
export function useMeetingJobs(meetingId: string): { jobs: Job[]; dismiss: (id: string) => Promise<void> } {
  const [list, setList] = useState<Job[]>([]);
  const keep = (j: Job) => j.meetingId === meetingId && (isLiveJob(j) || j.state === 'failed');
  const reload = () =>
    jobsApi.list().then(
      (all) => setList((all ?? []).filter(keep)),
      () => undefined,
    );
  useEffect(() => {
    reload();
  }, [meetingId]);
  for (const name of JOB_EVENTS)
    useEvent(name, (p) => {
      const id = (p as { id?: string })?.id;
      if (!id) return;
      // Only the whole job, as created, says which meeting it is for.
      if (name === 'job-created') {
        if ((p as Job).meetingId === meetingId) setList((all) => [...all.filter((x) => x.id !== id), p as Job]);
        return;
      }
      setList((all) => {
        const seen = all.find((x) => x.id === id);
        if (!seen) return all;
        const next = applyJobEvent(seen, name, p);
        return [...all.filter((x) => x.id !== id), ...(next && keep(next) ? [next] : [])];
      });
    });
  const dismiss = async (id: string) => {
    await jobsApi.dismiss(id);
    setList((all) => all.filter((x) => x.id !== id));
  };
  return { jobs: list, dismiss };
}
