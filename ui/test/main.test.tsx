// The main window's states: loading, first launch, an error, an empty and a
// full library, search, the recorder idle (with its checks) and recording.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import { render } from 'preact';
import { MainWindow } from '../src/pages/main/MainWindow';
import { importTitle } from '../src/pages/main/Library';
import { byId, mount, settle, type, until, useFake } from './dom';

const base = {
  check_first_launch: false,
  get_onboarding_status: null,
  api_get_meetings: [],
  jobs_list: [],
  get_recording_state: {
    is_recording: false,
    is_paused: false,
    is_active: false,
    is_stopping: false,
    recording_duration: null,
    active_duration: null,
    total_pause_duration: 0,
    current_pause_duration: null,
  },
  get_audio_devices: [
    { name: 'Built-in Mic', device_type: 'Input' },
    { name: 'Speakers', device_type: 'Output' },
  ],
  get_recording_preferences: {
    save_folder: '/r',
    auto_save: true,
    file_format: 'mp4',
    preferred_mic_device: 'Built-in Mic',
    preferred_system_device: null,
  },
  api_get_transcript_config: { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null },
  get_language_preference: 'auto',
  parakeet_get_available_models: [{ name: 'parakeet-tdt-0.6b-v3-int8', size_mb: 670, status: 'Available' }],
  get_provider_presets: [],
};

const stored = {
  version: '1.0',
  completed: false,
  current_step: 1,
  completed_steps: { welcome: true, permissions: false, llm_choice: false, ollama_setup: false, model_download: false, completion: false, pro_features: false, all_set: false },
  step_data: { llm_choice: null, ollama_installed: false, permissions: {} },
  last_updated: '2026-01-01T00:00:00+00:00',
};

let root: HTMLElement;
afterEach(() => render(null, root));

test('first launch shows the onboarding and creating the library moves on', async () => {
  root = mount();
  const fake = useFake({ ...base, check_first_launch: true, initialize_fresh_database: null, whisper_init: null, whisper_get_available_models: [] });
  render(<MainWindow />, root);
  await until(() => byId('status').textContent === 'First launch', 'first launch');
  byId('create-db').click();
  await until(() => document.body.textContent!.includes('How should meetings be transcribed?'), 'the model step');
  assert.equal(fake.called('initialize_fresh_database').length, 1);
});

test("the free edition's library, when it left one with data, is offered for import with its models", async () => {
  const path = '/home/u/.local/share/com.brannock.corvane/meeting_minutes.sqlite';
  for (const [answer, models, offered, words] of [
    [{ exists: true, size: 4096 }, { exists: true, model_count: 2 }, true, /and 2 model files/],
    [{ exists: true, size: 4096 }, null, true, /left a meeting library on this computer\. You can bring it along/],
    [null, { exists: true, model_count: 2 }, false, null],
  ] as const) {
    root = mount();
    const fake = useFake({
      ...base,
      check_first_launch: true,
      check_community_edition_database: answer,
      get_community_edition_database_path: path,
      check_community_edition_models: models,
      // The back end says so when the models were not copied along.
      import_and_initialize_database: () => {
        if (models) fake.fire('model-migration-error', 'Failed to create directory /d/models: Permission denied');
        return null;
      },
      whisper_init: null,
      whisper_get_available_models: [],
    });
    render(<MainWindow />, root);
    await until(() => !!document.getElementById('create-db'), 'the welcome');
    await settle();
    if (!offered) {
      assert.equal(document.getElementById('import-community-db'), null, 'nothing to import');
      assert.equal(fake.called('get_community_edition_database_path').length, 0);
      render(null, root);
      continue;
    }
    await until(() => !!document.getElementById('import-community-db'), 'the offer');
    assert.match(byId('community-found').textContent!, words!);
    byId('import-community-db').click();
    await until(() => document.body.textContent!.includes('How should meetings be transcribed?'), 'the model step');
    assert.deepEqual(fake.called('import_and_initialize_database').map((c) => c.args), [{ legacyDbPath: path }]);
    if (models) assert.match(byId('onboarding-models-error').textContent!, /model files were not copied: Failed to create directory \/d\/models/);
    else assert.equal(document.getElementById('onboarding-models-error'), null);
    render(null, root);
  }
});

