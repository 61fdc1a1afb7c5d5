// The meeting page: loading, a meeting that cannot be read, an empty
// transcript, and a full one (play from a line, edit a line, rename, the
// summary's generate/progress/cancel/render, delete).
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import { render } from 'preact';
import { MeetingPage, lineAt } from '../src/pages/meeting/MeetingPage';
import { byId, mount, settle, type, until, useFake } from './dom';

const lines = [
  { id: 't1', text: 'Good morning.', timestamp: '', audio_start_time: 0, audio_end_time: 2, speaker: 'Ana' },
  { id: 't2', text: 'Revenue grew <b>ten</b> percent.', timestamp: '', audio_start_time: 2.5, audio_end_time: 6, speaker: 'Ben' },
];
const meeting = { id: 'm1', title: 'Weekly sync', created_at: '2026-01-05T09:00:00Z', updated_at: '', transcripts: lines };
const idle = { status: 'idle', meetingName: 'Weekly sync', meeting_id: 'm1', start: null, end: null, data: null, error: null, regenerationFailed: false };
const base = {
  api_get_meeting: meeting,
  get_recording_state: { is_recording: false },
  api_get_meeting_audio_path: '/rec/m1/audio.mp4',
  start_audio_streaming_server: { baseUrl: 'http://127.0.0.1:9876/k' },
  get_audio_file_url: 'http://127.0.0.1:9876/k/m1/audio.mp4',
  api_get_summary: idle,
  api_list_templates: [
    { id: 'standard_meeting', name: 'Standard Meeting Notes', description: '', is_builtin: true, is_recommended: true },
  ],
  api_get_model_config: { provider: 'custom-openai', model: 'stand-in', whisperModel: 'large-v3' },
  get_meeting_speakers: { hasSpeakerDiarization: false, speakers: [] },
  get_resolved_speaker_labels: { enabled: true, host_label: 'Host', guest_label: 'Guest' },
  get_meeting_speaker_labels: { host_label: null, guest_label: null },
  jobs_list: [],
};

let root: HTMLElement;
afterEach(() => render(null, root));

test('a meeting that cannot be read says so and offers the way back', async () => {
  root = mount();
  useFake({ ...base, api_get_meeting: () => { throw 'Meeting not found: m9'; } });
  render(<MeetingPage meetingId="m9" />, root);
  await until(() => !!document.getElementById('meeting-error'), 'the error');
  assert.match(byId('meeting-error').textContent!, /Meeting not found: m9/);
});

test('an empty transcript says so; Generate is offered anyway', async () => {
  root = mount();
  useFake({ ...base, api_get_meeting: { ...meeting, transcripts: [] }, api_get_meeting_audio_path: null });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => document.body.textContent!.includes('This meeting has no transcript'), 'the empty state');
  assert.match(document.body.textContent!, /No audio file/);
});

test('the transcript plays from a line, shows text as text and saves an edit', async () => {
  root = mount();
  const fake = useFake({ ...base, api_update_transcript_segments: { updated: 1 } });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('player'), 'the player');
  const player = byId<HTMLAudioElement>('player');
  assert.equal(player.getAttribute('src'), 'http://127.0.0.1:9876/k/m1/audio.mp4');
  assert.deepEqual(fake.called('get_audio_file_url')[0].args, { path: '/rec/m1/audio.mp4' });
  const second = document.querySelector('[data-line-id="t2"]') as HTMLElement;
  assert.equal(second.querySelector('b'), null, 'transcript text is never HTML');
  (player as { play: () => Promise<void> }).play = () => Promise.resolve();
  second.click();
  assert.equal(player.currentTime, 2.5);

  (second.querySelector('button') as HTMLElement).click();
  await settle();
  type(second.querySelector('textarea') as unknown as HTMLInputElement, 'Revenue grew 10 percent.');
  await settle();
  (second.querySelector('button.primary') as HTMLElement).click();
  await until(() => !second.querySelector('textarea'), 'the edit to close');
  assert.deepEqual(fake.called('api_update_transcript_segments')[0].args, {
    meetingId: 'm1',
    updates: [{ id: 't2', text: 'Revenue grew 10 percent.' }],
  });
  assert.match(second.textContent!, /10 percent/);
});

test('the line playing is the last one started', () => {
  assert.equal(lineAt(lines, 0), 't1');
  assert.equal(lineAt(lines, 2.4), 't1');
  assert.equal(lineAt(lines, 3), 't2');
});

test('rename saves the title; delete asks first and can keep the files', async () => {
  root = mount();
  const fake = useFake({ ...base, api_save_meeting_title: { message: 'ok' }, api_delete_meeting: { status: 'success' } });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('meeting-title'), 'the title');
  // The header's far end, where the recorder's Stop sat as the page opened
  // after a stop, holds only what shows the meeting; what changes or
  // removes it comes before, set apart.
  const header = [...document.querySelector('.meeting-head > .row')!.children].flatMap((c) =>
    c.matches('button') ? [c] : c.matches('.menu') ? [c.querySelector('button')!] : [],
  );
  assert.deepEqual(header.map((b) => b.textContent!.trim()), ['Retranscribe', 'Delete', 'Folder', 'Export']);
  const title = byId<HTMLInputElement>('meeting-title');
  type(title, 'Quarterly review');
  await settle();
  title.dispatchEvent(new Event('blur'));
  await until(() => fake.called('api_save_meeting_title').length === 1, 'the rename');
  assert.deepEqual(fake.called('api_save_meeting_title')[0].args, { meetingId: 'm1', title: 'Quarterly review' });

  byId('delete-button').click();
  await settle();
  assert.ok(document.querySelector('[role="dialog"]'));
  assert.equal(fake.called('api_delete_meeting').length, 0, 'nothing is deleted before the confirmation');
  const opened: string[] = [];
  const assign = window.location.assign;
  (window.location as { assign: (u: string) => void }).assign = (u: string) => opened.push(u);
  try {
    (document.querySelector('.dialog button.danger') as HTMLElement).click();
    await until(() => opened.length > 0, 'the way back');
  } finally {
    (window.location as { assign: unknown }).assign = assign;
  }
  assert.deepEqual(fake.called('api_delete_meeting')[0].args, { meetingId: 'm1', deleteFiles: false });
});

