// The right side of the main window: Record with its pickers and checks
// while idle; the timer, meters, controls, editable title and the live
// transcript while recording; the stop's progress, then the meeting opens.
import { useEffect, useRef, useState } from 'preact/hooks';
import { type Engine, models, recording, transcription } from '../../api/client';
import { describeError } from '../../api/errors';
import type { RecordingNotice, TrackStatus } from '../../api/events';
import type { AudioDevice, RecordingPreferences, TranscriptConfig, TranscriptUpdate } from '../../api/types';
import { ErrorText, ProgressBar, Spinner, go } from '../../ui/components';
import { formatClock } from '../../ui/format';
import { useEvent } from '../../ui/hooks';
import { IconMic, IconPause, IconPlay, IconRecord, IconSpeaker, IconStop, IconWarning } from '../../ui/icons';
import { openMeeting } from './Library';

type Phase = 'loading' | 'idle' | 'starting' | 'recording' | 'stopping';

export interface LiveItem {
  key: string;
  at: number; // seconds into the recording
  kind: 'line' | 'notice';
  who?: string;
  text: string;
  partial?: boolean;
  seq?: number;
}

export const SOURCE_LABEL: Record<string, string> = { mic: 'Microphone', system: 'System audio', mixed: 'Mixed' };
const TRACK_NAME: Record<string, string> = { mic: 'microphone', system: 'system audio' };

// A speaker's name, or the channel the words came from ("mic" reads as "Microphone").
export function speakerLabel(u: Pick<TranscriptUpdate, 'speaker' | 'source'>): string {
  if (u.speaker) return SOURCE_LABEL[u.speaker] ?? u.speaker;
  return SOURCE_LABEL[u.source] ?? (u.source || 'Speaker');
}

// The sentence shown in the transcript for a track's status change.
export function trackNotice(s: TrackStatus): string {
  const track = TRACK_NAME[s.track] ?? s.track;
  const other = s.track === 'mic' ? 'system audio' : 'the microphone';
  const gap = s.gap_ms ? ` (a gap of ${Math.round(s.gap_ms / 100) / 10} s)` : '';
  switch (s.state) {
    case 'failed':
      return `${track[0].toUpperCase()}${track.slice(1)} lost — recording continues with ${other}.`;
    case 'restarting':
      return `${track[0].toUpperCase()}${track.slice(1)} interrupted — reconnecting…`;
    case 'recovered':
      return `${track[0].toUpperCase()}${track.slice(1)} is back${gap}.`;
  }
  return `${track}: ${s.reason}`;
}

// Folds one live update into the list: a partial line is replaced by the
// next update of the same sequence; repeated deliveries are dropped.
export function addUpdate(items: LiveItem[], u: TranscriptUpdate): LiveItem[] {
  const key = `seq-${u.sequence_id}`;
  const item: LiveItem = {
    key,
    at: u.audio_start_time,
    kind: 'line',
    who: speakerLabel(u),
    text: u.text,
    partial: u.is_partial,
    seq: u.sequence_id,
  };
  const i = items.findIndex((x) => x.key === key);
  if (i >= 0) {
    const next = [...items];
    next[i] = item;
    return next;
  }
  if (!u.text.trim()) return items;
  return [...items, item];
}