test('a failed library creation says why, where the user acted', async () => {
  root = mount();
  useFake({
    ...base,
    check_first_launch: true,
    initialize_fresh_database: () => {
      throw 'Failed to create database: disk full';
    },
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('create-db'), 'the welcome');
  byId('create-db').click();
  await until(() => !!document.getElementById('welcome-error'), 'the error');
  assert.match(byId('welcome-error').textContent!, /disk full/);
});

test('an unfinished walkthrough resumes at its stored step, but never past a missing library', async () => {
  for (const [first, step, shown] of [
    [false, 2, 'Which devices should be recorded?'],
    [false, 4, 'Offer to record when a call starts'],
    [false, 3, 'Who should write the summaries?'],
    [true, 2, 'Welcome to Corvane Pro'],
  ] as const) {
    root = mount();
    useFake({ ...base, check_first_launch: first, get_onboarding_status: { ...stored, current_step: step } });
    render(<MainWindow />, root);
    await until(() => document.body.textContent!.includes(shown), `step ${step}, first launch ${first}`);
    render(null, root);
  }
});

test('the last step stores the walkthrough as finished and updates the tray; a refused store keeps it open and says so', async () => {
  root = mount();
  let refuse = true;
  const fake = useFake({
    ...base,
    get_onboarding_status: { ...stored, current_step: 3 },
    save_onboarding_status_cmd: () => {
      if (refuse) throw 'Failed to save onboarding status: Failed to save onboarding store to disk: read-only';
      return null;
    },
    complete_onboarding: null,
    update_tray_for_onboarding: null,
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('summary-skip'), 'the last step');
  byId('summary-skip').click();
  await until(() => !!document.getElementById('onboarding-save-error'), 'the refusal');
  assert.match(byId('onboarding-save-error').textContent!, /read-only/);
  assert.equal(fake.called('complete_onboarding').length, 0);
  assert.ok(document.getElementById('summary-skip'), 'the walkthrough stays open');

  refuse = false;
  byId('summary-skip').click();
  await until(() => byId('status').textContent === 'Ready', 'the recorder');
  const saved = fake.called('save_onboarding_status_cmd').at(-1)!.args.status as { current_step: number; completed_steps: { llm_choice: boolean } };
  assert.equal(saved.current_step, 9);
  assert.equal(saved.completed_steps.llm_choice, true);
  assert.equal(fake.called('complete_onboarding').length, 1);
  assert.equal(fake.called('update_tray_for_onboarding').length, 1);
});

test('the back end not answering at start shows the error and a way to retry', async () => {
  root = mount();
  useFake({
    ...base,
    check_first_launch: () => {
      throw 'database locked';
    },
  });
  render(<MainWindow />, root);
  await until(() => byId('status').textContent!.startsWith('Not ready'), 'the error state');
  assert.match(document.body.textContent!, /database locked/);
});

test('an empty library says how to start; a full one lists newest first with badges', async () => {
  root = mount();
  const fake = useFake(base);
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('meetings-empty'), 'the empty library');
  assert.equal(byId('status').textContent, 'Ready');
  // The focus rests in the search field, where a stray Enter does nothing; never on Record.
  await until(() => document.activeElement === document.getElementById('library-search'), 'the search field to have the focus on load');

  const older = { id: 'm1', title: 'Older', created_at: '2026-01-01T10:00:00Z', duration_seconds: 600 };
  const newer = { id: 'm2', title: '<b>Newer</b>', created_at: '2026-02-01T10:00:00Z', status: 'interrupted', duration_seconds: 30 };
  fake.handlers.api_get_meetings = [older, newer];
  fake.fire('meeting-created', { meetingId: 'm2' });
  await until(() => !!document.getElementById('meeting-list'), 'the list');
  const items = [...byId('meeting-list').querySelectorAll('li')];
  assert.deepEqual(
    items.map((li) => li.getAttribute('data-meeting-id')),
    ['m2', 'm1'],
  );
  // Titles are text: markup in them is shown, never run.
  assert.match(items[0].textContent!, /<b>Newer<\/b>/);
  assert.equal(items[0].querySelector('b'), null);
  assert.match(items[0].textContent!, /Interrupted/);
  assert.match(items[0].textContent!, /30 s/);
  assert.match(items[1].textContent!, /10 min/);

  // An interrupted meeting's audio rebuilt after the start is longer than
  // its last checkpoint: the row follows it without a restart.
  fake.handlers.api_get_meetings = [older, { ...newer, duration_seconds: 35.5 }];
  fake.fire('meeting-audio-rebuilt', { meetingId: 'm2' });
  await until(() => /35 s/.test(byId('meeting-list').querySelector('li')!.textContent!), 'the rebuilt length in the row');
});

test('the meeting being recorded is marked Paused in the library while its recording is', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    api_get_meetings: [{ id: 'm1', title: 'Live one', created_at: '2026-02-01T10:00:00Z', status: 'recording' }],
    get_recording_state: { ...base.get_recording_state, is_recording: true, is_paused: true, active_duration: 12 },
  });
  render(<MainWindow />, root);
  const badge = () => document.querySelector('#meeting-list .badge')?.textContent;
  await until(() => badge() === 'Paused', 'Paused as the page opens on a paused recording');
  fake.fire('recording-resumed', { message: '' });
  await until(() => badge() === 'Recording', 'Recording once resumed');
  fake.fire('recording-paused', { message: '' });
  await until(() => badge() === 'Paused', 'Paused again');
});

test('search shows hits with the matched words marked', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    api_search_transcripts: ({ query }: Record<string, unknown>) => [
      { id: 'm1', title: 'Budget', matchContext: `we review the ${query} numbers`, timestamp: 't', audioStartTime: 65 },
    ],
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('library-search'), 'search');
  type(byId<HTMLInputElement>('library-search'), 'quarterly');
  await until(() => !!document.getElementById('search-results'), 'results');
  const hit = byId('search-results').querySelector('li')!;
  assert.equal(hit.querySelector('mark')!.textContent, 'quarterly');
  assert.match(hit.textContent!, /1:05/);
  assert.deepEqual(fake.called('api_search_transcripts')[0].args, { query: 'quarterly' });
});

