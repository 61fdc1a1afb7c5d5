// The small windows: the meeting offer, the recording pill, the error page;
// and the settings page's sections.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import { render } from 'preact';
import { Offer, readInput } from '../src/pages/small/Offer';
import { Pill } from '../src/pages/small/Pill';
import { ErrorPage } from '../src/pages/small/ErrorPage';
import { SettingsPage } from '../src/pages/settings/SettingsPage';
import { consumerState, lanState } from '../src/pages/settings/Integrations';
import type { ConsumerView, IntegrationsSnapshot } from '../src/api/types';
import { SAMPLES, SampleNote, samplePage } from '../src/pages/samples/SampleNote';
import { byId, mount, settle, type, until, useFake } from './dom';

let root: HTMLElement;
afterEach(() => root && render(null, root));

test('the offer reads its input from the global first, then the query', () => {
  const q = new URLSearchParams('notifType=meeting_ended&apps=Zoom|Slack&id=q1');
  assert.deepEqual(readInput(undefined, q), {
    kind: 'meeting_ended',
    apps: ['Zoom', 'Slack'],
    id: 'q1',
    icon: null,
    countdown: 0,
    notReadyReason: '',
  });
  const g = readInput({ apps: ['Teams', ''], id: 'g1', autoFireAfterSeconds: 2.7, icon: 'DATA:image/png;base64,AA', notifType: 'x' }, q);
  assert.deepEqual(g.apps, ['Teams']);
  assert.equal(g.kind, 'meeting_detected');
  assert.equal(g.countdown, 2);
  assert.equal(g.id, 'g1');
  assert.ok(g.icon);
  assert.equal(readInput({ icon: 'javascript:alert(1)' }, q).icon, null);
  assert.equal(readInput({ icon: `data:image/png;base64,${'A'.repeat(131073)}` }, q).icon, null);
  assert.equal(readInput({ autoFireAfterSeconds: -3 }, q).countdown, 0);
});

test('the offer reports a missing id, and sends the chosen app with Start', async () => {
  root = mount();
  let fake = useFake({});
  render(<Offer input={readInput({ apps: 'Zoom' }, new URLSearchParams())} />, root);
  await until(() => fake.sent.length > 0, 'the report');
  assert.deepEqual(fake.sent[0], { event: 'notification-window-failed', payload: { notificationId: '', reason: 'missing-notification-id' } });
  render(null, root);

  root = mount();
  fake = useFake({});
  render(<Offer input={readInput({ apps: 'Zoom|Slack', id: 'n1' }, new URLSearchParams())} />, root);
  await until(() => fake.sent.length > 0, 'the report');
  assert.deepEqual(fake.sent[0], { event: 'notification-window-ready', payload: { notificationId: 'n1' } });
  const select = byId<HTMLSelectElement>('offer-app');
  assert.equal(select.value, 'Zoom');
  select.value = 'Slack';
  select.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
  byId('offer-start').click();
  await until(() => fake.sent.length > 1, 'the action');
  assert.deepEqual(fake.sent[1], {
    event: 'notification-window-action',
    payload: { deepLink: 'start_recording:Slack', notificationId: 'n1' },
  });
});

test('a countdown counts, fires the automatic start, and "Don\'t start yet" stops it', async () => {
  root = mount();
  let fake = useFake({});
  render(<Offer input={readInput({ apps: 'Zoom', id: 'n2', autoFireAfterSeconds: 1 }, new URLSearchParams())} />, root);
  await settle();
  assert.match(byId('offer-status').textContent!, /Recording starts in 1s/);
  await until(() => fake.sent.some((s) => s.event === 'notification-window-action'), 'the automatic start', 3000);
  assert.deepEqual(fake.sent.at(-1)!.payload, { deepLink: 'auto_start_recording:Zoom', notificationId: 'n2' });
  render(null, root);

  root = mount();
  fake = useFake({});
  render(<Offer input={readInput({ apps: 'Zoom', id: 'n3', autoFireAfterSeconds: 1 }, new URLSearchParams())} />, root);
  await settle();
  byId('offer-not-yet').click();
  await new Promise((r) => setTimeout(r, 1400));
  assert.equal(fake.sent.filter((s) => s.event === 'notification-window-action').length, 0);
  assert.match(byId('offer-status').textContent!, /Waiting for you/);
});

test('dismissing a meeting-ended offer keeps recording; its Stop sends stop', async () => {
  root = mount();
  const fake = useFake({});
  render(<Offer input={readInput({ apps: 'Teams', id: 'n4', notifType: 'meeting_ended' }, new URLSearchParams())} />, root);
  await until(() => fake.sent.length > 0, 'the report');
  assert.match(document.body.textContent!, /Recording: Teams/);
  byId('offer-keep').click();
  await until(() => fake.sent.length > 1, 'the action');
  assert.deepEqual(fake.sent.at(-1)!.payload, { deepLink: 'continue_recording', notificationId: 'n4' });
});