export function Recorder({ onStatus }: { onStatus?: (text: string) => void }) {
  const [phase, setPhase] = useState<Phase>('loading');
  const [devices, setDevices] = useState<AudioDevice[] | null>(null);
  const [deviceError, setDeviceError] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<RecordingPreferences | null>(null);
  const [mic, setMic] = useState<string>('');
  const [system, setSystem] = useState<string>('');
  const [config, setConfig] = useState<TranscriptConfig | null>(null);
  const [language, setLanguage] = useState<string>('auto');
  const [warning, setWarning] = useState<{ text: string; action: string; href: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [paused, setPaused] = useState(false);
  const [title, setTitle] = useState('');
  const [items, setItems] = useState<LiveItem[]>([]);
  const [levels, setLevels] = useState<Record<string, number>>({});
  const [recDevices, setRecDevices] = useState<string[]>([]);
  const [stopStage, setStopStage] = useState<{ message: string; progress: number } | null>(null);
  const meetingIdRef = useRef<string | null>(null);
  const stoppingHere = useRef(false);
  const [saved, setSaved] = useState<string | null>(null);
  const elapsedRef = useRef(0);
  elapsedRef.current = elapsed;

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
      const [c, lang] = await Promise.all([transcription.config(), transcription.language().catch(() => 'auto')]);
      setConfig(c);
      setLanguage(lang);
      setWarning(await preRecordingWarning(c));
    } catch (e) {
      setWarning({ text: describeError(e), action: 'Open settings', href: '/settings.html#transcription' });
    }
  }

  useEffect(() => {
    recording
      .state()
      .then(async (s) => {
        if (s.is_recording || s.is_active) {
          meetingIdRef.current = await recording.meetingId().catch(() => null);
          setTitle((await recording.meetingName().catch(() => null)) ?? '');
          setPaused(s.is_paused);
          setElapsed(s.active_duration ?? s.recording_duration ?? 0);
          setPhase(s.is_stopping ? 'stopping' : 'recording');
        } else {
          setPhase('idle');
        }
      })
      .catch(() => setPhase('idle'));
    loadIdle();
  }, []);

  useEffect(() => {
    onStatus?.(phase === 'recording' ? 'Recording' : phase === 'stopping' ? 'Saving' : 'Ready');
  }, [phase]);

  // The timer follows the back end's count (pauses excluded), ticking locally between reads.
  useEffect(() => {
    if (phase !== 'recording') return;
    const tick = setInterval(() => {
      if (!paused) setElapsed((x) => x + 0.25);
    }, 250);
    const sync = setInterval(() => {
      recording
        .state()
        .then((s) => {
          if (s.active_duration !== null) setElapsed(s.active_duration);
          setPaused(s.is_paused);
        })
        .catch(() => undefined);
    }, 3000);
    return () => {
      clearInterval(tick);
      clearInterval(sync);
    };
  }, [phase, paused]);

  useEvent('recording-started', (p) => {
    meetingIdRef.current = p.meetingId;
    setRecDevices(p.devices ?? []);
    setItems([]);
    setElapsed(0);
    setPaused(false);
    setPhase('recording');
    recording.meetingName().then((n) => n && setTitle(n), () => undefined);
    // A meter per track: the microphone, and the system audio through its
    // output's monitor; a back end that meters inputs only keeps the first.
    const tracks = (p.devices ?? []).filter((d) => d);
    if (tracks.length)
      recording.watchLevels(tracks).catch(() => (tracks.length > 1 ? recording.watchLevels([tracks[0]]) : undefined)).catch(() => undefined);
  });
  useEvent('recording-paused', () => setPaused(true));
  useEvent('recording-resumed', () => setPaused(false));
  useEvent('transcript-update', (u) => setItems((all) => addUpdate(all, u)));
  useEvent('recording-track-status', (s) =>
    setItems((all) => [
      ...all,
      { key: `n-${all.length}-${Date.now()}`, at: elapsedRef.current, kind: 'notice', text: trackNotice(s) },
    ]),
  );
  useEvent('recording-notice', (n: RecordingNotice) =>
    setItems((all) => [
      ...all,
      { key: `n-${all.length}-${Date.now()}`, at: elapsedRef.current, kind: 'notice', text: n.detail || n.reason },
    ]),
  );
  useEvent('audio-levels', (p) => {
    const next: Record<string, number> = {};
    for (const l of p.levels ?? []) next[l.device_name] = l.peak_level;
    setLevels(next);
  });
  useEvent('recording-stopping-started', () => setPhase('stopping'));
  // A stop from elsewhere (the pill, the tray, another program) ends here
  // too: back to Record, with a way to the saved meeting (the page does not
  // jump away by itself).
  useEvent('recording-stopping-finished', (p) => {
    if (stoppingHere.current) return;
    setSaved(p?.meetingId ?? meetingIdRef.current);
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
    setSaved(null);
    setPhase('starting');
    try {
      await recording.start(mic || null, system || null, null);
      // "recording-started" moves the page on; the reply may come first.
      setPhase((p) => (p === 'starting' ? 'recording' : p));
      if (!meetingIdRef.current) meetingIdRef.current = await recording.meetingId().catch(() => null);
      if (!title) recording.meetingName().then((n) => n && setTitle(n), () => undefined);
    } catch (e) {
      setError(describeError(e));
      setPhase('idle');
    }
  }

  async function stop() {
    stoppingHere.current = true;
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
      const id = meetingIdRef.current;
      if (id) openMeeting(id);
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

  async function togglePause() {
    setError(null);
    try {
      if (paused) await recording.resume();
      else await recording.pause();
      setPaused(!paused);
    } catch (e) {
      setError(describeError(e));
    }
  }

  async function saveTitle() {
    const name = title.trim();
    if (!name) return;
    try {
      await recording.rename(name);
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
    const inputs = (devices ?? []).filter((d) => d.device_type === 'Input');
    const outputs = (devices ?? []).filter((d) => d.device_type === 'Output');
    return (
      <section class="recorder" aria-label="Recorder">
        <div class="record-idle">
          <button
            type="button"
            class="record-button"
            id="record-button"
            onClick={start}
            disabled={phase === 'starting'}
            aria-label="Record"
          >
            {phase === 'starting' ? <Spinner label="Starting" /> : <IconRecord size={28} />}
            {phase === 'starting' ? 'Starting…' : 'Record'}
          </button>
          <ErrorText text={error} id="record-error" />
          {saved && (
            <div class="row" role="status" id="record-saved">
              <span class="spacer">The recording was stopped and saved.</span>
              <button type="button" onClick={() => openMeeting(saved)}>
                Open the meeting
              </button>
            </div>
          )}
          {warning && (
            <div class="warning" role="status" id="record-warning">
              <IconWarning />
              <span class="spacer">{warning.text}</span>
              <button type="button" onClick={() => go(warning.href)}>
                {warning.action}
              </button>
            </div>
          )}
          <div class="pickers">
            <label class="field">
              <span>
                <IconMic /> Microphone
              </span>
              <select
                id="mic-select"
                value={mic}
                onChange={(e) => remember('mic', (e.target as HTMLSelectElement).value)}
              >
                <option value="">Default microphone</option>
                {inputs.map((d) => (
                  <option key={d.name} value={d.name}>
                    {d.name}
                  </option>
                ))}
              </select>
            </label>
            <label class="field">
              <span>
                <IconSpeaker /> System audio
              </span>
              <select
                id="system-select"
                value={system}
                onChange={(e) => remember('system', (e.target as HTMLSelectElement).value)}
              >
                <option value="">Default output</option>
                {outputs.map((d) => (
                  <option key={d.name} value={d.name}>
                    {d.name}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <ErrorText text={deviceError} />
          <p class="engine-line">
            {config ? engineLine(config, language) : 'Transcription settings are loading…'}{' '}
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
            placeholder="Untitled meeting"
            onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
            onBlur={saveTitle}
            onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()}
          />
        </label>
        <button type="button" id="pause-button" onClick={togglePause}>
          {paused ? <IconPlay /> : <IconPause />} {paused ? 'Resume' : 'Pause'}
        </button>
        <button type="button" id="stop-button" class="danger stop-apart" onClick={stop}>
          <IconStop /> Stop
        </button>
      </div>
      <ErrorText text={error} id="record-error" />
      {paused && <p class="muted">Paused — nothing is recorded until you resume.</p>}
      <div class="meters">
        {(recDevices.length ? recDevices : ['Microphone', 'System audio']).map((name, i) => (
          <div class="meter" key={name}>
            {i === 0 ? <IconMic /> : <IconSpeaker />}
            <span class="small muted">{name}</span>
            {i === 0 || levels[name] !== undefined ? (
              <div class="meter-bar" role="meter" aria-label={`${name} level`} aria-valuenow={levels[name] ?? 0}>
                <div class="meter-fill" style={{ width: `${Math.min(100, (levels[name] ?? 0) * 100)}%` }} />
              </div>
            ) : (
              <span class="small muted">recording</span>
            )}
          </div>
        ))}
      </div>
      <LiveTranscript items={items} />
    </section>
  );
}

function engineLine(c: TranscriptConfig, language: string): string {
  const names: Record<string, string> = {
    parakeet: 'Parakeet (on this computer)',
    localWhisper: 'Whisper (on this computer)',
    'openai-compatible': 'OpenAI-compatible service',
  };
  const lang = !language || language === 'auto' ? 'language detected automatically' : `language ${language}`;
  return `Transcription: ${names[c.provider] ?? c.provider} · ${c.model} · ${lang}.`;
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
        action: 'Download',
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

export function LiveTranscript({ items }: { items: LiveItem[] }) {
  const box = useRef<HTMLDivElement>(null);
  const [follow, setFollow] = useState(true);
  useEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [items, follow]);
  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    setFollow(el.scrollHeight - el.scrollTop - el.clientHeight < 24);
  };
  return (
    <div class="live" id="live-transcript" ref={box} onScroll={onScroll} aria-live="polite" aria-label="Live transcript">
      {items.length === 0 && <p class="muted">The transcript appears here as people speak.</p>}
      {items.map((it) =>
        it.kind === 'notice' ? (
          <div class="notice-line" key={it.key}>
            {formatClock(it.at)} — {it.text}
          </div>
        ) : (
          <div class={it.partial ? 'live-line partial' : 'live-line'} key={it.key}>
            <span class="who">
              {formatClock(it.at)} {it.who}
            </span>
            <span class="text">{it.text}</span>
          </div>
        ),
      )}
      {!follow && (
        <button
          type="button"
          class="jump-live primary"
          onClick={() => {
            setFollow(true);
          }}
        >
          Jump to live
        </button>
      )}
    </div>
  );
}
