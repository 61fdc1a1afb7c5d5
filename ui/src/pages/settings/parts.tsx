// Small pieces the settings sections share: a titled group, a "Saved." mark,
// a loaded value with its loading and error states.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { type Shown, explainError } from '../../api/errors';
import { ErrorText, Spinner } from '../../ui/components';
import type { Load } from '../../ui/hooks';

// A titled group. `message` (a failure of what the user did in the group, a
// change that could not be saved) shows on the title's line, so that its
// coming and going moves nothing below; the sentence keeps to that line,
// whole in its tooltip, the program's own text behind Details.
export function Group(props: { title: string; children: ComponentChildren; message?: Shown; messageId?: string }) {
  return (
    <div class="group">
      <div class="group-head">
        <h2>{props.title}</h2>
        <ErrorText text={props.message ?? null} id={props.messageId} oneLine />
      </div>
      {props.children}
    </div>
  );
}

export function Saved({ at }: { at: number | null }) {
  return at ? (
    <span class="muted small" role="status">
      Saved.
    </span>
  ) : null;
}

export function useLoad<T>(f: () => Promise<T>, deps: unknown[] = []): [Load<T>, () => void] {
  const [v, setV] = useState<Load<T>>({ state: 'loading' });
  const load = () =>
    f().then(
      (value) => setV({ state: 'ready', value }),
      (e) => {
        const explained = explainError(e);
        setV({ state: 'error', error: explained.text, explained });
      },
    );
  useEffect(() => {
    load();
  }, deps);
  return [v, load];
}

export function Loading<T>({ value, children }: { value: Load<T>; children: (v: T) => ComponentChildren }) {
  if (value.state === 'loading')
    return (
      <p class="muted">
        <Spinner label="Loading" /> Loading…
      </p>
    );
  if (value.state === 'error') return <ErrorText text={value.explained ?? value.error} />;
  return <>{children(value.value)}</>;
}
