// First launch, in place of the recorder: create the library (or import an
// older one), choose a transcription model and download it (or a service),
// pick the devices, choose a summary provider or skip. Each step is saved in
// the onboarding store, so a restart comes back where the user left.
import { useEffect, useState } from 'preact/hooks';
import {
  type Engine,
  library,
  models,
  onboarding,
  recording,
  summaries,
  transcription,
} from '../../api/client';
import { describeError } from '../../api/errors';
import type { DownloadProgress } from '../../api/events';
import type { AudioDevice, OnboardingStatus, ProviderPreset, SpeechModel } from '../../api/types';
import { ErrorText, ProgressBar, Spinner } from '../../ui/components';
import { formatSize } from '../../ui/format';
import { useEvent } from '../../ui/hooks';

export type StepId = 'library' | 'transcription' | 'devices' | 'summaries';
export const STEPS: { id: StepId; title: string; number: number }[] = [
  { id: 'library', title: 'Library', number: 1 },
  { id: 'transcription', title: 'Transcription', number: 5 },
  { id: 'devices', title: 'Devices', number: 2 },
  { id: 'summaries', title: 'Summaries', number: 3 },
];
export const COMPLETED_STEP = 9;

// The step a stored status resumes at; the library step is done once a library exists.
// Without a library (a first launch, or one whose library went away) nothing
// else can be set up, whatever step was stored.
export function resumeStep(status: OnboardingStatus | null, libraryExists: boolean): StepId {
  if (!libraryExists) return 'library';
  const at = STEPS.find((s) => s.number === status?.current_step)?.id ?? 'library';
  return at === 'library' ? 'transcription' : at;
}

export function defaultStatus(): OnboardingStatus {
  return {
    version: '1.0',
    completed: false,
    current_step: 1,
    completed_steps: {
      welcome: false,
      permissions: false,
      llm_choice: false,
      ollama_setup: false,
      model_download: false,
      completion: false,
      pro_features: false,
      all_set: false,
    },
    step_data: {
      llm_choice: null,
      ollama_installed: false,
      permissions: { microphone: 'not_determined', systemAudio: 'not_determined', screenRecording: 'not_determined' },
    },
    last_updated: new Date().toISOString(),
  };
}

const STEP_FLAG: Record<StepId, keyof OnboardingStatus['completed_steps']> = {
  library: 'welcome',
  transcription: 'model_download',
  devices: 'permissions',
  summaries: 'llm_choice',
};

export function Onboarding(props: {
  initial: StepId;
  status: OnboardingStatus | null;
  onDone: () => void;
  onStep?: (step: StepId) => void;
}) {
  const [step, setStep] = useState<StepId>(props.initial);
  const [status, setStatus] = useState<OnboardingStatus>(props.status ?? defaultStatus());

  const [saveError, setSaveError] = useState<string | null>(null);

  // Each finished step is stored, so a restart resumes at the next one. A
  // store that refuses does not hold the user back, but they are told.
  async function advance(from: StepId, data?: Partial<OnboardingStatus['step_data']>) {
    const index = STEPS.findIndex((s) => s.id === from);
    const next = STEPS[index + 1];
    const saved: OnboardingStatus = {
      ...status,
      current_step: next ? next.number : COMPLETED_STEP,
      completed_steps: { ...status.completed_steps, [STEP_FLAG[from]]: true },
      step_data: { ...status.step_data, ...data },
    };
    setStatus(saved);
    setSaveError(null);
    if (next) {
      await onboarding.save(saved).catch((e) =>
        setSaveError(`This step is done, but it could not be remembered (${describeError(e)}): after a restart it is asked again.`),
      );
      setStep(next.id);
      props.onStep?.(next.id);
      return;
    }
    try {
      await onboarding.save(saved);
      await onboarding.complete();
    } catch (e) {
      setSaveError(`Setup could not be marked as finished: ${describeError(e)}. Try again.`);
      return;
    }
    // The tray's menu changes with the finished setup; the window goes on either way.
    await onboarding.updateTray().catch((e) => console.warn('tray not updated:', describeError(e)));
    props.onDone();
  }

  const current = STEPS.findIndex((s) => s.id === step);
  return (
    <section class="recorder" aria-label="Getting started">
      <div class="onboarding" id="onboarding">
        <ol class="steps" aria-label="Steps">
          {STEPS.map((s, i) => (
            <li key={s.id} class={i === current ? 'current' : i < current ? 'done' : ''} aria-current={i === current ? 'step' : undefined}>
              {i + 1}. {s.title}
            </li>
          ))}
        </ol>
        <ErrorText text={saveError} id="onboarding-save-error" />
        {step === 'library' && <LibraryStep onDone={() => advance('library')} />}
        {step === 'transcription' && <TranscriptionStep onDone={() => advance('transcription')} />}
        {step === 'devices' && <DevicesStep onDone={() => advance('devices')} />}
        {step === 'summaries' && <SummariesStep onDone={(choice) => advance('summaries', { llm_choice: choice })} />}
      </div>
    </section>
  );
}

