// Small building blocks shared by the pages.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export function ProgressBar({ value, label }: { value: number | null; label: string }) {
  const pct = value === null ? null : Math.max(0, Math.min(100, value));
  return (
    <div
      class="progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={pct ?? undefined}
    >
      <div class={pct === null ? 'progress-fill indeterminate' : 'progress-fill'} style={{ width: `${pct ?? 30}%` }} />
    </div>
  );
}

// A failure, shown where the user acted.
export function ErrorText({ text, id }: { text: string | null | undefined; id?: string }) {
  if (!text) return null;
  return (
    <p class="error-text" role="alert" id={id}>
      {text}
    </p>
  );
}

export function Badge({ status }: { status: string | undefined }) {
  if (!status || status === 'completed') return null;
  const label: Record<string, string> = {
    recording: 'Recording',
    interrupted: 'Interrupted',
    importing: 'Importing',
    failed: 'Failed',
    processing: 'Processing',
  };
  return <span class={`badge badge-${status}`}>{label[status] ?? status}</span>;
}

export function Spinner({ label }: { label: string }) {
  return (
    <span class="spinner" role="status" aria-label={label}>
      <span class="spinner-dot" />
    </span>
  );
}

// The only modal: confirming something destructive. Esc cancels.
export function ConfirmDialog(props: {
  title: string;
  children: ComponentChildren;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  danger?: boolean;
}) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancelRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') props.onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="dialog-backdrop">
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="dialog-title">
        <h2 id="dialog-title">{props.title}</h2>
        <div class="dialog-body">{props.children}</div>
        <div class="dialog-actions">
          <button type="button" ref={cancelRef} onClick={props.onCancel}>
            Cancel
          </button>
          <button type="button" class={props.danger ? 'danger' : 'primary'} onClick={props.onConfirm}>
            {props.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

// Marks every occurrence of the words of `query` in `text` (as text, never HTML).
export function Highlight({ text, query }: { text: string; query: string }) {
  const words = query
    .split(/\s+/)
    .map((w) => w.replace(/[^\p{L}\p{N}]/gu, ''))
    .filter((w) => w.length > 0);
  if (words.length === 0) return <>{text}</>;
  const re = new RegExp(`(${words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})`, 'giu');
  const parts = text.split(re);
  const out: JSX.Element[] = parts.map((p, i) => (i % 2 === 1 ? <mark key={i}>{p}</mark> : <span key={i}>{p}</span>));
  return <>{out}</>;
}

// Goes to another page of the app in this window.
export function go(path: string): void {
  window.location.assign(path);
}
