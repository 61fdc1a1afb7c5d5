// The form rows the settings and the onboarding share: a labelled field, an
// API key field that never shows a stored key, "Test connection" with its
// answer, a transcription service's fields, a summary provider's fields, the
// two device pickers, and a live level meter for a microphone.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { recording, summaries, transcription } from '../api/client';
import { type Shown, describeError, explainError } from '../api/errors';
import type { AudioDevice, ProviderPreset } from '../api/types';
import { ErrorText, shown } from './components';
import { maskKey } from './format';
import { IconMic, IconSpeaker } from './icons';
import { useEvent } from './hooks';

export function Field(props: { label: ComponentChildren; children: ComponentChildren; hint?: ComponentChildren }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      {props.children}
      {props.hint && <span class="hint muted small">{props.hint}</span>}
    </label>
  );
}

// A line kept for a message beside a form's button (its answer, what it
// still needs): there whether or not it says anything, so that a message
// that comes or goes moves nothing around it. One line; the sentence whole
// in its tooltip.
export function MessageLine(props: { ok?: string | null; error?: Shown; id?: string; okId?: string }) {
  return (
    <span class="message-line small">
      {props.ok && (
        <span class="ok-text" role="status" id={props.okId} title={props.ok}>
          {props.ok}
        </span>
      )}
      <ErrorText text={props.error ?? null} id={props.id} oneLine />
    </span>
  );
}

export function TextField(props: {
  id?: string;
  label: ComponentChildren;
  value: string;
  onInput: (v: string) => void;
  type?: 'text' | 'url';
  placeholder?: string;
  list?: string;
}) {
  return (
    <Field label={props.label}>
      <input
        id={props.id}
        type={props.type ?? 'text'}
        value={props.value}
        placeholder={props.placeholder}
        list={props.list}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
    </Field>
  );
}

// A new key is typed here; a stored one shows only as its last characters.
export function KeyField(props: {
  id?: string;
  stored?: string | null;
  value: string;
  onInput: (v: string) => void;
  optional?: boolean;
}) {
  return (
    <Field label={`API key${props.optional ? ' (optional)' : ''}`}>
      <input
        id={props.id}
        type="password"
        autocomplete="off"
        placeholder={props.stored ? `Stored: ${maskKey(props.stored)} — type to replace` : 'Not set'}
        value={props.value}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
    </Field>
  );
}

// "Test connection": runs `run`, which answers the sentence to show on
// success and throws what went wrong otherwise. Its answer is about what
// was tested: a change of `inputs` (what the test sends) takes it away.
export function TestConnection(props: { id?: string; run: () => Promise<string>; disabled?: boolean; inputs: string }) {
  const [state, setState] = useState<{ busy: boolean; ok: string | null; error: Shown }>({ busy: false, ok: null, error: null });
  const tested = useRef(props.inputs);
  useEffect(() => {
    if (props.inputs === tested.current) return;
    tested.current = props.inputs;
    setState((s) => (s.busy ? s : { busy: false, ok: null, error: null }));
  }, [props.inputs]);
  // The answer on the button's own line, kept for it.
  return (
    <div class="test-connection row">
      <button
        type="button"
        id={props.id}
        disabled={props.disabled || state.busy}
        onClick={async () => {
          setState({ busy: true, ok: null, error: null });
          try {
            setState({ busy: false, ok: await props.run(), error: null });
          } catch (e) {
            setState({ busy: false, ok: null, error: shown(e) });
          }
        }}
      >
        {state.busy ? 'Testing…' : 'Test connection'}
      </button>
      <MessageLine
        ok={state.ok}
        okId={props.id ? `${props.id}-result` : undefined}
        error={state.error}
        id={props.id ? `${props.id}-error` : undefined}
      />
    </div>
  );
}

export interface ServiceValue {
  model: string;
  baseUrl: string;
  apiKey: string; // a newly typed key; empty: keep the stored one
}

// The example a service's address field shows until one is typed.
export const EXAMPLE_SERVICE_ADDRESS = 'http://127.0.0.1:8000';

// The model a service's settings name: the one typed, else the service's own.
export function serviceModel(preset: ProviderPreset, value: ServiceValue): string {
  return value.model.trim() || preset.defaultModel;
}

