// Builds the front end into a folder the asset generator embeds:
//
//   node tools/build.mjs --modules DIR --out DIR [--check]
//
// --modules is the node_modules folder scripts/setup filled from the lock
// (in the cache, never inside the source tree). The pages (pages/*.html)
// and static files are copied; each page's script (src/pages/NAME.tsx) is
// bundled and minified by esbuild. --check runs the TypeScript checker first,
// through a tsconfig written into the output's parent that points the
// checker at the cached modules.
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}
const modules = path.resolve(arg('--modules') ?? '');
const out = path.resolve(arg('--out') ?? '');
if (!arg('--modules') || !arg('--out')) {
  console.error('usage: build.mjs --modules DIR --out DIR [--check]');
  process.exit(2);
}
if (!fs.existsSync(path.join(modules, 'esbuild'))) {
  console.error(`The front end's packages are missing from ${modules}: run scripts/setup`);
  process.exit(1);
}
const require = createRequire(path.join(modules, 'noop.js'));
const esbuild = require('esbuild');

export function writeTsconfig(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'tsconfig.json');
  const config = {
    extends: path.join(root, 'tsconfig.json'),
    compilerOptions: {
      baseUrl: root,
      paths: { '*': [path.join(modules, '*'), path.join(modules, '@types', '*')] },
      typeRoots: [path.join(modules, '@types')],
      types: ['node'],
      noEmit: true,
    },
    include: [path.join(root, 'src'), path.join(root, 'test')],
  };
  fs.writeFileSync(file, JSON.stringify(config, null, 2));
  return file;
}

if (process.argv.includes('--check')) {
  const tsconfig = writeTsconfig(path.join(path.dirname(out), 'ui-check'));
  const tsc = path.join(modules, 'typescript', 'bin', 'tsc');
  const r = spawnSync(process.execPath, [tsc, '-p', tsconfig], { stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });

const pages = fs.readdirSync(path.join(root, 'pages')).filter((f) => f.endsWith('.html'));
for (const page of pages) fs.copyFileSync(path.join(root, 'pages', page), path.join(out, page));
for (const f of fs.readdirSync(path.join(root, 'static'))) fs.copyFileSync(path.join(root, 'static', f), path.join(out, f));

const entryPoints = pages
  .map((p) => path.join(root, 'src', 'pages', p.replace(/\.html$/, '.tsx')))
  .filter((f) => fs.existsSync(f));

await esbuild.build({
  entryPoints,
  outdir: out,
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  nodePaths: [modules],
  legalComments: 'none',
  logLevel: 'warning',
  // No source maps: the table carries only what the window loads.
  sourcemap: false,
});
