// The notification window's page: the meeting offer ("Meeting Detected" or
// "Meeting Ended") with its buttons and optional countdown. It reads its
// input once, reports whether it could show it, and sends each answer to the
// app as an event; it calls no command. Its window must allow the events
// notification-window-ready, notification-window-failed and
// notification-window-action, and it closes itself after a dismissal.
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../../api/bridge';
import { send } from '../../api/events';
import { useEvent } from '../../ui/hooks';
import { AppMark, IconClose } from '../../ui/icons';

declare global {
  interface Window {
    __CORVANE_NOTIF__?: Record<string, unknown>;
  }
}

export interface OfferInput {
  kind: 'meeting_detected' | 'meeting_ended';
  apps: string[];
  id: string;
  icon: string | null;
  countdown: number;
  notReadyReason: string;
}

const MAX_ICON = 131072;

function appList(v: unknown): string[] {
  if (typeof v === 'string') return v.split('|').filter((x) => x.length > 0);
  if (Array.isArray(v)) return v.map((x) => String(x)).filter((x) => x.length > 0);
  return [];
}

export function readInput(global: Record<string, unknown> | undefined, query: URLSearchParams): OfferInput {
  const g = global ?? {};
  const type = typeof g.notifType === 'string' ? g.notifType : query.get('notifType');
  const fromGlobal = appList(g.apps);
  const icon = g.icon;
  const secs = Number(g.autoFireAfterSeconds);
  return {
    kind: type === 'meeting_ended' ? 'meeting_ended' : 'meeting_detected',
    apps: fromGlobal.length > 0 ? fromGlobal : appList(query.get('apps')),
    id: (typeof g.id === 'string' && g.id) || query.get('id') || '',
    icon:
      typeof icon === 'string' && icon.length <= MAX_ICON && icon.toLowerCase().startsWith('data:image/') ? icon : null,
    countdown: typeof g.autoFireAfterSeconds === 'number' && isFinite(secs) && secs > 0 ? Math.floor(secs) : 0,
    notReadyReason: typeof g.notReadyReason === 'string' ? g.notReadyReason : '',
  };
}

export const APP_COLOURS: Record<string, string> = {
  'Google Meet': '#00897B',
  Zoom: '#2D8CFF',
  'Microsoft Teams': '#6264A7',
  Teams: '#6264A7',
  Slack: '#611f69',
  Discord: '#5865F2',
  FaceTime: '#34C759',
  Webex: '#00bceb',
  OBS: '#302e31',
};
export const appColour = (name: string) => APP_COLOURS[name] ?? '#6366f1';

type Phase = 'entering' | 'visible' | 'exiting';

