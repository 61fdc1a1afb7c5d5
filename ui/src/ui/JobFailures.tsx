// A meeting's failed background jobs, where the meeting is shown: what
// failed and why, with Dismiss (the library's job list shows the same jobs).
import { useState } from 'preact/hooks';
import { jobs as jobsApi } from '../api/client';
import { describeError, explainFailure } from '../api/errors';
import { ErrorText } from './components';
import { useMeetingJobs } from './jobs';

const WHAT: Record<string, string> = {
  import: 'The import',
  retranscription: 'The retranscription',
  diarization: 'Speaker identification',
};

// `except`: job kinds whose outcome the page already shows elsewhere.
export function JobFailures({ meetingId, except = [] }: { meetingId: string; except?: string[] }) {
  // Dismissing announces nothing: the page drops what it dismissed itself.
  const [dismissed, setDismissed] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const failed = useMeetingJobs(meetingId).filter(
    (j) => j.state === 'failed' && !j.supersededBy && !except.includes(j.kind) && !dismissed.includes(j.id),
  );
  const dismiss = (ids: string[]) =>
    Promise.all(ids.map((id) => jobsApi.dismiss(id))).then(
      () => {
        setDismissed((d) => [...d, ...ids]);
        setError(null);
      },
      (e) => setError(describeError(e)),
    );
  if (!failed.length) return null;
  // One compact box: a line per failed job, and one button for them all.
  return (
    <section class="failures" id="meeting-job-failures" aria-label="Failed jobs">
      <ul class="failure-list">
        {failed.map((j) => (
          <li class="row" key={j.id} data-job-id={j.id}>
            <span class="spacer">
              <ErrorText text={explainFailure(`${WHAT[j.kind] ?? j.displayTitle ?? 'A job'} failed`, j.error)} />
            </span>
            <button type="button" class="small" onClick={() => dismiss([j.id])}>
              Dismiss
            </button>
          </li>
        ))}
      </ul>
      {failed.length > 1 && (
        <div class="row failures-foot">
          <span class="spacer muted small">{failed.length} jobs of this meeting failed.</span>
          <button type="button" class="small" id="dismiss-meeting-failures" onClick={() => dismiss(failed.map((j) => j.id))}>
            Dismiss all
          </button>
        </div>
      )}
      <ErrorText text={error} />
    </section>
  );
}
