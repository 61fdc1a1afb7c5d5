// A DOM for component tests, and a stand-in for the app bridge.
import { GlobalRegistrator } from '@happy-dom/global-registrator';
import { setBridge, type Bridge } from '../src/api/bridge';

if (!(globalThis as { document?: unknown }).document) {
  GlobalRegistrator.register({ url: 'corvane://app/index.html', width: 1100, height: 600 });
}

type Handler = (args: Record<string, unknown>) => unknown;

// Answers commands from a table; a handler that throws rejects the call with
// what it threw (the back end's error value). Unknown commands are rejected
// the way the dispatcher does.
export class FakeBridge implements Bridge {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<(p: unknown) => void>>();
  constructor(public handlers: Record<string, Handler | unknown> = {}) {}

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const h = this.handlers[command];
    if (h === undefined) return Promise.reject(`Command ${command} not found`);
    try {
      const v = typeof h === 'function' ? (h as Handler)(args) : h;
      return Promise.resolve(v);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  listen(event: string, callback: (p: unknown) => void) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(callback);
    return () => this.listeners.get(event)?.delete(callback);
  }
  sent: { event: string; payload: unknown }[] = [];
  // What the page sends to the app.
  emit(event: string, payload: unknown): Promise<unknown> {
    this.sent.push({ event, payload });
    return Promise.resolve(null);
  }
  // What the app sends to the page.
  fire(event: string, payload: unknown) {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb(payload);
  }
  called(command: string) {
    return this.calls.filter((c) => c.command === command);
  }
}

export function useFake(handlers: Record<string, unknown>): FakeBridge {
  const fake = new FakeBridge({ ...handlers });
  setBridge(fake);
  return fake;
}

// Lets promises and Preact's deferred renders settle.
export async function settle(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await new Promise((r) => setTimeout(r, 0));
}

export async function until(check: () => boolean, what: string, ms = 2000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; page: ${document.body.textContent}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`#${id} is missing; page: ${document.body.textContent}`);
  return el as T;
}

export function mount(): HTMLElement {
  document.body.innerHTML = '<div id="root"></div>';
  return document.getElementById('root')!;
}

export function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}
