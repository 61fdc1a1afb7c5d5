// The recordings the back end asks the main window for ("tray-start-recording"),
// kept by the back end until the page takes them: started with the devices
// the recorder would use and the offer's detection generation, one at a
// time, those asked before the page listened or during a start included,
// and a refusal said in the window.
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

// The back end's keeping of the requests: each "tray-start-recording" waits
// until the page takes it.
function keep(fake: FakeBridge) {
  const waiting: unknown[] = [];
  fake.handlers.take_start_request = () => (waiting.length ? waiting.shift() : null);
  return {
    waiting,
    ask(payload: true | number) {
      waiting.push(payload);
      fake.fire('tray-start-recording', payload);
    },
  };
}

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
  const requests = keep(fake);
  render(<RecordingRequests />, root);
  await listening(fake);

  const starts = () => fake.called('start_recording_with_devices_and_meeting');
  for (const [payload, generation, origin] of [
    [true, null, 'tray'],
    [7, 7, 'detection'],
  ] as const) {
    const before = starts().length;
    requests.ask(payload);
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
  assert.equal(starts().length, 2);
  assert.equal(document.getElementById('start-refused'), null);
});

test('a request made before the page listened is served once it does', async () => {
  root = mount();
  const fake = useFake({
    get_audio_devices: devices,
    get_recording_preferences: prefs,
    start_recording_with_devices_and_meeting: null,
  });
  const requests = keep(fake);
  requests.ask(true); // nobody listens yet: the event reaches no one
  render(<RecordingRequests />, root);
  await until(() => fake.called('start_recording_with_devices_and_meeting').length === 1, 'the waiting start');
  assert.equal(fake.called('start_recording_with_devices_and_meeting')[0].args.origin, 'tray');
  assert.equal(requests.waiting.length, 0);
});

test('a request made during a start is answered after it, and a refusal is said in the window', async () => {
  root = mount();
  const answers: ((e: unknown) => void)[] = [];
  const fake = useFake({
    get_audio_devices: devices,
    get_recording_preferences: prefs,
  });
  const requests = keep(fake);
  fake.handlers.start_recording_with_devices_and_meeting = () =>
    new Promise((_, reject) => {
      answers.push(reject);
    });
  render(<RecordingRequests />, root);
  await listening(fake);
  const starts = () => fake.called('start_recording_with_devices_and_meeting');

  requests.ask(true); // the tray's, slow to start
  await until(() => starts().length === 1, 'the first start');
  requests.ask(3); // an offer's, meanwhile
  await settle();
  assert.equal(starts().length, 1, 'one start at a time');

  answers[0]('Recording already in progress');
  await until(() => starts().length === 2, "the offer's start, once the first has ended");
  assert.equal(starts()[1].args.detectionGeneration, 3);
  answers[1]('No Parakeet models are available. Download one in Settings.');
  await until(() => !!document.getElementById('start-refused'), 'the refusal');
  assert.match(byId('start-refused').textContent!, /did not start/);
  assert.match(byId('start-refused').textContent!, /No Parakeet models are available/);
  assert.equal(requests.waiting.length, 0);

  // A recording that starts after all (another request) clears it.
  fake.fire('recording-started', { meetingId: 'm', message: '', devices: [], start_time: 0 });
  await until(() => !document.getElementById('start-refused'), 'the refusal cleared');
});

test('a closed dialog leaves the focus where Enter does nothing: the search field, never Record', async () => {
  root = mount();
  document.body.insertAdjacentHTML('afterbegin', '<input id="library-search" type="search" data-rest-focus><button id="record-button">Record</button>');
  const fake = useFake({ get_audio_devices: devices, get_recording_preferences: prefs });
  const requests = keep(fake);
  fake.handlers.start_recording_with_devices_and_meeting = () => {
    throw 'No Parakeet models are available.';
  };
  render(<RecordingRequests />, root);
  await listening(fake);
  byId('record-button').focus();
  requests.ask(true);
  await until(() => !!document.getElementById('start-refused'), 'the refusal');
  await until(() => document.activeElement?.textContent === 'Close', 'the dialog to have the keys while it is open');
  (document.activeElement as HTMLElement).click();
  await until(() => document.activeElement === byId('library-search'), 'the focus in the search field');
  document.getElementById('library-search')!.remove();
  document.getElementById('record-button')!.remove();
});