test('the pill shows the time and sends pause and stop through its commands', async () => {
  root = mount();
  const fake = useFake({
    get_recording_state: { is_recording: true, is_paused: false, is_stopping: false, active_duration: 75, recording_duration: 80 },
    overlay_pause_recording: null,
    overlay_stop_recording: null,
  });
  render(<Pill />, root);
  await until(() => document.body.textContent!.includes('1:15'), 'the time');
  (document.querySelector('[aria-label="Pause recording"]') as HTMLElement).click();
  await until(() => fake.called('overlay_pause_recording').length === 1, 'pause');
  await until(() => !!document.querySelector('[aria-label="Resume recording"]'), 'resume');
  (document.querySelector('[aria-label="Stop recording"]') as HTMLElement).click();
  await until(() => fake.called('overlay_stop_recording').length === 1, 'stop');
  // Finish now's tooltip says where it leads.
  assert.match(document.querySelector('.pill .finish')!.getAttribute('title')!, /opens the main window/i);
});

test('away from the recorder, a strip says a recording runs, with its time, and that it is paused', async () => {
  root = mount();
  const fake = useFake({
    get_recording_state: { is_recording: true, is_paused: false, is_stopping: false, active_duration: 23, recording_duration: 23 },
    api_get_transcript_config: { provider: 'parakeet', model: 'p', apiKey: null },
    get_provider_presets: [],
    get_language_preference: 'auto',
  });
  render(<SettingsPage />, root);
  await until(() => /● Recording 0:2[3-9]/.test(document.getElementById('recording-strip')?.textContent ?? ''), 'the strip');
  fake.handlers.get_recording_state = { is_recording: true, is_paused: true, is_stopping: false, active_duration: 30, recording_duration: 31 };
  fake.fire('recording-paused', { message: '' });
  await until(() => /Paused 0:30/.test(byId('recording-strip').textContent!), 'paused, at the time it paused');
  fake.fire('recording-stopped', { message: '' });
  await until(() => !document.getElementById('recording-strip'), 'gone with the recording');
});

test('the error page names the log folder and reloads only app pages', async () => {
  root = mount();
  useFake({ get_database_directory: '/home/u/.local/share/com.brannock.corvanepro' });
  history.replaceState(null, '', '/error.html?page=https://evil.example/&reason=load');
  render(<ErrorPage />, root);
  await until(() => document.body.textContent!.includes('/home/u/'), 'the log folder');
  assert.match(document.body.textContent!, /\/home\/u\/\.local\/share\/com\.brannock\.corvanepro\/logs/);
  assert.match(document.body.textContent!, /What failed: \/index\.html/);
});

test('the start-up pages for a file it cannot use name the file, what was found, the kept copies and the logs', () => {
  const file = '/home/u/.local/share/com.brannock.corvanepro/meeting_minutes.sqlite';
  const cases = [
    { reason: 'library-damaged', kept: '/home/u/kept', says: ['is damaged', 'left it as it is', 'Restore it from a backup'] },
    { reason: 'library-no-access', kept: '', says: ['cannot be changed', 'write access'] },
    { reason: 'library-failed', kept: '', says: ['could not be opened', 'start Corvane Pro again'] },
    { reason: 'folder-unlockable', kept: '', says: ['cannot be locked', 'instance.lock'] },
  ];
  for (const c of cases) {
    root = mount();
    const q = new URLSearchParams({ reason: c.reason, file, detail: 'what <b>was</b> found', logs: '/home/u/logs' });
    if (c.kept) q.set('kept', c.kept);
    history.replaceState(null, '', `/error.html?${q}`);
    render(<ErrorPage />, root);
    const page = byId(c.reason);
    const text = page.textContent!;
    for (const part of [file, 'what <b>was</b> found', '/home/u/logs', 'Corvane Pro cannot start', ...c.says])
      assert.ok(text.includes(part), `${c.reason}: ${part} in ${text}`);
    assert.equal(page.querySelector('b'), null, `${c.reason}: the detail is text, not markup`);
    assert.equal(text.includes('/home/u/kept'), !!c.kept, c.reason);
    assert.ok(page.querySelector('button.primary'), `${c.reason}: Quit`);
    render(null, root);
  }
});