// What a service's form still lacks before it can be saved, with the
// sentence that asks for it: the address of a service without one of its
// own, then the model.
export function serviceMissing(preset: ProviderPreset, value: ServiceValue): { field: 'url' | 'model'; text: string } | null {
  if (!preset.defaultBaseUrl && !value.baseUrl.trim()) return { field: 'url', text: 'Enter the service address.' };
  if (!serviceModel(preset, value)) return { field: 'model', text: 'Choose or type a model.' };
  return null;
}

// The check a service's form runs as it is saved: `passes()` answers
// whether it may go on; when not, it puts the focus on the missing field
// (a missing model also lists the service's models: `listRequest` changes)
// and `message` asks for it until it is filled in, then goes by itself.
export function useServiceCheck(preset: ProviderPreset | undefined, value: ServiceValue, ids: { url: string; model: string }) {
  const [asked, setAsked] = useState(false);
  const [listRequest, setListRequest] = useState(0);
  const missing = preset ? serviceMissing(preset, value) : null;
  useEffect(() => {
    if (!missing) setAsked(false);
  }, [missing?.field]);
  return {
    message: asked && missing ? missing.text : null,
    listRequest,
    passes(): boolean {
      if (!missing) return true;
      setAsked(true);
      document.getElementById(missing.field === 'url' ? ids.url : ids.model)?.focus();
      if (missing.field === 'model') setListRequest((n) => n + 1);
      return false;
    },
  };
}

