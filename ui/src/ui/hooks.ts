// Hooks shared by the pages.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Explained } from '../api/errors';
import { on, type EventMap, type EventName } from '../api/events';

// Subscribes for the component's lifetime; the latest callback is used.
export function useEvent<K extends EventName>(name: K, callback: (payload: EventMap[K]) => void): void {
  const ref = useRef(callback);
  ref.current = callback;
  useEffect(() => on(name, (p) => ref.current(p)), [name]);
}

// A value being read: `error` is the sentence, `explained` adds the details when known.
export type Load<T> =
  | { state: 'loading' }
  | { state: 'error'; error: string; explained?: Explained }
  | { state: 'ready'; value: T };

// The current time, refreshed every `ms` while mounted.
export function useNow(ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

// Window keys: Ctrl+F, Ctrl+, and Ctrl+Shift+R (Record and Stop); the pages
// pass what they do.
export function useShortcuts(keys: { search?: () => void; settings?: () => void; record?: () => void }): void {
  const ref = useRef(keys);
  ref.current = keys;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.altKey || e.metaKey) return;
      if (e.shiftKey) {
        if (e.key.toLowerCase() === 'r' && ref.current.record) {
          e.preventDefault();
          if (!e.repeat) ref.current.record();
        }
        return;
      }
      if (e.key === 'f' && ref.current.search) {
        e.preventDefault();
        ref.current.search();
      } else if (e.key === ',' && ref.current.settings) {
        e.preventDefault();
        ref.current.settings();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

export function queryParam(name: string): string | null {
  return new URLSearchParams(window.location.search).get(name);
}

// A ref for a field that takes the focus as it appears (the text of an Edit).
export function focusOnMount(el: HTMLElement | null): void {
  if (el && document.activeElement !== el) el.focus();
}