test('settings: sections load, a stored key is masked, and a change is saved', async () => {
  root = mount();
  let detectionConfig: Record<string, unknown> = { enabled: true, show_notifications: true, auto_record_start_enabled: true, auto_record_start_delay_seconds: 15 };
  let notificationSettings: Record<string, unknown> = { consent_given: true, notification_preferences: { show_recording_started: true } };
  const fake = useFake({
    api_get_transcript_config: { provider: 'openai', model: 'whisper-1', apiKey: 'sk-secret-123456' },
    get_provider_presets: [
      { name: 'parakeet', displayName: 'Parakeet (Local)', providerType: 'LocalBatch', requiresApiKey: false, requiresBaseUrl: false, defaultModel: 'p', availableModels: [], available: true },
      { name: 'openai', displayName: 'OpenAI', providerType: 'RemoteBatch', requiresApiKey: true, requiresBaseUrl: false, defaultModel: 'whisper-1', defaultBaseUrl: 'https://api.openai.com', availableModels: [], available: true },
    ],
    get_language_preference: 'auto',
    get_custom_words_config: { enabled: true, matching_threshold: 0.2, words: [{ word: 'Corvane', threshold: 0.3, category: null }] },
    save_custom_words_config: null,
    get_meeting_detection_config: () => detectionConfig,
    save_meeting_detection_config: (a: { config: Record<string, unknown> }) => void (detectionConfig = a.config),
    is_meeting_detection_active: true,
    stop_meeting_detection: null,
    start_meeting_detection: null,
    get_notification_settings: () => notificationSettings,
    set_notification_settings: (a: { settings: Record<string, unknown> }) => void (notificationSettings = a.settings),
    show_test_notification: null,
    get_speaker_diarization_config: { enabled: false },
    save_speaker_diarization_config: null,
  });
  history.replaceState(null, '', '/settings.html#transcription');
  render(<SettingsPage />, root);
  await until(() => !!document.getElementById('custom-words'), 'the transcription section');
  assert.doesNotMatch(document.body.innerHTML, /sk-secret-123456/, 'a stored key is never shown whole');
  assert.match(document.body.innerHTML, /••••3456/);
  type(byId<HTMLInputElement>('custom-word'), 'Quillet');
  await settle();
  byId('custom-word-add').click();
  await until(() => fake.called('save_custom_words_config').length === 1, 'the save');
  const words = (fake.called('save_custom_words_config')[0].args.config as { words: { word: string }[] }).words;
  assert.deepEqual(words.map((w) => w.word), ['Corvane', 'Quillet']);
  byId('speaker-identification').click();
  await until(() => fake.called('save_speaker_diarization_config').length === 1, 'the speakers switch');
  assert.deepEqual(fake.called('save_speaker_diarization_config')[0].args, { config: { enabled: true } });

  byId('nav-notifications').click();
  await until(() => !!document.getElementById('detection-enabled'), 'the detection section');
  await until(() => byId('detection-state').textContent === 'Watching for meetings.', 'the detector state');
  fake.handlers.is_meeting_detection_active = false;
  byId('detection-enabled').click();
  await until(() => fake.called('stop_meeting_detection').length === 1, 'the detector to stop with its switch');
  assert.equal((fake.called('save_meeting_detection_config')[0].args.config as { enabled: boolean }).enabled, false);
  await until(() => !document.getElementById('detection-state'), 'no watching state while it is off');
  assert.equal((document.getElementById('auto-start') as HTMLInputElement).disabled, true, 'its options wait while it is off');
  byId('detection-enabled').click();
  // On, but not watching: the page says why, and can start it.
  await until(() => !!document.getElementById('detection-state')?.textContent!.includes('did not start'), 'the reason');

  const countdown = document.querySelector('input[aria-label="Seconds before the recording starts"]') as HTMLInputElement;
  assert.equal(document.querySelectorAll('input[aria-label="Seconds before the recording starts"]').length, 1);
  const saves = fake.called('save_meeting_detection_config').length;
  for (const bad of ['0', '2.5']) {
    countdown.value = bad;
    countdown.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
  }
  assert.equal(fake.called('save_meeting_detection_config').length, saves, 'a countdown that is no whole number of seconds is refused');
  countdown.value = '30';
  countdown.dispatchEvent(new Event('change', { bubbles: true }));
  await until(() => fake.called('save_meeting_detection_config').length === saves + 1, 'the countdown save');
  assert.equal(detectionConfig.auto_record_start_delay_seconds, 30);

  // Notifications off: their options wait, and detection says it waits for them.
  byId('notifications-on').click();
  await until(() => notificationSettings.consent_given === false, 'notifications off');
  await until(() => [...byId('notification-options').querySelectorAll('input')].every((i) => (i as HTMLInputElement).disabled), 'the options to wait');
  await until(() => !!document.getElementById('detection-state')?.textContent!.includes('until notifications are allowed'), 'the consent reason');
  assert.equal(document.getElementById('detection-start'), null, 'nothing else to do than allowing them');
  // Allowed again, the back end watches (it starts with the consent) and the page says so with no second step.
  const starts = fake.called('start_meeting_detection').length;
  fake.handlers.is_meeting_detection_active = true;
  byId('notifications-on').click();
  await until(() => document.getElementById('detection-state')?.textContent === 'Watching for meetings.', 'watching');
  assert.equal(fake.called('start_meeting_detection').length, starts, 'no start asked of the page');

  byId('notification-test').click();
  await until(() => document.body.textContent!.includes('Sent.'), 'the test notice');
  fake.handlers.show_test_notification = () => {
    throw 'Failed to show test notification: no notification server';
  };
  byId('notification-test').click();
  await until(() => document.body.textContent!.includes('no notification server'), 'the failure');
});

