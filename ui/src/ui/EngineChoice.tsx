// Which engine, model and language transcribe an import or a
// retranscription: starts from the transcription settings, and offers the
// models this computer has for the local engines.
import { useEffect, useState } from 'preact/hooks';
import { models, transcription } from '../api/client';
import type { ProviderPreset, SpeechModel } from '../api/types';
import { OPENAI_COMPATIBLE } from './forms';

export const LANGUAGES: [string, string][] = [
  ['auto', 'Detect automatically'],
  ['en', 'English'],
  ['de', 'German'],
  ['fr', 'French'],
  ['es', 'Spanish'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['pl', 'Polish'],
  ['ja', 'Japanese'],
  ['zh', 'Chinese'],
];

// The engines a batch transcription can run on, by the names the back end takes.
export const BATCH_PROVIDERS: [string, string][] = [
  ['localWhisper', 'Whisper (on this computer)'],
  ['parakeet', 'Parakeet (on this computer)'],
  ['openai', 'OpenAI'],
  ['groq', 'Groq'],
  ['openai-compatible', OPENAI_COMPATIBLE],
];

// An engine's name in a line of text: a local engine's as listed above, a
// service's as its preset names it.
export function engineName(provider: string, presets: ProviderPreset[]): string {
  const local = BATCH_PROVIDERS.find(([id]) => id === provider && (id === 'localWhisper' || id === 'parakeet'));
  return local?.[1] ?? presets.find((p) => p.name === provider)?.displayName ?? provider;
}

export interface EngineValue {
  provider: string;
  model: string;
  language: string; // "auto" or a language code
}

// What the commands take: no language means "find it out".
export function engineArgs(v: EngineValue): { provider: string; model: string | null; language: string | null } {
  return { provider: v.provider, model: v.model.trim() || null, language: v.language === 'auto' ? null : v.language };
}

function available(m: SpeechModel): boolean {
  return m.status === 'Available' || (typeof m.status === 'object' && m.status !== null && 'Available' in m.status);
}

// The starting choice: the transcription settings' engine and model, and the language preference.
export async function engineDefaults(): Promise<EngineValue> {
  const [config, language] = await Promise.all([
    transcription.config().catch(() => null),
    transcription.language().catch(() => 'auto'),
  ]);
  const provider = BATCH_PROVIDERS.some(([id]) => id === config?.provider) ? config!.provider : 'localWhisper';
  return { provider, model: provider === config?.provider ? (config?.model ?? '') : '', language: language || 'auto' };
}

export function EngineChoice(props: { value: EngineValue; onChange: (v: EngineValue) => void; idPrefix: string }) {
  const [local, setLocal] = useState<string[]>([]);
  const { provider } = props.value;
  useEffect(() => {
    if (provider !== 'localWhisper' && provider !== 'parakeet') return setLocal([]);
    models.list(provider).then(
      (list) => setLocal(list.filter(available).map((m) => m.name)),
      () => setLocal([]),
    );
  }, [provider]);
  const set = (changes: Partial<EngineValue>) => props.onChange({ ...props.value, ...changes });
  return (
    <div class="row small engine-choice">
      <label class="row">
        Engine
        <select
          id={`${props.idPrefix}-provider`}
          value={provider}
          onChange={(e) => set({ provider: (e.target as HTMLSelectElement).value, model: '' })}
        >
          {BATCH_PROVIDERS.map(([id, name]) => (
            <option key={id} value={id}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <label class="row">
        Model
        {local.length > 0 ? (
          <select id={`${props.idPrefix}-model`} value={props.value.model} onChange={(e) => set({ model: (e.target as HTMLSelectElement).value })}>
            <option value="">The engine's default</option>
            {local.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        ) : (
          <input
            type="text"
            id={`${props.idPrefix}-model`}
            placeholder="the engine's default"
            value={props.value.model}
            onInput={(e) => set({ model: (e.target as HTMLInputElement).value })}
          />
        )}
      </label>
      <label class="row">
        Language
        <select
          id={`${props.idPrefix}-language`}
          value={props.value.language}
          onChange={(e) => set({ language: (e.target as HTMLSelectElement).value })}
        >
          {LANGUAGES.map(([id, name]) => (
            <option key={id} value={id}>
              {name}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