test('a summary is generated with progress and cancel, then rendered and editable', async () => {
  root = mount();
  let state: Record<string, unknown> = idle;
  const fake = useFake({
    ...base,
    api_get_summary: () => state,
    api_process_transcript: () => {
      state = { ...idle, status: 'processing' };
      return { run_id: 'r1' };
    },
    api_cancel_summary: { message: 'cancelled' },
    api_save_meeting_summary: null,
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('summary-generate'), 'Generate');
  byId('summary-generate').click();
  await until(() => !!document.getElementById('summary-progress'), 'the progress');
  const args = fake.called('api_process_transcript')[0].args;
  assert.equal(args.model, 'custom-openai');
  assert.equal(args.modelName, 'stand-in');
  assert.equal(args.templateId, 'standard_meeting');
  assert.match(String(args.text), /\[0:02\] Ben: Revenue grew/);
  fake.fire('summary-progress', { meetingId: 'm1', processId: 'r1', current: 1, total: 3 });
  await until(() => byId('summary-progress').textContent!.includes('Part 1 of 3'), 'the chunk count');
  assert.ok(document.getElementById('summary-cancel'));

  state = { ...idle, status: 'completed', data: { markdown: '# Minutes\n\n- Revenue **up**\n<script>x()</script>' } };
  fake.fire('summary-completed', { meetingId: 'm1' });
  await until(() => !!document.getElementById('summary-text'), 'the summary');
  assert.equal(byId('summary-text').querySelector('script'), null);
  assert.equal(byId('summary-text').querySelector('strong')!.textContent, 'up');

  byId('summary-edit').click();
  await settle();
  assert.equal(document.activeElement, byId('summary-editor'), 'Edit puts the focus in its text');
  type(byId<HTMLInputElement>('summary-editor'), '# Minutes\n\nEdited.');
  await settle();
  byId('summary-save').click();
  await until(() => fake.called('api_save_meeting_summary').length === 1, 'the save');
  assert.deepEqual(fake.called('api_save_meeting_summary')[0].args, {
    meetingId: 'm1',
    summary: { markdown: '# Minutes\n\nEdited.' },
  });
});

test('a failed summary shows its reason; a failed regeneration says the old one is kept, and why', async () => {
  root = mount();
  let summary: Record<string, unknown> = { ...idle, status: 'completed', data: { markdown: 'Old summary' }, regenerationFailed: true };
  const fake = useFake({ ...base, api_get_summary: () => summary });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('summary-text'), 'the summary');
  assert.match(byId('summary-regeneration-failed').textContent!, /previous summary is kept/);
  // A message sits under the buttons it is about: it never pushes them down as it appears.
  const below = (button: string, message: Element) =>
    !!(byId(button).compareDocumentPosition(message) & Node.DOCUMENT_POSITION_FOLLOWING);
  assert.ok(below('summary-regenerate', byId('summary-regeneration-failed')), 'the message above Regenerate');
  // The run that just failed names its reason, in one sentence with the details behind it.
  fake.fire('summary-completed', { meetingId: 'm1', regenerationFailed: true, error: 'LLM API request failed: Incorrect API key provided: sk-...' });
  await until(() => !!document.querySelector('#summary-regeneration-failed .error-sentence'), 'the reason');
  assert.equal(document.querySelector('#summary-regeneration-failed .error-sentence')!.textContent, 'The service refused the API key. Check the key in Settings.');
  // A first summary that failed: its stored reason, explained the same way.
  summary = { ...idle, status: 'failed', error: 'LLM API request failed: Incorrect API key provided: sk-...' };
  fake.fire('summary-failed', { meetingId: 'm1' });
  await until(() => /The summary failed: The service refused the API key/.test(byId('summary').textContent!), 'the first failure');
  assert.ok(below('summary-generate', byId('summary').querySelector('.error-text')!), 'the message above Generate');
});

test('a summary older than the transcript\'s last edit or retranscription says so; a newer one does not', async () => {
  root = mount();
  const written = { ...idle, status: 'completed', data: { markdown: 'The summary' }, generatedAt: '2026-01-05T10:00:00+00:00' };
  // Retranscribed after the summary: said when the page opens.
  let fake = useFake({ ...base, api_get_meeting: { ...meeting, transcript_changed_at: '2026-01-05T10:05:00+00:00' }, api_get_summary: written });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('summary-text') && !!document.getElementById('summary-stale'), 'the note');
  assert.match(byId('summary-stale').textContent!, /transcript was changed after this summary was written/);
  render(null, root);

  // Edited before the summary was written: no note, until a line is edited here.
  root = mount();
  fake = useFake({
    ...base,
    api_get_meeting: { ...meeting, transcript_changed_at: '2026-01-05T09:55:00+00:00' },
    api_get_summary: written,
    api_update_transcript_segments: { updated: 1 },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('summary-text'), 'the summary');
  assert.equal(document.getElementById('summary-stale'), null);
  const line = document.querySelector('[data-line-id="t1"]') as HTMLElement;
  (line.querySelector('button') as HTMLElement).click();
  await settle();
  type(line.querySelector('textarea') as unknown as HTMLInputElement, 'Good morning, all.');
  await settle();
  (line.querySelector('button.primary') as HTMLElement).click();
  await until(() => fake.called('api_update_transcript_segments').length === 1 && !!document.getElementById('summary-stale'), 'the note after the edit');
});

