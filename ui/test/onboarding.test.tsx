// The onboarding's steps: both transcription choices kept while switching,
// stale errors gone, "Test connection" on the service, the microphone's live
// level, Back, the call offers turned on (detection and notifications) or
// off, and no empty library column beside it.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import { render } from 'preact';
import { MainWindow } from '../src/pages/main/MainWindow';
import { byId, mount, settle, type, until, useFake } from './dom';

const presets = [
  { name: 'parakeet', displayName: 'Parakeet', providerType: 'LocalBatch', requiresApiKey: false, requiresBaseUrl: false, defaultModel: 'p', availableModels: [], available: true },
  { name: 'openai-compatible', displayName: 'OpenAI-compatible server', providerType: 'RemoteBatch', requiresApiKey: false, requiresBaseUrl: true, defaultModel: 'whisper-1', availableModels: [], available: true },
];
const status = (step: number) => ({
  version: '1.0',
  completed: false,
  current_step: step,
  completed_steps: { welcome: true, permissions: false, llm_choice: false, ollama_setup: false, model_download: false, completion: false, pro_features: false, all_set: false },
  step_data: { llm_choice: null, ollama_installed: false, permissions: null },
  last_updated: '',
});

let root: HTMLElement;
afterEach(() => render(null, root));

function select(id: string, value: string) {
  const s = byId<HTMLSelectElement>(id);
  s.value = value;
  s.dispatchEvent(new Event('change', { bubbles: true }));
}