test('a missing model shows the warning with its fix before recording', async () => {
  root = mount();
  useFake({
    ...base,
    parakeet_get_available_models: [{ name: 'parakeet-tdt-0.6b-v3-int8', size_mb: 670, status: 'Missing' }],
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('record-warning'), 'the warning');
  assert.match(byId('record-warning').textContent!, /not downloaded/);
  // The fix says where it leads: the download is in Settings.
  const fix = byId('record-warning').querySelector('a, button')!;
  assert.equal(fix.textContent, 'Download in Settings');
  assert.equal(byId<HTMLSelectElement>('mic-select').value, 'Built-in Mic');
});

// The back end of a recording the recorder starts, meeting-1 once started.
function recordingBackEnd(more: Record<string, unknown>): Record<string, unknown> {
  let started = false;
  return {
    ...base,
    start_recording: () => {
      started = true;
      return null;
    },
    get_recording_meeting_id: () => (started ? 'meeting-1' : null),
    start_audio_level_monitoring: null,
    stop_audio_level_monitoring: null,
    ...more,
  };
}

test('recording: start, live lines with labels, a track notice, pause, then stop opens the meeting', async () => {
  root = mount();
  const fake = useFake(recordingBackEnd({
    get_recording_meeting_name: 'Meeting 1',
    pause_recording: null,
    stop_recording: { outcome: 'stopped' },
  }));
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('record-button'), 'Record');
  byId('record-button').click();
  await settle();
  fake.fire('recording-started', { meetingId: 'meeting-1', message: '', devices: ['Built-in Mic', 'Speakers'], start_time: 0 });
  await until(() => !!document.getElementById('recording-view'), 'the recording view');
  assert.deepEqual(fake.called('start_recording')[0].args, {
    micDeviceName: 'Built-in Mic',
    systemDeviceName: null,
    meetingName: null,
  });
  const update = { text: 'Hello there', timestamp: '', source: 'mic', sequence_id: 1, chunk_start_time: 0, is_partial: true, confidence: 1, audio_start_time: 3, audio_end_time: 4, duration: 1 };
  fake.fire('transcript-update', update);
  fake.fire('transcript-update', { ...update, text: 'Hello there, everyone', is_partial: false });
  fake.fire('transcript-update', { ...update, sequence_id: 2, source: 'system', speaker: 'Speaker 2', text: 'Hi!' });
  fake.fire('recording-track-status', { track: 'mic', state: 'failed', reason: 'device lost', gap_ms: null });
  // The microphone's device was lost: the move to the default input is said, and so is a move that failed.
  fake.fire('mic-device-switched', { device_name: 'USB Headset' });
  fake.fire('mic-swap-failed', { device_name: 'Built-in Mic', error: 'Failed to create mic stream: device busy' });
  await settle();
  const live = byId('live-transcript').textContent!;
  assert.match(live, /Microphone switched to USB Headset\./);
  assert.match(live, /The microphone could not be switched to Built-in Mic \(Failed to create mic stream: device busy\)\./);
  assert.match(live, /Microphone.*Hello there, everyone/);
  assert.doesNotMatch(live, /Hello there(?!,)/);
  assert.match(live, /Speaker 2.*Hi!/);
  assert.match(live, /Microphone lost — recording continues with system audio/);
  // Both tracks are metered: the system audio reads through its output.
  assert.deepEqual(fake.called('start_audio_level_monitoring')[0].args, { deviceNames: ['Built-in Mic', 'Speakers'] });
  fake.fire('audio-levels', {
    timestamp: 1,
    levels: [
      { device_name: 'Built-in Mic', device_type: 'input', rms_level: 0.1, peak_level: 0.2, is_active: true },
      { device_name: 'Speakers', device_type: 'output', rms_level: 0.3, peak_level: 0.6, is_active: true },
    ],
  });
  await until(
    () => document.querySelector('[aria-label="System audio level"]')?.getAttribute('aria-valuenow') === '0.6',
    'the system meter',
  );
  assert.equal(document.querySelector('[aria-label="Microphone level"]')!.getAttribute('aria-valuenow'), '0.2');
  await until(() => byId('status').textContent === 'Recording', 'screen readers to hear that it records');

  byId('pause-button').click();
  await until(() => byId('pause-button').textContent!.includes('Resume'), 'paused');
  await until(() => byId('status').textContent === 'Recording paused', 'the status of a paused recording');

  const opened: string[] = [];
  const assign = window.location.assign;
  (window.location as { assign: (u: string) => void }).assign = (u: string) => opened.push(u);
  try {
    byId('stop-button').click();
    await until(() => opened.length > 0, 'the meeting page');
    assert.equal(opened[0], '/meeting-details.html?id=meeting-1');
  } finally {
    (window.location as { assign: unknown }).assign = assign;
  }
});

