// First launch, in place of the recorder: create the library (or import an
// older one), choose a transcription model and download it (or a service),
// pick the devices, say whether calls are offered for recording (meeting
// detection and the notifications it needs), choose a summary provider or
// skip. Each step is saved in
// the onboarding store, so a restart comes back where the user left.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import {
  type Engine,
  detection,
  library,
  models,
  notifications,
  onboarding,
  recording,
  summaries,
  transcription,
} from '../../api/client';
import { type Shown, describeError } from '../../api/errors';
import type { DownloadProgress } from '../../api/events';
import type { AudioDevice, OnboardingStatus, ProviderPreset, SpeechModel } from '../../api/types';
import { ErrorText, ProgressBar, Spinner, shown } from '../../ui/components';
import {
  DevicePickers,
  SUMMARY_PROVIDERS,
  type ServiceValue,
  SummaryProviderFields,
  type SummaryValue,
  TranscriptionServiceFields,
  serviceModel,
  useServiceCheck,
} from '../../ui/forms';
import { formatSize } from '../../ui/format';
import { useEvent } from '../../ui/hooks';

export type StepId = 'library' | 'transcription' | 'devices' | 'offers' | 'summaries';
// The numbers are what the store keeps: a step added later takes a new one.
export const STEPS: { id: StepId; title: string; number: number }[] = [
  { id: 'library', title: 'Library', number: 1 },
  { id: 'transcription', title: 'Transcription', number: 5 },
  { id: 'devices', title: 'Devices', number: 2 },
  { id: 'offers', title: 'Calls', number: 4 },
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

// The stored flag of each step (the offers step has none of its own: its
// answer is in the detection and notification settings).
const STEP_FLAG: Partial<Record<StepId, keyof OnboardingStatus['completed_steps']>> = {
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
  // The library came along but its models did not: said on every later step
  // until the walkthrough ends.
  const [modelsError, setModelsError] = useState<string | null>(null);
  useEvent('model-migration-error', (why) =>
    setModelsError(`The library was imported, but the free edition's model files were not copied: ${why}`),
  );

  // Each finished step is stored, so a restart resumes at the next one. A
  // store that refuses does not hold the user back, but they are told.
  async function advance(from: StepId, data?: Partial<OnboardingStatus['step_data']>) {
    const index = STEPS.findIndex((s) => s.id === from);
    const next = STEPS[index + 1];
    const flag = STEP_FLAG[from];
    const saved: OnboardingStatus = {
      ...status,
      current_step: next ? next.number : COMPLETED_STEP,
      completed_steps: flag ? { ...status.completed_steps, [flag]: true } : status.completed_steps,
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

  // Back to the step before; the library, once made, is not offered again.
  function back() {
    const index = STEPS.findIndex((s) => s.id === step);
    const previous = STEPS[index - 1];
    if (!previous || previous.id === 'library') return;
    setSaveError(null);
    setStep(previous.id);
    props.onStep?.(previous.id);
  }
  const canGoBack = STEPS.findIndex((s) => s.id === step) > 1;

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
        <ErrorText text={modelsError} id="onboarding-models-error" />
        {step === 'library' && <LibraryStep onDone={() => advance('library')} />}
        {step === 'transcription' && <TranscriptionStep onDone={() => advance('transcription')} />}
        {step === 'devices' && <DevicesStep onDone={() => advance('devices')} onBack={canGoBack ? back : undefined} />}
        {step === 'offers' && <OffersStep onDone={() => advance('offers')} onBack={canGoBack ? back : undefined} />}
        {step === 'summaries' && (
          <SummariesStep onDone={(choice) => advance('summaries', { llm_choice: choice })} onBack={canGoBack ? back : undefined} />
        )}
      </div>
    </section>
  );
}

// The free edition's library, when it left one that holds data, and the
// number of model files that come along with it.
type CommunityLibrary = { path: string; models: number };

async function findCommunityLibrary(): Promise<CommunityLibrary | null> {
  const db = await library.communityDatabase().catch(() => null);
  if (!db || !db.exists || !(db.size > 0)) return null;
  const path = await library.communityDatabasePath().catch(() => null);
  if (!path) return null;
  const found = await library.communityModels().catch(() => null);
  return { path, models: found?.exists ? found.model_count : 0 };
}

function LibraryStep({ onDone }: { onDone: () => void }) {
  const [busy, setBusy] = useState<'create' | 'import' | 'community' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [community, setCommunity] = useState<CommunityLibrary | null>(null);

  useEffect(() => {
    let live = true;
    void findCommunityLibrary().then((found) => live && setCommunity(found));
    return () => {
      live = false;
    };
  }, []);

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
  async function importCommunity() {
    if (!community) return;
    setBusy('community');
    setError(null);
    try {
      await library.importLegacy(community.path);
      onDone();
    } catch (e) {
      setError(`Could not import the Corvane library: ${describeError(e)}`);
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
      {community && (
        <p id="community-found">
          Corvane's free edition left a meeting library on this computer
          {community.models > 0 ? ` and ${community.models} model file${community.models === 1 ? '' : 's'}` : ''}. You
          can bring {community.models > 0 ? 'them' : 'it'} along.
        </p>
      )}
      <div class="actions" style={{ justifyContent: 'flex-start' }}>
        {community && (
          <button type="button" class="primary" id="import-community-db" onClick={importCommunity} disabled={busy !== null}>
            {busy === 'community' && <Spinner label="Importing" />} Import from Corvane
          </button>
        )}
        <button type="button" class={community ? undefined : 'primary'} id="create-db" onClick={create} disabled={busy !== null}>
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

function isAvailable(m: SpeechModel): boolean {
  return m.status === 'Available' || (typeof m.status === 'object' && m.status !== null && 'Available' in m.status);
}

// A step's buttons, at the foot of the page; a message about the step shows
// beside them, so that neither its coming nor its going moves the button
// about to be pressed.
function StepActions(props: { message: Shown; messageId?: string; back?: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class="actions step-actions">
      {props.back}
      <div class="step-message">
        <ErrorText text={props.message} id={props.messageId} />
      </div>
      {props.children}
    </div>
  );
}

// The Back button of a step (none on the first one after the library).
function BackButton({ onBack, disabled }: { onBack?: () => void; disabled?: boolean }) {
  if (!onBack) return null;
  return (
    <button type="button" class="back" id="onboarding-back" onClick={onBack} disabled={disabled}>
      Back
    </button>
  );
}

type LocalChoice = { engine: Engine; model: string };

function TranscriptionStep({ onDone }: { onDone: () => void }) {
  const [local, setLocal] = useState<{ engine: Engine; model: SpeechModel }[] | null>(null);
  const [presets, setPresets] = useState<ProviderPreset[]>([]);
  // Both choices are kept while the user switches between them.
  const [kind, setKind] = useState<'local' | 'service'>('local');
  const [localChoice, setLocalChoice] = useState<LocalChoice | null>(null);
  const [provider, setProvider] = useState<string | null>(null);
  const [service, setService] = useState<ServiceValue>({ model: '', baseUrl: '', apiKey: '' });
  // The key saved for the service (coming back to this step): kept unless a new one is typed.
  const [storedKey, setStoredKey] = useState<string | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<Shown>(null);

  useEffect(() => {
    (async () => {
      const all: { engine: Engine; model: SpeechModel }[] = [];
      for (const engine of ['parakeet', 'localWhisper'] as Engine[]) {
        const list = await models.list(engine).catch(() => [] as SpeechModel[]);
        for (const m of list) all.push({ engine, model: m });
      }
      setLocal(all);
      const services = (await transcription.presets().catch(() => [])).filter((p) => p.providerType !== 'LocalBatch');
      setPresets(services);
      // What is saved (coming back to this step) is what is chosen; else the first model.
      const saved = await transcription.config().catch(() => null);
      const savedLocal = all.find((x) => x.engine === saved?.provider && x.model.name === saved?.model);
      const savedService = services.find((p) => p.name === saved?.provider);
      const first = savedLocal ?? all[0];
      if (first) setLocalChoice({ engine: first.engine, model: first.model.name });
      if (savedService && saved) {
        setKind('service');
        setProvider(savedService.name);
        setService({ model: saved.model, baseUrl: (saved.baseUrl as string | null) ?? savedService.defaultBaseUrl ?? '', apiKey: '' });
        setStoredKey(saved.apiKey);
      } else if (!first && services[0]) {
        // No model to offer here: the first service, with its fields.
        setKind('service');
        setProvider(services[0].name);
        setService({ model: services[0].defaultModel, baseUrl: services[0].defaultBaseUrl ?? '', apiKey: '' });
      }
    })();
  }, []);

  const onProgress = (p: DownloadProgress) => {
    if (kind === 'local' && p.modelName === localChoice?.model) setProgress(p.progress);
  };
  useEvent('parakeet-model-download-progress', onProgress);
  useEvent('model-download-progress', onProgress);

  function pickService(p: ProviderPreset) {
    if (p.name !== provider) setStoredKey(null);
    setProvider(p.name);
    setService({ model: p.defaultModel, baseUrl: p.defaultBaseUrl ?? '', apiKey: service.apiKey });
    setError(null);
  }
  function switchTo(k: 'local' | 'service') {
    setKind(k);
    setError(null);
    if (k === 'service' && !provider && presets[0]) pickService(presets[0]);
  }

  const preset = kind === 'service' ? presets.find((p) => p.name === provider) : undefined;
  // Continue without an address or a model asks for it (and lists the service's models).
  const check = useServiceCheck(preset, service, { url: 'service-url', model: 'service-model' });
  const chosenLocal = local?.find((x) => x.engine === localChoice?.engine && x.model.name === localChoice?.model);
  const ready = kind === 'local' ? !!localChoice : !!preset;

  async function next() {
    setError(null);
    try {
      if (kind === 'local' && localChoice) {
        if (chosenLocal && !isAvailable(chosenLocal.model)) {
          setDownloading(true);
          setProgress(0);
          await models.download(localChoice.engine, localChoice.model);
        }
        await transcription.saveConfig({ provider: localChoice.engine, model: localChoice.model, apiKey: null });
      } else if (preset) {
        if (!check.passes()) return;
        await transcription.saveConfig({
          provider: preset.name,
          model: serviceModel(preset, service),
          apiKey: service.apiKey || (preset.name === provider ? storedKey : null) || null,
          baseUrl: service.baseUrl || null,
        });
      } else return;
      onDone();
    } catch (e) {
      setError(shown(e));
    } finally {
      setDownloading(false);
    }
  }

  async function cancel() {
    if (!localChoice) return;
    await models.cancel(localChoice.engine, localChoice.model).catch((e) => setError(shown(e)));
  }

  return (
    <div class="step">
      <h1>How should meetings be transcribed?</h1>
      <p class="muted">A model on this computer keeps the audio here. A service needs an account and an API key.</p>
      {local === null ? (
        <p>
          <Spinner label="Loading models" /> Looking for models…
        </p>
      ) : (
        <div class="choices" role="radiogroup" aria-label="Transcription">
          <label class={kind === 'local' ? 'choice selected' : 'choice'}>
            <input
              type="radio"
              name="transcription"
              id="choice-local"
              checked={kind === 'local'}
              disabled={downloading || local.length === 0}
              onChange={() => switchTo('local')}
            />
            <span class="spacer">
              <strong>A model on this computer</strong> <span class="muted small">(private, works offline)</span>
              <select
                id="local-model"
                class="choice-select"
                disabled={downloading || kind !== 'local'}
                value={localChoice ? `${localChoice.engine}/${localChoice.model}` : ''}
                onChange={(e) => {
                  const [engine, ...rest] = (e.target as HTMLSelectElement).value.split('/');
                  setLocalChoice({ engine: engine as Engine, model: rest.join('/') });
                  setError(null);
                }}
              >
                {local.map(({ engine, model }) => (
                  <option key={`${engine}/${model.name}`} value={`${engine}/${model.name}`}>
                    {engine === 'parakeet' ? 'Parakeet' : 'Whisper'} {model.name} · {formatSize(model.size_mb)}
                    {isAvailable(model) ? ' · downloaded' : ''}
                  </option>
                ))}
              </select>
              {chosenLocal?.model.description && <span class="muted small">{chosenLocal.model.description}</span>}
            </span>
          </label>
          {presets.length > 0 && (
            <label class={kind === 'service' ? 'choice selected' : 'choice'}>
              <input
                type="radio"
                name="transcription"
                id="choice-service"
                checked={kind === 'service'}
                disabled={downloading}
                onChange={() => switchTo('service')}
              />
              <span class="spacer">
                <strong>A transcription service</strong> <span class="muted small">(needs an account)</span>
                <select
                  id="service-provider"
                  class="choice-select"
                  disabled={downloading || kind !== 'service'}
                  value={provider ?? presets[0].name}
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
      {preset && (
        <div class="card">
          <TranscriptionServiceFields
            key={preset.name}
            preset={preset}
            value={service}
            storedKey={storedKey}
            onChange={setService}
            ids={{ url: 'service-url', model: 'service-model', key: 'service-key', test: 'service-test' }}
            listRequest={check.listRequest}
          />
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
      <StepActions message={error ?? check.message} messageId="transcription-error">
        <button type="button" id="transcription-skip" onClick={onDone} disabled={downloading}>
          Skip for now
        </button>
        <button type="button" class="primary" id="transcription-next" onClick={next} disabled={!ready || downloading}>
          {kind === 'local' && chosenLocal && !isAvailable(chosenLocal.model) ? 'Download and continue' : 'Continue'}
        </button>
      </StepActions>
    </div>
  );
}

function DevicesStep({ onDone, onBack }: { onDone: () => void; onBack?: () => void }) {
  const [devices, setDevices] = useState<AudioDevice[] | null>(null);
  const [mic, setMic] = useState('');
  const [system, setSystem] = useState('');
  const [error, setError] = useState<Shown>(null);
  useEffect(() => {
    recording.devices().then(setDevices, (e) => {
      setDevices([]);
      setError(shown(e));
    });
    // What was chosen before (coming back to this step) stays chosen.
    recording.preferences().then(
      (p) => {
        setMic(p.preferred_mic_device ?? '');
        setSystem(p.preferred_system_device ?? '');
      },
      () => undefined,
    );
  }, []);
  async function next() {
    setError(null);
    try {
      const prefs = await recording.preferences();
      await recording.savePreferences({
        ...prefs,
        preferred_mic_device: mic || null,
        preferred_system_device: system || null,
      });
      onDone();
    } catch (e) {
      setError(shown(e));
    }
  }
  return (
    <div class="step">
      <h1>Which devices should be recorded?</h1>
      <p class="muted">
        Corvane Pro records your microphone and, on a second track, what your computer plays (the other people in a
        call).
      </p>
      {devices !== null && (
        <DevicePickers
          devices={devices}
          mic={mic}
          system={system}
          onMic={setMic}
          onSystem={setSystem}
          ids={{ mic: 'onboarding-mic', system: 'onboarding-system' }}
          meter
        />
      )}
      <StepActions message={error} back={<BackButton onBack={onBack} />}>
        <button type="button" class="primary" id="devices-next" onClick={next} disabled={devices === null}>
          Continue
        </button>
      </StepActions>
    </div>
  );
}

// Offers need both meeting detection and notifications (the offer is one):
// the answer turns both on, or detection off.
function OffersStep({ onDone, onBack }: { onDone: () => void; onBack?: () => void }) {
  const [busy, setBusy] = useState<'on' | 'off' | null>(null);
  const [error, setError] = useState<Shown>(null);
  async function choose(on: boolean) {
    setBusy(on ? 'on' : 'off');
    setError(null);
    try {
      const config = await detection.config();
      await detection.saveConfig({ ...config, enabled: on });
      if (on) {
        const settings = await notifications.settings();
        if (!settings.consent_given) await notifications.saveSettings({ ...settings, consent_given: true });
        // Allowing notifications starts the watching; a start asked for
        // again is answered as done.
        await detection.start();
      } else {
        await detection.stop();
      }
      onDone();
    } catch (e) {
      setError(shown(e));
    } finally {
      setBusy(null);
    }
  }
  return (
    <div class="step" id="offers-step">
      <h1>Offer to record when a call starts</h1>
      <p>
        When a call app (Zoom, Teams, a meeting in the browser…) starts using the microphone, Corvane Pro shows a small
        offer to record it. Nothing is recorded until you say so.
      </p>
      <p class="muted">This turns on meeting detection and notifications from Corvane Pro; both can be changed in Settings.</p>
      <StepActions message={error} messageId="offers-error" back={<BackButton onBack={onBack} disabled={busy !== null} />}>
        <button type="button" id="offers-off" onClick={() => choose(false)} disabled={busy !== null}>
          {busy === 'off' && <Spinner label="Saving" />} Not now
        </button>
        <button type="button" class="primary" id="offers-on" onClick={() => choose(true)} disabled={busy !== null}>
          {busy === 'on' && <Spinner label="Turning on" />} Turn on offers
        </button>
      </StepActions>
    </div>
  );
}

function SummariesStep({ onDone, onBack }: { onDone: (choice: string | null) => void; onBack?: () => void }) {
  const [provider, setProvider] = useState<string>('builtin-ai');
  const [value, setValue] = useState<SummaryValue>({ endpoint: '', model: '', apiKey: '' });
  const [error, setError] = useState<Shown>(null);
  const [busy, setBusy] = useState(false);
  const chosen = SUMMARY_PROVIDERS.find((p) => p.id === provider)!;

  async function next() {
    setBusy(true);
    setError(null);
    try {
      const config = await summaries.modelConfig().catch(() => null);
      if (provider === 'custom-openai') {
        await summaries.saveCustomConfig({ endpoint: value.endpoint, model: value.model, apiKey: value.apiKey || null });
        await summaries.saveModelConfig({ provider, model: value.model, whisperModel: config?.whisperModel ?? 'large-v3' });
      } else {
        let m = value.model;
        if (!m && provider === 'builtin-ai') {
          const list = await summaries.builtinModels().catch(() => []);
          m = list[0]?.name ?? 'gemma3:1b';
        }
        if (!m) throw new Error('Enter the model to use.');
        await summaries.saveModelConfig({
          provider,
          model: m,
          whisperModel: config?.whisperModel ?? 'large-v3',
          apiKey: chosen.key ? value.apiKey || null : null,
          ollamaEndpoint: null,
        });
      }
      onDone(provider);
    } catch (e) {
      setError(shown(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div class="step">
      <h1>Who should write the summaries?</h1>
      <p class="muted">You can change this, or pick another provider per meeting, at any time.</p>
      <div class="choices two-columns" role="radiogroup" aria-label="Summary provider">
        {SUMMARY_PROVIDERS.map((p) => (
          <label class={p.id === provider ? 'choice selected' : 'choice'} key={p.id}>
            <input
              type="radio"
              name="summary-provider"
              value={p.id}
              checked={p.id === provider}
              onChange={() => {
                setProvider(p.id);
                setError(null);
              }}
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
          <SummaryProviderFields
            provider={provider}
            value={value}
            onChange={setValue}
            ids={{ endpoint: 'summary-endpoint', model: 'summary-model', key: 'summary-key', test: 'summary-test' }}
          />
        </div>
      )}
      <StepActions message={error} messageId="summary-error" back={<BackButton onBack={onBack} disabled={busy} />}>
        <button type="button" id="summary-skip" onClick={() => onDone(null)} disabled={busy}>
          Skip
        </button>
        <button type="button" class="primary" id="summary-next" onClick={next} disabled={busy}>
          Finish
        </button>
      </StepActions>
    </div>
  );
}