test('onboarding: switching between a local model and a service keeps both choices and drops stale errors; the service is tested in place', async () => {
  root = mount();
  let config: Record<string, unknown> = { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null };
  const fake = useFake({
    check_first_launch: false,
    get_onboarding_status: status(5),
    save_onboarding_status_cmd: null,
    whisper_init: null,
    whisper_get_available_models: [{ name: 'tiny-q5_1', size_mb: 31, status: 'Missing' }],
    parakeet_get_available_models: [{ name: 'parakeet-tdt-0.6b-v3-int8', size_mb: 670, status: 'Missing' }],
    get_provider_presets: presets,
    api_get_transcript_config: () => config,
    api_save_transcript_config: (a: Record<string, unknown>) => void (config = a),
    whisper_download_model: () => {
      throw 'Downloaded file is not a valid model: 25165824 bytes, where a complete tiny-q5_1 has at least 28311552 bytes and a GGML header';
    },
    test_transcription_provider: { success: true, latencyMs: 12, providerInfo: 'Custom - model: whisper-1' },
    get_audio_devices: [{ name: 'Virtual_Microphone', device_type: 'Input' }],
    get_recording_preferences: { save_folder: '/r', auto_save: true, file_format: 'mp4', preferred_mic_device: null, preferred_system_device: null },
    set_recording_preferences: null,
    start_audio_level_monitoring: null,
    stop_audio_level_monitoring: null,
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('local-model'), 'the transcription step');
  assert.equal(document.querySelector('.library'), null, 'no library column beside the onboarding');
  select('local-model', 'localWhisper/tiny-q5_1');
  await settle();
  byId('transcription-next').click();
  await until(() => !!document.getElementById('transcription-error'), 'the download failure');
  const sentence = byId('transcription-error').querySelector('.error-sentence')!.textContent!;
  assert.match(sentence, /tiny-q5_1 is not a valid model/);
  assert.doesNotMatch(sentence, /bytes/, 'no byte counts in the sentence');
  assert.match(byId('transcription-error').querySelector('details')!.textContent!, /25165824 bytes/);

  byId('choice-service').click();
  await until(() => !!document.getElementById('service-url'), 'the service fields');
  assert.equal(document.getElementById('transcription-error'), null, 'the old error is gone');
  // Without its address the service is not saved, and the step says so in words.
  byId('transcription-next').click();
  await until(() => !!document.getElementById('transcription-error'), 'the missing address');
  assert.equal(byId('transcription-error').textContent, 'Enter the service address.');
  assert.equal(document.activeElement, byId('service-url'));
  type(byId<HTMLInputElement>('service-url'), 'http://127.0.0.1:9/v1');
  await settle();
  byId('service-test').click();
  await until(() => !!document.getElementById('service-test-result'), 'the test');
  assert.match(byId('service-test-result').textContent!, /Connected to Custom - model: whisper-1 \(12 ms\)/);
  assert.deepEqual(fake.called('test_transcription_provider')[0].args, {
    config: { provider: 'openai-compatible', model: 'whisper-1', baseUrl: 'http://127.0.0.1:9/v1' },
  });

  byId('choice-local').click();
  await settle();
  assert.equal(byId<HTMLSelectElement>('local-model').value, 'localWhisper/tiny-q5_1', 'the local choice is kept');
  byId('choice-service').click();
  await settle();
  assert.equal(byId<HTMLInputElement>('service-url').value, 'http://127.0.0.1:9/v1', 'the service choice is kept');

  byId('transcription-next').click();
  await until(() => !!document.getElementById('onboarding-mic'), 'the devices step');
  assert.equal(config.provider, 'openai-compatible');

  // The microphone's level moves with what it hears.
  select('onboarding-mic', 'Virtual_Microphone');
  await until(
    () => fake.called('start_audio_level_monitoring').some((c) => (c.args.deviceNames as string[])[0] === 'Virtual_Microphone'),
    'the level watch',
  );
  fake.fire('audio-levels', { timestamp: 1, levels: [{ device_name: 'Virtual_Microphone', device_type: 'Input', rms_level: 0.2, peak_level: 0.42, is_active: true }] });
  await until(() => byId('mic-level').getAttribute('aria-valuenow') === '42', 'the level');

  // Back: the transcription step again, with what was saved chosen.
  byId('onboarding-back').click();
  await until(() => !!document.getElementById('service-url'), 'the transcription step again');
  assert.equal(byId<HTMLInputElement>('service-url').value, 'http://127.0.0.1:9/v1');
  assert.ok(fake.called('stop_audio_level_monitoring').length > 0, 'the level watch ends with its step');
});

test('onboarding: a service without a model of its own is not tested or saved without one: the step asks for one and offers the service\'s list', async () => {
  root = mount();
  const service = { ...presets[1], defaultModel: '' };
  let listed: unknown = ['whisper-1', 'whisper-large-v3'];
  const fake = useFake({
    check_first_launch: false,
    get_onboarding_status: status(5),
    save_onboarding_status_cmd: null,
    whisper_init: null,
    whisper_get_available_models: [],
    parakeet_get_available_models: [],
    get_provider_presets: [presets[0], service],
    api_get_transcript_config: { provider: 'parakeet', model: 'p', apiKey: null },
    api_save_transcript_config: null,
    list_transcription_models: () => {
      if (listed instanceof Error) throw listed.message;
      return listed;
    },
    test_transcription_provider: (a: { config: { model: string } }) =>
      a.config.model === 'whisper-1'
        ? { success: true, latencyMs: 9, providerInfo: 'OpenAI-Compatible - model: whisper-1' }
        : { success: false, latencyMs: 9, error: `Connected successfully but model '${a.config.model}' not found in 2 available models` },
    get_audio_devices: [],
    get_recording_preferences: { save_folder: '/r', auto_save: true, file_format: 'mp4', preferred_mic_device: null, preferred_system_device: null },
  });
  render(<MainWindow />, root);
  await until(() => !!document.getElementById('service-url'), 'the service fields');
  assert.match(byId<HTMLInputElement>('service-url').placeholder, /^https?:\/\/\S+$/, 'the address field shows an example address');
  type(byId<HTMLInputElement>('service-url'), 'http://127.0.0.1:9');
  await settle();

  byId('service-test').click();
  await until(() => !!document.getElementById('service-model-offered'), 'the offered models');
  assert.equal(byId('service-test-error').textContent, 'Choose or type a model: pick one of those the service offers.');
  assert.equal(fake.called('test_transcription_provider').length, 0, 'no test of a model nobody chose');
  assert.deepEqual(fake.called('list_transcription_models')[0].args, { provider: 'openai-compatible', baseUrl: 'http://127.0.0.1:9' });
  const offered = byId<HTMLSelectElement>('service-model-offered');
  assert.deepEqual([...offered.options].map((o) => o.value), ['', 'whisper-1', 'whisper-large-v3']);
  offered.value = 'whisper-1';
  offered.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
  assert.equal(byId<HTMLInputElement>('service-model').value, 'whisper-1', 'the pick fills the model');
  byId('service-test').click();
  await until(() => !!document.getElementById('service-test-result'), 'the test');
  assert.equal((fake.called('test_transcription_provider')[0].args.config as { model: string }).model, 'whisper-1');

  // A model the service does not have: its words, and the list again.
  type(byId<HTMLInputElement>('service-model'), 'whisper-2');
  await settle();
  const lists = fake.called('list_transcription_models').length;
  byId('service-test').click();
  await until(() => !!document.getElementById('service-test-error'), 'the refusal');
  assert.match(byId('service-test-error').textContent!, /model 'whisper-2' not found/);
  await until(() => fake.called('list_transcription_models').length === lists + 1, 'the list offered with the refusal');

  // Continue without a model asks for one too, and lists them; a list that cannot be read says why.
  type(byId<HTMLInputElement>('service-model'), '');
  listed = new Error('Models API returned HTTP 401: unauthorized');
  await settle();
  byId('transcription-next').click();
  await until(() => !!document.getElementById('service-model-list-error'), 'the list failure');
  assert.equal(byId('transcription-error').textContent, 'Choose or type a model.');
  assert.equal(document.activeElement, byId('service-model'));
  assert.match(byId('service-model-list-error').textContent!, /models could not be listed: .*401/);
  assert.equal(fake.called('api_save_transcript_config').length, 0, 'nothing saved without a model');
  assert.equal(document.getElementById('service-test-error'), null, "the test's answer went with the model it was about");

  // Once a model is there, the step's request goes by itself.
  type(byId<HTMLInputElement>('service-model'), 'whisper-1');
  await settle();
  assert.equal(document.getElementById('transcription-error'), null, 'the request for a model goes once there is one');
  byId('service-test').click();
  await until(() => !!document.getElementById('service-test-result'), 'the test');
  assert.equal(document.getElementById('transcription-error'), null);
});

test('onboarding: the call offers turn detection and notifications on together, or detection off; a refusal keeps the step', async () => {
  const detectionConfig = { enabled: false, show_notifications: true, check_interval_seconds: 5 };
  for (const answer of ['offers-on', 'offers-off'] as const) {
    root = mount();
    let refuse = answer === 'offers-on';
    const fake = useFake({
      check_first_launch: false,
      get_onboarding_status: status(4),
      save_onboarding_status_cmd: null,
      get_meeting_detection_config: { ...detectionConfig, enabled: answer === 'offers-off' },
      save_meeting_detection_config: () => {
        if (refuse) throw 'Failed to write meeting detection config: read-only';
        return null;
      },
      get_notification_settings: { consent_given: false, system_permission_granted: true, manual_dnd_mode: false },
      set_notification_settings: null,
      start_meeting_detection: null,
      stop_meeting_detection: null,
    });
    render(<MainWindow />, root);
    await until(() => !!document.getElementById(answer), 'the offers step');
    byId(answer).click();
    if (refuse) {
      await until(() => !!document.getElementById('offers-error'), 'the refusal');
      assert.match(byId('offers-error').textContent!, /read-only/);
      assert.equal(fake.called('set_notification_settings').length, 0, 'nothing half done');
      refuse = false;
      byId(answer).click();
    }
    await until(() => document.body.textContent!.includes('Who should write the summaries?'), `the next step after ${answer}`);
    const saved = fake.called('save_meeting_detection_config').at(-1)!.args.config as Record<string, unknown>;
    assert.equal(saved.enabled, answer === 'offers-on', answer);
    assert.equal(saved.check_interval_seconds, 5, 'the rest of the configuration is kept');
    const notices = fake.called('set_notification_settings');
    if (answer === 'offers-on') {
      assert.equal(notices.length, 1);
      assert.deepEqual(notices[0].args.settings, { consent_given: true, system_permission_granted: true, manual_dnd_mode: false });
      assert.equal(fake.called('start_meeting_detection').length, 1);
    } else {
      assert.equal(notices.length, 0, 'notifications are left as they were');
      assert.equal(fake.called('stop_meeting_detection').length, 1);
    }
    const step = fake.called('save_onboarding_status_cmd').at(-1)!.args.status as { current_step: number };
    assert.equal(step.current_step, 3, 'a restart resumes at the summaries');
    render(null, root);
  }
});
