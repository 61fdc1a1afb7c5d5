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

const JOB_EVENTS = [
  'job-created',
  'job-progress',
  'job-paused',
  'job-resumed',
  'job-cancelling',
  'job-cancelled',
  'job-completed',
  'job-failed',
] as const;

// The latest snapshot of the job `id` (null: none followed), from the events.
export function useJob(
  id: string | null,
  initial: Job | null = null,
): [Job | null, (j: Job | null | ((seen: Job | null) => Job | null)) => void] {
  const [job, setJob] = useState<Job | null>(initial);
  for (const name of JOB_EVENTS)
    useEvent(name, (p) => {
      if (id && p && (p as Job).id === id) setJob(p as Job);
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
      const j = p as Job;
      if (!j || j.meetingId !== meetingId) return;
      setList((all) => [...all.filter((x) => x.id !== j.id), ...(keep(j) ? [j] : [])]);
    });
  useEvent('job-removed', (p) => setList((all) => all.filter((x) => x.id !== (p as { id: string }).id)));
  return list;
}
