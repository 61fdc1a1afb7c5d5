// Settings: one section per area in a left column. Each section loads its
// own values and saves them itself, saying where a save failed.
import { useEffect, useState } from 'preact/hooks';
import {
  analytics,
  detection,
  type Engine,
  library,
  models,
  notifications,
  recording,
  shortcut,
  speakers,
  summaries,
  transcription,
} from '../../api/client';
import { rawText, type Shown } from '../../api/errors';
import type { DownloadProgress } from '../../api/events';
import type {
  ProviderPreset,
  SpeechModel,
  SummaryModel,
  TemplateInfo,
  TranscriptConfig,
} from '../../api/types';
import { ConfirmDialog, ErrorText, ProgressBar, Switch, go, shown } from '../../ui/components';
import { formatSize } from '../../ui/format';
import {
  DevicePickers,
  Field,
  MessageLine,
  SUMMARY_PROVIDERS,
  type ServiceValue,
  SummaryProviderFields,
  type SummaryValue,
  TranscriptionServiceFields,
  serviceModel,
  useServiceCheck,
} from '../../ui/forms';
import { useEvent } from '../../ui/hooks';
import { AppMark, IconBack } from '../../ui/icons';
import { AppEvents } from '../main/AppEvents';
import { LANGUAGES } from '../../ui/EngineChoice';
import { sampleFor, samplePage } from '../samples/SampleNote';
import { IntegrationsSection } from './Integrations';
import { Group, Loading, Saved, useLoad } from './parts';
import { SpeakerModelsNote } from '../../ui/speakerModels';
import { RecordingStrip } from '../../ui/recording';

export const SECTIONS = [
  { id: 'transcription', title: 'Transcription' },
  { id: 'summaries', title: 'Summaries' },
  { id: 'recording', title: 'Recording' },
  { id: 'notifications', title: 'Notifications and detection' },
  { id: 'shortcut', title: 'Shortcut' },
  { id: 'integrations', title: 'Integrations' },
  { id: 'privacy', title: 'Privacy' },
  { id: 'about', title: 'About' },
] as const;
type SectionId = (typeof SECTIONS)[number]['id'];

export function SettingsPage() {
  const initial = (window.location.hash.slice(1) as SectionId) || 'transcription';
  const [section, setSection] = useState<SectionId>(SECTIONS.some((s) => s.id === initial) ? initial : 'transcription');
  useEffect(() => {
    history.replaceState(null, '', `#${section}`);
  }, [section]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !(e.target as HTMLElement).closest('input, textarea, select')) go('/index.html');
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="app">
      <header class="topbar">
        <button type="button" id="back-button" onClick={() => go('/index.html')} aria-label="Back to the library">
          <IconBack /> Library
        </button>
        <div class="brand">
          <AppMark size={22} /> Settings
        </div>
      </header>
      <RecordingStrip />
      <div class="settings page">
        <nav aria-label="Settings sections">
          {SECTIONS.map((s) => (
            <button
              type="button"
              key={s.id}
              id={`nav-${s.id}`}
              aria-current={s.id === section ? 'page' : undefined}
              onClick={() => setSection(s.id)}
            >
              {s.title}
            </button>
          ))}
        </nav>
        <section aria-labelledby="section-title" id={`section-${section}`}>
          <h1 id="section-title">{SECTIONS.find((s) => s.id === section)!.title}</h1>
          {section === 'transcription' && <TranscriptionSection />}
          {section === 'summaries' && <SummariesSection />}
          {section === 'recording' && <RecordingSection />}
          {section === 'notifications' && <NotificationsSection />}
          {section === 'shortcut' && <ShortcutSection />}
          {section === 'integrations' && <IntegrationsSection />}
          {section === 'privacy' && <PrivacySection />}
          {section === 'about' && <AboutSection />}
        </section>
      </div>
      <AppEvents />
    </div>
  );
}

// ---------------------------------------------------------------- transcription


function isAvailable(m: SpeechModel): boolean {
  return m.status === 'Available' || (typeof m.status === 'object' && m.status !== null && 'Available' in m.status);
}

function TranscriptionSection() {
  const [cfg, reload] = useLoad(() =>
    Promise.all([transcription.config(), transcription.presets(), transcription.language().catch(() => 'auto')]),
  );
  return (
    <>
      <Loading value={cfg}>
        {([config, presets, language]) => (
          <TranscriptionForm config={config} presets={presets} language={language} onSaved={reload} />
        )}
      </Loading>
      <SpeakerIdentification />
    </>
  );
}

function SpeakerIdentification() {
  const [cfg, reload] = useLoad(() => speakers.config());
  const [error, setError] = useState<Shown>(null);
  return (
    <Group title="Speakers" message={error}>
      <Loading value={cfg}>
        {(c) => (
          <Switch
            id="speaker-identification"
            checked={c.enabled}
            onChange={(on) => {
              setError(null);
              speakers.saveConfig(on).then(reload, (err) => {
                setError(shown(err));
                reload();
              });
            }}
            hint="Needed to name, add and assign speakers."
          >
            Identify who speaks in meetings
          </Switch>
        )}
      </Loading>
      <SpeakerModelsNote always />
    </Group>
  );
}