test('a refused start shows the back end\'s reason by the Record button', async () => {
  root = mount();
  useFake({
    ...base,
    start_recording: () => {
      throw 'Failed to start recording: Recording already in progress';
    },
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('record-button'), 'Record');
  byId('record-button').click();
  await until(() => !!document.getElementById('record-error'), 'the error');
  assert.match(byId('record-error').textContent!, /already in progress/);
});

test('a refused start says one sentence: the warning row when it explains the refusal, else the first sentence of the reason', async () => {
  root = mount();
  let status = 'Available';
  useFake({
    ...base,
    parakeet_get_available_models: () => [{ name: 'parakeet-tdt-0.6b-v3-int8', size_mb: 670, status }],
    start_recording: () => {
      throw status === 'Missing'
        ? 'Recording cannot start: No transcription models are available. Please download a model to enable transcription.'
        : 'Recording cannot start: the microphone is busy. Close the other program and try again.';
    },
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('record-button'), 'Record');
  byId('record-button').click();
  await until(() => !!document.getElementById('record-error'), 'the refusal');
  assert.equal(byId('record-error').querySelector('.error-sentence')!.textContent, 'Recording cannot start: the microphone is busy.');
  assert.match(byId('record-error').querySelector('details')!.textContent!, /Close the other program/);
  // The model went missing since the page was opened: the warning row says why, and nothing else does.
  status = 'Missing';
  byId('record-button').click();
  await until(() => !!document.getElementById('record-warning'), 'the warning');
  await settle();
  assert.equal(document.getElementById('record-error'), null, 'one sentence, not two stacked');
  assert.match(byId('record-warning').textContent!, /not downloaded/);
  assert.equal(byId('record-warning').getAttribute('role'), 'alert');
});

test('links from other programs: launch links are taken, a record request is asked first, a held quit explains itself', async () => {
  root = mount();
  const fake = useFake({ ...base, deeplink_drain_launch_links: null, start_recording: null, force_quit_app: null });
  render(<MainWindow />, root);
  await until(() => fake.called('deeplink_drain_launch_links').length === 1, 'the launch links');
  assert.deepEqual(fake.called('deeplink_drain_launch_links')[0].args, { channel: 'app' });

  fake.fire('deeplink-record-request', 'start');
  await until(() => !!document.querySelector('.dialog'), 'the question');
  assert.equal(fake.called('start_recording').length, 0, 'nothing starts before the user agrees');
  (document.querySelector('.dialog button.primary') as HTMLElement).click();
  await until(() => fake.called('start_recording').length === 1, 'the start');
  assert.deepEqual(fake.called('start_recording')[0].args, { micDeviceName: 'Built-in Mic', systemDeviceName: null, meetingName: null });

  fake.fire('quit-blocked-by-active-work', { has_recording: true, active_job_count: 2, has_transfer: true, transfer_kind: 'transfer' });
  await until(() => !!document.querySelector('.dialog'), 'the quit question');
  const text = document.querySelector('.dialog')!.textContent!;
  assert.match(text, /a recording is running: quitting ends it, and what it has recorded so far is kept/);
  assert.match(text, /The recording is saved up to this moment and stays in the library as an interrupted meeting\./);
  assert.doesNotMatch(text, /cut short/);
  assert.match(text, /2 background jobs are still working/);
  assert.match(text, /the recordings folder is being moved/);
  (document.querySelector('.dialog button.danger') as HTMLElement).click();
  await until(() => fake.called('force_quit_app').length === 1, 'the forced quit');
});

test('a second copy of the recordings found at launch is named once per folder, and nothing is deleted', async () => {
  root = mount();
  const fake = useFake({ ...base });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('record-button'), 'the main window');
  await settle();
  fake.fire('recordings-cleanup-double-store', { path: '/home/u/Music/corvane-recordings' });
  fake.fire('recordings-cleanup-double-store', { path: '/mnt/old/corvane-recordings' });
  fake.fire('recordings-cleanup-double-store', { path: '/mnt/old/corvane-recordings' });
  await until(() => !!document.getElementById('recordings-copies'), 'the notice');
  const items = [...byId('recordings-copies').querySelectorAll('li')].map((li) => li.textContent);
  assert.deepEqual(items, ['/home/u/Music/corvane-recordings', '/mnt/old/corvane-recordings']);
  const calls = fake.calls.length;
  [...byId('recordings-copies').querySelectorAll('button')].find((b) => b.textContent === 'Close')!.click();
  await until(() => !document.getElementById('recordings-copies'), 'the notice to close');
  assert.equal(fake.calls.length, calls, 'closing it asks nothing of the app');
});

test('a stop whose meeting the library could not take says what keeps it, in place of saved, and opens nothing', async () => {
  root = mount();
  const note = "Corvane couldn't add this meeting to the library: another program is holding the database.";
  let recordingNow = false;
  const fake = useFake({
    ...base,
    start_recording: () => {
      recordingNow = true;
      return null;
    },
    get_recording_meeting_id: () => (recordingNow ? 'meeting-3' : null),
    get_recording_meeting_name: 'Meeting 3',
    start_audio_level_monitoring: null,
    stop_audio_level_monitoring: null,
    stop_recording: () => {
      recordingNow = false;
      fake.fire('recording-stopping-finished', { meetingId: 'meeting-3', message: note, inLibrary: false });
      return { outcome: 'stopped' };
    },
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('record-button'), 'Record');
  byId('record-button').click();
  await settle();
  fake.fire('recording-started', { meetingId: 'meeting-3', message: '', devices: ['Built-in Mic'], start_time: 0 });
  await until(() => !!document.getElementById('stop-button'), 'the recording view');
  const opened: string[] = [];
  const assign = window.location.assign;
  (window.location as { assign: (u: string) => void }).assign = (u: string) => opened.push(u);
  try {
    byId('stop-button').click();
    await until(() => !!document.getElementById('record-saved'), 'the stop\'s word');
    assert.equal(byId('record-saved').textContent, note);
    assert.equal(byId('record-saved').querySelector('button'), null, 'no meeting to open in the library');
    assert.deepEqual(opened, []);
  } finally {
    (window.location as { assign: unknown }).assign = assign;
  }
});

test('a stop from elsewhere shows its progress here, then offers the saved meeting', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    get_recording_state: { ...base.get_recording_state, is_recording: true, is_active: true, active_duration: 12 },
    get_recording_meeting_id: 'meeting-7',
    get_recording_meeting_name: 'Standup',
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('recording-view'), 'the recording view');
  assert.equal(byId<HTMLInputElement>('recording-title').value, 'Standup');
  fake.fire('recording-stopping-started', true);
  fake.fire('recording-shutdown-progress', { stage: 'saving', message: 'Saving the audio', progress: 60 });
  await until(() => !!document.getElementById('stopping'), 'the stop progress');
  assert.match(byId('stopping').textContent!, /Saving the audio/);
  fake.handlers.get_recording_state = base.get_recording_state;
  fake.fire('recording-stopping-finished', { meetingId: 'meeting-7' });
  await until(() => !!document.getElementById('record-saved'), 'the saved notice');
  const opened: string[] = [];
  const assign = window.location.assign;
  (window.location as { assign: (u: string) => void }).assign = (u: string) => opened.push(u);
  try {
    (byId('record-saved').querySelector('button') as HTMLElement).click();
    assert.deepEqual(opened, ['/meeting-details.html?id=meeting-7']);
  } finally {
    (window.location as { assign: unknown }).assign = assign;
  }
});

test('a stop that kept less than the whole meeting says what it kept, and still offers the meeting', async () => {
  root = mount();
  const note = "This meeting's folder was gone when the recording stopped. Corvane made it again.";
  const fake = useFake({
    ...base,
    get_recording_state: { ...base.get_recording_state, is_recording: true, is_active: true, active_duration: 5 },
    get_recording_meeting_id: 'meeting-8',
    get_recording_meeting_name: 'Retro',
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('recording-view'), 'the recording view');
  fake.fire('recording-stopping-started', true);
  fake.handlers.get_recording_state = base.get_recording_state;
  fake.fire('recording-stopping-finished', { meetingId: 'meeting-8', message: note });
  await until(() => !!document.getElementById('record-saved'), 'the stop\'s word');
  assert.equal(byId('record-saved').querySelector('.spacer')!.textContent, note);
  assert.doesNotMatch(byId('record-saved').textContent!, /stopped and saved/);
  assert.ok(byId('record-saved').querySelector('button'), 'the meeting is in the library');
});

test('keyboard: Ctrl+F searches, Ctrl+, opens settings', async () => {
  root = mount();
  useFake(base);
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('library-search'), 'the library');
  await until(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true }));
    return document.activeElement?.id === 'library-search';
  }, 'Ctrl+F to reach the search box');
  const opened: string[] = [];
  const assign = window.location.assign;
  (window.location as { assign: (u: string) => void }).assign = (u: string) => opened.push(u);
  try {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true }));
    assert.deepEqual(opened, ['/settings.html']);
  } finally {
    (window.location as { assign: unknown }).assign = assign;
  }
});

