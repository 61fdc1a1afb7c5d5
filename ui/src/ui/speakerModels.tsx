// Whether speaker identification has its model files and, when it has not,
// which files it needs and where they go. The meeting page's Speakers panel
// and Settings show the same note; the program picks the files up there
// without a restart, so "Check again" reads the status anew.
import { useEffect, useState } from 'preact/hooks';
import { speakers } from '../api/client';
import type { DiarizationModelsStatus } from '../api/types';
import { ErrorText, shown } from './components';
import type { Shown } from '../api/errors';

export function useSpeakerModels(): [DiarizationModelsStatus | null, () => void] {
  const [status, setStatus] = useState<DiarizationModelsStatus | null>(null);
  const load = () => speakers.modelsStatus().then(setStatus, () => setStatus(null));
  useEffect(() => {
    load();
  }, []);
  return [status, load];
}

// `always`: also say so when the models are there (Settings); the meeting
// page shows the note only when they are missing.
export function SpeakerModelsNote(props: { always?: boolean; status?: DiarizationModelsStatus | null; onCheck?: () => void }) {
  const [own, reloadOwn] = useSpeakerModels();
  const [error, setError] = useState<Shown>(null);
  const status = props.status !== undefined ? props.status : own;
  const check = props.onCheck ?? reloadOwn;
  if (!status) return null;
  if (status.ready)
    return props.always ? (
      <p class="muted small" id="speaker-models-ready">
        The speaker identification models are installed.
      </p>
    ) : null;
  const missing = new Set(status.missing);
  return (
    <div class="models-note" id="speaker-models" role="note">
      {status.missing.length > 0 ? (
        <>
          <p>
            <strong>Speaker identification needs its model files.</strong> This copy of Corvane Pro does not include them.
          </p>
          <p class="small">
            Put these files in <code id="speaker-models-folder">{status.folder}</code>; they are picked up without a
            restart:
          </p>
          <ul class="file-list small" id="speaker-models-files">
            {status.files.map((f) => (
              <li key={f} class={missing.has(f) ? 'missing' : 'present'}>
                <code>{f}</code> {missing.has(f) ? <span class="muted">(missing)</span> : <span class="ok-text">✓</span>}
              </li>
            ))}
          </ul>
        </>
      ) : (
        <>
          <p>
            <strong>Speaker identification cannot use its model files.</strong>
          </p>
          <p class="small">
            {status.message ?? 'They do not match their manifest.'} (folder: <code id="speaker-models-folder">{status.folder}</code>)
          </p>
        </>
      )}
      <button
        type="button"
        class="small"
        id="speaker-models-check"
        onClick={() => {
          setError(null);
          try {
            check();
          } catch (e) {
            setError(shown(e));
          }
        }}
      >
        Check again
      </button>
      <ErrorText text={error} />
    </div>
  );
}
