// The first front end: first launch, the meeting list and a live view of events.
'use strict';

const bridge = window.__corvane;
const $ = (id) => document.getElementById(id);

// Set once the library is open: a late "first-launch-detected" (it is sent a little after start-up)
// must not bring the welcome back over a library the user has just created.
let libraryOpen = false;

function setStatus(text) {
  $('status').textContent = text;
}

function logEvent(name, payload) {
  const li = document.createElement('li');
  li.textContent = payload === null || payload === undefined ? name : `${name} ${JSON.stringify(payload)}`;
  const log = $('event-log');
  log.prepend(li);
  while (log.children.length > 200) log.lastChild.remove();
}

async function loadMeetings() {
  libraryOpen = true;
  $('welcome').hidden = true;
  $('meetings').hidden = false;
  const list = $('meeting-list');
  list.replaceChildren();
  try {
    const meetings = await bridge.invoke('api_get_meetings', {});
    const rows = Array.isArray(meetings) ? meetings : [];
    $('meetings-empty').hidden = rows.length > 0;
    for (const m of rows) {
      const li = document.createElement('li');
      li.textContent = m.title || m.id;
      list.append(li);
    }
    setStatus('Ready');
  } catch (err) {
    $('meetings-empty').hidden = false;
    $('meetings-empty').textContent = `Meetings are not available: ${err}`;
    setStatus('Ready');
  }
}

function showWelcome() {
  if (libraryOpen) return;
  $('meetings').hidden = true;
  $('welcome').hidden = false;
  setStatus('First launch');
}

async function createDatabase() {
  const button = $('create-db');
  button.disabled = true;
  $('welcome-error').hidden = true;
  try {
    await bridge.invoke('initialize_fresh_database', {});
    await loadMeetings();
  } catch (err) {
    $('welcome-error').textContent = `Could not create the library: ${err}`;
    $('welcome-error').hidden = false;
  } finally {
    button.disabled = false;
  }
}

async function start() {
  if (!bridge) {
    setStatus('The app bridge is missing');
    return;
  }
  bridge.listen('*', logEvent);
  bridge.listen('first-launch-detected', showWelcome);
  bridge.listen('database-initialized', loadMeetings);
  $('create-db').addEventListener('click', createDatabase);
  try {
    const first = await bridge.invoke('check_first_launch', {});
    if (first === true) showWelcome();
    else await loadMeetings();
  } catch (err) {
    setStatus(`Not ready: ${err}`);
  }
}

start();