test('jobs in progress show their stage and progress, cancel, and a failure in place', async () => {
  root = mount();
  const fake = useFake({ ...base, jobs_cancel: null, jobs_pause: null, jobs_resume: null });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('meetings-empty'), 'the library');
  // Only "job-created" carries the whole job; the other events what changed.
  const job = { id: 'j1', kind: 'import', state: 'queued', displayTitle: 'Board call.m4a', provider: 'parakeet', model: null, meetingId: null, stage: '', progress: null, message: null, error: null, createdAt: '' };
  fake.fire('job-created', job);
  fake.fire('job-progress', { id: 'j1', stage: 'transcribing', progress: 1, message: 'Transcribing window 2 of 5' });
  await until(() => !!document.querySelector('[aria-label="Jobs in progress"]'), 'the job');
  const box = document.querySelector('[aria-label="Jobs in progress"]')!;
  await until(() => /Board call\.m4a.*Transcribing window 2 of 5/.test(box.textContent!), 'its stage');
  // Jobs report percent: 1 is one percent, not all of it.
  assert.equal(box.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow'), '1');
  fake.fire('job-progress', { id: 'j1', stage: 'transcribing', progress: 40, message: 'Transcribing window 3 of 5' });
  await until(() => box.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow') === '40', 'the progress');
  const button = (text: string) => [...box.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLElement;
  button('Pause').click();
  await until(() => fake.called('jobs_pause').length === 1, 'the pause');
  fake.fire('job-paused', { id: 'j1', kind: 'import', state: 'paused' });
  await until(() => !!button('Resume'), 'the paused job');
  button('Resume').click();
  await until(() => fake.called('jobs_resume').length === 1, 'the resume');
  assert.deepEqual(fake.called('jobs_resume')[0].args, { id: 'j1' });
  button('Cancel').click();
  await until(() => fake.called('jobs_cancel').length === 1, 'the cancel');
  assert.deepEqual(fake.called('jobs_cancel')[0].args, { id: 'j1' });
  fake.fire('job-failed', { id: 'j1', kind: 'import', error: 'The file has no audio track' });
  await until(
    () => document.querySelector('[aria-label="Jobs in progress"]')?.textContent!.includes('Board call.m4aThe file has no audio track') ?? false,
    'the failure, with its job',
  );
  assert.equal(fake.called('jobs_list').length, 1, 'the events were enough');
});

test('import: a picked file is checked, then queued with its title, engine and language; a dropped one is checked by path', async () => {
  root = mount();
  const info = { path: '/home/u/Board call.m4a', filename: 'Board call', duration_seconds: 1800, size_bytes: 31457280, format: 'm4a' };
  const fake = useFake({
    ...base,
    select_and_validate_audio_command: info,
    validate_audio_file_command: () => {
      throw "Cannot read file 'notes.txt': not an audio file";
    },
    start_import_audio_command: { message: 'Import enqueued', jobId: 'j1' },
    get_language_preference: 'de',
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('meetings-empty'), 'the library');
  byId('import-button').click();
  await until(() => !!document.getElementById('import-panel'), 'the import panel');
  assert.match(byId('import-panel').textContent!, /Board call\.m4a · 30 min/);
  assert.equal(byId<HTMLInputElement>('import-title').value, 'Board call');
  assert.equal(byId<HTMLSelectElement>('import-provider').value, 'parakeet', 'the settings engine first');
  type(byId<HTMLInputElement>('import-title'), '  ');
  await settle();
  byId('import-start').click();
  await until(() => !!document.getElementById('import-error'), 'the empty title');
  type(byId<HTMLInputElement>('import-title'), 'Board call, January');
  await settle();
  byId('import-start').click();
  await until(() => fake.called('start_import_audio_command').length === 1, 'the import');
  assert.deepEqual(fake.called('start_import_audio_command')[0].args, {
    sourcePath: '/home/u/Board call.m4a',
    title: 'Board call, January',
    provider: 'parakeet',
    model: 'parakeet-tdt-0.6b-v3-int8',
    language: 'de',
  });
  await until(() => !document.getElementById('import-panel'), 'the panel to close');
  fake.fire('import-warning', { warning: 'No speech was found.', details: 'The meeting is empty.' });
  await until(() => !!document.getElementById('import-notice'), 'the warning');

  // A drop is checked by its path, and a refusal shows where the user acted.
  const drop = new Event('drop', { bubbles: true }) as Event & { dataTransfer: unknown };
  drop.dataTransfer = { getData: () => 'file:///home/u/notes.txt', types: ['text/uri-list'] };
  window.dispatchEvent(drop);
  await until(() => fake.called('validate_audio_file_command').length === 1, 'the check');
  assert.deepEqual(fake.called('validate_audio_file_command')[0].args, { path: '/home/u/notes.txt' });
  await until(() => !!document.getElementById('import-error')?.textContent!.includes('not an audio file'), 'the refusal');
  assert.equal(document.getElementById('import-panel'), null);
});

// Copies of one recording in other formats: the import panel's title tells
// them apart from the meetings and the imports on their way (by the format,
// then a number), so that the library and corvane-pro list them apart.
test('an import takes its file name as title, with its format when a meeting has that name already', async () => {
  for (const [stem, format, taken, title] of [
    ['quarterly-review', 'mp3', [], 'quarterly-review'],
    ['quarterly-review', 'm4a', ['quarterly-review'], 'quarterly-review (M4A)'],
    ['quarterly-review', 'mkv', ['Quarterly-Review ', 'quarterly-review (M4A)'], 'quarterly-review (MKV)'],
    ['quarterly-review', 'm4a', ['quarterly-review', 'quarterly-review (M4A)', 'quarterly-review (M4A) 2'], 'quarterly-review (M4A) 3'],
    ['', 'wav', [], 'Imported audio'],
  ] as [string, string, string[], string][])
    assert.equal(importTitle(stem, format, taken), title, `${stem}.${format} beside ${JSON.stringify(taken)}`);

  root = mount();
  const fake = useFake({
    ...base,
    api_get_meetings: [{ id: 'm1', title: 'quarterly-review', created_at: '2026-01-01T10:00:00Z', duration_seconds: 17 }],
    jobs_list: [{ id: 'j1', kind: 'import', state: 'queued', displayTitle: 'quarterly-review (M4A)', progress: 0, stage: '', createdAt: '' }],
    validate_audio_file_command: ({ path }: Record<string, unknown>) => ({
      path,
      filename: 'quarterly-review',
      duration_seconds: 17,
      size_bytes: 1000,
      format: String(path).split('.').pop(),
    }),
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('meeting-list'), 'the library');
  // Dropped, as the list stands now (the drop's handler outlives the first render).
  const drop = new Event('drop', { bubbles: true }) as Event & { dataTransfer: unknown };
  drop.dataTransfer = { getData: () => 'file:///home/u/quarterly-review.mkv', types: ['text/uri-list'] };
  window.dispatchEvent(drop);
  await until(() => !!document.getElementById('import-panel'), 'the import panel');
  assert.equal(byId<HTMLInputElement>('import-title').value, 'quarterly-review (MKV)');
  assert.equal(fake.called('validate_audio_file_command').length, 1);
});

// The stop's end is what gives the meeting its final state: the library's
// row is read again then, not at "recording-stopped" part way through.
test("the library's row of a recording stopped from elsewhere loses its Recording badge at the stop's end", async () => {
  root = mount();
  let state = 'recording';
  const fake = useFake({ ...base, api_get_meetings: () => [{ id: 'm1', title: 'Standup', created_at: '2026-01-01T10:00:00Z', status: state }] });
  render(<MainWindow />, root);
  await until(() => !!document.querySelector('#meeting-list .badge-recording'), 'the recording badge');
  fake.fire('recording-stopped', { folder_path: '/r/Standup', meeting_name: 'Standup', message: '' });
  await settle();
  state = 'completed';
  fake.fire('recording-stopping-finished', { meetingId: 'm1' });
  await until(() => !document.querySelector('#meeting-list .badge'), 'the badge to go');
});

// What the user types as the title is never merged with the name the
// recording started with, however late that arrives; a rename from
// elsewhere still shows. A notice says its sentence, with its detail.
test("recording: a title typed before the recording's own name arrives stays as typed; notices say their sentence", async () => {
  root = mount();
  let giveName: (n: string) => void = () => undefined;
  const fake = useFake(recordingBackEnd({
    get_recording_meeting_name: () => new Promise((resolve) => (giveName = resolve)),
    set_recording_meeting_name: null,
  }));
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('record-button'), 'Record');
  byId('record-button').click();
  await until(() => !!document.getElementById('recording-view'), 'the recording view');
  fake.fire('recording-started', { meetingId: 'meeting-1', message: '', devices: ['Built-in Mic', 'Speakers'], start_time: 0 });
  const field = byId<HTMLInputElement>('recording-title');
  // Emptied and left, as a field is cleared (focus, then blur), before the name came.
  field.dispatchEvent(new FocusEvent('focus'));
  field.dispatchEvent(new FocusEvent('blur'));
  giveName('Meeting 1');
  await settle(10);
  assert.equal(field.value, '', 'the late name did not go into a field the user has worked');
  assert.equal(field.placeholder, 'Meeting 1', 'it shows as the placeholder');
  field.dispatchEvent(new FocusEvent('focus'));
  type(field, 'Engineering sync');
  await settle();
  assert.equal(field.value, 'Engineering sync');
  field.dispatchEvent(new FocusEvent('blur'));
  await until(() => fake.called('set_recording_meeting_name').length === 1, 'the rename');
  assert.deepEqual(fake.called('set_recording_meeting_name')[0].args, { meetingName: 'Engineering sync' });
  // A rename from elsewhere shows.
  fake.fire('meeting-title-updated', { meetingId: 'meeting-1', title: 'Board sync' });
  await until(() => field.value === 'Board sync', 'the rename from elsewhere');

  fake.fire('recording-notice', {
    code: 'system_output_moved',
    severity: 'warn',
    track: 'system',
    reason: 'The sound now plays on another output, so the other side of the call is no longer recorded. Switch the sound back.',
    detail: 'recording Virtual_Speaker, now playing on Second_Speaker',
  });
  fake.fire('recording-notice', {
    code: 'paused_after_sleep',
    severity: 'warn',
    track: null,
    reason: 'Your computer slept for less than a minute. Nothing was recorded.',
    detail: 'less than a minute',
  });
  await settle();
  const notices = [...document.querySelectorAll('#live-transcript .notice-line')].map((n) => n.textContent!);
  assert.equal(notices.length, 2, notices.join(' | '));
  assert.match(notices[0], /no longer recorded\. Switch the sound back\. \(recording Virtual_Speaker, now playing on Second_Speaker\)$/);
  assert.match(notices[1], /— Your computer slept for less than a minute\. Nothing was recorded\.$/);
});

const recordingNow = {
  ...base.get_recording_state,
  is_recording: true,
  is_active: true,
  recording_duration: 40,
  active_duration: 36,
};
const historyLine = (seq: number, at: number, text: string, speaker = 'mic') => ({
  id: `seg_${seq}`,
  text,
  audio_start_time: at,
  audio_end_time: at + 2,
  duration: 2,
  display_time: '10:00:00',
  wall_clock_rfc3339: '2026-01-01T10:00:00Z',
  confidence: 1,
  sequence_id: seq,
  speaker,
});

test('back on the recorder mid-recording: the lines so far, both tracks metered again, and new lines follow once', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    get_recording_state: recordingNow,
    get_recording_meeting_id: 'meeting-3',
    get_recording_meeting_name: 'New Meeting · 6:07 AM',
    get_transcript_history: [historyLine(1, 2, 'Good morning everyone'), historyLine(2, 5, 'Hello from the call', 'system')],
    is_audio_level_monitoring: false,
    get_active_audio_output: { device_name: 'Speakers', is_bluetooth: false, sample_rate: 48000, device_type: 'Speaker' },
    get_recording_preferences: { ...base.get_recording_preferences, preferred_system_device: null },
    start_audio_level_monitoring: null,
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('live-transcript')?.textContent!.includes('Hello from the call'), 'the lines so far');
  const live = byId('live-transcript').textContent!;
  assert.match(live, /0:02 Microphone.*Good morning everyone.*0:05 System audio.*Hello from the call/);
  assert.equal(byId<HTMLInputElement>('recording-title').value, 'New Meeting · 6:07 AM');
  assert.match(byId('record-timer').textContent!, /^0:3[67]$/);
  // The meter was not running: the recorded devices are metered again.
  await until(() => fake.called('start_audio_level_monitoring').length === 1, 'the meters');
  assert.deepEqual(fake.called('start_audio_level_monitoring')[0].args, { deviceNames: ['Built-in Mic', 'Speakers'] });
  // A line known from the history and then delivered live is shown once.
  const update = { text: 'Hello from the call', timestamp: '', source: 'system', sequence_id: 2, chunk_start_time: 0, is_partial: false, confidence: 1, audio_start_time: 5, audio_end_time: 7, duration: 2 };
  fake.fire('transcript-update', update);
  fake.fire('transcript-update', { ...update, sequence_id: 3, text: 'And a new one', audio_start_time: 8 });
  await until(() => byId('live-transcript').textContent!.includes('And a new one'), 'the new line');
  assert.equal(byId('live-transcript').textContent!.split('Hello from the call').length, 2);
  await until(() => byId('status').textContent === 'Recording', 'the status');
});

test('a meter still running is kept: its events say which tracks it reads', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    get_recording_state: recordingNow,
    get_recording_meeting_id: 'meeting-3',
    get_recording_meeting_name: 'Standup',
    get_transcript_history: [],
    is_audio_level_monitoring: true,
    start_audio_level_monitoring: null,
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('recording-view'), 'the recording view');
  await until(() => fake.called('is_audio_level_monitoring').length === 1, 'the meter asked');
  fake.fire('audio-levels', {
    timestamp: 1,
    levels: [
      { device_name: 'USB Headset', device_type: 'input', rms_level: 0.2, peak_level: 0.4, is_active: true },
      { device_name: 'HDMI Output', device_type: 'output', rms_level: 0.1, peak_level: 0.3, is_active: true },
    ],
  });
  await until(() => byId('meters').textContent!.includes('HDMI Output'), 'the tracks');
  assert.match(byId('meters').textContent!, /USB Headset.*HDMI Output/);
  assert.equal(document.querySelector('[aria-label="System audio level"]')!.getAttribute('aria-valuenow'), '0.3');
  assert.equal(fake.called('start_audio_level_monitoring').length, 0);
});

