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
  const lacking = status.missing.length > 0;
  // One line says what is wrong; which files go where is one click away.
  return (
    <div class="models-note" id="speaker-models" role="note">
      <div class="row">
        <span class="spacer" id="speaker-models-summary">
          {lacking
            ? 'Speaker identification needs model files that this copy of Corvane Pro does not include.'
            : 'Speaker identification cannot use its model files.'}
        </span>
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
      </div>
      <details class="small" id="speaker-models-details">
        <summary>{lacking ? 'Which files, and where' : 'Why'}</summary>
        {lacking ? (
          <>
            <p>
              Put these files in <code id="speaker-models-folder">{status.folder}</code>; they are picked up without a
              restart:
            </p>
            <ul class="file-list" id="speaker-models-files">
              {status.files.map((f) => (
                <li key={f} class={missing.has(f) ? 'missing' : 'present'}>
                  <code>{f}</code> {missing.has(f) ? <span class="muted">(missing)</span> : <span class="ok-text">✓</span>}
                </li>
              ))}
            </ul>
          </>
        ) : (
          <p>
            {status.message ?? 'They do not match their manifest.'} (folder: <code id="speaker-models-folder">{status.folder}</code>)
          </p>
        )}
      </details>
      <ErrorText text={error} />
    </div>
  );
}
