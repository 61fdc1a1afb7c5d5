// The meeting offer in the small notification window: the meeting-detected
// or meeting-ended panel, its buttons and countdown. It reads its input from
// window.__CORVANE_NOTIF__ (the URL query as fallback), reports whether it
// rendered, and answers only through events; it calls no command. Every
// text of another program is inserted as text.
'use strict';

(() => {
  const bridge = window.__corvane;
  const $ = (id) => document.getElementById(id);
  const ICON_LIMIT = 131072;
  const COLOURS = {
    'Google Meet': '#00897B', Zoom: '#2D8CFF', 'Microsoft Teams': '#6264A7', Teams: '#6264A7', Slack: '#611f69',
    Discord: '#5865F2', FaceTime: '#34C759', Webex: '#00bceb', OBS: '#302e31',
  };

  const query = new URLSearchParams(window.location.search);
  const input = (window.__CORVANE_NOTIF__ && typeof window.__CORVANE_NOTIF__ === 'object') ? window.__CORVANE_NOTIF__ : {};

  function appList(value) {
    if (Array.isArray(value)) return value.map((v) => String(v)).filter((v) => v.length > 0);
    if (typeof value === 'string') return value.split('|').filter((v) => v.length > 0);
    return [];
  }

  const kindText = typeof input.notifType === 'string' ? input.notifType : query.get('notifType');
  const kind = kindText === 'meeting_ended' ? 'meeting_ended' : 'meeting_detected';
  const fromGlobal = appList(input.apps);
  const apps = fromGlobal.length > 0 ? fromGlobal : appList(query.get('apps') || '');
  const id = (typeof input.id === 'string' && input.id) || query.get('id') || '';
  const icon = typeof input.icon === 'string' && input.icon.length <= ICON_LIMIT &&
    input.icon.slice(0, 11).toLowerCase() === 'data:image/' ? input.icon : null;
  const seconds = Number(input.autoFireAfterSeconds);
  const countdown = Number.isFinite(seconds) && seconds > 0 ? Math.trunc(seconds) : 0;
  const notReadyReason = typeof input.notReadyReason === 'string' ? input.notReadyReason : '';
  const detected = kind === 'meeting_detected';

  let selected = apps[0] || '';
  let acted = false;
  let waiting = false;
  let autoFailed = false;
  let ready = false;

  function emit(name, payload) {
    return bridge.emit(name, payload);
  }

  // Sends an answer; `onFailure` runs when it could not be sent.
  function send(deepLink, onFailure) {
    emit('notification-window-action', { notificationId: id, deepLink }).catch(() => { if (onFailure) onFailure(); });
  }

  function setPhase(phase) {
    const panel = $('panel');
    panel.classList.toggle('entering', phase === 'entering');
    panel.classList.toggle('exiting', phase === 'exiting');
  }

  function actionApp() {
    return selected || apps[0] || '';
  }

  function setStatus(text) {
    $('status').textContent = text;
  }

  function stopBar() {
    $('bar').hidden = true;
  }

  function closeSoon(ms) {
    setTimeout(() => bridge.close(), ms);
  }

  // ---- buttons ----

  function start() {
    acted = true;
    setPhase('exiting');
    const app = actionApp();
    send(app ? `start_recording:${app}` : 'start_recording', () => setPhase('visible'));
  }

  function stop() {
    acted = true;
    setPhase('exiting');
    send('stop_recording', () => setPhase('visible'));
  }

  function dismiss() {
    acted = true;
    setPhase('exiting');
    if (!detected) {
      emit('notification-window-action', { notificationId: id, deepLink: 'continue_recording' })
        .then(() => closeSoon(500), () => setPhase('visible'));
      return;
    }
    closeSoon(200);
  }

  function notYet() {
    acted = true;
    waiting = true;
    stopBar();
    setStatus('Waiting for you');
    $('secondary').hidden = true;
  }

  // ---- countdown ----

  function fire() {
    acted = true;
    stopBar();
    if (document.hidden) {
      waiting = true;
      setStatus('Waiting for you');
      send(detected ? 'auto_start_unseen' : 'auto_stop_unseen');
      return;
    }
    setPhase('exiting');
    let link = 'auto_stop_recording';
    if (detected) {
      const app = actionApp();
      link = app ? `auto_start_recording:${app}` : 'auto_start_recording';
    }
    send(link, () => {
      waiting = true;
      autoFailed = true;
      setPhase('visible');
      setStatus(detected ? 'Could not start the recording — use the button below or open Corvane'
                         : 'Could not stop the recording — use the button below or open Corvane');
    });
  }

  function runCountdown() {
    const deadline = Date.now() + countdown * 1000;
    const bar = $('bar');
    bar.hidden = false;
    bar.style.transition = `transform ${countdown}s linear`;
    requestAnimationFrame(() => { bar.style.transform = 'scaleX(0)'; });
    const prefix = detected ? 'Recording starts in' : 'Recording stops in';
    const tick = () => {
      if (acted) return false;
      const remaining = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
      setStatus(`${prefix} ${remaining}s`);
      if (remaining === 0) {
        fire();
        return false;
      }
      return true;
    };
    if (!tick()) return;
    const timer = setInterval(() => { if (!tick()) clearInterval(timer); }, 250);
  }

  // ---- drawing ----

  function drawBadge() {
    const badge = $('badge');
    badge.replaceChildren();
    const app = actionApp();
    badge.style.background = COLOURS[app] || '#6366f1';
    const letter = () => { badge.textContent = app ? app.charAt(0).toUpperCase() : ''; };
    if (apps.length === 1 && icon) {
      const img = document.createElement('img');
      img.alt = '';
      img.onerror = () => { badge.replaceChildren(); letter(); };
      img.src = icon;
      badge.append(img);
    } else {
      letter();
    }
  }

  function drawSubtitle() {
    const subtitle = $('subtitle');
    subtitle.replaceChildren();
    if (!detected) {
      subtitle.textContent = `Recording: ${apps[0] || ''}`;
      return;
    }
    if (apps.length > 1) {
      subtitle.append(document.createTextNode('Record '));
      const select = document.createElement('select');
      select.setAttribute('aria-label', 'Meeting app');
      for (const app of apps) {
        const option = document.createElement('option');
        option.value = app;
        option.textContent = app;
        select.append(option);
      }
      select.value = selected;
      select.addEventListener('change', () => { selected = select.value; drawBadge(); });
      subtitle.append(select);
    } else {
      subtitle.textContent = `Record ${apps[0] || ''}`;
    }
  }

  function draw() {
    $('heading').textContent = detected ? 'Meeting Detected' : 'Meeting Ended';
    drawSubtitle();
    drawBadge();
    const primary = $('primary');
    const secondary = $('secondary');
    if (detected) {
      primary.textContent = countdown > 0 ? 'Start now' : 'Start Recording';
      primary.addEventListener('click', start);
      if (countdown > 0) {
        secondary.hidden = false;
        secondary.textContent = "Don't start yet";
        secondary.addEventListener('click', notYet);
      }
      if (notReadyReason && countdown === 0) {
        primary.disabled = true;
        setStatus(notReadyReason);
        bridge.listen('notification-readiness', () => {
          ready = true;
          primary.disabled = false;
          setStatus('Waiting for you');
        });
      }
    } else {
      primary.textContent = countdown > 0 ? 'End now' : 'Stop Recording';
      primary.classList.add('danger');
      primary.addEventListener('click', stop);
      secondary.hidden = false;
      secondary.textContent = countdown > 0 ? "Don't end yet" : "Don't stop yet";
      secondary.addEventListener('click', dismiss);
    }
    $('dismiss').addEventListener('click', dismiss);
    $('panel').hidden = false;
    requestAnimationFrame(() => setPhase('visible'));
    if (countdown > 0) runCountdown();
  }

  // ---- readiness ----

  let reason = null;
  if (!id) reason = 'missing-notification-id';
  else if (apps.length === 0) reason = 'missing-apps';
  if (reason) {
    emit('notification-window-failed', { notificationId: id, reason }).catch(() => undefined);
    return;
  }
  draw();
  emit('notification-window-ready', { notificationId: id }).catch((e) =>
    emit('notification-window-failed', { notificationId: id, reason: `emit-failed:${e && e.message ? e.message : e}` })
      .catch(() => undefined));
})();