test('paused, the timer stands still; Ctrl+Shift+R records and stops', async () => {
  root = mount();
  let state = { ...recordingNow, is_paused: true, is_active: false, current_pause_duration: 3 };
  const fake = useFake({
    ...base,
    get_recording_state: () => state,
    get_recording_meeting_id: 'meeting-4',
    get_recording_meeting_name: 'Retro',
    get_transcript_history: [],
    is_audio_level_monitoring: true,
    stop_audio_level_monitoring: null,
    stop_recording: { outcome: 'stopped' },
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('recording-view'), 'the recording view');
  await until(() => byId('record-timer').textContent === '0:36', 'the time');
  await until(() => byId('status').textContent === 'Recording paused', 'the status');
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(byId('record-timer').textContent, '0:36', 'no tick while paused');

  const opened: string[] = [];
  const assign = window.location.assign;
  (window.location as { assign: (u: string) => void }).assign = (u: string) => opened.push(u);
  try {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'R', ctrlKey: true, shiftKey: true }));
    await until(() => opened.length > 0, 'the stop');
    assert.equal(fake.called('stop_recording').length, 1);
    assert.equal(opened[0], '/meeting-details.html?id=meeting-4');
  } finally {
    (window.location as { assign: unknown }).assign = assign;
  }

  render(null, root);
  root = mount();
  state = base.get_recording_state as unknown as typeof state;
  const idle = useFake({ ...base, start_recording: null });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('record-button'), 'Record');
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'R', ctrlKey: true, shiftKey: true }));
  await until(() => idle.called('start_recording').length === 1, 'the start');
});