function TranscriptionForm(props: {
  config: TranscriptConfig;
  presets: ProviderPreset[];
  language: string;
  onSaved: () => void;
}) {
  const [provider, setProvider] = useState(props.config.provider);
  const [model, setModel] = useState(props.config.model);
  const [service, setService] = useState<ServiceValue>({
    model: props.config.model,
    baseUrl: (props.config.baseUrl as string | null) ?? '',
    apiKey: '',
  });
  const [language, setLanguage] = useState(props.language);
  const [error, setError] = useState<Shown>(null);
  const [saved, setSaved] = useState<number | null>(null);
  const preset = props.presets.find((p) => p.name === provider);
  const local = provider === 'parakeet' || provider === 'localWhisper';
  // Save without an address or a model asks for it (and lists the service's models).
  const check = useServiceCheck(local ? undefined : preset, service, { url: 'transcription-url', model: 'transcription-model' });

  async function save() {
    setError(null);
    setSaved(null);
    if (!check.passes()) return;
    try {
      await transcription.saveConfig({
        provider,
        model: local ? model : preset ? serviceModel(preset, service) : service.model,
        apiKey: service.apiKey ? service.apiKey : (props.config.apiKey ?? null),
        baseUrl: local ? null : service.baseUrl || null,
      });
      setService({ ...service, apiKey: '' });
      setSaved(Date.now());
      props.onSaved();
    } catch (e) {
      setError(shown(e));
    }
  }

  return (
    <>
      <Group title="Engine">
        <Field label="Transcribe with">
          <select
            id="transcription-provider"
            value={provider}
            onChange={(e) => {
              const p = (e.target as HTMLSelectElement).value;
              setProvider(p);
              const pr = props.presets.find((x) => x.name === p);
              // Back to the saved engine: its saved values; another one: its defaults.
              if (p === props.config.provider) {
                setModel(props.config.model);
                setService({ model: props.config.model, baseUrl: (props.config.baseUrl as string | null) ?? '', apiKey: '' });
              } else {
                setModel(pr?.defaultModel ?? '');
                setService({ model: pr?.defaultModel ?? '', baseUrl: pr?.defaultBaseUrl ?? '', apiKey: '' });
              }
              setError(null);
            }}
          >
            {props.presets.map((p) => (
              <option key={p.name} value={p.name}>
                {p.displayName}
              </option>
            ))}
          </select>
        </Field>
        {!local && preset && (
          <TranscriptionServiceFields
            key={provider}
            preset={preset}
            value={service}
            storedKey={provider === props.config.provider ? props.config.apiKey : null}
            onChange={setService}
            ids={{ url: 'transcription-url', model: 'transcription-model', key: 'transcription-key', test: 'transcription-test' }}
            listRequest={check.listRequest}
          />
        )}
        {/* What the save says, on Save's own line. */}
        <div class="row action-row">
          <button type="button" class="primary" id="transcription-save" onClick={save}>
            Save
          </button>
          <MessageLine ok={saved ? 'Saved.' : null} error={error ?? check.message} id="transcription-save-error" />
        </div>
      </Group>
      {/* One list per engine: another engine's list starts without this one's failure or progress. */}
      {local && <ModelList key={provider} engine={provider as Engine} selected={model} onSelect={setModel} />}
      <Group title="Language">
        <Field label="Spoken language">
          <select
            id="language"
            value={language}
            onChange={(e) => {
              const l = (e.target as HTMLSelectElement).value;
              setLanguage(l);
              transcription.setLanguage(l).catch((err) => setError(shown(err)));
            }}
          >
            {LANGUAGES.map(([id, name]) => (
              <option key={id} value={id}>
                {name}
              </option>
            ))}
          </select>
        </Field>
      </Group>
      <CustomWords />
    </>
  );
}

function ModelList(props: { engine: Engine; selected: string; onSelect: (name: string) => void }) {
  const [list, reload] = useLoad(() => models.list(props.engine), [props.engine]);
  const [progress, setProgress] = useState<Record<string, number>>({});
  const [error, setError] = useState<Shown>(null);
  const onProgress = (p: DownloadProgress) => setProgress((all) => ({ ...all, [p.modelName]: p.progress }));
  useEvent(props.engine === 'parakeet' ? 'parakeet-model-download-progress' : 'model-download-progress', onProgress);

  async function download(name: string) {
    setError(null);
    setProgress((all) => ({ ...all, [name]: 0 }));
    try {
      await models.download(props.engine, name);
    } catch (e) {
      setError(shown(e));
    } finally {
      setProgress((all) => {
        const next = { ...all };
        delete next[name];
        return next;
      });
      reload();
    }
  }

  return (
    <Group title="Models" message={error}>
      <Loading value={list}>
        {(items) =>
          items.map((m) => (
            <div class="model-row" key={m.name} data-model={m.name}>
              <label class="row">
                <input
                  type="radio"
                  name="model"
                  checked={m.name === props.selected}
                  onChange={() => props.onSelect(m.name)}
                />
                <span>
                  <strong>{m.name}</strong> · {formatSize(m.size_mb)} ·{' '}
                  {isAvailable(m) ? 'downloaded' : progress[m.name] !== undefined ? 'downloading' : 'not downloaded'}
                  <br />
                  <span class="muted small">{m.description}</span>
                </span>
              </label>
              <span class="row">
                {progress[m.name] !== undefined ? (
                  <>
                    <ProgressBar value={progress[m.name]} label={`${m.name} download`} />
                    <button type="button" onClick={() => models.cancel(props.engine, m.name).catch((e) => setError(shown(e)))}>
                      Cancel
                    </button>
                  </>
                ) : isAvailable(m) ? (
                  <button type="button" onClick={() => models.remove(props.engine, m.name).then(reload, (e) => setError(shown(e)))}>
                    Delete
                  </button>
                ) : (
                  <button type="button" onClick={() => download(m.name)}>
                    Download
                  </button>
                )}
              </span>
            </div>
          ))
        }
      </Loading>
    </Group>
  );
}

