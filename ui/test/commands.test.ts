// The client's command names against the names the program registers
// (asked of corvane-invoke): a command renamed or dropped on either side
// fails here.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { COMMANDS } from '../src/api/commands';

function registered(): Set<string> {
  const invoke = process.env.CORVANE_INVOKE;
  assert.ok(invoke && fs.existsSync(invoke), 'CORVANE_INVOKE must name build/bin/corvane-invoke');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-ui-commands-'));
  try {
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home };
    delete env.XDG_DATA_HOME;
    delete env.XDG_CONFIG_HOME;
    const r = spawnSync(invoke, ['--list'], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 0, r.stderr);
    return new Set(r.stdout.split('\n').filter((l) => /^[a-z0-9_]+$/.test(l)));
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

test('every command the client calls is registered', () => {
  const names = registered();
  assert.ok(names.size > 100, `only ${names.size} names listed`);
  const missing = Object.keys(COMMANDS).filter((name) => !names.has(name));
  assert.deepEqual(missing, [], `the client calls commands the program does not register: ${missing.join(', ')}`);
});

test('command names follow the dispatcher rules', () => {
  for (const name of Object.keys(COMMANDS)) {
    assert.match(name, /^[a-z][a-z0-9_]*$/, name);
    assert.ok(name.length >= 9 && name.length <= 44, `${name}: ${name.length} bytes`);
  }
});