test('search groups its hits under their meeting, and waits for the typing to stop before saying nothing matches', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    api_search_transcripts: ({ query }: Record<string, unknown>) =>
      query === 'engin'
        ? [
            { id: 'm1', title: 'Engineering sync', matchContext: 'Engineering sync', timestamp: '2026-01-01T10:00:00Z', kind: 'title' },
            { id: 'm2', title: 'Budget', matchContext: 'the engineers agreed', timestamp: 't', audioStartTime: 65, kind: 'text' },
            { id: 'm1', title: 'Engineering sync', matchContext: 'engines first', timestamp: 't', audioStartTime: 12, kind: 'text' },
            { id: 'm2', title: 'Budget', matchContext: 'more engineering', timestamp: 't', audioStartTime: 70, kind: 'text' },
            { id: 'm3', title: 'Retro', matchContext: 'Speaker: Engin', timestamp: 't', audioStartTime: 3, kind: 'speaker' },
            { id: 'm2', title: 'Budget', matchContext: 'Speaker: Engine room', timestamp: 't', audioStartTime: 1, kind: 'channel' },
          ]
        : [],
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('library-search'), 'search');
  type(byId<HTMLInputElement>('library-search'), 'eng');
  await until(() => fake.called('api_search_transcripts').length === 1, 'the first search');
  await settle();
  // Typing on: no "nothing matches" for a word half typed.
  assert.equal(document.getElementById('search-empty'), null);
  type(byId<HTMLInputElement>('library-search'), 'engin');
  await until(() => !!document.getElementById('search-results'), 'results');
  // One group per meeting, in the order the search first names it, each hit under it once.
  const groups = [...byId('search-results').querySelectorAll('section')];
  assert.deepEqual(groups.map((g) => g.getAttribute('aria-label')), ['Engineering sync', 'Budget', 'Retro']);
  const kinds = (g: Element) => [...g.querySelectorAll('li')].map((li) => li.getAttribute('data-kind'));
  assert.deepEqual(groups.map(kinds), [['text'], ['text', 'text', 'channel'], ['speaker']]);
  assert.equal(groups[0].querySelector('.hit-meeting mark')!.textContent, 'Engin', 'a title hit marks the head');
  assert.equal(groups[1].querySelector('.hit-meeting mark'), null);
  assert.match(groups[1].querySelector('.hit-meeting')!.textContent!, /Budget.*3 matches/);
  assert.match(groups[1].querySelector('li')!.textContent!, /1:05.*the engineers agreed/);
  assert.match(groups[1].querySelectorAll('li')[2].textContent!, /Speaker: Engine room/);

  type(byId<HTMLInputElement>('library-search'), 'zzz');
  await until(() => !!document.getElementById('search-empty'), 'nothing matches, once the typing stopped');
  assert.match(byId('search-empty').textContent!, /Nothing matches “zzz”/);
});

