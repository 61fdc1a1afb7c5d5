// What a failure says: the program's raw texts become one sentence, their
// details kept; texts meant for people stand as they are.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { explainError } from '../src/api/errors';
import { count, formatClock, formatDuration, formatSize } from '../src/ui/format';

test('raw back-end texts read as one sentence with the original as details', () => {
  const cases: [unknown, RegExp, boolean][] = [
    ['the integrations database could not be reached: no such table: gateway_audit_log', /could not be read from the database/, true],
    [
      'Failed after 2 retries: Network error: Cannot connect to http://localhost:11434. Please check if the server is running.. Also tried CLI: not found',
      /^No Ollama server answers at http:\/\/localhost:11434\./,
      true,
    ],
    ['Connection failed: Cannot connect to http://127.0.0.1:9/v1. Please check', /^Nothing answers at http:\/\/127\.0\.0\.1:9\/v1\./, true],
    [
      'Downloaded file is not a valid model: 25165824 bytes, where a complete tiny-q5_1 has at least 28311552 bytes and a GGML header',
      /^The downloaded tiny-q5_1 is not a valid model: the file is incomplete or damaged \(24 MB of at least 27 MB\)\./,
      true,
    ],
    [
      'File validation failed: Invalid model file: 2 MB, expected 917-1120 MB',
      /^The downloaded model is not valid: the file is incomplete or damaged \(2 MB of at least 917 MB\)\./,
      true,
    ],
    [
      'File validation failed: Invalid model file: magic number [60, 104, 116, 109] doesn\'t match GGUF/GGML',
      /^The downloaded file is not a model Corvane Pro can use/,
      true,
    ],
    [
      'openai-compatible transcription failed on segment 1: Transcription engine failed: Authentication failed: invalid API key',
      /^The service refused the API key\. Check the key in Settings\.$/,
      true,
    ],
    // A model download offline: the server it needs, not an address to check.
    [
      "Failed to download Parakeet model: Failed to download encoder-model.int8.onnx from both CDN and HuggingFace: CDN=Couldn't resolve host name: Could not resolve host: models.corvane.app, HF=Couldn't resolve host name: Could not resolve host: huggingface.co",
      /^The model could not be downloaded: its download server cannot be reached from this computer\. Check the internet connection/,
      true,
    ],
    [
      "Failed to download model: Failed to start download: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9: Connection refused",
      /^The model could not be downloaded: its download server cannot be reached/,
      true,
    ],
    ['Command whisper_frobnicate not found', /not available in this version/, true],
    // The speaker models' folder is no part of the sentence (a list cuts a long one mid-word).
    [
      'Speaker identification needs its model files in /home/ana/.local/share/com.brannock.corvanepro/models/diarization: segmentation-3.0-fp16.onnx and manifest.json, with a manifest.json that lists their sizes and SHA-256 digests (missing: manifest.json).',
      /^Speaker identification needs model files that are not installed \([^/]*\)\.$/,
      true,
    ],
    ["missing diarization model file 'plda.npz' in /data/models/diarization", /^Speaker identification needs model files that are not installed/, true],
    ["Provider 'openai-compatible' requires a base URL. Please set it in the settings.", /^Enter the service address\.$/, true],
    [`The recording could not start. ${'x'.repeat(300)}`, /^The recording could not start\.$/, true],
    ['Nothing is being recorded.', /^Nothing is being recorded\.$/, false],
    [new Error('Save failed: disk full'), /^Save failed: disk full$/, false],
    [{ message: 'Refused by the server' }, /^Refused by the server$/, false],
    ['', /no details were given/, false],
  ];
  for (const [raw, sentence, hasDetails] of cases) {
    const e = explainError(raw);
    assert.match(e.text, sentence, String(raw));
    assert.equal(e.details !== null, hasDetails, String(raw));
  }
});

test('counts and sizes read as people write them', () => {
  assert.equal(count(1, 'line'), '1 line');
  assert.equal(count(3, 'line'), '3 lines');
  assert.equal(formatSize(0.16), '164 KB');
  assert.equal(formatSize(4.26), '4.3 MB');
  assert.equal(formatSize(670), '670 MB');
  assert.equal(formatSize(2550), '2.5 GB');
});

test("a meeting's length reads as the player's clock gives it", () => {
  for (const [seconds, said, clock] of [
    [14.6, '14 s', '0:14'],
    [59.9, '59 s', '0:59'],
    [67, '1 min 7 s', '1:07'],
    [100.7, '1 min 40 s', '1:40'],
    [540, '9 min', '9:00'],
    [599.9, '9 min 59 s', '9:59'],
    [1079.9, '17 min', '17:59'],
    [3720.5, '1 h 2 min', '1:02:00'],
  ] as const) {
    assert.equal(formatDuration(seconds), said);
    assert.equal(formatClock(seconds), clock);
  }
});