test('transcript gaps show where they happened, why, offer a retranscription from there and can be dismissed', async () => {
  root = mount();
  const gap = (startS: number, endS: number, reason: string) => ({ startS, endS, speechS: endS - startS, chunks: 1, reason });
  const fake = useFake({
    ...base,
    get_transcript_gaps: {
      // between the two lines; after the last line (the service failed to the
      // end); an import's unread end, where there is no audio to transcribe
      gaps: [
        gap(1, 2.4, 'timed_out'),
        gap(7, 12.2, 'transcription_failed'),
        gap(12.2, 30, 'only 0:12 of 0:30 could be read; the rest of the file is damaged or missing'),
      ],
      transcription: null,
      dismissedAt: null,
    },
    dismiss_transcript_gap: null,
    api_get_transcript_config: { provider: 'openai', model: 'whisper-1', apiKey: null },
    get_language_preference: 'auto',
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => document.querySelectorAll('#transcript .gap-notice').length === 3, 'the gap notices');
  const rows = [...byId('transcript').children].map((el) => el.getAttribute('data-line-id') ?? 'gap');
  assert.deepEqual(rows.slice(-5), ['t1', 'gap', 't2', 'gap', 'gap']);
  const notices = document.querySelectorAll('#transcript .gap-notice');
  const last = notices[1];
  assert.match(last.textContent!, /0:07–0:13: part of the transcript is missing here \(the transcription failed while recording; the audio is kept\)/);
  assert.match(notices[2].textContent!, /0:12–0:30: .*only 0:12 of 0:30 could be read/);
  assert.equal(notices[2].querySelector('.transcribe-gap'), null, 'no audio to transcribe past what the file held');

  // "Transcribe from here" opens the retranscription on the gap's start.
  (last.querySelector('.transcribe-gap') as HTMLElement).click();
  await until(() => !!document.getElementById('retranscribe-panel'), 'the panel');
  const radios = byId('retranscribe-panel').querySelectorAll('input[type="radio"]');
  assert.equal((radios[1] as HTMLInputElement).checked, true, 'from a time, not the whole meeting');
  const from = byId('retranscribe-panel').querySelector('input[aria-label^="Retranscribe from"]') as HTMLInputElement;
  assert.equal(from.value, '0:07');
  // Once a retranscription has filled them, the gaps are read again: gone.
  fake.handlers.get_transcript_gaps = { gaps: [], transcription: null, dismissedAt: null };
  fake.fire('retranscription-complete', { scope_id: 's', meeting_id: 'm1', segments_count: 3 });
  await until(() => !document.querySelector('#transcript .gap-notice'), 'the gaps read again');
});

test('a meeting whose whole transcript failed still shows its gap, until dismissed', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    api_get_meeting: { ...meeting, transcripts: [] },
    get_transcript_gaps: {
      gaps: [{ startS: 0.5, endS: 20, speechS: 12, chunks: 4, reason: 'transcription_failed' }],
      transcription: null,
      dismissedAt: null,
    },
    dismiss_transcript_gap: null,
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.querySelector('#transcript .gap-notice'), 'the gap notice');
  assert.match(byId('transcript').textContent!, /0:00–0:20: part of the transcript is missing here/);
  assert.match(byId('transcript').textContent!, /This meeting has no transcript/);
  const dismiss = [...document.querySelectorAll('#transcript .gap-notice button')].find((b) => b.textContent === 'Dismiss');
  (dismiss as HTMLElement).click();
  await until(() => !document.querySelector('#transcript .gap-notice'), 'the dismissal');
  assert.deepEqual(fake.called('dismiss_transcript_gap')[0].args, { meetingId: 'm1' });
});

const speaker = (id: number, name: string, extra: Record<string, unknown> = {}) => ({
  meetingSpeakerId: id, boundProfileId: null, bindingSource: 'auto', displayName: name, description: '', placeholderLabel: name,
  sourceClusterKey: `c${id}`, segmentCount: 1, totalDurationSeconds: 95, displayOrder: id, colorToken: '',
  previewStartSeconds: 3, previewEndSeconds: 6, previewAvailable: true, sampleQuote: null, ...extra,
});
const diarized = {
  ...base,
  api_get_meeting: { ...meeting, transcripts: [{ ...lines[0], detected_meeting_speaker_id: 1 }, { ...lines[1], detected_meeting_speaker_id: 2 }] },
  get_meeting_speakers: { hasSpeakerDiarization: true, speakers: [speaker(1, 'Speaker 1'), speaker(2, 'Speaker 2')] },
  get_speaker_review_state: { reviewKey: 'k1', reviewed: false, speakerCount: 2 },
  commit_meeting_speaker_changes: null,
};