test('jobs: one compact row each with the meeting title; failed ones dismissed together', async () => {
  root = mount();
  const failed = (id: string, meetingId: string, error: string) => ({
    id,
    kind: 'diarization',
    state: 'failed',
    displayTitle: 'Identifying speakers',
    provider: '',
    model: null,
    meetingId,
    stage: '',
    progress: null,
    message: null,
    error,
    createdAt: '',
  });
  let jobs = [failed('j1', 'm1', 'Diarization models missing.'), failed('j2', 'm2', 'The audio file is gone.')];
  const fake = useFake({
    ...base,
    api_get_meetings: [
      { id: 'm1', title: 'Quarterly review', created_at: '2026-01-01T10:00:00Z' },
      { id: 'm2', title: 'Standup', created_at: '2026-01-02T10:00:00Z' },
    ],
    jobs_list: () => jobs,
    jobs_dismiss: ({ id }: Record<string, unknown>) => {
      jobs = jobs.filter((j) => j.id !== id);
      return null;
    },
  });
  render(<MainWindow />, root);
  await until(() => !!document.querySelector('[aria-label="Failed jobs"]'), 'the failed jobs');
  const box = document.querySelector('[aria-label="Failed jobs"]')!;
  const rows = [...box.querySelectorAll('.job-failed')].map((r) => r.textContent);
  assert.deepEqual(rows, [
    'Identifying speakers · Quarterly reviewDiarization models missing.Retry',
    'Identifying speakers · StandupThe audio file is gone.Retry',
  ]);
  byId('dismiss-failed-jobs').click();
  await until(() => !document.querySelector('[aria-label="Jobs in progress"]'), 'the jobs gone');
  assert.deepEqual(fake.called('jobs_dismiss').map((c) => c.args.id), ['j1', 'j2']);
});

test('jobs: a failed import is retried from its manifest, a failed speaker identification with its meeting; the retried one gives way', async () => {
  root = mount();
  const job = (id: string, kind: string, meetingId: string | null, error: string) => ({
    id,
    kind,
    state: 'failed',
    displayTitle: kind === 'import' ? 'Board call' : 'Identifying speakers',
    provider: '',
    model: null,
    meetingId,
    stage: '',
    progress: null,
    message: null,
    error,
    createdAt: '',
    isRetryable: true,
    supersededBy: null as string | null,
  });
  let jobs = [job('j1', 'import', null, 'The engine stopped.'), job('j2', 'diarization', 'm2', 'The audio file is gone.')];
  const fake = useFake({
    ...base,
    api_get_meetings: [{ id: 'm2', title: 'Standup', created_at: '2026-01-02T10:00:00Z' }],
    jobs_list: () => jobs,
    jobs_retry: ({ id }: Record<string, unknown>) => {
      jobs = jobs.map((j) => (j.id === id ? { ...j, supersededBy: 'j3' } : j));
      return 'j3';
    },
    jobs_retry_diarization: () => {
      throw 'Another background job is currently running or paused. Finish or cancel it before retrying.';
    },
  });
  render(<MainWindow />, root);
  await until(() => document.querySelectorAll('.job-failed').length === 2, 'the failed jobs');
  (document.querySelector('[aria-label="Retry: Board call"]') as HTMLButtonElement).click();
  await until(() => fake.called('jobs_retry').length === 1, 'the retry');
  assert.deepEqual(fake.called('jobs_retry')[0].args, { id: 'j1' });
  await until(() => document.querySelectorAll('.job-failed').length === 1, 'the retried job gone from the failures');
  (document.querySelector('.job-failed [aria-label^="Retry:"]') as HTMLButtonElement).click();
  await until(() => fake.called('jobs_retry_diarization').length === 1, 'the speaker retry');
  assert.deepEqual(fake.called('jobs_retry_diarization')[0].args, { id: 'j2', meetingId: 'm2' });
  await until(() => !!document.getElementById('import-error'), 'the refusal');
  assert.match(byId('import-error').textContent!, /Another background job/);
  assert.equal(fake.called('jobs_dismiss').length, 0, 'a retry dismisses nothing');
});