function LibraryStep({ onDone }: { onDone: () => void }) {
  const [busy, setBusy] = useState<'create' | 'import' | null>(null);
  const [error, setError] = useState<string | null>(null);

  async function create() {
    setBusy('create');
    setError(null);
    try {
      await library.create();
      onDone();
    } catch (e) {
      setError(`Could not create the library: ${describeError(e)}`);
    } finally {
      setBusy(null);
    }
  }
  async function importOld() {
    setBusy('import');
    setError(null);
    try {
      const path = await library.pickLegacy();
      if (!path) return;
      await library.importLegacy(path);
      onDone();
    } catch (e) {
      setError(`Could not import that library: ${describeError(e)}`);
    } finally {
      setBusy(null);
    }
  }
  return (
    <div id="welcome">
      <h1>Welcome to Corvane Pro</h1>
      <p>
        Corvane Pro records your meetings, transcribes them as people speak and keeps everything in a private library on
        this computer.
      </p>
      <div class="actions" style={{ justifyContent: 'flex-start' }}>
        <button type="button" class="primary" id="create-db" onClick={create} disabled={busy !== null}>
          {busy === 'create' && <Spinner label="Creating" />} Create my meeting library
        </button>
        <button type="button" id="import-db" onClick={importOld} disabled={busy !== null}>
          {busy === 'import' && <Spinner label="Importing" />} Import an older library…
        </button>
      </div>
      <ErrorText text={error} id="welcome-error" />
    </div>
  );
}

type Choice = { kind: 'local'; engine: Engine; model: string } | { kind: 'service'; provider: string };

function isAvailable(m: SpeechModel): boolean {
  return m.status === 'Available' || (typeof m.status === 'object' && m.status !== null && 'Available' in m.status);
}