function CustomWords() {
  const [cfg, reload] = useLoad(() => transcription.customWords());
  const [word, setWord] = useState('');
  const [error, setError] = useState<Shown>(null);
  async function change(words: { word: string }[], c: Record<string, unknown>) {
    setError(null);
    try {
      await transcription.saveCustomWords({ ...c, words });
      reload();
    } catch (e) {
      setError(shown(e));
    }
  }
  return (
    <Group title="Custom words" message={error}>
      <p class="muted small">Names and terms the transcription should spell your way.</p>
      <Loading value={cfg}>
        {(c) => {
          const words = (c.words as { word: string; threshold?: number; category?: string | null }[]) ?? [];
          return (
            <>
              <ul id="custom-words" class="plain-list">
                {words.map((w) => (
                  <li key={w.word} class="row">
                    <span class="spacer">{w.word}</span>
                    <button type="button" class="link small" onClick={() => change(words.filter((x) => x !== w), c)}>
                      Remove
                    </button>
                  </li>
                ))}
              </ul>
              <div class="row">
                <input
                  id="custom-word"
                  type="text"
                  aria-label="New word"
                  value={word}
                  onInput={(e) => setWord((e.target as HTMLInputElement).value)}
                />
                <button
                  type="button"
                  id="custom-word-add"
                  disabled={!word.trim()}
                  onClick={() => {
                    change([...words, { word: word.trim(), threshold: 0.2, category: null } as { word: string }], c);
                    setWord('');
                  }}
                >
                  Add
                </button>
              </div>
            </>
          );
        }}
      </Loading>
    </Group>
  );
}

// ---------------------------------------------------------------- summaries

function SummariesSection() {
  const [cfg, reload] = useLoad(() =>
    Promise.all([summaries.modelConfig(), summaries.customConfig().catch(() => null)]),
  );
  // The provider chosen in the form: Ollama's models show only for Ollama.
  const [provider, setProvider] = useState<string | null>(null);
  return (
    <>
      <Loading value={cfg}>
        {([config, custom]) => (
          <SummaryProvider config={config} custom={custom} onSaved={reload} onProvider={setProvider} />
        )}
      </Loading>
      {provider === 'ollama' && <OllamaModels />}
      <BuiltinModels />
      <Templates />
    </>
  );
}

