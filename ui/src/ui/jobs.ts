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
] as const;
export type JobEvent = (typeof JOB_EVENTS)[number];

// The events carry only what changed ("job-created" alone carries the whole
// snapshot): a job's new snapshot is the one seen before with the event's
// news, its state from the event's name where the payload has none.
export function applyJobEvent(seen: Job | null, event: JobEvent, payload: unknown): Job | null {
  const p = (payload ?? {}) as Partial<Job> & { id?: string; result?: unknown };
  if (event === 'job-created') return p as Job;
  if (!p.id) return seen;
  const base: Job =
    seen?.id === p.id
      ? seen
      : {
          kind: '',
          state: 'running',
          displayTitle: '',
          provider: '',
          model: null,
          meetingId: null,
          stage: '',
          progress: null,
          message: null,
          error: null,
          createdAt: '',
          ...(p as Partial<Job>),
          id: p.id,
        };
  const next: Job = { ...base };
  switch (event) {
    case 'job-progress':
      // A report can trail the job's end: it never brings a finished job back.
      if (seen?.id === p.id && !LIVE_JOB_STATES.has(seen.state)) return seen;
      if (p.stage !== undefined) next.stage = p.stage;
      if (p.progress !== undefined) next.progress = p.progress;
      if (p.message !== undefined) next.message = p.message;
      // Progress comes from a job that runs: one queued (or resuming) has
      // started. A late report never brings back a job that has ended.
      if (next.state === 'queued' || next.state === 'resuming') next.state = 'running';
      break;
    case 'job-paused':
      next.state = p.state ?? 'paused';
      break;
    case 'job-resumed':
      next.state = 'running';
      break;
    case 'job-cancelling':
      next.state = 'cancelling';
      break;
    case 'job-cancelled':
      next.state = 'cancelled';
      break;
    case 'job-completed':
      next.state = 'succeeded';
      next.progress = 100;
      break;
    case 'job-failed':
      next.state = 'failed';
      next.error = p.error ?? null;
      break;
  }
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
      if (id && p && (p as Job).id === id) setJob((seen) => applyJobEvent(seen, name, p));
    });
  return [job, setJob];
}

// The jobs of one meeting that still matter to its page: the live ones and
// the failed ones nobody dismissed (the program keeps those until then), each
// as its latest snapshot, from the job list and then the job events.
export function useMeetingJobs(meetingId: string): Job[] {
  const [list, setList] = useState<Job[]>([]);
  const keep = (j: Job) => j.meetingId === meetingId && (isLiveJob(j) || j.state === 'failed');
  useEffect(() => {
    jobsApi.list().then(
      (all) => setList((all ?? []).filter(keep)),
      () => undefined,
    );
  }, [meetingId]);
  for (const name of JOB_EVENTS)
    useEvent(name, (p) => {
      const id = (p as { id?: string } | null)?.id;
      if (!id) return;
      setList((all) => {
        // Only "job-created" names the meeting; later events update a job already known.
        const j = applyJobEvent(all.find((x) => x.id === id) ?? null, name, p);
        if (!j || j.meetingId !== meetingId) return all;
        return [...all.filter((x) => x.id !== id), ...(keep(j) ? [j] : [])];
      });
    });
  useEvent('job-removed', (p) => setList((all) => all.filter((x) => x.id !== (p as { id: string }).id)));
  return list;
}