export function Offer({ input }: { input: OfferInput }) {
  const ended = input.kind === 'meeting_ended';
  const [selected, setSelected] = useState(input.apps[0] ?? '');
  const [phase, setPhase] = useState<Phase>('entering');
  const [waiting, setWaiting] = useState(false);
  const [autoFailed, setAutoFailed] = useState(false);
  const [ready, setReady] = useState(false);
  const [remaining, setRemaining] = useState(input.countdown);
  const [iconBroken, setIconBroken] = useState(false);
  const acted = useRef(false);
  const selectedRef = useRef(selected);
  selectedRef.current = input.apps.includes(selected) ? selected : (input.apps[0] ?? '');
  const actionApp = () => selectedRef.current || input.apps[0] || '';

  const action = (deepLink: string) => send('notification-window-action', { deepLink, notificationId: input.id });
  const closeSoon = (ms: number) => setTimeout(() => bridge().close?.(), ms);

  // Report once whether the offer can be shown.
  useEffect(() => {
    const reason = !input.id ? 'missing-notification-id' : input.apps.length === 0 ? 'missing-apps' : null;
    if (reason) send('notification-window-failed', { notificationId: input.id, reason }).catch(() => undefined);
    else
      send('notification-window-ready', { notificationId: input.id }).catch((e) =>
        send('notification-window-failed', {
          notificationId: input.id,
          reason: `emit-failed:${e instanceof Error ? e.message : String(e)}`,
        }).catch(() => undefined),
      );
    const frame = requestAnimationFrame(() => setPhase((p) => (p === 'entering' ? 'visible' : p)));
    return () => cancelAnimationFrame(frame);
  }, []);

  useEvent('notification-readiness', () => setReady(true));

  // The countdown: ticks at once and every 250 ms, fires once at zero.
  useEffect(() => {
    if (input.countdown <= 0) return;
    const deadline = Date.now() + input.countdown * 1000;
    let timer: ReturnType<typeof setInterval> | undefined;
    const tick = () => {
      if (acted.current) {
        if (timer) clearInterval(timer);
        return;
      }
      const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
      setRemaining(left);
      if (left === 0) {
        if (timer) clearInterval(timer);
        fire();
      }
    };
    tick();
    timer = setInterval(tick, 250);
    return () => clearInterval(timer);
  }, []);

  function fire() {
    acted.current = true;
    if (document.hidden) {
      setWaiting(true);
      action(ended ? 'auto_stop_unseen' : 'auto_start_unseen').catch(() => undefined);
      return;
    }
    setPhase('exiting');
    const app = actionApp();
    const link = ended ? 'auto_stop_recording' : app ? `auto_start_recording:${app}` : 'auto_start_recording';
    action(link).catch(() => {
      setWaiting(true);
      setAutoFailed(true);
      setPhase('visible');
    });
  }

  function start() {
    acted.current = true;
    setPhase('exiting');
    const app = actionApp();
    action(app ? `start_recording:${app}` : 'start_recording').catch(() => setPhase('visible'));
  }
  function stop() {
    acted.current = true;
    setPhase('exiting');
    action('stop_recording').catch(() => setPhase('visible'));
  }
  function dismiss() {
    acted.current = true;
    setPhase('exiting');
    if (ended)
      action('continue_recording').then(
        () => closeSoon(500),
        () => setPhase('visible'),
      );
    else closeSoon(200);
  }
  function notYet() {
    acted.current = true;
    setWaiting(true);
  }

  const counting = input.countdown > 0 && !acted.current && !waiting;
  const notReady = !ended && input.notReadyReason !== '' && input.countdown === 0 && !ready;
  let status: string | null = null;
  if (autoFailed)
    status = ended
      ? 'Could not stop the recording — use the button below or open Corvane'
      : 'Could not start the recording — use the button below or open Corvane';
  else if (waiting || (ready && input.notReadyReason)) status = 'Waiting for you';
  else if (counting) status = `${ended ? 'Recording stops in' : 'Recording starts in'} ${remaining}s`;
  else if (notReady) status = input.notReadyReason;

  const first = input.apps[0] ?? '';
  const showIcon = input.apps.length === 1 && input.icon && !iconBroken;
  return (
    <div class={phase === 'exiting' ? 'offer exiting' : 'offer'} id="offer" role="dialog" aria-labelledby="offer-title">
      <button type="button" class="icon offer-close" aria-label="Dismiss" onClick={dismiss}>
        <IconClose />
      </button>
      <div class="offer-head">
        <div class="app-icon">
          <AppMark size={40} />
          <span class="app-badge" style={{ background: appColour(first) }}>
            {showIcon ? <img src={input.icon!} alt="" onError={() => setIconBroken(true)} /> : first.charAt(0).toUpperCase()}
          </span>
        </div>
        <div class="spacer">
          <h1 id="offer-title" style={{ fontSize: '16px', margin: 0 }}>
            {ended ? 'Meeting Ended' : 'Meeting Detected'} <span class="muted small">· Corvane Pro</span>
          </h1>
          {ended ? (
            <p class="muted">Recording: {first}</p>
          ) : input.apps.length > 1 ? (
            <label class="row">
              Record
              <select
                id="offer-app"
                value={selectedRef.current}
                onChange={(e) => setSelected((e.target as HTMLSelectElement).value)}
              >
                {input.apps.map((a) => (
                  <option key={a}>{a}</option>
                ))}
              </select>
            </label>
          ) : (
            <p class="muted">Record {first}</p>
          )}
        </div>
        {counting && <CountdownRing remaining={remaining} total={input.countdown} />}
      </div>
      {status && (
        <p class="small" id="offer-status" role="status">
          {status}
        </p>
      )}
      <div class="row" style={{ marginTop: '10px' }}>
        {ended ? (
          <>
            <button type="button" class="danger" id="offer-stop" onClick={stop}>
              {input.countdown > 0 ? 'End now' : 'Stop Recording'}
            </button>
            <button type="button" id="offer-keep" onClick={dismiss}>
              {input.countdown > 0 ? "Don't end yet" : "Don't stop yet"}
            </button>
          </>
        ) : (
          <>
            <button type="button" class="primary" id="offer-start" onClick={start} disabled={notReady}>
              {input.countdown > 0 ? 'Start now' : 'Start Recording'}
            </button>
            {input.countdown > 0 && !waiting && (
              <button type="button" id="offer-not-yet" onClick={notYet}>
                Don't start yet
              </button>
            )}
          </>
        )}
      </div>
      {input.countdown > 0 && (
        <div
          class="countdown-bar"
          aria-hidden="true"
          style={{
            width: counting ? `${(remaining / input.countdown) * 100}%` : '0%',
            opacity: counting ? 1 : 0,
            transition: 'width 250ms linear, opacity 150ms',
          }}
        />
      )}
    </div>
  );
}

function CountdownRing({ remaining, total }: { remaining: number; total: number }) {
  const r = 14;
  const c = 2 * Math.PI * r;
  return (
    <svg class="countdown-ring" viewBox="0 0 34 34" aria-hidden="true">
      <circle cx="17" cy="17" r={r} fill="none" stroke="var(--border)" stroke-width="3" />
      <circle
        cx="17"
        cy="17"
        r={r}
        fill="none"
        stroke="var(--accent)"
        stroke-width="3"
        stroke-dasharray={`${c}`}
        stroke-dashoffset={`${c * (1 - remaining / total)}`}
        transform="rotate(-90 17 17)"
      />
      <text x="17" y="21" text-anchor="middle" font-size="11" fill="currentColor">
        {remaining}
      </text>
    </svg>
  );
}
