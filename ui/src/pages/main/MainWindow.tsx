// The main window: the library on the left, the recorder (or, on a first
// launch, the onboarding) on the right.
import { useEffect, useState } from 'preact/hooks';
import { library, onboarding } from '../../api/client';
import { describeError } from '../../api/errors';
import type { OnboardingStatus } from '../../api/types';
import { ErrorText, Spinner, focusIsFree, go, restFocus } from '../../ui/components';
import { useEvent, useShortcuts } from '../../ui/hooks';
import { AppMark, IconSettings } from '../../ui/icons';
import { AppEvents } from './AppEvents';
import { Library } from './Library';
import { Onboarding, type StepId, resumeStep } from './Onboarding';
import { Recorder } from './Recorder';
import { RecordingRequests } from './RecordingRequests';

type Mode =
  | { kind: 'loading' }
  | { kind: 'error'; error: string }
  | { kind: 'onboarding'; step: StepId; status: OnboardingStatus | null }
  | { kind: 'ready'; afterOnboarding?: boolean };

// Where the window starts: the onboarding while the library is missing or a
// stored walkthrough is unfinished, the recorder otherwise.
export async function startMode(): Promise<Mode> {
  const first = await library.isFirstLaunch();
  let status: OnboardingStatus | null = null;
  try {
    status = await onboarding.status();
  } catch (e) {
    // Unreadable: the walkthrough starts from its first open step.
    console.warn('onboarding status unreadable:', describeError(e));
  }
  if (first) return { kind: 'onboarding', step: resumeStep(status, false), status };
  if (status && !status.completed) return { kind: 'onboarding', step: resumeStep(status, true), status };
  return { kind: 'ready' };
}

export function MainWindow() {
  const [mode, setMode] = useState<Mode>({ kind: 'loading' });
  const [recorderStatus, setRecorderStatus] = useState('Ready');
  useShortcuts({ settings: () => go('/settings.html') });

  useEffect(() => {
    startMode().then(setMode, (e) => setMode({ kind: 'error', error: describeError(e) }));
  }, []);
  // As the window opens (a start, or back from a meeting just deleted) the
  // focus rests in the library, where a stray Enter does nothing.
  useEffect(() => {
    if (mode.kind === 'ready' && !mode.afterOnboarding && focusIsFree()) restFocus();
  }, [mode.kind]);
  // The back end says so a little after start-up too.
  useEvent('first-launch-detected', () =>
    setMode((m) => (m.kind === 'loading' ? { kind: 'onboarding', step: 'library', status: null } : m)),
  );

  const onboardingNow = mode.kind === 'onboarding';
  // A plain-text state for assistive technology and for tests.
  const statusText =
    mode.kind === 'loading'
      ? 'Starting…'
      : mode.kind === 'error'
        ? `Not ready: ${mode.error}`
        : onboardingNow
          ? 'First launch'
          : recorderStatus;

  return (
    <div class="app">
      <header class="topbar">
        <div class="brand">
          <AppMark /> Corvane Pro
        </div>
        <span class="spacer" />
        <span id="status" class="visually-hidden" role="status">
          {statusText}
        </span>
        {!onboardingNow && (
          <button type="button" id="settings-button" onClick={() => go('/settings.html')} title="Settings (Ctrl+,)">
            <IconSettings /> Settings
          </button>
        )}
      </header>
      {/* The onboarding takes the whole window: there is no library to list yet. */}
      <div class={onboardingNow ? 'main onboarding-only' : 'main'}>
        {!onboardingNow && <Library />}
        {mode.kind === 'loading' && (
          <section class="recorder">
            <p class="muted">
              <Spinner label="Starting" /> Starting…
            </p>
          </section>
        )}
        {mode.kind === 'error' && (
          <section class="recorder">
            <ErrorText text={`Corvane Pro is not ready: ${mode.error}`} />
            <button type="button" onClick={() => window.location.reload()}>
              Try again
            </button>
          </section>
        )}
        {mode.kind === 'onboarding' && (
          <Onboarding
            initial={mode.step}
            onStep={(step) => setMode((m) => (m.kind === 'onboarding' ? { ...m, step } : m))}
            status={mode.status}
            onDone={() => setMode({ kind: 'ready', afterOnboarding: true })}
          />
        )}
        {mode.kind === 'ready' && <Recorder onStatus={setRecorderStatus} takeFocus={mode.afterOnboarding} />}
      </div>
      {mode.kind === 'ready' ? <AppEvents drain /> : <RecordingRequests />}
    </div>
  );
}
