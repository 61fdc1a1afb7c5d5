// The recording overlay's page: the time, pause or resume, stop, and finish
// in the main window; dragging the pill moves its window.
'use strict';

const bridge = window.__corvane;
const $ = (id) => document.getElementById(id);
let paused = false;
let activeSeconds = 0;
let ticking = null;

function showTime() {
  const s = Math.max(0, Math.floor(activeSeconds));
  $('time').textContent = `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function showError(err) {
  $('error').textContent = String(err);
  $('error').hidden = false;
}

function setPaused(value) {
  paused = value;
  $('pill').classList.toggle('paused', paused);
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  $('pause').setAttribute('aria-label', paused ? 'Resume recording' : 'Pause recording');
}

async function refresh() {
  try {
    const state = await bridge.invoke('get_recording_state', {});
    activeSeconds = state.active_duration || 0;
    setPaused(!!state.is_paused);
    showTime();
  } catch (err) {
    showError(err);
  }
}

function start() {
  if (!bridge) return;
  $('pause').addEventListener('click', async () => {
    $('error').hidden = true;
    try {
      await bridge.invoke(paused ? 'overlay_resume_recording' : 'overlay_pause_recording', {});
      setPaused(!paused);
    } catch (err) {
      showError(err);
    }
  });
  $('stop').addEventListener('click', () => bridge.invoke('overlay_stop_recording', {}).catch(showError));
  $('finish').addEventListener('click', () => bridge.invoke('overlay_open_finish_now', {}).catch(showError));
  $('pill').addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.target === e.currentTarget) bridge.invoke('overlay_start_drag', {}).catch(() => {});
  });
  bridge.listen('pill-shown', refresh);
  bridge.listen('recording-paused', () => setPaused(true));
  bridge.listen('recording-resumed', () => setPaused(false));
  // The recording has ended: the pill goes away (its place is kept for the next one).
  bridge.listen('recording-stopped', () => bridge.invoke('hide_recording_overlay', {}).catch(() => {}));
  ticking = setInterval(() => {
    if (!paused) activeSeconds += 1;
    showTime();
  }, 1000);
  refresh();
}

start();