// A transcription service: its address (when it has one), key and model, and
// a test of the three together. Without a model the test asks for one and
// lists the models the service offers to pick from, as a failed test does
// too; a change of `listRequest` lists them as well (the form's own check).
export function TranscriptionServiceFields(props: {
  preset: ProviderPreset;
  value: ServiceValue;
  storedKey?: string | null;
  onChange: (v: ServiceValue) => void;
  ids?: { url?: string; model?: string; key?: string; test?: string };
  listRequest?: number;
}) {
  const { preset, value } = props;
  const set = (changes: Partial<ServiceValue>) => props.onChange({ ...value, ...changes });
  const key = () => value.apiKey || props.storedKey || null;
  const modelId = props.ids?.model ?? 'service-model';
  // The service's models once asked for (null: not asked), and why they could not be read.
  const [offered, setOffered] = useState<string[] | null>(null);
  const [listError, setListError] = useState<Shown>(null);

  async function offerModels(): Promise<string[] | null> {
    setListError(null);
    try {
      const ids = await transcription.listModels(preset.name, key(), value.baseUrl || null);
      setOffered(ids);
      return ids;
    } catch (e) {
      setOffered(null);
      const why = explainError(e);
      setListError({ text: `The service's models could not be listed: ${why.text}`, details: why.details });
      return null;
    }
  }
  const listed = useRef(props.listRequest);
  useEffect(() => {
    if (props.listRequest === listed.current) return;
    listed.current = props.listRequest;
    void offerModels();
  }, [props.listRequest]);

  // The models to pick from beside the field: those the service listed once
  // asked, until then those the preset knows. A list beside the field, not
  // one that drops over what lies under it as the user types.
  const choices = offered ?? preset.availableModels;
  const hasAddress = preset.requiresBaseUrl || preset.defaultBaseUrl !== undefined;
  return (
    <>
      {/* The address and the key first: the service's list of models needs both. */}
      <div class={hasAddress ? 'field-pair' : undefined}>
        {hasAddress && (
          <TextField
            id={props.ids?.url}
            label="Service address"
            type="url"
            placeholder={preset.defaultBaseUrl ?? EXAMPLE_SERVICE_ADDRESS}
            value={value.baseUrl}
            onInput={(baseUrl) => set({ baseUrl })}
          />
        )}
        <KeyField
          id={props.ids?.key}
          stored={props.storedKey}
          optional={!preset.requiresApiKey}
          value={value.apiKey}
          onInput={(apiKey) => set({ apiKey })}
        />
      </div>
      <Field label="Model">
        <span class="row model-pick">
          <input
            id={props.ids?.model}
            type="text"
            value={value.model}
            placeholder={preset.defaultModel || undefined}
            onInput={(e) => set({ model: (e.target as HTMLInputElement).value })}
          />
          {choices.length > 0 && (
            <select
              id={`${modelId}-offered`}
              aria-label={offered ? 'The models the service offers' : 'The models this service is known for'}
              value={choices.includes(value.model) ? value.model : ''}
              onChange={(e) => {
                const model = (e.target as HTMLSelectElement).value;
                if (model) set({ model });
              }}
            >
              <option value="">
                {!offered
                  ? 'A known model…'
                  : offered.length === 1
                    ? 'The one the service offers…'
                    : `One of the ${offered.length} the service offers…`}
              </option>
              {choices.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          )}
        </span>
        {/* What became of the list of the service's models, on a line kept for it. */}
        <span class="hint small message-line">
          {offered !== null && offered.length === 0 && !listError && (
            <span class="muted">The service lists no models: type the model's name.</span>
          )}
          <ErrorText text={listError} id={`${modelId}-list-error`} oneLine />
        </span>
      </Field>
      <TestConnection
        id={props.ids?.test}
        inputs={JSON.stringify([preset.name, value.baseUrl, serviceModel(preset, value), key()])}
        run={async () => {
          const model = serviceModel(preset, value);
          if (!model) {
            const ids = await offerModels();
            throw ids && ids.length > 0 ? 'Choose or type a model: pick one of those the service offers.' : 'Choose or type a model.';
          }
          const r = await transcription.testProvider({ provider: preset.name, model, apiKey: key(), baseUrl: value.baseUrl || null });
          if (!r.success) {
            // What the service does offer, next to why this did not work.
            void offerModels();
            throw r.error ?? 'The service did not accept this configuration.';
          }
          return `Connected${r.providerInfo ? ` to ${r.providerInfo}` : ''} (${r.latencyMs} ms).`;
        }}
      />
    </>
  );
}

export function DevicePickers(props: {
  devices: AudioDevice[];
  mic: string;
  system: string;
  onMic: (name: string) => void;
  onSystem: (name: string) => void;
  ids?: { mic?: string; system?: string };
  // Under the microphone picker: a live level, to see that it hears you.
  meter?: boolean;
  // An icon before each label (the recorder's pickers).
  icons?: boolean;
}) {
  const inputs = props.devices.filter((d) => d.device_type === 'Input');
  const outputs = props.devices.filter((d) => d.device_type === 'Output');
  return (
    <div class="pickers">
      <div>
        <Field label={props.icons ? <><IconMic /> Microphone</> : 'Microphone'}>
          <select id={props.ids?.mic} value={props.mic} onChange={(e) => props.onMic((e.target as HTMLSelectElement).value)}>
            <option value="">Default microphone</option>
            {inputs.map((d) => (
              <option key={d.name} value={d.name}>
                {d.name}
              </option>
            ))}
          </select>
        </Field>
        {props.meter && <LevelMeter device={props.mic || inputs[0]?.name || ''} />}
      </div>
      <Field label={props.icons ? <><IconSpeaker /> System audio</> : 'System audio'}>
        <select
          id={props.ids?.system}
          value={props.system}
          onChange={(e) => props.onSystem((e.target as HTMLSelectElement).value)}
        >
          <option value="">Default output</option>
          {outputs.map((d) => (
            <option key={d.name} value={d.name}>
              {d.name}
            </option>
          ))}
        </select>
      </Field>
    </div>
  );
}

// The live level of one input device while the meter is on the page.
export function LevelMeter({ device }: { device: string }) {
  const [level, setLevel] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const current = useRef(device);
  current.current = device;
  useEffect(() => {
    if (!device) return;
    setLevel(0);
    setError(null);
    recording.watchLevels([device]).catch((e) => setError(`The level cannot be shown: ${describeError(e)}`));
    return () => {
      recording.unwatchLevels().catch(() => undefined);
    };
  }, [device]);
  useEvent('audio-levels', (p) => {
    const l = p.levels?.find((x) => x.device_name === current.current);
    if (l) setLevel(l.peak_level);
  });
  if (!device) return null;
  const pct = Math.round(Math.min(1, Math.max(0, level)) * 100);
  return (
    <div class="level">
      <div class="meter-bar" role="meter" id="mic-level" aria-label={`${device} level`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
        <div class="meter-fill" style={{ width: `${pct}%` }} />
      </div>
      <span class="muted small">{error ?? (pct > 2 ? 'The microphone hears you.' : 'Say something to see the level move.')}</span>
    </div>
  );
}

// What the pages call a server that speaks OpenAI's protocol, as the
// transcription presets name it: one spelling in every list and line.
export const OPENAI_COMPATIBLE = 'OpenAI-Compatible';

// Who writes summaries, by the ids the summary commands take.
export const SUMMARY_PROVIDERS: { id: string; name: string; note: string; key: boolean; lists: boolean }[] = [
  { id: 'builtin-ai', name: 'Built-in engine', note: 'Runs on this computer; downloads a model later.', key: false, lists: false },
  { id: 'ollama', name: 'Ollama', note: 'A local Ollama server on this computer.', key: false, lists: true },
  { id: 'openai', name: 'OpenAI', note: 'Needs an API key.', key: true, lists: true },
  { id: 'claude', name: 'Anthropic Claude', note: 'Needs an API key.', key: true, lists: true },
  { id: 'groq', name: 'Groq', note: 'Needs an API key.', key: true, lists: true },
  { id: 'openrouter', name: 'OpenRouter', note: 'Needs an API key.', key: true, lists: true },
  { id: 'custom-openai', name: OPENAI_COMPATIBLE, note: 'Any server that speaks the OpenAI protocol: its address, model and key.', key: true, lists: false },
];

export interface SummaryValue {
  endpoint: string; // the OpenAI-compatible server's address
  model: string;
  apiKey: string; // a newly typed key; empty: keep the stored one
}

// A summary provider's fields: the server's address (OpenAI-compatible), the
// model (with the provider's list where it has one), the key, and a test.
export function SummaryProviderFields(props: {
  provider: string;
  value: SummaryValue;
  storedKey?: string | null;
  onChange: (v: SummaryValue) => void;
  ids?: { endpoint?: string; model?: string; key?: string; test?: string };
}) {
  const { value } = props;
  const info = SUMMARY_PROVIDERS.find((p) => p.id === props.provider);
  const custom = props.provider === 'custom-openai';
  const [listed, setListed] = useState<string[]>([]);
  const [listError, setListError] = useState<Shown>(null);
  const set = (changes: Partial<SummaryValue>) => props.onChange({ ...value, ...changes });
  useEffect(() => {
    setListed([]);
    setListError(null);
  }, [props.provider]);
  const key = value.apiKey || props.storedKey || null;

  async function list() {
    setListError(null);
    try {
      const all = (await summaries.providerModels(props.provider, key)) as unknown[];
      const names = (Array.isArray(all) ? all : [])
        .map((m) => (typeof m === 'string' ? m : ((m as { id?: string; name?: string }).id ?? (m as { name?: string }).name)))
        .filter((n): n is string => !!n);
      setListed(names);
      if (names.length === 0) setListError('The provider lists no models.');
    } catch (e) {
      setListError(shown(e));
    }
  }

  return (
    <>
      {custom && (
        <TextField
          id={props.ids?.endpoint}
          label="Server address"
          type="url"
          placeholder="http://127.0.0.1:8080/v1"
          value={value.endpoint}
          onInput={(endpoint) => set({ endpoint })}
        />
      )}
      <Field label="Model">
        <span class="row model-pick">
          <input
            id={props.ids?.model}
            type="text"
            placeholder={props.provider === 'builtin-ai' ? 'the first downloaded model' : undefined}
            value={value.model}
            onInput={(e) => set({ model: (e.target as HTMLInputElement).value })}
          />
          {/* The listed models beside the field, not dropping over what lies under it. */}
          {listed.length > 0 && (
            <select
              id={`${props.ids?.model ?? 'summary-model'}-listed`}
              aria-label="The provider's models"
              value={listed.includes(value.model) ? value.model : ''}
              onChange={(e) => {
                const model = (e.target as HTMLSelectElement).value;
                if (model) set({ model });
              }}
            >
              <option value="">{`One of the ${listed.length} models…`}</option>
              {listed.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          )}
          {info?.lists && (
            <button type="button" onClick={list}>
              List models
            </button>
          )}
        </span>
        {info?.lists && (
          <span class="hint small message-line">
            <ErrorText text={listError} oneLine />
          </span>
        )}
      </Field>
      {info?.key && (
        <KeyField id={props.ids?.key} stored={props.storedKey} optional={custom} value={value.apiKey} onInput={(apiKey) => set({ apiKey })} />
      )}
      {custom && (
        <TestConnection
          id={props.ids?.test}
          inputs={JSON.stringify([value.endpoint, value.model, key])}
          disabled={!value.endpoint.trim()}
          run={async () => {
            const r = await summaries.testCustom({ endpoint: value.endpoint, model: value.model, apiKey: key });
            if (!r.success) throw r.error ?? 'The server did not answer as expected.';
            return `Connected (${r.latencyMs} ms).`;
          }}
        />
      )}
    </>
  );
}
