// The running recording seen from the meeting page: the meeting being
// recorded shows its live lines and the way back to the recorder, then its
// saved self once the recording stops; pages follow a retranscription done
// elsewhere and show a meeting's failed jobs.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import { render } from 'preact';
import { MeetingPage } from '../src/pages/meeting/MeetingPage';
import { byId, mount, settle, until, useFake } from './dom';

const meeting = {
  id: 'meeting-9',
  title: 'Board call',
  created_at: '2026-01-05T09:00:00Z',
  updated_at: '',
  transcripts: [] as unknown[],
  status: 'recording',
};
const recordingNow = {
  is_recording: true,
  is_paused: false,
  is_active: true,
  is_stopping: false,
  recording_duration: 12,
  active_duration: 12,
  total_pause_duration: 0,
  current_pause_duration: null,
};
const base = {
  api_get_meeting: meeting,
  api_get_meeting_audio_path: null,
  api_get_summary: { status: 'idle', meetingName: 'Board call', meeting_id: 'meeting-9', start: null, end: null, data: null, error: null, regenerationFailed: false },
  api_list_templates: [],
  api_get_model_config: null,
  get_meeting_speakers: { hasSpeakerDiarization: false, speakers: [] },
  get_transcript_gaps: { gaps: [], transcription: null, dismissedAt: null },
  jobs_list: [],
  get_recording_state: recordingNow,
  get_recording_meeting_id: 'meeting-9',
  get_recording_meeting_name: 'Board call',
  get_transcript_history: [
    { id: 'seg_1', text: 'We start with the budget', audio_start_time: 1, audio_end_time: 3, duration: 2, display_time: '', wall_clock_rfc3339: '', confidence: 1, sequence_id: 1, speaker: 'mic' },
  ],
};

let root: HTMLElement;
afterEach(() => render(null, root));

test('the meeting being recorded shows its live lines and the way back, then its saved self after the stop', async () => {
  root = mount();
  const fake = useFake(base);
  render(<MeetingPage meetingId="meeting-9" />, root);
  await until(() => !!document.getElementById('live-banner'), 'the live banner');
  const banner = byId('live-banner').textContent!;
  assert.match(banner, /being recorded/);
  assert.match(banner, /We start with the budget/);
  assert.doesNotMatch(document.body.textContent!, /no transcript|No audio file/);
  assert.equal(document.getElementById('summary-generate'), null, 'no summary of a meeting still being recorded');
  fake.fire('transcript-update', { text: 'Next, hiring', timestamp: '', source: 'system', sequence_id: 2, chunk_start_time: 0, is_partial: false, confidence: 1, audio_start_time: 4, audio_end_time: 5, duration: 1 });
  await until(() => byId('live-banner').textContent!.includes('Next, hiring'), 'a new line');
  const opened: string[] = [];
  const assign = window.location.assign;
  (window.location as { assign: (u: string) => void }).assign = (u: string) => opened.push(u);
  try {
    byId('back-to-live').click();
    assert.deepEqual(opened, ['/index.html']);
  } finally {
    (window.location as { assign: unknown }).assign = assign;
  }

  // Stopped: the page reads the saved meeting.
  const reads = fake.called('api_get_meeting').length;
  fake.handlers.get_recording_state = { ...recordingNow, is_recording: false, is_active: false };
  fake.handlers.api_get_meeting = {
    ...meeting,
    status: 'completed',
    transcripts: [{ id: 't1', text: 'We start with the budget', timestamp: '', audio_start_time: 1, audio_end_time: 3, speaker: 'mic' }],
  };
  fake.fire('recording-stopping-finished', { meetingId: 'meeting-9' });
  await until(() => !document.getElementById('live-banner') && !!document.getElementById('transcript'), 'the saved meeting');
  assert.ok(fake.called('api_get_meeting').length > reads);
});

test('the stretches the transcription failed on are said, one notice each that grows, also to a page opened mid-recording', async () => {
  root = mount();
  const stretch = (startS: number, endS: number, chunks: number) => ({ startS, endS, speechS: endS - startS, chunks });
  const fake = useFake({
    ...base,
    // Before the page opened the service failed once already.
    get_transcription_status: { chunks_in_queue: 0, is_processing: false, last_activity_ms: 0, untranscribed: [{ ...stretch(0.2, 0.9, 1), error: 'Connection failed' }] },
  });
  render(<MeetingPage meetingId="meeting-9" />, root);
  await until(
    () => !!document.getElementById('live-banner')?.textContent?.includes('Not transcribed from 0:00 to 0:01: Connection failed'),
    'the earlier stretch',
  );
  const notices = () => [...byId('live-banner').querySelectorAll('.notice-line')].map((n) => n.textContent!);

  const failed = (s: ReturnType<typeof stretch>) =>
    fake.fire('transcription-error', { error: 'Transcription engine failed: API error (HTTP 503): down', userMessage: '', actionable: false, untranscribed: s });
  failed(stretch(4, 6.5, 1));
  failed(stretch(4, 9.2, 2)); // the next segment failed too: the same stretch, longer
  await until(() => notices().some((n) => n.includes('to 0:10')), 'the stretch grown');
  assert.equal(notices().length, 2, notices().join('\n'));
  assert.match(notices()[1], /Not transcribed from 0:04 to 0:10: Transcription engine failed: API error \(HTTP 503\): down\. The audio is kept/);
  // A failure to start transcribing at all carries no stretch and adds none.
  fake.fire('transcription-error', { error: 'no model', userMessage: '', actionable: true });
  await settle();
  assert.equal(notices().length, 2);
});

