// Small pieces the settings sections share: a titled group, a "Saved." mark,
// a loaded value with its loading and error states.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { explainError } from '../../api/errors';
import { ErrorText, Spinner } from '../../ui/components';
import type { Load } from '../../ui/hooks';

export function Group({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <div class="group">
      <h2>{title}</h2>
      {children}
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
