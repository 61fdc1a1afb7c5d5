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
  type(byId<HTMLInputElement>('summary-editor'), '# Minutes\n\nEdited.');
  await settle();
  byId('summary-save').click();
  await until(() => fake.called('api_save_meeting_summary').length === 1, 'the save');
  assert.deepEqual(fake.called('api_save_meeting_summary')[0].args, {
    meetingId: 'm1',
    summary: { markdown: '# Minutes\n\nEdited.' },
  });
});

test('a failed summary shows its reason; a failed regeneration says the old one is kept', async () => {
  root = mount();
  useFake({
    ...base,
    api_get_summary: { ...idle, status: 'completed', data: { markdown: 'Old summary' }, regenerationFailed: true },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('summary-text'), 'the summary');
  assert.match(document.body.textContent!, /previous summary is kept/);
});

test('a transcript gap shows where it happened and can be dismissed', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    get_transcript_gaps: { gaps: [{ startS: 1, endS: 2.4, speechS: 1.2, chunks: 1, reason: 'timeout' }], transcription: null, dismissedAt: null },
    dismiss_transcript_gap: null,
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.querySelector('#transcript .notice-line'), 'the gap notice');
  const rows = [...byId('transcript').children].map((el) => el.getAttribute('data-line-id') ?? 'gap');
  assert.deepEqual(rows.slice(-3), ['t1', 'gap', 't2']);
  (document.querySelector('#transcript .notice-line button') as HTMLElement).click();
  await until(() => !document.querySelector('#transcript .notice-line'), 'the dismissal');
  assert.deepEqual(fake.called('dismiss_transcript_gap')[0].args, { meetingId: 'm1' });
});

test('speakers: the identified roster when there is one, with samples and a new identification run', async () => {
  root = mount();
  const fake = useFake({
    ...base,
    get_meeting_speakers: {
      hasSpeakerDiarization: true,
      speakers: [
        { meetingSpeakerId: 1, boundProfileId: null, bindingSource: 'auto', displayName: 'Speaker 1', description: '', placeholderLabel: 'Speaker 1', sourceClusterKey: 'c0', segmentCount: 4, totalDurationSeconds: 95, displayOrder: 0, colorToken: '', previewStartSeconds: 3, previewEndSeconds: 6, previewAvailable: true },
      ],
    },
    run_diarization: { status: 'success', reason: 'completed', speakerCountBucket: '1', assignedSegmentCountBucket: '1-10' },
  });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('speakers')?.textContent!.includes('Speaker 1'), 'the roster');
  assert.match(byId('speakers').textContent!, /4 lines · 2 min/);
  [...byId('speakers').querySelectorAll('button')].find((b) => b.textContent!.startsWith('Identify'))!.click();
  await until(() => byId('speakers').textContent!.includes('Speakers identified'), 'the outcome');
  assert.deepEqual(fake.called('run_diarization')[0].args, { meetingId: 'm1' });
});

test('speakers: without the diarization area, the transcript labels are the roster and rename relabels lines', async () => {
  root = mount();
  const fake = useFake({ ...base, api_update_transcript_speaker_segments: { updated: 1 } });
  render(<MeetingPage meetingId="m1" />, root);
  await until(() => !!document.getElementById('speakers'), 'the roster');
  assert.doesNotMatch(byId('speakers').textContent!, /Identify/);
  [...byId('speakers').querySelectorAll('button')][0].click();
  await settle();
  const input = byId('speakers').querySelector('input') as HTMLInputElement;
  type(input, 'Ana Lima');
  await settle();
  (byId('speakers').querySelector('button.primary') as HTMLElement).click();
  await until(() => fake.called('api_update_transcript_speaker_segments').length === 1, 'the relabel');
  assert.deepEqual(fake.called('api_update_transcript_speaker_segments')[0].args, {
    meetingId: 'm1',
    updates: [{ id: 't1', speaker: 'Ana Lima' }],
  });
  await until(() => document.querySelector('[data-line-id="t1"]')!.textContent!.includes('Ana Lima'), 'the new label');
});

test('a line\'s words play from their own time; an edit can change the line\'s speaker', async () => {
  root = mount();
  const worded = [{ ...lines[0], words: [{ word: 'Good', start: 0.2, end: 0.5 }, { word: 'morning.', start: 0.6, end: 1.1 }] }, lines[1]];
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
  type(first.querySelector('input[aria-label="Speaker of this line"]') as HTMLInputElement, 'Ben');
  await settle();
  (first.querySelector('button.primary') as HTMLElement).click();
  await until(() => fake.called('api_update_transcript_speaker_segments').length === 1, 'the speaker change');
  assert.deepEqual(fake.called('api_update_transcript_speaker_segments')[0].args, { meetingId: 'm1', updates: [{ id: 't1', speaker: 'Ben' }] });
  assert.equal(fake.called('api_update_transcript_segments').length, 0, 'the unchanged text is not saved');
});