function TranscriptionStep({ onDone }: { onDone: () => void }) {
  const [local, setLocal] = useState<{ engine: Engine; model: SpeechModel }[] | null>(null);
  const [presets, setPresets] = useState<ProviderPreset[]>([]);
  const [choice, setChoice] = useState<Choice | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [apiKey, setApiKey] = useState('');
  const [baseUrl, setBaseUrl] = useState('');
  const [serviceModel, setServiceModel] = useState('');

  useEffect(() => {
    (async () => {
      const all: { engine: Engine; model: SpeechModel }[] = [];
      for (const engine of ['parakeet', 'localWhisper'] as Engine[]) {
        const list = await models.list(engine).catch(() => [] as SpeechModel[]);
        for (const m of list) all.push({ engine, model: m });
      }
      setLocal(all);
      const first = all[0];
      if (first) setChoice({ kind: 'local', engine: first.engine, model: first.model.name });
      setPresets((await transcription.presets().catch(() => [])).filter((p) => p.providerType !== 'LocalBatch'));
    })();
  }, []);

  const onProgress = (p: DownloadProgress) => {
    if (choice?.kind === 'local' && p.modelName === choice.model) setProgress(p.progress);
  };
  useEvent('parakeet-model-download-progress', onProgress);
  useEvent('model-download-progress', onProgress);

  function pickService(p: ProviderPreset) {
    setChoice({ kind: 'service', provider: p.name });
    setBaseUrl(p.defaultBaseUrl ?? '');
    setServiceModel(p.defaultModel);
  }

  const selectedPreset = choice?.kind === 'service' ? presets.find((p) => p.name === choice.provider) : undefined;

  async function next() {
    if (!choice) return;
    setError(null);
    try {
      if (choice.kind === 'local') {
        const entry = local?.find((x) => x.engine === choice.engine && x.model.name === choice.model);
        if (entry && !isAvailable(entry.model)) {
          setDownloading(true);
          setProgress(0);
          await models.download(choice.engine, choice.model);
        }
        await transcription.saveConfig({ provider: choice.engine, model: choice.model, apiKey: null });
      } else {
        await transcription.saveConfig({
          provider: choice.provider,
          model: serviceModel || selectedPreset?.defaultModel || '',
          apiKey: apiKey || null,
          baseUrl: baseUrl || null,
        });
      }
      onDone();
    } catch (e) {
      setError(describeError(e));
    } finally {
      setDownloading(false);
    }
  }

  async function cancel() {
    if (choice?.kind !== 'local') return;
    await models.cancel(choice.engine, choice.model).catch((e) => setError(describeError(e)));
  }

  return (
    <div>
      <h1>How should meetings be transcribed?</h1>
      <p class="muted">A model on this computer keeps the audio here. A service needs an account and an API key.</p>
      {local === null ? (
        <p>
          <Spinner label="Loading models" /> Looking for models…
        </p>
      ) : (
        <div class="choices" role="radiogroup" aria-label="Transcription">
          <label class={choice?.kind === 'local' ? 'choice selected' : 'choice'}>
            <input
              type="radio"
              name="transcription"
              id="choice-local"
              checked={choice?.kind === 'local'}
              disabled={downloading || local.length === 0}
              onChange={() => local[0] && setChoice({ kind: 'local', engine: local[0].engine, model: local[0].model.name })}
            />
            <span class="spacer">
              <strong>A model on this computer</strong> <span class="muted small">(private, works offline)</span>
              <select
                id="local-model"
                style={{ display: 'block', width: '100%', marginTop: '6px' }}
                disabled={downloading || choice?.kind !== 'local'}
                value={choice?.kind === 'local' ? `${choice.engine}/${choice.model}` : ''}
                onChange={(e) => {
                  const [engine, ...rest] = (e.target as HTMLSelectElement).value.split('/');
                  setChoice({ kind: 'local', engine: engine as Engine, model: rest.join('/') });
                }}
              >
                {local.map(({ engine, model }) => (
                  <option key={`${engine}/${model.name}`} value={`${engine}/${model.name}`}>
                    {engine === 'parakeet' ? 'Parakeet' : 'Whisper'} {model.name} · {formatSize(model.size_mb)}
                    {isAvailable(model) ? ' · downloaded' : ''}
                  </option>
                ))}
              </select>
              {choice?.kind === 'local' && (
                <span class="muted small">
                  {local.find((x) => x.engine === choice.engine && x.model.name === choice.model)?.model.description}
                </span>
              )}
            </span>
          </label>
          {presets.length > 0 && (
            <label class={choice?.kind === 'service' ? 'choice selected' : 'choice'}>
              <input
                type="radio"
                name="transcription"
                id="choice-service"
                checked={choice?.kind === 'service'}
                disabled={downloading}
                onChange={() => pickService(presets[0])}
              />
              <span class="spacer">
                <strong>A transcription service</strong> <span class="muted small">(needs an account)</span>
                <select
                  id="service-provider"
                  style={{ display: 'block', width: '100%', marginTop: '6px' }}
                  disabled={downloading || choice?.kind !== 'service'}
                  value={choice?.kind === 'service' ? choice.provider : presets[0].name}
                  onChange={(e) => {
                    const p = presets.find((x) => x.name === (e.target as HTMLSelectElement).value);
                    if (p) pickService(p);
                  }}
                >
                  {presets.map((p) => (
                    <option key={p.name} value={p.name}>
                      {p.displayName}
                    </option>
                  ))}
                </select>
              </span>
            </label>
          )}
        </div>
      )}
      {selectedPreset && (
        <div class="card">
          {(selectedPreset.requiresBaseUrl || selectedPreset.defaultBaseUrl !== undefined) && (
            <label class="field">
              <span>Service address</span>
              <input
                id="service-url"
                type="url"
                value={baseUrl}
                onInput={(e) => setBaseUrl((e.target as HTMLInputElement).value)}
              />
            </label>
          )}
          <label class="field">
            <span>Model</span>
            <input
              id="service-model"
              type="text"
              value={serviceModel}
              onInput={(e) => setServiceModel((e.target as HTMLInputElement).value)}
            />
          </label>
          <label class="field">
            <span>API key{selectedPreset.requiresApiKey ? '' : ' (optional)'}</span>
            <input
              id="service-key"
              type="password"
              autocomplete="off"
              value={apiKey}
              onInput={(e) => setApiKey((e.target as HTMLInputElement).value)}
            />
          </label>
        </div>
      )}
      {downloading && (
        <div class="row" id="model-download">
          <ProgressBar value={progress} label="Model download" />
          <span class="small">{progress !== null ? `${Math.round(progress)} %` : ''}</span>
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}
      <ErrorText text={error} id="transcription-error" />
      <div class="actions">
        <button type="button" id="transcription-skip" onClick={onDone} disabled={downloading}>
          Skip for now
        </button>
        <button type="button" class="primary" id="transcription-next" onClick={next} disabled={!choice || downloading}>
          {choice?.kind === 'local' &&
          !local?.find((x) => x.engine === choice.engine && x.model.name === choice.model && isAvailable(x.model))
            ? 'Download and continue'
            : 'Continue'}
        </button>
      </div>
    </div>
  );
}

function DevicesStep({ onDone }: { onDone: () => void }) {
  const [devices, setDevices] = useState<AudioDevice[] | null>(null);
  const [mic, setMic] = useState('');
  const [system, setSystem] = useState('');
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    recording.devices().then(setDevices, (e) => {
      setDevices([]);
      setError(describeError(e));
    });
  }, []);
  async function next() {
    try {
      const prefs = await recording.preferences();
      await recording.savePreferences({
        ...prefs,
        preferred_mic_device: mic || null,
        preferred_system_device: system || null,
      });
      onDone();
    } catch (e) {
      setError(describeError(e));
    }
  }
  const inputs = (devices ?? []).filter((d) => d.device_type === 'Input');
  const outputs = (devices ?? []).filter((d) => d.device_type === 'Output');
  return (
    <div>
      <h1>Which devices should be recorded?</h1>
      <p class="muted">
        Corvane Pro records your microphone and, on a second track, what your computer plays (the other people in a
        call).
      </p>
      <div class="pickers">
        <label class="field">
          <span>Microphone</span>
          <select id="onboarding-mic" value={mic} onChange={(e) => setMic((e.target as HTMLSelectElement).value)}>
            <option value="">Default microphone</option>
            {inputs.map((d) => (
              <option key={d.name} value={d.name}>
                {d.name}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>System audio</span>
          <select
            id="onboarding-system"
            value={system}
            onChange={(e) => setSystem((e.target as HTMLSelectElement).value)}
          >
            <option value="">Default output</option>
            {outputs.map((d) => (
              <option key={d.name} value={d.name}>
                {d.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      <ErrorText text={error} />
      <div class="actions">
        <button type="button" class="primary" id="devices-next" onClick={next} disabled={devices === null}>
          Continue
        </button>
      </div>
    </div>
  );
}

const SUMMARY_PROVIDERS: { id: string; name: string; note: string; key: boolean }[] = [
  { id: 'builtin-ai', name: 'Built-in engine', note: 'Runs on this computer; downloads a model later.', key: false },
  { id: 'ollama', name: 'Ollama', note: 'A local Ollama server on this computer.', key: false },
  { id: 'openai', name: 'OpenAI', note: 'Needs an API key.', key: true },
  { id: 'claude', name: 'Anthropic Claude', note: 'Needs an API key.', key: true },
  { id: 'groq', name: 'Groq', note: 'Needs an API key.', key: true },
  { id: 'openrouter', name: 'OpenRouter', note: 'Needs an API key.', key: true },
  { id: 'custom-openai', name: 'Another OpenAI-compatible server', note: 'Its address, model and key.', key: true },
];

function SummariesStep({ onDone }: { onDone: (choice: string | null) => void }) {
  const [provider, setProvider] = useState<string>('builtin-ai');
  const [apiKey, setApiKey] = useState('');
  const [model, setModel] = useState('');
  const [endpoint, setEndpoint] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const chosen = SUMMARY_PROVIDERS.find((p) => p.id === provider)!;

  async function next() {
    setBusy(true);
    setError(null);
    try {
      const config = await summaries.modelConfig().catch(() => null);
      if (provider === 'custom-openai') {
        await summaries.saveCustomConfig({ endpoint, model, apiKey: apiKey || null });
        await summaries.saveModelConfig({ provider, model, whisperModel: config?.whisperModel ?? 'large-v3' });
      } else {
        let m = model;
        if (!m && provider === 'builtin-ai') {
          const list = await summaries.builtinModels().catch(() => []);
          m = list[0]?.name ?? 'gemma3:1b';
        }
        if (!m) throw new Error('Enter the model to use.');
        await summaries.saveModelConfig({
          provider,
          model: m,
          whisperModel: config?.whisperModel ?? 'large-v3',
          apiKey: chosen.key ? apiKey || null : null,
          ollamaEndpoint: null,
        });
      }
      onDone(provider);
    } catch (e) {
      setError(describeError(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div>
      <h1>Who should write the summaries?</h1>
      <p class="muted">You can change this, or pick another provider per meeting, at any time.</p>
      <div class="choices" role="radiogroup" aria-label="Summary provider">
        {SUMMARY_PROVIDERS.map((p) => (
          <label class={p.id === provider ? 'choice selected' : 'choice'} key={p.id}>
            <input
              type="radio"
              name="summary-provider"
              value={p.id}
              checked={p.id === provider}
              onChange={() => setProvider(p.id)}
            />
            <span>
              <strong>{p.name}</strong>
              <br />
              <span class="muted small">{p.note}</span>
            </span>
          </label>
        ))}
      </div>
      {provider !== 'builtin-ai' && (
        <div class="card">
          {provider === 'custom-openai' && (
            <label class="field">
              <span>Server address</span>
              <input
                id="summary-endpoint"
                type="url"
                value={endpoint}
                placeholder="http://127.0.0.1:8080/v1"
                onInput={(e) => setEndpoint((e.target as HTMLInputElement).value)}
              />
            </label>
          )}
          <label class="field">
            <span>Model</span>
            <input
              id="summary-model"
              type="text"
              value={model}
              onInput={(e) => setModel((e.target as HTMLInputElement).value)}
            />
          </label>
          {chosen.key && (
            <label class="field">
              <span>API key{provider === 'custom-openai' ? ' (optional)' : ''}</span>
              <input
                id="summary-key"
                type="password"
                autocomplete="off"
                value={apiKey}
                onInput={(e) => setApiKey((e.target as HTMLInputElement).value)}
              />
            </label>
          )}
        </div>
      )}
      <ErrorText text={error} id="summary-error" />
      <div class="actions">
        <button type="button" id="summary-skip" onClick={() => onDone(null)} disabled={busy}>
          Skip
        </button>
        <button type="button" class="primary" id="summary-next" onClick={next} disabled={busy}>
          Finish
        </button>
      </div>
    </div>
  );
}