function SummaryProvider(props: {
  config: { provider: string; model: string; whisperModel: string; ollamaEndpoint?: string | null } | null;
  custom: Record<string, unknown> | null;
  onSaved: () => void;
  onProvider: (provider: string) => void;
}) {
  const [provider, setProvider] = useState(props.config?.provider ?? 'builtin-ai');
  const [value, setValue] = useState<SummaryValue>({
    endpoint: (props.custom?.endpoint as string) ?? '',
    model: props.config?.model ?? '',
    apiKey: '',
  });
  const [storedKey, setStoredKey] = useState<string>('');
  const [error, setError] = useState<Shown>(null);
  const [saved, setSaved] = useState<number | null>(null);
  const needsKey = SUMMARY_PROVIDERS.find((p) => p.id === provider)?.key ?? false;

  useEffect(() => {
    props.onProvider(provider);
    setStoredKey('');
    if (needsKey && provider !== 'custom-openai')
      summaries.apiKey(provider).then((k) => setStoredKey(k ?? ''), () => setStoredKey(''));
    if (provider === 'custom-openai') setStoredKey((props.custom?.apiKey as string) ?? '');
  }, [provider]);

  async function save() {
    setError(null);
    const key = value.apiKey || storedKey || null;
    try {
      if (provider === 'custom-openai')
        await summaries.saveCustomConfig({ endpoint: value.endpoint, model: value.model, apiKey: key });
      await summaries.saveModelConfig({
        provider,
        model: value.model,
        whisperModel: props.config?.whisperModel ?? 'large-v3',
        apiKey: needsKey && provider !== 'custom-openai' ? key : null,
        ollamaEndpoint: props.config?.ollamaEndpoint ?? null,
      });
      setValue({ ...value, apiKey: '' });
      setSaved(Date.now());
      props.onSaved();
    } catch (e) {
      setError(shown(e));
    }
  }

  return (
    <Group title="Provider" message={error}>
      <Field label="Summaries are written by">
        <select
          id="settings-summary-provider"
          value={provider}
          onChange={(e) => {
            const p = (e.target as HTMLSelectElement).value;
            setProvider(p);
            setValue({ ...value, model: p === props.config?.provider ? props.config.model : '', apiKey: '' });
            setError(null);
          }}
        >
          {SUMMARY_PROVIDERS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </Field>
      <SummaryProviderFields
        provider={provider}
        value={value}
        storedKey={storedKey}
        onChange={setValue}
        ids={{ endpoint: 'settings-summary-endpoint', model: 'settings-summary-model', key: 'settings-summary-key', test: 'settings-summary-test' }}
      />
      <div class="row" style={{ marginTop: '10px' }}>
        <button type="button" class="primary" id="settings-summary-save" onClick={save}>
          Save
        </button>
        <Saved at={saved} />
      </div>
    </Group>
  );
}

function OllamaModels() {
  const [list, reload] = useLoad(() => summaries.ollamaModels(null));
  const [name, setName] = useState('');
  const [pulling, setPulling] = useState<{ model: string; progress: number | null } | null>(null);
  const [error, setError] = useState<Shown>(null);
  useEvent('ollama-model-download-progress', (p) => setPulling({ model: p.modelName, progress: p.progress }));
  async function pull() {
    const model = name.trim();
    if (!model) return;
    setError(null);
    setPulling({ model, progress: null });
    try {
      await summaries.pullOllama(model, null);
      setName('');
      reload();
    } catch (e) {
      setError(shown(e));
    } finally {
      setPulling(null);
    }
  }
  return (
    <Group title="Ollama models" message={error}>
      {list.state === 'error' ? (
        <ErrorText
          id="ollama-error"
          text={{
            text: 'No Ollama server answers on this computer. Start Ollama to list and pull its models.',
            details: list.explained?.details ?? list.error,
          }}
        />
      ) : (
        <Loading value={list}>
          {(items) =>
            items.length === 0 ? (
              <p class="muted">No models pulled yet.</p>
            ) : (
              <ul>
                {items.map((m) => (
                  <li key={m.name} class="row">
                    <span class="spacer">{m.name}</span>
                    <button
                      type="button"
                      class="link small"
                      onClick={() => summaries.deleteOllama(m.name, null).then(reload, (e) => setError(shown(e)))}
                    >
                      Delete
                    </button>
                  </li>
                ))}
              </ul>
            )
          }
        </Loading>
      )}
      <div class="row">
        <input
          type="text"
          aria-label="Model to pull"
          placeholder="e.g. llama3.2:3b"
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
        />
        <button type="button" onClick={pull} disabled={!name.trim() || pulling !== null}>
          Pull
        </button>
      </div>
      {pulling && (
        <div class="row">
          <ProgressBar value={pulling.progress} label={`Pulling ${pulling.model}`} />
          <span class="small">{pulling.progress !== null ? `${Math.round(pulling.progress)} %` : 'Starting…'}</span>
        </div>
      )}
    </Group>
  );
}

function BuiltinModels() {
  const [list, reload] = useLoad(() => summaries.builtinModels());
  const [progress, setProgress] = useState<Record<string, number>>({});
  const [error, setError] = useState<Shown>(null);
  useEvent('builtin-ai-download-progress', (p) => {
    setProgress((all) => ({ ...all, [p.model]: p.progress }));
    if (p.status === 'completed' || p.status === 'cancelled') reload();
  });
  const act = (f: Promise<unknown>) => f.then(reload, (e) => setError(shown(e)));
  return (
    <Group title="Built-in engine models" message={error}>
      <Loading value={list}>
        {(items: SummaryModel[]) =>
          items.map((m) => {
            const downloading = m.status.type === 'downloading' || (progress[m.name] ?? 100) < 100;
            return (
              <div class="model-row" key={m.name} data-model={m.name}>
                <span>
                  <strong>{m.display_name}</strong> · {formatSize(m.size_mb)} · {m.status.type.replace(/_/g, ' ')}
                  <br />
                  <span class="muted small">{m.description}</span>
                </span>
                <span class="row">
                  {downloading ? (
                    <>
                      <ProgressBar value={progress[m.name] ?? null} label={`${m.display_name} download`} />
                      <button type="button" onClick={() => act(summaries.cancelBuiltin(m.name))}>
                        Cancel
                      </button>
                    </>
                  ) : m.status.type === 'available' || m.status.type === 'ready' ? (
                    <button type="button" onClick={() => act(summaries.deleteBuiltin(m.name))}>
                      Delete
                    </button>
                  ) : (
                    <button type="button" onClick={() => act(summaries.downloadBuiltin(m.name))}>
                      Download
                    </button>
                  )}
                </span>
              </div>
            );
          })
        }
      </Loading>
    </Group>
  );
}

function Templates() {
  const [list, reload] = useLoad(() => summaries.templates());
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [error, setError] = useState<Shown>(null);
  const [note, setNote] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<TemplateInfo | null>(null);

  const act = async (f: () => Promise<unknown>) => {
    setError(null);
    setNote(null);
    try {
      await f();
    } catch (e) {
      setError(shown(e));
    }
  };
  // Built-in templates are copied to a custom one before they are changed.
  const edit = (t: TemplateInfo) =>
    act(async () => {
      const details = await summaries.template(t.id);
      const { id: _id, ...body } = details;
      setEditing({ id: t.is_builtin ? `custom_${Date.now()}` : t.id, text: JSON.stringify(body, null, 2) });
    });
  const save = () =>
    act(async () => {
      if (!editing) return;
      const name = await summaries.validateTemplate(editing.text);
      await summaries.saveTemplate(editing.id, editing.text);
      setEditing(null);
      setNote(`Template “${name}” saved.`);
      reload();
    });

  return (
    <Group title="Templates" message={error}>
      <div class="row" style={{ marginBottom: '8px' }}>
        <button
          type="button"
          onClick={() =>
            act(async () => {
              const id = await summaries.importTemplate();
              if (id) {
                setNote('Template imported.');
                reload();
              }
            })
          }
        >
          Import…
        </button>
      </div>
      {editing && (
        <div class="card">
          <label class="field">
            <span>Template (JSON: name, description, sections)</span>
            <textarea
              id="template-editor"
              rows={14}
              value={editing.text}
              onInput={(e) => setEditing({ ...editing, text: (e.target as HTMLTextAreaElement).value })}
            />
          </label>
          <div class="row">
            <button type="button" class="primary" onClick={save}>
              Save
            </button>
            <button type="button" onClick={() => setEditing(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {note && <p class="muted small">{note}</p>}
      <Loading value={list}>
        {(items: TemplateInfo[]) =>
          items.map((t) => (
            <div class="model-row" key={t.id}>
              <span>
                <strong>{t.name}</strong>
                {t.is_recommended ? ' · recommended' : ''}
                {t.is_builtin ? '' : ' · yours'}
                <br />
                <span class="muted small">{t.description}</span>
              </span>
              <span class="row">
                {t.is_builtin && sampleFor(t.id) && (
                  <button type="button" class="link small" onClick={() => go(samplePage(t.id))}>
                    Sample notes
                  </button>
                )}
                <button type="button" onClick={() => edit(t)}>
                  {t.is_builtin ? 'Copy and edit' : 'Edit'}
                </button>
                <button
                  type="button"
                  onClick={() =>
                    act(async () => {
                      const path = await summaries.exportTemplate(t.id);
                      if (path) setNote(`Exported to ${path}`);
                    })
                  }
                >
                  Export…
                </button>
                {!t.is_builtin && (
                  <button type="button" onClick={() => setDeleting(t)}>
                    Delete
                  </button>
                )}
              </span>
            </div>
          ))
        }
      </Loading>
      {deleting && (
        <ConfirmDialog
          title="Delete this template?"
          confirmLabel="Delete"
          danger
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const t = deleting;
            setDeleting(null);
            act(() => summaries.deleteTemplate(t.id).then(reload));
          }}
        >
          <p>“{deleting.name}” is removed. Summaries already written with it stay as they are.</p>
        </ConfirmDialog>
      )}
    </Group>
  );
}

// ---------------------------------------------------------------- recording

// The prefix of a move's failure when the destination already has a recordings folder.
const DESTINATION_EXISTS = 'DESTINATION_EXISTS:';

// The progress line of a recordings move, from one "recordings-transfer-progress" event.
export function transferProgress(p: Record<string, unknown>): { progress: number | null; message: string } {
  const copied = p.bytesCopied;
  const total = p.bytesTotal;
  if (p.phase === 'staging' && typeof copied === 'number' && typeof total === 'number') {
    return {
      progress: total > 0 ? (copied / total) * 100 : 100,
      message: `Copied ${formatSize(copied / 1048576)} of ${formatSize(total / 1048576)}`,
    };
  }
  if (p.phase === 'done') return { progress: 100, message: 'Done' };
  return { progress: null, message: 'Moving the recordings…' };
}

function RecordingSection() {
  const [data, reload] = useLoad(() =>
    Promise.all([
      recording.preferences(),
      recording.devices().catch(() => []),
      recording.locationInfo().catch(() => null),
      recording.retention().catch(() => null),
      recording.state().then((st) => st.is_recording, () => false),
    ]),
  );
  const [error, setError] = useState<Shown>(null);
  const [saved, setSaved] = useState<number | null>(null);
  const [move, setMove] = useState<{ progress: number | null; message: string } | null>(null);
  // A destination that already holds a recordings folder, waiting for the user to replace it or not.
  const [occupied, setOccupied] = useState<{ destination: string; existing: string } | null>(null);
  useEvent('recordings-transfer-progress', (p) => setMove(transferProgress(p)));

  return (
    <Loading value={data}>
      {([prefs, devices, location, retention, recordingNow]) => {
        const save = async (changes: Partial<typeof prefs>) => {
          setError(null);
          try {
            await recording.savePreferences({ ...prefs, ...changes });
            setSaved(Date.now());
            reload();
          } catch (e) {
            setError(shown(e));
          }
        };
        const runMove = async (destination: string, overwrite: boolean) => {
          setMove({ progress: null, message: 'Moving the recordings…' });
          try {
            await recording.moveFolder('move', destination, overwrite);
            setMove(null);
            reload();
          } catch (e) {
            setMove(null);
            const raw = rawText(e);
            // The back end refuses to overwrite a recordings folder unasked and names it.
            if (!overwrite && raw.startsWith(DESTINATION_EXISTS)) {
              setOccupied({ destination, existing: raw.slice(DESTINATION_EXISTS.length) });
              return;
            }
            setError(shown(e));
          }
        };
        const moveFolder = async () => {
          setError(null);
          try {
            const dest = await recording.pickFolder();
            if (!dest) return;
            await runMove(dest, false);
          } catch (e) {
            setError(shown(e));
          }
        };
        return (
          <>
            <Group title="Devices">
              <DevicePickers
                devices={devices}
                mic={prefs.preferred_mic_device ?? ''}
                system={prefs.preferred_system_device ?? ''}
                onMic={(name) => save({ preferred_mic_device: name || null })}
                onSystem={(name) => save({ preferred_system_device: name || null })}
                ids={{ mic: 'settings-mic', system: 'settings-system' }}
              />
            </Group>
            <Group title="Recordings folder">
              <p>
                <code id="recordings-folder">{(location?.path as string) ?? prefs.save_folder}</code>
              </p>
              {location && typeof location.totalSizeBytes === 'number' && (
                <p class="muted small">{formatSize(location.totalSizeBytes / 1048576)} of recordings</p>
              )}
              <div class="row">
                <button type="button" onClick={() => recording.openFolder().catch((e) => setError(shown(e)))}>
                  Open
                </button>
                <button
                  type="button"
                  onClick={moveFolder}
                  disabled={move !== null || recordingNow}
                  title={recordingNow ? 'Not while a recording runs' : undefined}
                >
                  Move…
                </button>
              </div>
              {move && (
                <div class="row">
                  <ProgressBar value={move.progress} label="Moving the recordings" />
                  <span class="small">{move.message}</span>
                </div>
              )}
            </Group>
            <Group title="Audio files">
              <p>
                Meetings are saved as <strong>{prefs.file_format === 'mp4' ? 'MP4 (AAC)' : prefs.file_format.toUpperCase()}</strong>,
                one file for the meeting and one per track.
              </p>
            </Group>
            {occupied && (
              <ConfirmDialog
                title="Replace the recordings folder there?"
                confirmLabel="Replace"
                danger
                onCancel={() => setOccupied(null)}
                onConfirm={() => {
                  const o = occupied;
                  setOccupied(null);
                  void runMove(o.destination, true);
                }}
              >
                <p>
                  <code>{occupied.existing}</code> already holds files. Replacing it puts your recordings in its
                  place; what it holds now is removed.
                </p>
              </ConfirmDialog>
            )}
            {retention && <Retention config={retention} onSaved={reload} recordingNow={recordingNow} />}
            <Saved at={saved} />
            <ErrorText text={error} />
          </>
        );
      }}
    </Loading>
  );
}

// Old recordings: how long to keep them, a preview of what a sweep removes,
// and the confirmation it needs.
function Retention(props: { config: Record<string, unknown>; onSaved: () => void; recordingNow: boolean }) {
  const { config, onSaved } = props;
  const [on, setOn] = useState<boolean>(!!config.enabledDays);
  const [days, setDays] = useState<string>(config.enabledDays ? String(config.enabledDays) : '30');
  const [mode, setMode] = useState<string>((config.mode as string) ?? 'audio_only');
  const [preview, setPreview] = useState<Record<string, unknown> | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<Shown>(null);
  const [done, setDone] = useState<string | null>(null);

  async function save() {
    setError(null);
    setDone(null);
    setPreview(null);
    try {
      const n = on ? Number(days.trim()) : null;
      if (n !== null && (!days.trim() || !Number.isInteger(n) || n < 1)) throw 'Enter a whole number of days, 1 or more.';
      const saved = await recording.saveRetention(mode, n);
      onSaved();
      if (saved.needsPreview) setPreview(await recording.retentionPreview());
      else setDone('Saved.');
    } catch (e) {
      setError(shown(e));
    }
  }
  async function sweep() {
    setConfirming(false);
    setError(null);
    try {
      await recording.confirmRetention(String(preview?.settingKey ?? ''));
      setPreview(null);
      setDone('Old recordings were removed.');
    } catch (e) {
      setError(shown(e));
    }
  }
  return (
    <Group title="Keeping recordings">
      <Switch
        id="retention-on"
        checked={on}
        onChange={(v) => {
          setOn(v);
          setDone(null);
        }}
        hint={on ? undefined : 'Every recording is kept until you delete it.'}
      >
        Remove old recordings by themselves
      </Switch>
      <div class="row">
        {on && (
          <>
            <label class="row">
              After
              <input
                type="number"
                min={1}
                style={{ width: '6em' }}
                aria-label="Days to keep"
                value={days}
                onInput={(e) => setDays((e.target as HTMLInputElement).value)}
              />
              days, remove
            </label>
            <select aria-label="What to remove" value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value)}>
              <option value="audio_only">the audio only (keep transcripts and summaries)</option>
              <option value="whole_meeting">the whole meeting</option>
            </select>
          </>
        )}
        <button type="button" id="retention-save" onClick={save}>
          Save
        </button>
      </div>
      {preview && (
        <div class="warning">
          <span class="spacer">
            {Number(preview.count)} meeting{Number(preview.count) === 1 ? '' : 's'} older than {String(preview.days)} days
            would be cleaned up now
            {Number(preview.untranscribedCount) > 0 ? `, ${String(preview.untranscribedCount)} of them without a transcript` : ''}.
          </span>
          <button
            type="button"
            class="danger"
            onClick={() => setConfirming(true)}
            disabled={Number(preview.count) === 0 || props.recordingNow}
            title={props.recordingNow ? 'Not while a recording runs' : undefined}
          >
            Clean up now
          </button>
        </div>
      )}
      {done && <span class="muted small">{done}</span>}
      <ErrorText text={error} />
      {confirming && preview && (
        <ConfirmDialog title="Remove old recordings?" confirmLabel="Remove" danger onCancel={() => setConfirming(false)} onConfirm={sweep}>
          <p>
            {mode === 'whole_meeting' ? 'These meetings are deleted' : 'The audio of these meetings is deleted'}; this
            cannot be undone.
          </p>
        </ConfirmDialog>
      )}
    </Group>
  );
}

// ---------------------------------------------------------------- notifications and detection

function NotificationsSection() {
  const [det, reload] = useLoad(() => detection.config());
  const [active, setActive] = useState<boolean | null>(null);
  const [notif, reloadNotif] = useLoad(() => notifications.settings());
  const [error, setError] = useState<Shown>(null);
  const [saved, setSaved] = useState<number | null>(null);
  const readActive = () => detection.active().then(setActive, (e) => setError(shown(e)));
  useEffect(() => {
    readActive();
  }, []);
  const consent = notif.state === 'ready' ? !!notif.value.consent_given : null;
  return (
    <>
      <Group title="Meeting detection">
        <Loading value={det}>
          {(c) => {
            const set = async (changes: Record<string, unknown>) => {
              setError(null);
              try {
                await detection.saveConfig({ ...c, ...changes });
                setSaved(Date.now());
                reload();
                return true;
              } catch (e) {
                setError(shown(e));
                return false;
              }
            };
            const start = () =>
              detection.start().then(readActive, (err) => {
                setError(shown(err));
                readActive();
              });
            const countdown = (key: string, label: string) => (
              <label class="row small countdown">
                Countdown
                <input
                  type="number"
                  min={1}
                  step={1}
                  style={{ width: '5em' }}
                  aria-label={label}
                  disabled={!c.enabled}
                  value={String(c[key])}
                  onChange={(e) => {
                    const n = Number((e.target as HTMLInputElement).value);
                    if (!Number.isInteger(n) || n < 1) return setError('The countdown must be a whole number of seconds, at least 1.');
                    set({ [key]: n });
                  }}
                />
                seconds
              </label>
            );
            return (
              <>
                <Switch
                  id="detection-enabled"
                  checked={!!c.enabled}
                  onChange={async (on) => {
                    if (!(await set({ enabled: on }))) return;
                    await (on ? detection.start() : detection.stop()).catch((err) => setError(shown(err)));
                    readActive();
                  }}
                >
                  Offer to record when a meeting app starts using the microphone
                </Switch>
                {active !== null && !!c.enabled && (
                  <div class="muted small state-line" id="detection-state">
                    {consent === false ? (
                      // Allowing them is all it takes: watching starts with it.
                      'Offers wait until notifications are allowed (“Show notifications from Corvane Pro” below), since the offer is one.'
                    ) : active ? (
                      'Watching for meetings.'
                    ) : (
                      <>
                        <span>Not watching for meetings: it did not start (the log says why).</span>{' '}
                        <button type="button" class="link small" id="detection-start" onClick={start}>
                          Start watching now
                        </button>
                      </>
                    )}
                  </div>
                )}
                <div class={c.enabled ? 'sub-options' : 'sub-options disabled'}>
                  <Switch
                    checked={!!c.show_notifications}
                    disabled={!c.enabled}
                    onChange={(on) => set({ show_notifications: on })}
                  >
                    Show the offer as a notification
                  </Switch>
                  <Switch
                    id="auto-start"
                    checked={!!c.auto_record_start_enabled}
                    disabled={!c.enabled}
                    onChange={(on) => set({ auto_record_start_enabled: on })}
                  >
                    Start recording by itself when a meeting is detected
                  </Switch>
                  {!!c.auto_record_start_enabled &&
                    countdown('auto_record_start_delay_seconds', 'Seconds before the recording starts')}
                  <Switch
                    id="auto-end"
                    checked={!!c.auto_record_end_enabled}
                    disabled={!c.enabled}
                    onChange={(on) => set({ auto_record_end_enabled: on })}
                  >
                    Stop recording by itself when the meeting ends
                  </Switch>
                  {!!c.auto_record_end_enabled &&
                    countdown('auto_record_end_delay_seconds', 'Seconds before the recording stops')}
                  <p class="muted small">A countdown can always be cancelled from its notification.</p>
                </div>
              </>
            );
          }}
        </Loading>
      </Group>
      <Group title="Notifications">
        <Loading value={notif}>
          {(n) => (
            <NotificationSwitches
              settings={n}
              onSaved={() => {
                reloadNotif();
                // Allowing notifications may have started the watching.
                readActive();
              }}
              onError={setError}
            />
          )}
        </Loading>
      </Group>
      <Saved at={saved} />
      <ErrorText text={error} />
    </>
  );
}

const NOTIFICATION_OPTIONS: [string, string][] = [
  ['notification_sound', 'Play a sound with them'],
  ['respect_do_not_disturb', "Stay quiet while the desktop's do-not-disturb is on"],
  ['manual_dnd_mode', 'Do not disturb (hold all notifications)'],
];
const NOTIFICATION_KINDS: [string, string][] = [
  ['show_recording_started', 'Recording started'],
  ['show_recording_stopped', 'Recording stopped'],
  ['show_recording_paused', 'Recording paused'],
  ['show_recording_resumed', 'Recording resumed'],
  ['show_transcription_complete', 'Transcription finished'],
  ['show_meeting_reminders', 'Meetings detected, ended, and reminders'],
  ['show_system_errors', 'Errors'],
];

function NotificationSwitches(props: {
  settings: Record<string, unknown>;
  onSaved: () => void;
  onError: (e: Shown) => void;
}) {
  const [sent, setSent] = useState(false);
  const prefs = (props.settings.notification_preferences ?? {}) as Record<string, unknown>;
  const on = !!props.settings.consent_given;
  const save = (changes: Record<string, unknown>, prefChanges: Record<string, unknown> = {}) => {
    props.onError(null);
    notifications
      .saveSettings({ ...props.settings, ...changes, notification_preferences: { ...prefs, ...prefChanges } })
      .then(props.onSaved, (e) => props.onError(shown(e)));
  };
  return (
    <>
      <Switch id="notifications-on" checked={on} onChange={(v) => save({ consent_given: v })}>
        Show notifications from Corvane Pro
      </Switch>
      <div class={on ? 'sub-options' : 'sub-options disabled'} id="notification-options">
        {NOTIFICATION_OPTIONS.map(([key, label]) => (
          <Switch key={key} checked={!!props.settings[key]} disabled={!on} onChange={(v) => save({ [key]: v })}>
            {label}
          </Switch>
        ))}
        <h3 style={{ marginTop: '10px' }}>Tell me about</h3>
        {NOTIFICATION_KINDS.map(([key, label]) => (
          <Switch key={key} checked={!!prefs[key]} disabled={!on} onChange={(v) => save({}, { [key]: v })}>
            {label}
          </Switch>
        ))}
      </div>
      <div class="row" style={{ marginTop: '8px' }}>
        <button
          type="button"
          id="notification-test"
          onClick={() => {
            props.onError(null);
            setSent(false);
            notifications.test().then(
              () => setSent(true),
              (e) => props.onError(shown(e)),
            );
          }}
        >
          Send a test notification
        </button>
        {sent && (
          <span class="muted small" role="status">
            Sent.
          </span>
        )}
      </div>
    </>
  );
}

// ---------------------------------------------------------------- shortcut

function ShortcutSection() {
  const [cfg, reload] = useLoad(async () => {
    const [config, fallback, active] = await Promise.all([shortcut.config(), shortcut.defaultKeys(), shortcut.isRegistered()]);
    return { config, fallback, active };
  });
  const [keys, setKeys] = useState<string | null>(null);
  const [error, setError] = useState<Shown>(null);
  const [saved, setSaved] = useState<number | null>(null);
  return (
    <Group title="Global shortcut" message={error} messageId="shortcut-error">
      <Loading value={cfg}>
        {({ config: c, fallback, active }) => {
          // The keys are taken first: a combination another program holds is
          // refused before the setting says it is on.
          const save = async (changes: Record<string, unknown>) => {
            setError(null);
            const next = { ...c, ...changes };
            try {
              if (next.enabled) await shortcut.register((next.custom_shortcut as string) || fallback);
              else await shortcut.unregister();
              await shortcut.saveConfig(next);
              setSaved(Date.now());
              setKeys(null);
            } catch (e) {
              setError(shown(e));
            }
            reload();
          };
          return (
            <>
              <Switch id="shortcut-enabled" checked={!!c.enabled} onChange={(on) => save({ enabled: on })}>
                Start and stop recording from anywhere with a key combination
              </Switch>
              <p class="muted small" id="shortcut-state">
                {active ? 'The keys are active.' : c.enabled ? 'The keys are not active (another program may hold them).' : 'Off.'}
              </p>
              <label class="field">
                <span>Keys</span>
                <input
                  type="text"
                  id="shortcut-keys"
                  style={{ maxWidth: '16em' }}
                  value={keys ?? ((c.custom_shortcut as string) || fallback)}
                  onInput={(e) => setKeys((e.target as HTMLInputElement).value)}
                />
              </label>
              <button type="button" onClick={() => keys && save({ custom_shortcut: keys.trim() })} disabled={!keys?.trim()}>
                Save keys
              </button>{' '}
              <Saved at={saved} />
            </>
          );
        }}
      </Loading>
    </Group>
  );
}

// ---------------------------------------------------------------- privacy and about

function PrivacySection() {
  const [on, reload] = useLoad(() => analytics.enabled());
  const [error, setError] = useState<Shown>(null);
  return (
    <Group title="Usage analytics" message={error}>
      <p class="muted">
        When on, Corvane Pro sends anonymous usage events (which features are used, how long recordings are). Never your
        audio, transcripts, summaries, titles or names.
      </p>
      <Loading value={on}>
        {(enabled) => (
          <Switch
            id="analytics-enabled"
            checked={enabled}
            onChange={(on) => (on ? analytics.enable() : analytics.disable()).then(reload, (err) => setError(shown(err)))}
          >
            Send anonymous usage analytics
          </Switch>
        )}
      </Loading>
    </Group>
  );
}

function AboutSection() {
  const [dir] = useLoad(() => library.folder());
  return (
    <>
      <Group title="Corvane Pro">
        <p>Version 1.11.2</p>
      </Group>
      <Group title="Data">
        <Loading value={dir}>
          {(d) => (
            <>
              <p>
                Library and settings: <code>{d}</code>
              </p>
              <p>
                Logs: <code>{`${d.replace(/\/+$/, '')}/logs`}</code>
              </p>
              <button type="button" onClick={() => library.openFolder()}>
                Open the data folder
              </button>
            </>
          )}
        </Loading>
      </Group>
      <CommunityMeetingsGroup />
    </>
  );
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// The meetings of Corvane's free edition, offered only when it left a
// database with data on this computer. Meetings already here are skipped.
function CommunityMeetingsGroup() {
  const [found, setFound] = useState(false);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<string | null>(null);
  const [error, setError] = useState<Shown | null>(null);
  useEffect(() => {
    let live = true;
    library.communityDatabase().then(
      (db) => live && setFound(!!db && db.exists && db.size > 0),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  if (!found) return null;
  async function run() {
    setBusy(true);
    setOutcome(null);
    setError(null);
    try {
      const r = await library.importCommunityMeetings();
      setOutcome(
        `Imported ${plural(r.imported, 'meeting', 'meetings')}, ${plural(r.files_copied, 'folder', 'folders')} copied; ` +
          `${plural(r.skipped_existing, 'meeting was', 'meetings were')} here already.`,
      );
    } catch (e) {
      setError(shown(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <Group title="Corvane's free edition" message={error} messageId="community-import-error">
      <p>The free edition left meetings on this computer. Their recordings are copied into your recordings folder.</p>
      <button type="button" id="import-community-meetings" onClick={run} disabled={busy}>
        Import its meetings
      </button>
      {outcome && <p id="community-import-outcome">{outcome}</p>}
    </Group>
  );
}