// What the settings page's recording section reads as it opens.
const recordingSettings = {
  get_recording_preferences: { save_folder: '/r', auto_save: true, file_format: 'mp4', preferred_mic_device: null, preferred_system_device: null },
  get_audio_devices: [],
  get_recordings_location_info: { path: '/r', totalSizeBytes: 0, freeSpaceBytes: null },
  get_retention_config: { enabledDays: null, mode: 'audio_only', needsPreview: false },
  get_recording_state: { is_recording: false },
};

test('settings: retention shows what a sweep removes and sweeps only once confirmed', async () => {
  root = mount();
  const fake = useFake({
    ...recordingSettings,
    set_retention_config: { enabledDays: 30, mode: 'audio_only', needsPreview: true },
    compute_retention_preview_command: { count: 2, days: 30, meetings: [], mode: 'audio_only', settingKey: '30:audio_only', untranscribedCount: 1 },
    confirm_retention_sweep: {},
  });
  history.replaceState(null, '', '/settings.html#recording');
  render(<SettingsPage />, root);
  await until(() => !!document.getElementById('retention-on'), 'the retention group');
  assert.equal(document.querySelector('[aria-label="Days to keep"]'), null, 'no days while everything is kept');
  byId('retention-on').click();
  await until(() => !!document.querySelector('[aria-label="Days to keep"]'), 'the days');
  type(document.querySelector('[aria-label="Days to keep"]') as HTMLInputElement, '30');
  await settle();
  [...document.querySelectorAll('button')].find((b) => b.textContent === 'Save')!.click();
  await until(() => document.body.textContent!.includes('2 meetings older than 30 days'), 'the preview');
  assert.deepEqual(fake.called('set_retention_config')[0].args, { mode: 'audio_only', days: 30 });
  assert.equal(fake.called('confirm_retention_sweep').length, 0);
  [...document.querySelectorAll('button')].find((b) => b.textContent === 'Clean up now')!.click();
  await settle();
  (document.querySelector('.dialog button.danger') as HTMLElement).click();
  await until(() => fake.called('confirm_retention_sweep').length === 1, 'the sweep');
  assert.deepEqual(fake.called('confirm_retention_sweep')[0].args, { confirm: true, settingKey: '30:audio_only' });

  // Off again: everything is kept from now on.
  fake.handlers.set_retention_config = { enabledDays: null, mode: 'audio_only', needsPreview: false };
  byId('retention-on').click();
  await settle();
  byId('retention-save').click();
  await until(() => fake.called('set_retention_config').length === 2, 'the second save');
  assert.deepEqual(fake.called('set_retention_config')[1].args, { mode: 'audio_only', days: null });
});

test('settings: a move shows the bytes copied, and a destination holding recordings is replaced only once confirmed', async () => {
  root = mount();
  let finish: (v: unknown) => void = () => {};
  const fake = useFake({
    ...recordingSettings,
    select_recording_folder: '/mnt/usb',
    transfer_recordings: (a: { overwrite: boolean }) => {
      if (!a.overwrite) throw 'DESTINATION_EXISTS:/mnt/usb/corvane-recordings';
      return new Promise((r) => (finish = r));
    },
  });
  history.replaceState(null, '', '/settings.html#recording');
  render(<SettingsPage />, root);
  const moveButton = () => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Move…')!;
  await until(() => !!document.getElementById('recordings-folder'), 'the recordings folder');
  moveButton().click();
  await until(() => !!document.querySelector('.dialog'), 'the question whether to replace');
  assert.match(document.querySelector('.dialog')!.textContent!, /\/mnt\/usb\/corvane-recordings/);
  assert.doesNotMatch(document.body.textContent!, /DESTINATION_EXISTS/, 'the raw refusal is not shown');
  assert.equal(fake.called('transfer_recordings').length, 1);
  [...document.querySelectorAll<HTMLButtonElement>('.dialog button')].find((b) => b.textContent === 'Cancel')!.click();
  await until(() => !document.querySelector('.dialog'), 'the dialog to close');
  assert.equal(fake.called('transfer_recordings').length, 1, 'cancelled: nothing is replaced');

  moveButton().click();
  await until(() => !!document.querySelector('.dialog'), 'the question again');
  (document.querySelector('.dialog button.danger') as HTMLElement).click();
  await until(() => fake.called('transfer_recordings').length === 3, 'the move with overwrite');
  assert.deepEqual(fake.called('transfer_recordings')[2].args, { mode: 'move', destination: '/mnt/usb', overwrite: true });
  fake.fire('recordings-transfer-progress', { phase: 'start' });
  fake.fire('recordings-transfer-progress', { bytesCopied: 26214400, bytesTotal: 104857600, phase: 'staging' });
  await settle();
  const bar = document.querySelector('[role="progressbar"][aria-label="Moving the recordings"]')!;
  assert.equal(bar.getAttribute('aria-valuenow'), '25');
  assert.match(document.body.textContent!, /Copied 25 MB of 100 MB/);
  fake.fire('recordings-transfer-progress', { phase: 'done' });
  finish({ bytes: 104857600, files: 3, finalDir: '/mnt/usb/corvane-recordings' });
  await until(() => !document.querySelector('[aria-label="Moving the recordings"]'), 'the move to end');
});

