// The right side of the main window: Record with its pickers and checks
// while idle; the timer, meters, controls, editable title and the live
// transcript while recording; the stop's progress, then the meeting opens.
// Coming back to it in the middle of a recording shows the lines spoken so
// far and meters the tracks again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { type Engine, models, recording, transcription } from '../../api/client';
import { type Shown, describeError, explainError } from '../../api/errors';
import type { AudioDevice, DeviceLevel, ProviderPreset, RecordingPreferences, TranscriptConfig } from '../../api/types';
import { ErrorText, ProgressBar, Spinner, focusIsFree, go } from '../../ui/components';
import { formatClock } from '../../ui/format';
import { engineName } from '../../ui/EngineChoice';
import { DevicePickers } from '../../ui/forms';
import { useEvent, useShortcuts } from '../../ui/hooks';
import { IconMic, IconPause, IconPlay, IconRecord, IconSpeaker, IconStop, IconWarning } from '../../ui/icons';
import { LiveTranscript, useLiveRecording } from '../../ui/live';
import { openMeeting } from './Library';

export { SOURCE_LABEL, addUpdate, speakerLabel, trackNotice } from '../../ui/live';

type Phase = 'loading' | 'idle' | 'starting' | 'recording' | 'stopping';

// What the recording names a track it does not record.
const NOT_RECORDED = new Set(['No Microphone', 'No System Audio']);

// One meter per recorded track: the device's name as the meter was started
// with it ("" is the default device), or none when it cannot be metered.
export interface Track {
  kind: 'mic' | 'system';
  name: string;
}

// The tracks of a recording from the devices it announced (microphone, system audio).
export function tracksOf(devices: string[]): Track[] {
  const out: Track[] = [];
  if (devices[0] !== undefined && !NOT_RECORDED.has(devices[0])) out.push({ kind: 'mic', name: devices[0] });
  if (devices[1] !== undefined && !NOT_RECORDED.has(devices[1])) out.push({ kind: 'system', name: devices[1] });
  return out;
}

// The tracks a running meter reports, from one of its "audio-levels" events.
export function tracksOfLevels(levels: DeviceLevel[]): Track[] {
  return levels.map((l) => ({ kind: l.device_type === 'output' ? 'system' : 'mic', name: l.device_name }));
}

// The status line for screen readers.
export function recorderStatus(phase: Phase, paused: boolean): string {
  if (phase === 'recording') return paused ? 'Recording paused' : 'Recording';
  if (phase === 'starting') return 'Starting the recording';
  if (phase === 'stopping') return 'Saving the recording';
  if (phase === 'loading') return 'Starting…';
  return 'Ready';
}