test('speakers: the roster names the lines; rename and merge are saved as reviewed changes, refusals said in place', async () => {
  root = mount();
  let refuse: string | null = null;
  const fake = useFake({
    ...diarized,
    commit_meeting_speaker_changes: () => {
      if (refuse) throw { code: refuse };
      return null;
    },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.querySelector('[data-speaker-id="2"]'), 'the roster');
  assert.match(document.querySelector('[data-line-id="t1"] .who')!.textContent!, /Speaker 1/, 'lines take the roster names');
  assert.match(byId('speakers').textContent!, /1 line · 1 min 35 s/);

  const row = () => document.querySelector('[data-speaker-id="1"]') as HTMLElement;
  const renameTo = async (name: string) => {
    [...row().querySelectorAll('button')].find((b) => b.textContent === 'Rename')!.click();
    await settle();
    type(row().querySelector('input') as HTMLInputElement, name);
    await settle();
    (row().querySelector('button.primary') as HTMLElement).click();
    await settle();
  };
  for (const [name, message] of [
    ['  ', /needs a name/],
    ['x'.repeat(101), /at most 100/],
    [' speaker 2 ', /already called “Speaker 2”/],
  ] as const) {
    await renameTo(name);
    assert.match(byId('speakers-error').textContent!, message, name);
    (row().querySelectorAll('button')[1] as HTMLElement).click(); // Cancel
    await settle();
  }
  assert.equal(fake.called('commit_meeting_speaker_changes').length, 0, 'refused names never reach the program');
  await renameTo(' Ana Lima ');
  await until(() => fake.called('commit_meeting_speaker_changes').length === 1, 'the rename');
  assert.deepEqual(fake.called('commit_meeting_speaker_changes')[0].args, {
    meetingId: 'm1',
    changes: { tags: [{ groupKey: 'c1', displayName: 'Ana Lima' }], merges: [] },
  });

  const merge = row().querySelector('select[aria-label^="Merge"]') as HTMLSelectElement;
  merge.value = '2';
  merge.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
  assert.equal(fake.called('commit_meeting_speaker_changes').length, 1, 'a merge is confirmed first');
  (document.querySelector('.dialog button.primary') as HTMLElement).click();
  await until(() => fake.called('commit_meeting_speaker_changes').length === 2, 'the merge');
  assert.deepEqual(fake.called('commit_meeting_speaker_changes')[1].args.changes, {
    tags: [],
    merges: [{ sourceMeetingSpeakerIds: [1], targetMeetingSpeakerId: 2 }],
  });

  refuse = 'roster_updating';
  await renameTo('Ana');
  await until(() => !!document.getElementById('speakers-error'), 'the refusal');
  assert.match(byId('speakers-error').textContent!, /retranscription of this meeting/);
});

test('speakers: a sample plays its window; the roster is marked reviewed with its key', async () => {
  root = mount();
  let reviewed = false;
  const fake = useFake({
    ...diarized,
    get_speaker_review_state: () => ({ reviewKey: 'k1', reviewed, speakerCount: 2 }),
    mark_speaker_reviewed: () => {
      reviewed = true;
      return null;
    },
    get_speaker_group_preview_clip: { audioPath: '/rec/m1/audio.mp4', startSeconds: 3, endSeconds: 6 },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('speakers-mark-reviewed'), 'the review button');
  const sample = byId<HTMLAudioElement>('speaker-sample');
  let played = 0;
  (sample as { play: () => Promise<void> }).play = () => {
    played++;
    return Promise.resolve();
  };
  (document.querySelector('[aria-label="Play a sample of Speaker 2"]') as HTMLElement).click();
  await until(() => played === 1, 'the sample');
  assert.deepEqual(fake.called('get_speaker_group_preview_clip')[0].args, { meetingId: 'm1', clusterKey: 'c2' });
  assert.equal(sample.getAttribute('src'), 'http://127.0.0.1:9876/k/m1/audio.mp4');
  assert.equal(sample.currentTime, 3);

  byId('speakers-mark-reviewed').click();
  await until(() => !!document.getElementById('speakers-reviewed'), 'the reviewed state');
  assert.deepEqual(fake.called('mark_speaker_reviewed')[0].args, { meetingId: 'm1', reviewKey: 'k1' });
});

test('speakers: identification runs as a job with progress and Cancel, and its end reloads the roster', async () => {
  root = mount();
  const fake = useFake({
    ...diarized,
    jobs_list: [],
    jobs_submit_diarization_rerun: 'j1',
    jobs_cancel: null,
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('speakers-identify'), 'the run button');
  type(byId('speakers').querySelector('input[type="number"]') as HTMLInputElement, '2.5');
  await settle();
  byId('speakers-identify').click();
  await until(() => !!document.getElementById('speakers-run-error'), 'the count refusal');
  assert.equal(fake.called('jobs_submit_diarization_rerun').length, 0);
  type(byId('speakers').querySelector('input[type="number"]') as HTMLInputElement, '3');
  await settle();
  byId('speakers-identify').click();
  await until(() => fake.called('jobs_submit_diarization_rerun').length === 1, 'the submission');
  assert.deepEqual(fake.called('jobs_submit_diarization_rerun')[0].args, { meetingId: 'm1', requestedSpeakerCount: 3 });
  await settle();

  const job = { id: 'j1', kind: 'diarization', state: 'running', displayTitle: 'Identifying speakers', provider: 'local', model: null, meetingId: 'm1', stage: 'embed', progress: 40, message: 'Analyzing speaker voices', error: null, createdAt: '' };
  fake.fire('job-progress', { ...job, id: 'other', progress: 90 });
  fake.fire('job-progress', job);
  await until(() => !!document.getElementById('speakers-cancel'), 'the progress');
  assert.match(byId('speakers-run').textContent!, /Analyzing speaker voices/);
  assert.equal(byId('speakers-run').querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow'), '40');
  byId('speakers-cancel').click();
  await until(() => fake.called('jobs_cancel').length === 1, 'the cancel');
  assert.deepEqual(fake.called('jobs_cancel')[0].args, { id: 'j1' });

  // The events carry only what changed: the progress stays shown until the end.
  fake.fire('job-progress', { id: 'j1', stage: 'cluster', progress: 80, message: 'Grouping voices' });
  await until(() => byId('speakers-run').textContent!.includes('Grouping voices'), 'the next stage');
  assert.ok(document.getElementById('speakers-cancel'), 'still running after a progress event without a state');
  const listed = fake.called('get_meeting_speakers').length;
  fake.fire('job-completed', { id: 'j1', kind: 'diarization', result: {} });
  await until(() => fake.called('get_meeting_speakers').length > listed, 'the roster reload');
  assert.match(byId('speakers-notice').textContent!, /finished/);
  fake.fire('job-failed', { ...job, id: 'j2', state: 'failed', error: 'not ours' });
  await settle();
  assert.equal(document.getElementById('speakers-error'), null, "another job's end is not this one's");
});

test('speakers: without models, one line says so with the files behind a disclosure, and Identify waits for them; an identification that fails at once says so in the panel', async () => {
  root = mount();
  const job = { id: 'j9', kind: 'diarization', state: 'failed', displayTitle: 'Identifying speakers', provider: 'local', model: null, meetingId: 'm1', stage: 'load', progress: 0, message: null, error: 'Diarization failed: the engine stopped.', createdAt: '' };
  let listed: unknown[] = [];
  const missing = {
    ready: false,
    folder: '/data/models/diarization',
    files: ['segmentation.onnx', 'embedding.onnx', 'manifest.json'],
    missing: ['segmentation.onnx', 'manifest.json'],
    message: 'The speaker models are missing.',
  };
  let status: unknown = missing;
  const fake = useFake({
    ...base,
    get_diarization_models_status: () => status,
    jobs_list: () => listed,
    // The job fails before the submission's answer is back: its events go by unseen.
    jobs_submit_diarization: () => {
      listed = [job];
      fake.fire('job-failed', { id: 'j9', kind: 'diarization', error: job.error });
      return 'j9';
    },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('speaker-models'), 'the models note');
  assert.match(byId('speaker-models-summary').textContent!, /^Speaker identification needs model files/);
  const details = byId('speaker-models').querySelector('details')!;
  assert.ok(!details.open, 'the files are behind a disclosure');
  assert.ok(details.contains(byId('speaker-models-folder')));
  assert.equal(byId('speaker-models-folder').textContent, '/data/models/diarization');
  assert.deepEqual(
    [...byId('speaker-models-files').querySelectorAll('li')].map((li) => li.textContent),
    ['segmentation.onnx (missing)', 'embedding.onnx ✓', 'manifest.json (missing)'],
  );
  assert.ok(byId<HTMLButtonElement>('speakers-identify').disabled, 'Identify waits for the models');
  assert.equal(byId('speakers-identify').getAttribute('aria-describedby'), 'speakers-identify-reason');
  assert.match(byId('speakers-identify-reason').textContent!, /needs the model files/);

  // The files arrive: Check again finds them, and Identify runs.
  status = { ...missing, ready: true, missing: [], message: null };
  byId('speaker-models-check').click();
  await until(() => !document.getElementById('speaker-models') && !byId<HTMLButtonElement>('speakers-identify').disabled, 'the models found');
  assert.equal(document.getElementById('speakers-identify-reason'), null);
  byId('speakers-identify').click();
  await until(() => !!document.getElementById('speakers-run-error'), 'the outcome in the panel');
  assert.match(byId('speakers-run-error').textContent!, /^Speaker identification failed: Diarization failed: the engine stopped\./);
  assert.ok(byId('speakers').contains(byId('speakers-run-error')));
});

test('speakers: an identification that failed before this visit says why in the panel, and can be dismissed', async () => {
  root = mount();
  const failed = { id: 'j3', kind: 'diarization', state: 'failed', displayTitle: 'Identifying speakers', provider: 'local', model: null, meetingId: 'm1', stage: 'load', progress: 0, message: null, error: 'Speaker identification needs its model files.', createdAt: '2026-01-05T09:00:00Z' };
  const fake = useFake({ ...base, jobs_list: [failed], jobs_dismiss: null });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('speakers-earlier-failure'), 'the earlier failure');
  assert.match(byId('speakers-earlier-failure').textContent!, /Speaker identification failed: Speaker identification needs its model files\./);
  assert.equal(document.getElementById('meeting-job-failures'), null, 'said once, in the panel');
  (byId('speakers-earlier-failure').querySelector('button') as HTMLElement).click();
  await until(() => fake.called('jobs_dismiss').length === 1, 'the dismissal');
  fake.fire('job-removed', { id: 'j3' });
  await until(() => !document.getElementById('speakers-earlier-failure'), 'gone');
});

test('speakers: a speaker that matched a stored voice profile shows its name', async () => {
  root = mount();
  useFake({
    ...diarized,
    get_meeting_speakers: {
      hasSpeakerDiarization: true,
      speakers: [speaker(1, 'Speaker 1', { boundProfileId: 4, boundProfileName: 'Ana Lima' }), speaker(2, 'Speaker 2')],
    },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.querySelector('[data-speaker-id="1"] .badge-profile'), 'the profile name');
  assert.equal(document.querySelector('[data-speaker-id="1"] .badge-profile')!.textContent, 'Voice: Ana Lima');
  assert.equal(document.querySelector('[data-speaker-id="2"] .badge-profile'), null);
});

test("speakers: a line's speaker is chosen from the roster, a new one, or back to the identified one", async () => {
  root = mount();
  const fake = useFake({
    ...diarized,
    api_get_meeting: {
      ...meeting,
      transcripts: [{ ...lines[0], detected_meeting_speaker_id: 1, assigned_meeting_speaker_id: 2 }, { ...lines[1], detected_meeting_speaker_id: 2 }],
    },
    set_segment_speaker: null,
    create_meeting_speaker: (a: Record<string, unknown>) => speaker(7, String(a.displayName), { sourceClusterKey: null, segmentCount: 0 }),
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.querySelector('[data-speaker-id="2"]'), 'the roster');
  const line = (id: string) => document.querySelector(`[data-line-id="${id}"]`) as HTMLElement;
  const choose = async (id: string, value: string, newName?: string) => {
    (line(id).querySelector('button') as HTMLElement).click();
    await settle();
    const select = line(id).querySelector('select') as HTMLSelectElement;
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    if (newName !== undefined) type(line(id).querySelector('input[aria-label="Name of the new speaker"]') as HTMLInputElement, newName);
    await settle();
    (line(id).querySelector('button.primary') as HTMLElement).click();
    await settle();
  };
  await choose('t2', '1');
  await choose('t1', 'identified');
  await choose('t2', 'new', 'Guest');
  await until(() => fake.called('set_segment_speaker').length === 3, 'the three changes');
  assert.deepEqual(
    fake.called('set_segment_speaker').map((c) => c.args.meetingSpeakerId),
    [1, null, 7],
  );
  assert.deepEqual(fake.called('create_meeting_speaker')[0].args, { meetingId: 'm1', displayName: 'Guest' });
  assert.equal(fake.called('set_segment_speaker')[2].args.transcriptId, 't2');
});

// A recorded meeting without identification: the microphone's and the system audio's lines.
const channelLines = [
  { ...lines[0], speaker: 'mic' },
  { ...lines[1], speaker: 'system' },
  { id: 't3', text: 'Imported aside.', timestamp: '', audio_start_time: 7, audio_end_time: 8, speaker: 'Narrator' },
];

test('speakers: without a roster, the two channel speakers are named with the meeting, everywhere their lines show', async () => {
  root = mount();
  let own: { host_label: string | null; guest_label: string | null } = { host_label: null, guest_label: 'Room' };
  const fake = useFake({
    ...base,
    api_get_meeting: { ...meeting, transcripts: channelLines },
    get_resolved_speaker_labels: { enabled: true, host_label: 'Host', guest_label: 'Room' },
    get_meeting_speaker_labels: () => own,
    save_meeting_speaker_labels: (a: Record<string, unknown>) => {
      own = { host_label: a.hostLabel as string | null, guest_label: a.guestLabel as string | null };
      return null;
    },
    api_update_transcript_speaker_segments: { updated: 1 },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.querySelector('[data-channel="system"]') && document.querySelector('[data-line-id="t2"]')!.textContent!.includes('Room'), 'the channels');
  const row = (c: string) => document.querySelector(`[data-channel="${c}"]`) as HTMLElement;
  assert.match(row('mic').textContent!, /^Host · microphone · 1 line/);
  assert.match(row('system').textContent!, /^Room · system audio · 1 line/);
  assert.match(byId('speakers').textContent!, /Narrator · 1 line/);
  assert.equal(byId('speakers').querySelectorAll('button[aria-label^="Rename"]').length, 2, 'an imported label offers no rename');

  // Rename: refused in place when it would say nothing or copy the other name, then kept with the meeting.
  (row('mic').querySelector('button') as HTMLElement).click();
  // The field has the keys, its name selected, once it is on the page: not
  // only after the next frame, when the first letter typed would be selected.
  await Promise.resolve();
  await Promise.resolve();
  const input = row('mic').querySelector('input') as HTMLInputElement;
  assert.ok(input, 'the name field is shown');
  assert.equal(document.activeElement, input, 'the name field has the keys as it opens');
  assert.equal([input.selectionStart, input.selectionEnd].join('-'), `0-${input.value.length}`);
  await settle();
  for (const [typed, problem] of [['  ', /needs a name/], ['room', /already called “Room”/]] as const) {
    type(input, typed);
    await settle();
    (row('mic').querySelector('button.primary') as HTMLElement).click();
    await until(() => problem.test(document.getElementById('speakers-error')?.textContent ?? ''), String(problem));
  }
  assert.equal(fake.called('save_meeting_speaker_labels').length, 0);
  type(input, ' Priya (host) ');
  await settle();
  (row('mic').querySelector('button.primary') as HTMLElement).click();
  await until(() => fake.called('save_meeting_speaker_labels').length === 1, 'the save');
  assert.deepEqual(fake.called('save_meeting_speaker_labels')[0].args, { meetingId: 'm1', hostLabel: 'Priya (host)', guestLabel: 'Room' });
  assert.equal(fake.called('api_update_transcript_speaker_segments').length, 0, 'the lines keep their channel');
  await until(() => document.querySelector('[data-line-id="t1"]')!.textContent!.includes('Priya (host)'), 'the line named');
  assert.match(row('mic').textContent!, /^Priya \(host\)/);

  // A line's speaker is one of the two, chosen by name and saved as its channel.
  const line = (id: string) => document.querySelector(`[data-line-id="${id}"]`) as HTMLElement;
  (line('t2').querySelector('button') as HTMLElement).click();
  await settle();
  const select = line('t2').querySelector('select[aria-label="Speaker of this line"]') as HTMLSelectElement;
  assert.deepEqual([...select.options].map((o) => [o.value, o.textContent]), [['mic', 'Priya (host)'], ['system', 'Room']]);
  select.value = 'mic';
  select.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
  (line('t2').querySelector('button.primary') as HTMLElement).click();
  await until(() => fake.called('api_update_transcript_speaker_segments').length === 1, 'the speaker change');
  assert.deepEqual(fake.called('api_update_transcript_speaker_segments')[0].args, { meetingId: 'm1', updates: [{ id: 't2', speaker: 'mic' }] });
  await until(() => line('t2').textContent!.includes('Priya (host)'), 'the line moved');
  // An imported line's own label is no channel: its edit offers no speaker field.
  (line('t3').querySelector('button') as HTMLElement).click();
  await settle();
  assert.equal(line('t3').querySelector('[aria-label="Speaker of this line"]'), null);
});

test('speakers: a meeting that cannot keep names of its own says why and offers no rename', async () => {
  root = mount();
  useFake({
    ...base,
    api_get_meeting: { ...meeting, transcripts: channelLines },
    get_meeting_speaker_labels: () => {
      throw 'Meeting m1 has no folder_path; per-meeting speaker labels are unavailable';
    },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('speakers-cannot-name'), 'the reason');
  assert.match(byId('speakers-cannot-name').textContent!, /no folder to keep their names in/);
  assert.equal(byId('speakers').querySelectorAll('button[aria-label^="Rename"]').length, 0);
});

test('a line\'s words play from their own time; an unchanged edit saves nothing', async () => {
  root = mount();
  const worded = [{ ...lines[0], words: [{ word: 'Good', startSec: 0.2, endSec: 0.5 }, { word: 'morning.', startSec: 0.6, endSec: 1.1 }] }, lines[1]];
  const fake = useFake({
    ...base,
    api_get_meeting: { ...meeting, transcripts: worded },
    api_update_transcript_speaker_segments: { updated: 1 },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('player') && !!document.querySelector('.word'), 'the words');
  const player = byId<HTMLAudioElement>('player');
  (player as { play: () => Promise<void> }).play = () => Promise.resolve();
  (document.querySelectorAll('.word')[1] as HTMLElement).click();
  assert.equal(player.currentTime, 0.6);

  const first = document.querySelector('[data-line-id="t1"]') as HTMLElement;
  (first.querySelector('button') as HTMLElement).click();
  await settle();
  (first.querySelector('button.primary') as HTMLElement).click();
  await settle();
  assert.equal(fake.called('api_update_transcript_segments').length, 0, 'the unchanged text is not saved');
  assert.equal(fake.called('api_update_transcript_speaker_segments').length, 0);
});

test("an edited line shows its new words: at their old times while they fit, as plain text once they do not", async () => {
  root = mount();
  const words = ['Revenue', 'grew', 'ten', 'percent.'].map((word, i) => ({ word, startSec: 2.5 + i, endSec: 3 + i }));
  useFake({
    ...base,
    api_get_meeting: { ...meeting, transcripts: [lines[0], { ...lines[1], text: 'Revenue grew ten percent.', words }] },
    api_update_transcript_segments: { updated: 1 },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('player') && !!document.querySelector('.word'), 'the words');
  const player = byId<HTMLAudioElement>('player');
  (player as { play: () => Promise<void> }).play = () => Promise.resolve();
  const line = document.querySelector('[data-line-id="t2"]') as HTMLElement;
  const edit = async (text: string) => {
    (line.querySelector('button') as HTMLElement).click();
    await settle();
    type(line.querySelector('textarea') as unknown as HTMLInputElement, text);
    await settle();
    (line.querySelector('button.primary') as HTMLElement).click();
    await until(() => !line.querySelector('textarea'), 'the edit to close');
  };
  const shown = () => [...line.querySelectorAll('.word')].map((w) => w.textContent!.trim());

  await edit('Revenue grew 10 percent.');
  assert.deepEqual(shown(), ['Revenue', 'grew', '10', 'percent.']);
  (line.querySelectorAll('.word')[2] as HTMLElement).click();
  assert.equal(player.currentTime, 4.5, 'the corrected word plays from where it was spoken');

  await edit('Revenue grew by ten percent.');
  assert.deepEqual(shown(), []);
  assert.match(line.textContent!, /Revenue grew by ten percent\./);
});

test('retranscribe: from a time with the chosen engine, then its progress with Pause and Cancel, and the transcript read again', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    api_get_transcript_config: { provider: 'openai', model: 'whisper-1', apiKey: null },
    get_language_preference: 'auto',
    api_get_meeting_folder_path: '/rec/m1',
    start_retranscription_command: { meeting_id: 'm1', message: 'Retranscription enqueued', jobId: 'r1' },
    jobs_pause: null,
    jobs_cancel: null,
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('retranscribe-button'), 'the header');
  byId('retranscribe-button').click();
  await until(() => !!document.getElementById('retranscribe-panel'), 'the panel');
  assert.equal(byId<HTMLSelectElement>('retranscribe-provider').value, 'openai');
  const radios = byId('retranscribe-panel').querySelectorAll('input[type="radio"]');
  (radios[1] as HTMLInputElement).click();
  await settle();
  const from = byId('retranscribe-panel').querySelector('input[aria-label^="Retranscribe from"]') as HTMLInputElement;
  type(from, '1:75');
  await settle();
  byId('retranscribe-start').click();
  await until(() => !!document.getElementById('retranscription-error'), 'the bad time');
  assert.equal(fake.called('start_retranscription_command').length, 0);
  type(from, '1:05');
  await settle();
  byId('retranscribe-start').click();
  await until(() => fake.called('start_retranscription_command').length === 1, 'the start');
  assert.deepEqual(fake.called('start_retranscription_command')[0].args, {
    force: false,
    meetingId: 'm1',
    meetingFolderPath: '/rec/m1',
    spanStartS: 65,
    provider: 'openai',
    model: 'whisper-1',
    language: null,
  });
  await settle();
  const job = { id: 'r1', kind: 'retranscription', state: 'running', displayTitle: 'Weekly sync', provider: 'openai', model: 'whisper-1', meetingId: 'm1', stage: 'transcribing', progress: 30, message: 'Transcribing', error: null, createdAt: '' };
  fake.fire('job-progress', job);
  await until(() => !!document.getElementById('retranscription-progress'), 'the progress');
  const box = byId('retranscription-progress');
  ([...box.querySelectorAll('button')].find((b) => b.textContent === 'Pause') as HTMLElement).click();
  await until(() => fake.called('jobs_pause').length === 1, 'the pause');
  byId('retranscription-cancel').click();
  await until(() => fake.called('jobs_cancel').length === 1, 'the cancel');
  const read = fake.called('api_get_meeting').length;
  fake.fire('job-completed', { ...job, state: 'succeeded', progress: 100 });
  await until(() => fake.called('api_get_meeting').length > read, 'the transcript read again');
  assert.equal(document.getElementById('retranscription-progress'), null);
});

test('export: one menu of formats, one save dialog at a time offering a name from the title (never the recording\'s folder), a cancel is no failure', async () => {
  root = mount();
  let answer: (v: unknown) => void = () => undefined;
  let refuse: (e: unknown) => void = () => undefined;
  const fake = useFake({
    ...base,
    api_get_meeting: { ...meeting, title: 'Q3 review: costs/plans' },
    api_get_summary: { ...idle, status: 'completed', data: { markdown: '# Minutes' } },
    api_get_meeting_folder_path: '/rec/Q3 review/',
    // The dialog stays open until the test answers for the user.
    save_text_file: () => new Promise((res, rej) => ((answer = res), (refuse = rej))),
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('summary-text'), 'the summary');
  byId('export-button').click();
  await settle();
  assert.deepEqual(
    [...document.querySelectorAll('[role=menuitem]')].map((b) => b.textContent),
    ['Transcript as text (.txt)', 'Transcript as Markdown (.md)', 'Summary as Markdown (.md)'],
  );
  byId('export-transcript-md').click();
  await until(() => document.getElementById('export-status')?.textContent === 'Choose where to save…', 'the open dialog');
  assert.equal(byId<HTMLButtonElement>('export-button').disabled, true, 'no second dialog while one is open');
  const first = fake.called('save_text_file')[0].args;
  assert.equal(first.filePath, 'Q3 review costs plans.md', 'the name alone: the program opens the dialog where exports go');
  assert.equal(fake.called('api_get_meeting_folder_path').length, 0);
  assert.match(String(first.content), /^# Q3 review: costs\/plans\n/);
  assert.match(String(first.content), /\*\*Ben\*\* · 0:02  \nRevenue grew \\<b\\>ten\\<\/b\\> percent\./);

  refuse('Save cancelled');
  await until(() => !!document.getElementById('export-status')?.textContent!.includes('nothing was saved'), 'the cancel');
  assert.equal(document.getElementById('meeting-action-error'), null, 'a cancel is no error');

  byId('export-button').click();
  await settle();
  byId('export-summary-md').click();
  await until(() => fake.called('save_text_file').length === 2, 'the second export');
  assert.deepEqual(fake.called('save_text_file')[1].args, {
    filePath: 'Q3 review costs plans - summary.md',
    content: '# Minutes',
  });
  answer('/home/ana/Papiers/Q3 review costs plans - summary.md');
  await until(
    () => document.getElementById('export-status')?.textContent === 'The summary was exported to Papiers. Open the folder',
    'the save, with the folder it went to',
  );
  assert.equal(document.querySelector('.export-folder')!.getAttribute('title'), '/home/ana/Papiers/Q3 review costs plans - summary.md');
  fake.handlers.open_export_folder = null;
  byId('export-open-folder').click();
  await until(() => fake.called('open_export_folder').length === 1, 'the folder opened');
  assert.deepEqual(fake.called('open_export_folder')[0].args, { filePath: '/home/ana/Papiers/Q3 review costs plans - summary.md' });

  byId('export-button').click();
  await settle();
  byId('export-transcript-txt').click();
  await until(() => fake.called('save_text_file').length === 3, 'the third export');
  refuse('Failed to write text file: No space left on device');
  await until(() => !!document.getElementById('meeting-action-error'), 'the failure');
  assert.match(byId('meeting-action-error').textContent!, /No space left/);
});

test('the player: Space plays and pauses, the arrows seek, ±15 s and the speed', async () => {
  root = mount();
  useFake(base);
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('player'), 'the player');
  const p = byId<HTMLAudioElement>('player') as HTMLAudioElement & { paused: boolean };
  let paused = true;
  Object.defineProperty(p, 'paused', { get: () => paused });
  Object.defineProperty(p, 'duration', { get: () => 100 });
  p.play = () => ((paused = false), Promise.resolve());
  p.pause = () => void (paused = true);
  const key = (k: string, extra: KeyboardEventInit = {}) =>
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...extra }));
  key(' ');
  assert.equal(paused, false, 'Space plays');
  key(' ');
  assert.equal(paused, true, 'Space pauses');
  p.currentTime = 50;
  key('ArrowRight');
  assert.equal(p.currentTime, 55);
  key('ArrowLeft', { shiftKey: true });
  assert.equal(p.currentTime, 40);
  byId('player-forward').click();
  assert.equal(p.currentTime, 55);
  p.currentTime = 5;
  byId('player-back').click();
  assert.equal(p.currentTime, 0, 'never before the start');
  const title = byId<HTMLInputElement>('meeting-title');
  title.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
  assert.equal(paused, true, 'typing a space in the title is not a play key');
  const speed = byId<HTMLSelectElement>('player-speed');
  speed.value = '1.5';
  speed.dispatchEvent(new Event('change', { bubbles: true }));
  assert.equal(p.playbackRate, 1.5);
});

test('a progress report that trails a job\'s end does not bring the job back', async () => {
  const { applyJobEvent } = await import('../src/ui/jobs');
  const running = { id: 'j1', kind: 'retranscription', state: 'running', displayTitle: 'Transcribing again', provider: '', model: null, meetingId: 'm1', stage: 's', progress: 10, message: 'Transcribing segment 1 of 2', error: null, createdAt: '' };
  const failed = applyJobEvent(running, 'job-failed', { id: 'j1', kind: 'retranscription', error: 'invalid API key' })!;
  assert.equal(failed.state, 'failed');
  assert.equal(failed.meetingId, 'm1', 'what the event does not carry is kept');
  assert.equal(applyJobEvent(failed, 'job-progress', { id: 'j1', stage: 's', progress: 20, message: 'late' }), failed);
  assert.equal(applyJobEvent(running, 'job-progress', { id: 'j1', stage: 's', progress: 20, message: null })!.state, 'running');
  assert.equal(applyJobEvent(running, 'job-completed', { id: 'j1', kind: 'retranscription', result: {} })!.state, 'succeeded');
});