test('settings: a built-in template is copied before it is edited; the copy is validated and saved', async () => {
  root = mount();
  const fake = useFake({
    api_get_model_config: { provider: 'ollama', model: 'llama3.2', whisperModel: 'large-v3' },
    api_get_custom_openai_config: { success: true, data: null, error: null },
    get_ollama_models: () => {
      throw 'Failed after 2 retries: Network error: Cannot connect to http://localhost:11434. Please check if the server is running.. Also tried CLI: not found';
    },
    builtin_ai_list_models: [],
    api_list_templates: [{ id: 'daily_standup', name: 'Daily Standup', description: 'd', is_builtin: true, is_recommended: false }],
    api_get_template_details: { id: 'daily_standup', name: 'Daily Standup', description: 'd', sections: [] },
    api_validate_template: 'Daily Standup',
    api_save_custom_template: 'Daily Standup',
  });
  history.replaceState(null, '', '/settings.html#summaries');
  render(<SettingsPage />, root);
  await until(() => document.body.textContent!.includes('Copy and edit'), 'the templates');
  await until(() => !!document.getElementById('ollama-error'), 'the Ollama note');
  assert.match(byId('ollama-error').querySelector('.error-sentence')!.textContent!, /^No Ollama server answers on this computer\./);
  assert.match(byId('ollama-error').querySelector('details')!.textContent!, /Cannot connect to http:\/\/localhost:11434/, 'the raw text is one click away');
  // Another provider: no word about Ollama.
  const provider = byId<HTMLSelectElement>('settings-summary-provider');
  provider.value = 'openai';
  provider.dispatchEvent(new Event('change', { bubbles: true }));
  await until(() => !document.getElementById('ollama-error'), 'the note to go');
  assert.doesNotMatch(document.body.textContent!, /Ollama server/);
  [...document.querySelectorAll('button')].find((b) => b.textContent === 'Copy and edit')!.click();
  await until(() => !!document.getElementById('template-editor'), 'the editor');
  const editor = byId<HTMLTextAreaElement>('template-editor');
  assert.deepEqual(JSON.parse(editor.value), { name: 'Daily Standup', description: 'd', sections: [] });
  (editor.parentElement!.parentElement!.querySelector('button.primary') as HTMLElement).click();
  await until(() => fake.called('api_save_custom_template').length === 1, 'the save');
  assert.equal(fake.called('api_validate_template').length, 1);
  assert.match(String(fake.called('api_save_custom_template')[0].args.templateId), /^custom_\d+$/);
});

// The integrations snapshot of a running API with no consumers, approvals or
// history: only the network door `lan` told apart.
const quietIntegrations = (lan: Record<string, unknown>) => ({
  api: { enabled: true, running: true, persistFailed: false, failure: null, undo: null },
  doors: {
    loopback: { port: 8420, open: true, holders: [] },
    webhooks: { enabled: false, manualOff: false, open: false, holders: [], localTargets: [] },
    lan,
    deeplinks: { enabled: false },
  },
  consumers: [],
  approvals: [],
  history: [],
  generation: 1,
});

