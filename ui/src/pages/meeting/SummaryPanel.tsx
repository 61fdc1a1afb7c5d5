// The meeting's summary: template and provider, Generate with its chunk
// progress and Cancel, the rendered Markdown, Edit/Save, Regenerate, Copy.
import { useEffect, useState } from 'preact/hooks';
import { app, summaries } from '../../api/client';
import { describeError, explainError, explainFailure } from '../../api/errors';
import type { ModelConfig, SummaryState, TemplateInfo } from '../../api/types';
import { ErrorText, ProgressBar, Spinner, go } from '../../ui/components';
import { SUMMARY_PROVIDERS } from '../../ui/forms';
import { parseTime } from '../../ui/format';
import { type Load, focusOnMount, useEvent } from '../../ui/hooks';
import { Markdown } from '../../ui/markdown';

const RUNNING = new Set(['processing', 'running', 'pending', 'started', 'summarizing', 'regenerating']);

// Whether the summary was written before the transcript last changed.
export function summaryIsStale(generatedAt: string | null | undefined, transcriptChangedAt: string | null | undefined): boolean {
  const g = parseTime(generatedAt);
  const t = parseTime(transcriptChangedAt);
  return !!g && !!t && t.getTime() > g.getTime();
}

export function SummaryPanel({
  meetingId,
  transcript,
  transcriptChangedAt,
  onMarkdown,
}: {
  meetingId: string;
  transcript: () => string;
  transcriptChangedAt?: string;
  // The Markdown shown (null: no summary yet), for the meeting's Export menu.
  onMarkdown?: (markdown: string | null) => void;
}) {
  const [summary, setSummary] = useState<Load<SummaryState>>({ state: 'loading' });
  const [templates, setTemplates] = useState<TemplateInfo[]>([]);
  const [templateId, setTemplateId] = useState('');
  const [config, setConfig] = useState<ModelConfig | null>(null);
  const [provider, setProvider] = useState('');
  const [modelName, setModelName] = useState('');
  const [progress, setProgress] = useState<{ current: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [copied, setCopied] = useState(false);
  // Why the last regeneration failed, as its event said (the kept summary does not store it).
  const [regenerationError, setRegenerationError] = useState<string | null>(null);

  const load = () =>
    summaries.get(meetingId).then(
      (s) => setSummary({ state: 'ready', value: s }),
      (e) => setSummary({ state: 'error', error: describeError(e) }),
    );

  useEffect(() => {
    load();
    summaries.templates().then((t) => {
      setTemplates(t);
      setTemplateId((t.find((x) => x.is_recommended) ?? t[0])?.id ?? '');
    }, (e) => setError(describeError(e)));
    summaries.modelConfig().then((c) => {
      setConfig(c);
      if (c) {
        setProvider(c.provider);
        setModelName(c.model);
      }
    }, () => undefined);
  }, [meetingId]);

  const running = summary.state === 'ready' && RUNNING.has(summary.value.status);
  // While a run goes on, its state is read again now and then as well as on its events.
  useEffect(() => {
    if (!running) return;
    const t = setInterval(load, 2000);
    return () => clearInterval(t);
  }, [running]);

  useEvent('summary-progress', (p) => {
    if (p.meetingId === meetingId) setProgress({ current: p.current, total: p.total });
  });
  useEvent('summary-completed', (p) => {
    if ((p.meetingId ?? p.meeting_id) === meetingId) {
      setProgress(null);
      setRegenerationError(p.regenerationFailed && p.error ? p.error : null);
      load();
    }
  });
  useEvent('summary-failed', (p) => {
    if ((p.meetingId ?? p.meeting_id) === meetingId) {
      setProgress(null);
      load();
    }
  });

  async function generate() {
    setError(null);
    setProgress(null);
    setRegenerationError(null);
    try {
      const text = transcript();
      if (!text.trim()) throw 'This meeting has no transcript to summarise.';
      if (!provider) throw 'Choose who writes the summary first.';
      await summaries.generate({ meetingId, text, model: provider, modelName, templateId });
      load();
    } catch (e) {
      setError(describeError(e));
    }
  }

  async function cancel() {
    try {
      await summaries.cancel(meetingId);
      load();
    } catch (e) {
      setError(describeError(e));
    }
  }

  async function save() {
    setError(null);
    try {
      await summaries.save(meetingId, draft);
      setEditing(false);
      load();
    } catch (e) {
      setError(describeError(e));
    }
  }

  async function copy(markdown: string) {
    try {
      await navigator.clipboard.writeText(markdown);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch (e) {
      setError(`Copying failed: ${describeError(e)}`);
    }
  }

  const s = summary.state === 'ready' ? summary.value : null;
  const markdown = typeof s?.data?.markdown === 'string' ? s.data.markdown : null;
  useEffect(() => onMarkdown?.(markdown), [markdown]);

  // What went wrong or is out of date, under the buttons it is about.
  const messages = (
    <>
      {s && !running && s.status === 'failed' && s.error && <ErrorText text={explainFailure('The summary failed', s.error)} />}
      {s?.regenerationFailed && !running && (
        <div class="warning" id="summary-regeneration-failed" style={{ flexDirection: 'column', alignItems: 'flex-start' }}>
          <span>The last regeneration failed; the previous summary is kept.</span>
          {regenerationError && <ErrorText text={explainError(regenerationError)} />}
        </div>
      )}
      {markdown !== null && !running && summaryIsStale(s?.generatedAt, transcriptChangedAt) && (
        <div class="warning" role="status" id="summary-stale">
          <span class="spacer">
            The transcript was changed after this summary was written, so the summary may not match it. Regenerate it to
            bring it up to date.
          </span>
        </div>
      )}
      <ErrorText text={error} id="summary-error" />
    </>
  );

  return (
    <div class="group" id="summary">
      <h2>Summary</h2>
      <div class="row summary-pickers">
        <label class="summary-template">
          <span class="visually-hidden">Template</span>
          <select
            id="summary-template"
            value={templateId}
            onChange={(e) => setTemplateId((e.target as HTMLSelectElement).value)}
            disabled={running}
          >
            {templates.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span class="visually-hidden">Provider</span>
          <select
            id="summary-provider"
            value={provider}
            disabled={running}
            onChange={(e) => {
              const p = (e.target as HTMLSelectElement).value;
              setProvider(p);
              setModelName(config && config.provider === p ? config.model : '');
            }}
          >
            <option value="">Choose a provider…</option>
            {SUMMARY_PROVIDERS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <label class="summary-model">
          <span class="visually-hidden">Model</span>
          <input
            id="summary-model-name"
            type="text"
            placeholder="Model"
            size={14}
            value={modelName}
            disabled={running}
            onInput={(e) => setModelName((e.target as HTMLInputElement).value)}
          />
        </label>
      </div>
      {summary.state === 'loading' && (
        <p class="muted">
          <Spinner label="Loading" /> Loading the summary…
        </p>
      )}
      {summary.state === 'error' && <ErrorText text={summary.error} />}
      {/* The buttons first: a message or the progress of a run appears below
          them, never moving what the user is about to click. */}
      {!running && !markdown && s && (
        <div class="actions" style={{ justifyContent: 'flex-start' }}>
          <button type="button" class="primary" id="summary-generate" onClick={generate}>
            Generate summary
          </button>
          {!provider && (
            <button type="button" class="link" onClick={() => go('/settings.html#summaries')}>
              Set up a provider
            </button>
          )}
        </div>
      )}
      {markdown !== null && !editing && (
        <div class="row" style={{ margin: '8px 0' }}>
          <button type="button" id="summary-edit" onClick={() => (setDraft(markdown), setEditing(true))} disabled={running}>
            Edit
          </button>
          <button type="button" id="summary-regenerate" onClick={generate} disabled={running}>
            Regenerate
          </button>
          <button type="button" id="summary-copy" onClick={() => copy(markdown)}>
            {copied ? 'Copied' : 'Copy'}
          </button>
        </div>
      )}
      {running && (
        <div class="row" id="summary-progress">
          <ProgressBar
            value={progress && progress.total > 0 ? (progress.current / progress.total) * 100 : null}
            label="Summary progress"
          />
          <span class="small muted">
            {progress ? `Part ${progress.current} of ${progress.total}` : 'Writing the summary…'}
          </span>
          <button type="button" id="summary-cancel" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}
      {!editing && messages}
      {markdown !== null && !editing && (
        <div id="summary-text">
          <Markdown text={markdown} onLink={(url) => app.openUrl(url).catch((e) => setError(describeError(e)))} />
        </div>
      )}
      {editing && (
        <div>
          <textarea
            ref={focusOnMount}
            id="summary-editor"
            aria-label="Summary (Markdown)"
            rows={18}
            value={draft}
            onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
          />
          <div class="row">
            <button type="button" class="primary" id="summary-save" onClick={save}>
              Save
            </button>
            <button type="button" onClick={() => setEditing(false)}>
              Cancel
            </button>
          </div>
          {messages}
        </div>
      )}
    </div>
  );
}
