// Runs the front end's component tests in Node with a DOM (happy-dom):
//
//   node tools/test.mjs --modules DIR --out DIR [NAME_FILTER]
//
// Each test/*.test.ts(x) is bundled by esbuild for Node and run by Node's
// test runner. CORVANE_INVOKE names build/bin/corvane-invoke for the test of
// the command table.
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Node's test runner takes --test-concurrency from 20.10, and happy-dom
// needs 20: say so instead of failing somewhere inside them.
const [major, minor] = process.versions.node.split('.').map(Number);
if (major < 20 || (major === 20 && minor < 10)) {
  console.error(`The front end's tests need Node.js 20.10 or newer; this is ${process.version}.`);
  process.exit(1);
}

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const modules = path.resolve(arg('--modules') ?? '');
const out = path.resolve(arg('--out') ?? '');
const filter = process.argv.slice(2).find((a, i, all) => !a.startsWith('--') && !all[i - 1]?.startsWith('--'));
const require = createRequire(path.join(modules, 'noop.js'));
const esbuild = require('esbuild');

const tests = fs
  .readdirSync(path.join(root, 'test'))
  .filter((f) => /\.test\.tsx?$/.test(f) && (!filter || f.includes(filter)))
  .map((f) => path.join(root, 'test', f));
fs.rmSync(out, { recursive: true, force: true });
await esbuild.build({
  entryPoints: tests,
  outdir: out,
  outExtension: { '.js': '.mjs' },
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node18',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  nodePaths: [modules],
  sourcemap: 'inline',
  logLevel: 'warning',
  // happy-dom's optional pieces that Node provides or the tests never use.
  external: ['canvas', 'bufferutil', 'utf-8-validate'],
  banner: { js: "import { createRequire as __cr } from 'node:module'; const require = __cr(import.meta.url);" },
});
const files = fs
  .readdirSync(out)
  .filter((f) => f.endsWith('.test.mjs'))
  .map((f) => path.join(out, f));
// The tests that read the front end's own files (the style sheet) find them through CORVANE_UI_ROOT.
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], {
  stdio: 'inherit',
  env: { ...process.env, CORVANE_UI_ROOT: root },
});
process.exit(r.status ?? 1);