test('settings: integrations show the API, doors, approvals and consumers, and act on them', async () => {
  root = mount();
  const phone = { id: 'c1', kind: 'device', name: '<i>Phone</i>', peerIp: null, scopes: ['read'], reach: 'network', enabled: true, pausedBy: null, active: true, createdAt: '', expiresAt: null, lastUsedAt: null, revokedAt: null, eventSubscriptions: [], destinations: [{ host: 'hooks.example', state: 'pending', decidedAt: null, subscriptions: 1 }], evidence: { state: 'not_configured' } };
  const snapshot = {
    api: { enabled: true, running: false, persistFailed: false, failure: { code: 'port_in_use', message: 'Port 8420 is taken by another program.', retryable: true }, undo: null },
    doors: {
      loopback: { port: 8420, open: true, holders: [] },
      webhooks: { enabled: false, manualOff: false, open: false, holders: [], localTargets: [] },
      lan: { enabled: true, bound: true, manualOff: false, open: true, holders: [], tlsPort: 8421, certFingerprintSha256: 'AB:CD', pairingWindow: null },
      deeplinks: { enabled: false },
    },
    consumers: [
      phone,
      { ...phone, id: 'c3', kind: 'key', name: 'Old script', enabled: false, active: false, destinations: [{ host: 'ok.example', state: 'approved', decidedAt: '', subscriptions: 0 }] },
    ],
    approvals: [
      { id: 'p1', kind: 'device', consumerId: null, who: 'Tablet', what: 'Tablet', requestedScopes: ['read', 'record'], peerIp: '192.0.2.7', createdAt: '', expiresAt: null },
    ],
    history: [],
    generation: 1,
  };
  const fake = useFake({
    get_integrations_snapshot: snapshot,
    approve_pairing: null,
    revoke_consumer: null,
    restart_integrations_engine: null,
    decide_destination: null,
    update_key_grants: phone,
    create_app_key: { consumer: { ...phone, id: 'c2', kind: 'key', name: 'Script' }, secret: 'cvp_once_only' },
    list_audit_recent: [{ id: 'a1', timestamp: '2026-01-05T09:00:00Z', tokenId: 't1', clientName: '<b>Script</b>', operation: 'GET /meetings', resourceId: null, result: 200 }],
  });
  history.replaceState(null, '', '/settings.html#integrations');
  render(<SettingsPage />, root);
  await until(() => !!document.getElementById('api-failure') && !!document.getElementById('audit'), 'the section');
  const button = (text: string, within: ParentNode = document) =>
    [...within.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLElement;
  assert.match(byId('api-state').textContent!, /could not start/);
  assert.match(byId('api-failure').textContent!, /Port 8420 is taken/);
  button('Try again').click();
  await until(() => fake.called('restart_integrations_engine').length === 1, 'the restart');
  assert.match(document.body.textContent!, /<i>Phone<\/i>/, 'names are text');
  assert.equal(byId('audit').querySelector('b'), null, 'audit names are text');

  // A pairing request is approved with the permissions the user leaves ticked.
  const approval = document.querySelector('[data-approval-id="p1"]')!;
  (approval.querySelector('input[value="record"]') as HTMLInputElement).click();
  await settle();
  button('Allow', approval).click();
  await until(() => fake.called('approve_pairing').length === 1, 'the approval');
  assert.deepEqual(fake.called('approve_pairing')[0].args, { pairingId: 'p1', scopes: ['read'] });

  // Each row's switch says its own state.
  const switchText = (id: string) => document.querySelector(`[data-consumer-id="${id}"] label:has(input[role="switch"])`)!.textContent;
  assert.equal(switchText('c1'), 'On');
  assert.equal(switchText('c3'), 'Off');

  // Adding a permission is confirmed, then sent with the consent.
  const consumer = document.querySelector('[data-consumer-id="c1"]')!;
  button('Permissions', consumer).click();
  await settle();
  assert.ok((consumer.querySelector('input[value="delete"]') as HTMLInputElement).disabled, 'no delete over the network');
  (consumer.querySelector('input[value="write"]') as HTMLInputElement).click();
  await settle();
  button('Save', consumer).click();
  await settle();
  assert.equal(fake.called('update_key_grants').length, 0, 'more access is confirmed first');
  (document.querySelector('.dialog button.primary') as HTMLElement).click();
  await until(() => fake.called('update_key_grants').length === 1, 'the grant');
  assert.deepEqual(fake.called('update_key_grants')[0].args, { consumerId: 'c1', scopes: ['read', 'write'], reach: 'network', widenConsent: true });

  // An approved destination can be tested or denied, not allowed again.
  const old = document.querySelector('[data-consumer-id="c3"]')!;
  assert.match(old.querySelector('.destinations')!.textContent!, /ok\.example\s*allowed/);
  assert.ok(button('Send a test', old) && button('Deny', old) && !button('Allow', old));

  button('Allow', consumer).click();
  await until(() => fake.called('decide_destination').length === 1, 'the destination');
  assert.deepEqual(fake.called('decide_destination')[0].args, { consumerId: 'c1', host: 'hooks.example', allow: true });

  button('Revoke', consumer).click();
  await settle();
  assert.equal(fake.called('revoke_consumer').length, 0, 'revoking is confirmed first');
  (document.querySelector('.dialog button.danger') as HTMLElement).click();
  await until(() => fake.called('revoke_consumer').length === 1, 'the revocation');

  // A new key's secret is shown once.
  byId('new-key-create').click();
  await until(() => document.body.textContent!.includes('Give the key a name'), 'the missing name');
  type(byId<HTMLInputElement>('new-key-name'), 'Script');
  await settle();
  byId('new-key-create').click();
  await until(() => !!document.getElementById('new-key-secret'), 'the secret');
  assert.deepEqual(fake.called('create_app_key')[0].args, { name: 'Script', scopes: ['read'], reach: 'computer', expiresInDays: 90 });
  assert.match(byId('new-key-secret').textContent!, /cvp_once_only/);
});

test('integrations: pairing needs the network door: off or closed by hand, the page offers to open it, then pairs', async () => {
  const lanOn = { enabled: true, bound: true, manualOff: false, open: false, holders: [], tlsPort: 8421, certFingerprintSha256: null, pairingWindow: null };
  for (const [door, command, args] of [
    [{ ...lanOn, enabled: false, bound: false }, 'set_lan_enabled', { enabled: true }],
    [{ ...lanOn, manualOff: true, bound: false }, 'set_door_off', { door: 'lan', off: false }],
  ] as const) {
    root = mount();
    let lan: Record<string, unknown> = door;
    const snapshot = () => quietIntegrations(lan);
    const fake = useFake({
      get_integrations_snapshot: snapshot,
      [command]: () => {
        lan = lanOn;
        return snapshot().doors;
      },
      open_pairing_window: () => {
        lan = { ...lanOn, pairingWindow: { code: null, expiresAt: '2026-01-05T09:10:00+00:00', host: null } };
        return lan.pairingWindow;
      },
      list_audit_recent: [],
    });
    history.replaceState(null, '', '/settings.html#integrations');
    render(<SettingsPage />, root);
    await until(() => !!document.getElementById('pairing-needs-lan'), `the door's notice (${command})`);
    assert.equal(document.getElementById('pairing-start'), null, 'no pairing while nothing listens');
    assert.match(byId('pairing-needs-lan').textContent!, /pair through the network door/);
    byId('pairing-lan-on').click();
    await until(() => !!document.getElementById('pairing-start'), 'pairing, once the door is on');
    assert.deepEqual(fake.called(command)[0].args, args);
    assert.equal(document.getElementById('pairing-needs-lan'), null);
    byId('pairing-start').click();
    await until(() => !!document.getElementById('pairing-open'), 'the open window');
    render(null, root);
  }
});

test("integrations: the network door's line says whether its listener listens, and who uses it", () => {
  const lan = { enabled: true, bound: true, manualOff: false, open: false, holders: [], tlsPort: 8421, certFingerprintSha256: null, pairingWindow: null };
  const phone = { id: 'c1', name: 'Phone', kind: 'device' };
  const cases: [Record<string, unknown>, boolean, string][] = [
    [{}, true, 'Open: listening on port 8421. No paired device uses it.'],
    [{ open: true, holders: [phone] }, true, 'Open: listening on port 8421. Used by Phone.'],
    [{ pairingWindow: { code: null, expiresAt: '2026-01-05T09:10:00Z', host: null } }, true, 'Open: listening on port 8421. No paired device uses it yet; devices can ask to pair.'],
    [{ bound: false, manualOff: true }, true, 'Closed by you: nothing listens on the network.'],
    [{ bound: false }, true, 'Closed: not listening yet.'],
    [{ bound: false }, false, 'Closed: nothing listens while the API is not running.'],
  ];
  for (const [change, running, text] of cases) {
    const s = quietIntegrations({ ...lan, ...change });
    s.api.running = running;
    assert.equal(lanState(s as unknown as IntegrationsSnapshot), text, JSON.stringify(change));
  }
});

test('integrations: each row says whether its key works now, why not, and until when', () => {
  const now = new Date('2026-03-01T12:00:00Z');
  const base = { id: 'k', kind: 'key', name: 'k', peerIp: null, scopes: ['read'], reach: 'computer', enabled: true, pausedBy: null, active: true, createdAt: '', expiresAt: null, lastUsedAt: null, revokedAt: null, eventSubscriptions: [], destinations: [], evidence: { state: 'not_configured' } } as const;
  const cases: [Partial<ConsumerView>, boolean, RegExp][] = [
    [{}, true, /^On, not used yet\. Never expires\.$/],
    [{ expiresAt: '2026-06-01T00:00:00Z' }, true, /^On, not used yet\. Expires .*2026/],
    [{ active: false, pausedBy: 'expired', expiresAt: '2026-01-01T00:00:00Z' }, false, /^On, but paused: its key expired\. Expired /],
    [{ active: false, pausedBy: 'api_off' }, false, /^On, but paused: the API is off\./],
    [{ active: false, enabled: false }, false, /^Off: switched off here\. Never expires\.$/],
    [{ active: false, enabled: false, revokedAt: '2026-02-01T00:00:00Z' }, false, /^Revoked /],
  ];
  for (const [change, on, text] of cases) {
    const state = consumerState({ ...base, ...change } as ConsumerView, now);
    assert.equal(state.on, on, JSON.stringify(change));
    assert.match(state.text, text, JSON.stringify(change));
  }
});

test('sample notes: each links from its built-in template and renders its notes as sanitised Markdown', async () => {
  for (const sample of SAMPLES) {
    root = mount();
    render(<SampleNote template={sample.template} />, root);
    await settle();
    assert.equal(byId('sample-text').querySelector('script'), null);
    assert.ok(byId('sample-text').querySelector('h3'), sample.template);
    assert.match(samplePage(sample.template), /^\/sample-[a-z-]+\.html$/);
    render(null, root);
  }
  assert.equal(SAMPLES.length, 4);
});

test('settings: AI assistants found on this computer are added with the permissions picked, and removed once confirmed', async () => {
  root = mount();
  const empty = quietIntegrations({ enabled: false, bound: false, manualOff: false, open: false, holders: [], tlsPort: 8421, certFingerprintSha256: null, pairingWindow: null });
  const fake = useFake({
    get_integrations_snapshot: empty,
    list_audit_recent: [],
    mcp_detect_clients: [
      { id: 'claude', name: 'Claude Desktop', installed: true, entry_present: false, token_file: null, supported: true },
      { id: 'cursor', name: 'Cursor', installed: true, entry_present: true, token_file: '/t', supported: true },
      { id: 'zed', name: 'Zed', installed: false, entry_present: false, token_file: null, supported: true },
    ],
    mcp_client_grant: { read: true, record: true, write: false, delete: false },
    mcp_install: null,
    mcp_uninstall: null,
  });
  history.replaceState(null, '', '/settings.html#integrations');
  render(<SettingsPage />, root);
  await until(() => !!document.querySelector('[data-client-id="claude"]') && document.body.textContent!.includes('added: Read meetings, Start and stop recordings'), 'the assistants');
  const row = (id: string) => document.querySelector(`[data-client-id="${id}"]`) as HTMLElement;
  const button = (el: HTMLElement, text: string) => [...el.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLElement;
  assert.match(row('zed').textContent!, /not found on this computer/);
  assert.equal(row('zed').querySelector('button'), null);
  button(row('claude'), 'Add').click();
  await settle();
  (row('claude').querySelector('input[value="write"]') as HTMLInputElement).click();
  await settle();
  button(row('claude'), 'Add').click();
  await until(() => fake.called('mcp_install').length === 1, 'the install');
  assert.deepEqual(fake.called('mcp_install')[0].args, { clientId: 'claude', grant: { read: true, record: false, write: true, delete: false } });

  button(row('cursor'), 'Remove').click();
  await settle();
  assert.equal(fake.called('mcp_uninstall').length, 0, 'removal is confirmed first');
  (document.querySelector('.dialog button.danger') as HTMLElement).click();
  await until(() => fake.called('mcp_uninstall').length === 1, 'the removal');
  assert.deepEqual(fake.called('mcp_uninstall')[0].args, { clientId: 'cursor' });
});

test('settings: the shortcut is taken before it is saved; keys another program holds are refused and not stored', async () => {
  root = mount();
  const fake = useFake({
    get_global_shortcut_config: { enabled: false, custom_shortcut: null },
    get_default_shortcut: 'Alt+M',
    is_shortcut_registered: false,
    register_global_shortcut: (a: Record<string, unknown>) => {
      if (a.shortcutString === 'Ctrl+Q') throw 'Failed to register shortcut Ctrl+Q: already taken';
      return null;
    },
    save_global_shortcut_config: null,
  });
  history.replaceState(null, '', '/settings.html#shortcut');
  render(<SettingsPage />, root);
  await until(() => !!document.getElementById('shortcut-keys'), 'the section');
  assert.equal(byId<HTMLInputElement>('shortcut-keys').value, 'Alt+M');
  assert.equal(byId('shortcut-state').textContent, 'Off.');
  fake.handlers.get_global_shortcut_config = { enabled: true, custom_shortcut: null };
  fake.handlers.is_shortcut_registered = true;
  byId('shortcut-enabled').click();
  await until(() => fake.called('save_global_shortcut_config').length === 1, 'the save');
  assert.deepEqual(fake.called('register_global_shortcut')[0].args, { shortcutString: 'Alt+M' });
  await until(() => byId('shortcut-state').textContent === 'The keys are active.', 'the active state');
  type(byId<HTMLInputElement>('shortcut-keys'), 'Ctrl+Q');
  await settle();
  ([...document.querySelectorAll('button')].find((b) => b.textContent === 'Save keys') as HTMLElement).click();
  await until(() => !!document.getElementById('shortcut-error'), 'the refusal');
  assert.match(byId('shortcut-error').textContent!, /already taken/);
  assert.equal(fake.called('save_global_shortcut_config').length, 1, 'refused keys are not stored');
});

test("settings: the free edition's meetings are offered for import only when it left a database with data, with what came of it", async () => {
  for (const [answer, offered] of [
    [null, false],
    [{ exists: true, size: 4096 }, true],
  ] as const) {
    root = mount();
    let refuse = true;
    const fake = useFake({
      get_recording_state: { is_recording: false, is_paused: false, is_stopping: false },
      get_database_directory: '/home/u/.local/share/com.brannock.corvanepro',
      check_community_edition_database: answer,
      import_community_edition_meetings: () => {
        if (refuse) throw 'A recordings transfer is in progress. Try again in a moment.';
        return { imported: 3, skipped_existing: 1, files_copied: 2 };
      },
    });
    history.replaceState(null, '', '/settings.html#about');
    render(<SettingsPage />, root);
    await until(() => document.body.textContent!.includes('Open the data folder'), 'the about section');
    await settle();
    if (!offered) {
      assert.equal(document.getElementById('import-community-meetings'), null, 'nothing to import');
      render(null, root);
      continue;
    }
    await until(() => !!document.getElementById('import-community-meetings'), 'the offer');
    byId('import-community-meetings').click();
    await until(() => !!document.getElementById('community-import-error'), 'the refusal');
    assert.match(byId('community-import-error').textContent!, /transfer is in progress/);
    refuse = false;
    byId('import-community-meetings').click();
    await until(() => !!document.getElementById('community-import-outcome'), 'the outcome');
    assert.equal(byId('community-import-outcome').textContent, 'Imported 3 meetings, 2 folders copied; 1 meeting was here already.');
    assert.equal(document.getElementById('community-import-error'), null, 'the old error is gone');
    assert.equal(fake.called('import_community_edition_meetings').length, 2);
    render(null, root);
  }
});
