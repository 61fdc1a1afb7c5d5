// The recordings the back end asks the main window for ("tray-start-recording"):
// started with the devices the recorder would use and the offer's detection
// generation, one at a time, and a refusal said in the window.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import { render } from 'preact';
import { RecordingRequests } from '../src/pages/main/RecordingRequests';
import { byId, type FakeBridge, mount, settle, until, useFake } from './dom';

const prefs = {
  save_folder: '/r',
  auto_save: true,
  file_format: 'mp4',
  preferred_mic_device: 'Headset',
  preferred_system_device: 'Unplugged Speakers',
};
const devices = [
  { name: 'Built-in Mic', device_type: 'Input' },
  { name: 'Headset', device_type: 'Input' },
  { name: 'Speakers', device_type: 'Output' },
];

let root: HTMLElement;
afterEach(() => render(null, root));

// Subscriptions are made in effects, which run after the next frame.
const listening = (fake: FakeBridge) =>
  until(
    () => ((fake as unknown as { listeners: Map<string, Set<unknown>> }).listeners.get('tray-start-recording')?.size ?? 0) > 0,
    'the subscription',
  );

test('the tray and an offer each start one recording, with the remembered devices that still exist', async () => {
  root = mount();
  const fake = useFake({
    get_audio_devices: devices,
    get_recording_preferences: prefs,
    start_recording_with_devices_and_meeting: null,
  });
  render(<RecordingRequests />, root);
  await listening(fake);

  const starts = () => fake.called('start_recording_with_devices_and_meeting');
  for (const [payload, generation, origin] of [
    [true, null, 'tray'],
    [7, 7, 'detection'],
  ] as const) {
    const before = starts().length;
    fake.fire('tray-start-recording', payload);
    await until(() => starts().length === before + 1, `the start for ${payload}`);
    assert.deepEqual(starts()[before].args, {
      micDeviceName: 'Headset',
      systemDeviceName: null, // the remembered output is gone: the default one
      meetingName: null,
      detectionGeneration: generation,
      origin,
    });
    await settle();
  }
  assert.equal(document.getElementById('start-refused'), null);
});

test('a refused start is said in the window, and a second request meanwhile is not a second start', async () => {
  root = mount();
  let answer: (v: unknown) => void = () => undefined;
  const fake = useFake({
    get_audio_devices: devices,
    get_recording_preferences: prefs,
  });
  fake.handlers.start_recording_with_devices_and_meeting = () =>
    new Promise((_, reject) => {
      answer = reject;
    });
  render(<RecordingRequests />, root);
  await listening(fake);

  fake.fire('tray-start-recording', 3);
  await until(() => fake.called('start_recording_with_devices_and_meeting').length === 1, 'the start');
  fake.fire('tray-start-recording', true);
  await settle();
  assert.equal(fake.called('start_recording_with_devices_and_meeting').length, 1);

  answer('No Parakeet models are available. Download one in Settings.');
  await until(() => !!document.getElementById('start-refused'), 'the refusal');
  assert.match(byId('start-refused').textContent!, /did not start/);
  assert.match(byId('start-refused').textContent!, /No Parakeet models are available/);

  // A recording that starts after all (another request) clears it.
  fake.fire('recording-started', { meetingId: 'm', message: '', devices: [], start_time: 0 });
  await until(() => !document.getElementById('start-refused'), 'the refusal cleared');
});