test('another meeting is not taken for the one being recorded', async () => {
  root = mount();
  useFake({ ...base, api_get_meeting: { ...meeting, id: 'meeting-1', status: 'completed' } });
  render(<MeetingPage meetingId="meeting-1" />, root);
  await until(() => document.body.textContent!.includes('This meeting has no transcript'), 'the page');
  assert.equal(document.getElementById('live-banner'), null);
});

test('a retranscription that ends while the page is open shows the new lines; a failed job of the meeting shows why', async () => {
  root = mount();
  const idle = { ...recordingNow, is_recording: false, is_active: false };
  const failed = { id: 'j1', kind: 'retranscription', state: 'failed', displayTitle: 'Transcribing again', provider: '', model: null, meetingId: 'meeting-9', stage: '', progress: null, message: null, error: 'The engine stopped.', createdAt: '' };
  const fake = useFake({
    ...base,
    get_recording_state: idle,
    get_recording_meeting_id: null,
    api_get_meeting: { ...meeting, status: 'completed', transcripts: [{ id: 't1', text: 'Old words', timestamp: '', audio_start_time: 0 }] },
    jobs_list: [failed],
    jobs_dismiss: null,
  });
  render(<MeetingPage meetingId="meeting-9" />, root);
  await until(() => document.body.textContent!.includes('Old words'), 'the old lines');
  await until(() => !!document.getElementById('meeting-job-failures'), 'the failed job');
  assert.match(byId('meeting-job-failures').textContent!, /The retranscription failed: The engine stopped\./);

  fake.handlers.api_get_meeting = { ...meeting, status: 'completed', transcripts: [{ id: 't2', text: 'New words', timestamp: '', audio_start_time: 0 }] };
  fake.fire('retranscription-complete', { scope_id: 's', meeting_id: 'meeting-9', segments_count: 1 });
  await until(() => document.body.textContent!.includes('New words'), 'the new lines');

  // Dismissing announces nothing: the page drops the failure itself.
  (byId('meeting-job-failures').querySelector('button') as HTMLElement).click();
  await until(() => fake.called('jobs_dismiss').length === 1, 'the dismissal');
  await until(() => !document.getElementById('meeting-job-failures'), 'the failure gone');
});

test('a retranscription whose job fails says why on the page, from the event that carries only the error', async () => {
  root = mount();
  const idle = { ...recordingNow, is_recording: false, is_active: false };
  const queued = { id: 'r1', kind: 'retranscription', state: 'queued', displayTitle: 'Board call', provider: 'openai', model: 'whisper-1', meetingId: 'meeting-9', stage: '', progress: null, message: null, error: null, createdAt: '' };
  const fake = useFake({
    ...base,
    get_recording_state: idle,
    get_recording_meeting_id: null,
    api_get_meeting: { ...meeting, status: 'completed', transcripts: [{ id: 't1', text: 'Old words', timestamp: '', audio_start_time: 0 }] },
    api_get_transcript_config: { provider: 'openai', model: 'whisper-1', apiKey: null },
    get_language_preference: 'auto',
    api_get_meeting_folder_path: '/rec/m9',
    start_retranscription_command: { meeting_id: 'meeting-9', message: 'Retranscription enqueued', jobId: 'r1' },
    jobs_list: () => [queued],
  });
  render(<MeetingPage meetingId="meeting-9" />, root);
  await until(() => !!document.getElementById('retranscribe-button'), 'the header');
  byId('retranscribe-button').click();
  await until(() => !!document.getElementById('retranscribe-start'), 'the panel');
  byId('retranscribe-start').click();
  await until(() => !!document.getElementById('retranscription-progress'), 'the progress');
  fake.fire('job-progress', { id: 'r1', stage: 'transcribing', progress: 50, message: 'Transcribing window 1 of 2' });
  await until(() => byId('retranscription-progress').textContent!.includes('Transcribing window 1 of 2'), 'the stage');
  fake.fire('job-failed', { id: 'r1', kind: 'retranscription', error: 'Authentication failed: invalid API key' });
  await until(() => !!document.getElementById('meeting-job-failures'), 'the failure');
  // One sentence on the page, the engine's own text a click away.
  assert.match(byId('meeting-job-failures').querySelector('.error-sentence')!.textContent!, /^The retranscription failed: The service refused the API key\./);
  assert.equal(byId('meeting-job-failures').querySelector('.error-details pre')!.textContent, 'Authentication failed: invalid API key');
  await until(() => /the transcript is as it was/.test(document.getElementById('retranscription-notice')?.textContent ?? ''), 'the notice');
  assert.equal(document.getElementById('retranscription-progress'), null);
  assert.match(document.body.textContent!, /Old words/);
});

test('a progress report that comes after the job failed does not bring it back', async () => {
  root = mount();
  const idle = { ...recordingNow, is_recording: false, is_active: false };
  const running = { id: 'r2', kind: 'retranscription', state: 'running', displayTitle: 'Board call', provider: 'openai', model: 'whisper-1', meetingId: 'meeting-9', stage: 'transcribing', progress: 10, message: null, error: null, createdAt: '' };
  const fake = useFake({ ...base, get_recording_state: idle, get_recording_meeting_id: null, jobs_list: [running] });
  render(<MeetingPage meetingId="meeting-9" />, root);
  await until(() => !!document.getElementById('retranscription-progress'), 'the running job');
  fake.fire('job-failed', { id: 'r2', kind: 'retranscription', error: 'The engine stopped.' });
  fake.fire('job-progress', { id: 'r2', stage: 'transcribing', progress: 50, message: 'Transcribing segment 1 of 2' });
  await until(() => !!document.getElementById('meeting-job-failures'), 'the failure');
  assert.equal(document.getElementById('retranscription-progress'), null);
});