// `takeFocus`: Record takes the keyboard's focus as the page opens idle
// (right after the onboarding, whose last step leads here); otherwise the
// focus rests where Enter does nothing, and Record has it only once the
// user moves there.
export function Recorder({ onStatus, takeFocus = false }: { onStatus?: (text: string) => void; takeFocus?: boolean }) {
  const [phase, setPhase] = useState<Phase>('loading');
  const [live, setLive] = useLiveRecording();
  const [devices, setDevices] = useState<AudioDevice[] | null>(null);
  const [deviceError, setDeviceError] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<RecordingPreferences | null>(null);
  const [mic, setMic] = useState<string>('');
  const [system, setSystem] = useState<string>('');
  const [config, setConfig] = useState<TranscriptConfig | null>(null);
  const [language, setLanguage] = useState<string>('auto');
  const [presets, setPresets] = useState<ProviderPreset[]>([]);
  const [warning, setWarning] = useState<{ text: string; action: string; href: string } | null>(null);
  const [error, setError] = useState<Shown>(null);
  // The start was refused for what the warning row says: it says it, once.
  const [refused, setRefused] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [title, setTitle] = useState('');
  const editingTitle = useRef(false);
  // The user has worked the title field during this recording: from then on
  // the name the recording started with, however late it arrives, never
  // goes into the field (it shows as the field's placeholder); only a title
  // given to the meeting does.
  const titleTouched = useRef(false);
  // The meters: the tracks in the order the meter reports them, and their peaks.
  const [tracks, setTracks] = useState<Track[] | null>(null);
  const [meterError, setMeterError] = useState<string | null>(null);
  const [levels, setLevels] = useState<number[]>([]);
  const learnTracks = useRef(false);
  const [stopStage, setStopStage] = useState<{ message: string; progress: number } | null>(null);
  const stoppingHere = useRef(false);
  const stopNote = useRef<{ text: string; inLibrary: boolean } | null>(null);
  // The meeting the last stop saved, with the stop's word on what it kept
  // when that was not all of it (the saved row says it in place of "saved").
  const [saved, setSaved] = useState<{ id: string; note: string | null; inLibrary: boolean } | null>(null);
  // The back end's active time (pauses excluded) and when it was read: the
  // timer counts on from it, and stands still while paused.
  const clock = useRef<{ active: number; at: number }>({ active: 0, at: performance.now() });
  const paused = live.paused;
  const setPaused = (p: boolean) => setLive((l) => ({ ...l, paused: p }));
  const meetingId = useRef<string | null>(null);
  meetingId.current = live.meetingId;
  // Record, the page's one obvious next step, has the focus when the page
  // opens idle if asked to, unless the user has put the focus elsewhere.
  const recordButton = useRef<HTMLButtonElement>(null);
  const focusedOnLoad = useRef(!takeFocus);
  useEffect(() => {
    if (phase !== 'idle' || focusedOnLoad.current) return;
    focusedOnLoad.current = true;
    if (focusIsFree()) recordButton.current?.focus({ preventScroll: true });
  }, [phase]);

  async function loadIdle() {
    try {
      const [d, p] = await Promise.all([
        recording.devices().catch((e) => {
          setDeviceError(describeError(e));
          return [] as AudioDevice[];
        }),
        recording.preferences(),
      ]);
      setDevices(d);
      setPrefs(p);
      const inputs = d.filter((x) => x.device_type === 'Input').map((x) => x.name);
      const outputs = d.filter((x) => x.device_type === 'Output').map((x) => x.name);
      setMic(p.preferred_mic_device && inputs.includes(p.preferred_mic_device) ? p.preferred_mic_device : '');
      setSystem(
        p.preferred_system_device && outputs.includes(p.preferred_system_device) ? p.preferred_system_device : '',
      );
    } catch (e) {
      setError(describeError(e));
    }
    try {
      const [c, lang, p] = await Promise.all([
        transcription.config(),
        transcription.language().catch(() => 'auto'),
        transcription.presets().catch(() => [] as ProviderPreset[]),
      ]);
      setPresets(p);
      setConfig(c);
      setLanguage(lang);
      setWarning(await preRecordingWarning(c));
    } catch (e) {
      setWarning({ text: describeError(e), action: 'Open settings', href: '/settings.html#transcription' });
    }
  }

  useEffect(() => {
    loadIdle();
  }, []);

  // The page opens on what runs now; in the middle of a recording it meters
  // the tracks again and takes up the timer where the back end is.
  useEffect(() => {
    if (phase !== 'loading' || live.phase === 'unknown') return;
    if (live.phase === 'idle') return setPhase('idle');
    setPhase(live.phase);
    if (live.phase === 'recording') {
      syncClock();
      rewatchLevels();
    }
  }, [live.phase]);

  useEffect(() => {
    if (editingTitle.current) return;
    if (titleTouched.current && !live.renamed) return;
    setTitle(live.title);
  }, [live.title, live.renamed]);

  useEffect(() => {
    onStatus?.(recorderStatus(phase, paused));
  }, [phase, paused]);

  function syncClock() {
    recording
      .state()
      .then((s) => {
        if (s.active_duration !== null) {
          clock.current = { active: s.active_duration, at: performance.now() };
          setElapsed(s.active_duration);
        }
        setPaused(s.is_paused);
      })
      .catch(() => undefined);
  }

  useEffect(() => {
    if (phase !== 'recording' || paused) return;
    const tick = setInterval(() => {
      const c = clock.current;
      setElapsed(c.active + (performance.now() - c.at) / 1000);
    }, 250);
    const sync = setInterval(syncClock, 3000);
    return () => {
      clearInterval(tick);
      clearInterval(sync);
    };
  }, [phase, paused]);

  // Meters every track of the recording; when the meter cannot open them
  // all, the microphone alone, and the page says which track has none.
  async function watchLevels(wanted: Track[]) {
    setMeterError(null);
    setLevels([]);
    if (!wanted.length) return setTracks([]);
    try {
      await recording.watchLevels(wanted.map((t) => t.name));
      setTracks(wanted);
    } catch (e) {
      const mine = wanted.filter((t) => t.kind === 'mic');
      if (mine.length && mine.length < wanted.length) {
        try {
          await recording.watchLevels(mine.map((t) => t.name));
          setTracks(mine);
          setMeterError(`System audio has no level meter: ${describeError(e)}`);
          return;
        } catch {
          // Neither: said below.
        }
      }
      setTracks([]);
      setMeterError(`No level meter: ${describeError(e)}`);
    }
  }

  // Back on the page during a recording: a meter still running keeps going
  // (its events say which tracks it reads); else the recorded devices are
  // metered again as the preferences name them.
  async function rewatchLevels() {
    if (await recording.levelsWatched().catch(() => false)) {
      learnTracks.current = true;
      return;
    }
    const p = await recording.preferences().catch(() => null);
    const output = p?.preferred_system_device
      ? p.preferred_system_device
      : await recording.defaultOutput().then(
          (o) => o.device_name,
          () => null,
        );
    const wanted: Track[] = [{ kind: 'mic', name: p?.preferred_mic_device ?? '' }];
    if (output) wanted.push({ kind: 'system', name: output });
    await watchLevels(wanted);
  }

  useEvent('recording-started', (p) => {
    // A new recording's title starts afresh; the event of the one this page
    // started can come after the user began typing its title.
    if (p.meetingId !== meetingId.current) titleTouched.current = false;
    setSaved(null);
    setElapsed(0);
    clock.current = { active: 0, at: performance.now() };
    setPhase('recording');
    watchLevels(tracksOf(p.devices ?? []));
  });
  useEvent('recording-resumed', () => syncClock());
  useEvent('audio-levels', (p) => {
    const list = p.levels ?? [];
    if (learnTracks.current && list.length) {
      learnTracks.current = false;
      setTracks(tracksOfLevels(list));
    }
    setLevels(list.map((l) => l.peak_level));
  });
  useEvent('recording-stopping-started', () => setPhase('stopping'));
  // A stop from elsewhere (the pill, the tray, another program) ends here
  // too: back to Record, with a way to the saved meeting (the page does not
  // jump away by itself).
  useEvent('recording-stopping-finished', (p) => {
    // The stop's word on what became of the meeting (not all of it was
    // kept, or it is not in the library yet): said here, in place of
    // opening the meeting.
    stopNote.current = p?.message ? { text: p.message, inLibrary: p.inLibrary !== false } : null;
    if (stoppingHere.current) return;
    recording.unwatchLevels().catch(() => undefined);
    const id = p?.meetingId ?? meetingId.current;
    setSaved(id ? { id, note: stopNote.current?.text ?? null, inLibrary: stopNote.current?.inLibrary ?? true } : null);
    setPhase('idle');
    loadIdle();
  });
  useEvent('recording-stop-failed', (p) => {
    if (stoppingHere.current) return;
    setError(p?.message ?? 'The recording could not be stopped.');
    setPhase(p?.still_recording ? 'recording' : 'idle');
  });
  useEvent('recording-shutdown-progress', (p) => {
    setPhase('stopping');
    setStopStage({ message: p.message, progress: p.progress });
  });

  async function start() {
    setError(null);
    setRefused(false);
    setSaved(null);
    setPhase('starting');
    try {
      await recording.start(mic || null, system || null, null);
      // "recording-started" moves the page on; the reply may come first.
      setPhase((p) => (p === 'starting' ? 'recording' : p));
      if (!meetingId.current) {
        const id = await recording.meetingId().catch(() => null);
        if (id) setLive((l) => ({ ...l, meetingId: l.meetingId ?? id, phase: 'recording' }));
      }
      recording.meetingName().then(
        (n) => n && setLive((l) => ({ ...l, title: l.title || n })),
        () => undefined,
      );
    } catch (e) {
      setPhase('idle');
      // What the pre-recording check finds now (the refusal may be its finding).
      const now = config ? await preRecordingWarning(config).catch(() => null) : null;
      if (now) {
        setWarning(now);
        setRefused(true);
      } else setError(refusalOf(e));
    }
  }

  async function stop() {
    stoppingHere.current = true;
    stopNote.current = null;
    setError(null);
    setPhase('stopping');
    setStopStage({ message: 'Stopping the recording…', progress: 0 });
    recording.unwatchLevels().catch(() => undefined);
    try {
      const outcome = await recording.stop();
      if (outcome?.outcome === 'no_op') {
        setError(
          outcome.reason === 'not_recording' ? 'Nothing is being recorded.' : 'The recording is already stopping.',
        );
      }
      const id = meetingId.current;
      // Set by the event while the stop ran (the narrowing of the reset above does not hold).
      const note = stopNote.current as { text: string; inLibrary: boolean } | null;
      if (note) {
        setSaved(id ? { id, note: note.text, inLibrary: note.inLibrary } : null);
        if (!id) setError(note.text);
        setPhase('idle');
        loadIdle();
      } else if (id) openMeeting(id);
      else {
        setPhase('idle');
        loadIdle();
      }
    } catch (e) {
      setError(describeError(e));
      setPhase('recording');
    } finally {
      stoppingHere.current = false;
    }
  }

  // Ctrl+Shift+R: Record, or Stop while recording.
  useShortcuts({
    record: () => {
      if (phase === 'idle') start();
      else if (phase === 'recording') stop();
    },
  });

  async function togglePause() {
    setError(null);
    try {
      if (paused) {
        await recording.resume();
        setPaused(false);
        syncClock();
      } else {
        await recording.pause();
        // The timer stands where the recording paused.
        const c = clock.current;
        const now = performance.now();
        clock.current = { active: c.active + (now - c.at) / 1000, at: now };
        setElapsed(clock.current.active);
        setPaused(true);
      }
    } catch (e) {
      setError(describeError(e));
    }
  }

  // Takes the field's own text: a fast Enter can come before the page has
  // rendered the last keys.
  async function saveTitle(typed: string) {
    editingTitle.current = false;
    const name = typed.trim();
    if (!name || name === live.title) return;
    try {
      await recording.rename(name);
      setLive((l) => ({ ...l, title: name, renamed: true }));
    } catch (e) {
      setError(describeError(e));
    }
  }

  async function remember(kind: 'mic' | 'system', name: string) {
    if (kind === 'mic') setMic(name);
    else setSystem(name);
    if (!prefs) return;
    const next = {
      ...prefs,
      [kind === 'mic' ? 'preferred_mic_device' : 'preferred_system_device']: name || null,
    };
    setPrefs(next);
    recording.savePreferences(next).catch((e) => setError(describeError(e)));
  }

  if (phase === 'loading') {
    return (
      <section class="recorder" aria-label="Recorder">
        <p class="muted">
          <Spinner label="Loading" /> Getting ready…
        </p>
      </section>
    );
  }

  if (phase === 'idle' || phase === 'starting') {
    return (
      <section class="recorder" aria-label="Recorder">
        <div class="record-idle">
          <button
            ref={recordButton}
            type="button"
            class="record-button"
            id="record-button"
            onClick={start}
            disabled={phase === 'starting'}
            aria-label="Record"
            aria-keyshortcuts="Control+Shift+R"
            title="Record (Ctrl+Shift+R)"
          >
            {phase === 'starting' ? <Spinner label="Starting" /> : <IconRecord size={28} />}
            {phase === 'starting' ? 'Starting…' : 'Record'}
          </button>
          <ErrorText text={error} id="record-error" />
          {saved && (
            <div class={saved.note ? 'row warning' : 'row'} role="status" id="record-saved">
              <span class="spacer">{saved.note ?? 'The recording was stopped and saved.'}</span>
              {saved.inLibrary && (
                <button type="button" onClick={() => openMeeting(saved.id)}>
                  Open the meeting
                </button>
              )}
            </div>
          )}
          {warning && (
            <div class={refused ? 'warning refused' : 'warning'} role={refused ? 'alert' : 'status'} id="record-warning">
              <IconWarning />
              <span class="spacer">{warning.text}</span>
              <button type="button" onClick={() => go(warning.href)}>
                {warning.action}
              </button>
            </div>
          )}
          <DevicePickers
            devices={devices ?? []}
            mic={mic}
            system={system}
            onMic={(name) => remember('mic', name)}
            onSystem={(name) => remember('system', name)}
            ids={{ mic: 'mic-select', system: 'system-select' }}
            icons
          />
          <ErrorText text={deviceError} />
          <p class="engine-line">
            {config ? engineLine(config, presets, language) : 'Transcription settings are loading…'}{' '}
            <button type="button" class="link" onClick={() => go('/settings.html#transcription')}>
              Change
            </button>
          </p>
        </div>
      </section>
    );
  }

  if (phase === 'stopping') {
    return (
      <section class="recorder" aria-label="Recorder">
        <div class="stopping" id="stopping">
          <h2>Saving the recording</h2>
          <ProgressBar value={stopStage?.progress ?? null} label="Saving progress" />
          <p class="muted">{stopStage?.message ?? 'Stopping…'}</p>
          <ErrorText text={error} />
        </div>
      </section>
    );
  }

  return (
    <section class="recorder" aria-label="Recorder" id="recording-view">
      <div class="recording-head">
        <span class={paused ? 'rec-dot paused' : 'rec-dot'} aria-hidden="true" />
        <span class="timer" id="record-timer" aria-label="Recording time">
          {formatClock(elapsed)}
        </span>
        <label class="spacer row">
          <span class="visually-hidden">Meeting title</span>
          <input
            id="recording-title"
            class="title-input"
            type="text"
            value={title}
            placeholder={live.title || 'Untitled meeting'}
            onFocus={(e) => {
              editingTitle.current = true;
              // The name the recording started with is replaced by what is typed, not added to.
              const field = e.target as HTMLInputElement;
              if (!titleTouched.current && field.value && field.value === live.title && !live.renamed) field.select();
              titleTouched.current = true;
            }}
            onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
            onBlur={(e) => saveTitle((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
              if (e.key === 'Escape') {
                setTitle(live.title);
                editingTitle.current = false;
              }
            }}
          />
        </label>
        <button type="button" id="pause-button" onClick={togglePause}>
          {paused ? <IconPlay /> : <IconPause />} {paused ? 'Resume' : 'Pause'}
        </button>
        <button
          type="button"
          id="stop-button"
          class="danger stop-apart"
          onClick={stop}
          aria-keyshortcuts="Control+Shift+R"
          title="Stop (Ctrl+Shift+R)"
        >
          <IconStop /> Stop
        </button>
      </div>
      <ErrorText text={error} id="record-error" />
      {paused && <p class="muted">Paused — nothing is recorded until you resume.</p>}
      <Meters tracks={tracks} levels={levels} error={meterError} />
      <LiveTranscript items={live.items} />
    </section>
  );
}

const TRACK_LABEL = { mic: 'Microphone', system: 'System audio' } as const;

function Meters({ tracks, levels, error }: { tracks: Track[] | null; levels: number[]; error: string | null }) {
  const shown: Track[] = tracks ?? [
    { kind: 'mic', name: '' },
    { kind: 'system', name: '' },
  ];
  return (
    <div class="meters" id="meters">
      {shown.map((t, i) => {
        const label = t.name || (t.kind === 'mic' ? 'Default microphone' : 'Default output');
        const level = Math.min(1, levels[i] ?? 0);
        return (
          <div class="meter" key={`${t.kind}-${i}`} title={`${TRACK_LABEL[t.kind]}: ${label}`}>
            {t.kind === 'mic' ? <IconMic /> : <IconSpeaker />}
            <span class="small muted meter-name">{label}</span>
            <div
              class="meter-bar"
              role="meter"
              aria-label={`${TRACK_LABEL[t.kind]} level`}
              aria-valuemin={0}
              aria-valuemax={1}
              aria-valuenow={level}
            >
              <div class="meter-fill" style={{ width: `${level * 100}%` }} />
            </div>
          </div>
        );
      })}
      {error && <span class="small muted">{error}</span>}
    </div>
  );
}

function engineLine(c: TranscriptConfig, presets: ProviderPreset[], language: string): string {
  const lang = !language || language === 'auto' ? 'language detected automatically' : `language ${language}`;
  return `Transcription: ${engineName(c.provider, presets)} · ${c.model} · ${lang}.`;
}

// A refused start in one sentence: the first of the program's reason, the
// whole of it one click away.
export function refusalOf(e: unknown): Shown {
  const why = explainError(e);
  const end = why.text.search(/[.!?](\s|$)/);
  if (end < 0 || end + 1 >= why.text.trim().length) return why;
  return { text: why.text.slice(0, end + 1), details: why.details ?? why.text };
}

// What would stop a recording from starting, with the step that fixes it.
export async function preRecordingWarning(
  c: TranscriptConfig,
): Promise<{ text: string; action: string; href: string } | null> {
  if (c.provider === 'parakeet' || c.provider === 'localWhisper') {
    const list = await models.list(c.provider as Engine).catch(() => null);
    if (!list) return null;
    const m = list.find((x) => x.name === c.model);
    const ready = m && (m.status === 'Available' || (typeof m.status === 'object' && 'Available' in m.status));
    if (!ready)
      return {
        text: `The transcription model “${c.model}” is not downloaded yet: recording needs it.`,
        // The download runs in Settings, with its progress and Cancel.
        action: 'Download in Settings',
        href: '/settings.html#transcription',
      };
    return null;
  }
  const presets = await transcription.presets().catch(() => []);
  const preset = presets.find((p) => p.name === c.provider);
  if (preset?.requiresApiKey && !c.apiKey)
    return {
      text: `${preset.displayName} needs an API key before recording can start.`,
      action: 'Add key',
      href: '/settings.html#transcription',
    };
  return null;
}
