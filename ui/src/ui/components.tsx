// Small building blocks shared by the pages.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { type Shown, explainError } from '../api/errors';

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

// A failure, shown where the user acted: one sentence, and the program's own
// text behind a "Details" disclosure when the sentence stands for it.
// `oneLine`: in a place kept for one line, the sentence stays on it (cut
// short, whole in its tooltip), Details beside it.
export function ErrorText({ text, id, oneLine = false }: { text: Shown; id?: string; oneLine?: boolean }) {
  if (!text) return null;
  const { text: sentence, details } = typeof text === 'string' ? { text, details: null } : text;
  return (
    <div class={oneLine ? 'error-text one-line' : 'error-text'} role="alert" id={id}>
      <span class="error-sentence" title={oneLine ? sentence : undefined}>
        {sentence}
      </span>
      {details && details !== sentence && (
        <details class="error-details">
          <summary>Details</summary>
          <pre>{details}</pre>
        </details>
      )}
    </div>
  );
}

// What a caught failure shows: its sentence and details.
export const shown = (e: unknown): Shown => explainError(e);

// An on/off setting: a switch at the end of its row, the label and an
// optional hint before it.
export function Switch(props: {
  id?: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
  children: ComponentChildren;
  hint?: ComponentChildren;
}) {
  return (
    <label class={props.disabled ? 'switch-row disabled' : 'switch-row'}>
      <span class="spacer">
        {props.children}
        {props.hint && <span class="hint muted small">{props.hint}</span>}
      </span>
      <input
        type="checkbox"
        role="switch"
        class="switch"
        id={props.id}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
      />
    </label>
  );
}

// A button that opens a short list of actions below it. Esc or a click
// elsewhere closes it; the arrow keys move between its entries.
export function Menu(props: {
  id: string;
  label: ComponentChildren;
  items: { id: string; label: string; onSelect: () => void; disabled?: boolean }[];
  disabled?: boolean;
  title?: string;
  buttonClass?: string;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: Event) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', away);
    window.addEventListener('keydown', key);
    (box.current?.querySelector('[role=menuitem]:not(:disabled)') as HTMLElement | null)?.focus();
    return () => {
      document.removeEventListener('mousedown', away);
      window.removeEventListener('keydown', key);
    };
  }, [open]);
  const move = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const items = [...(box.current?.querySelectorAll<HTMLElement>('[role=menuitem]:not(:disabled)') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    items[(at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length]?.focus();
  };
  return (
    <div class="menu" ref={box}>
      <button
        type="button"
        id={props.id}
        class={props.buttonClass}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={props.disabled}
        title={props.title}
        onClick={() => setOpen(!open)}
      >
        {props.label}
      </button>
      {open && (
        <div class="menu-list" role="menu" aria-labelledby={props.id} onKeyDown={move}>
          {props.items.map((item) => (
            <button
              type="button"
              role="menuitem"
              key={item.id}
              id={item.id}
              disabled={item.disabled}
              onClick={() => {
                setOpen(false);
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// A meeting's state; the meeting being recorded says "Paused" while its recording is.
export function Badge({ status, paused = false }: { status: string | undefined; paused?: boolean }) {
  if (!status || status === 'completed') return null;
  if (status === 'recording' && paused) return <span class="badge badge-paused">Paused</span>;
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

// Where the keyboard's focus rests when nothing asks for it (a page that
// opens, a dialog that closes): the page's field marked data-rest-focus,
// whose Enter does nothing (the library's search), else nowhere. Never
// Record: a stray Enter must not start a recording.
export function restFocus(): void {
  const quiet = document.querySelector<HTMLElement>('[data-rest-focus]');
  if (quiet) quiet.focus({ preventScroll: true });
  else if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
}

// Whether nothing holds the focus (it is on the page itself, or on an
// element that has gone).
export function focusIsFree(): boolean {
  const now = document.activeElement;
  return !now || now === document.body || !now.isConnected;
}

// A dialog's keys: the focus on `first` as it opens, Esc calls `onEscape`;
// once it closes the focus rests (restFocus), unless what the dialog did
// has put it somewhere already.
function useDialogKeys(first: { current: HTMLElement | null }, onEscape: () => void): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    first.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') escape.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      setTimeout(() => focusIsFree() && restFocus(), 0);
    };
  }, []);
}

// A message that needs the user's eyes: its text and Close (Esc, or a click
// beside it, closes it too).
export function NoticeDialog(props: { id?: string; title?: string; children: ComponentChildren; onClose: () => void }) {
  const close = useRef<HTMLButtonElement>(null);
  useDialogKeys(close, props.onClose);
  const titleId = props.id ? `${props.id}-title` : undefined;
  return (
    <div class="dialog-backdrop" onClick={props.onClose}>
      <div
        class="dialog"
        role="alertdialog"
        aria-labelledby={props.title ? titleId : undefined}
        id={props.id}
        onClick={(e) => e.stopPropagation()}
      >
        {props.title && <h2 id={titleId}>{props.title}</h2>}
        {props.children}
        <div class="dialog-actions">
          <button type="button" ref={close} onClick={props.onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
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
  useDialogKeys(cancelRef, props.onCancel);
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
