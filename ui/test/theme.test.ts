// The style sheet's colours in both schemes, as WCAG contrast ratios
// computed from its own variables: every rule that gives both a background
// and a text colour reads at 4.5:1 or better, light and dark, and so does
// each text colour on each surface it is used on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const MIN_TEXT_CONTRAST = 4.5;

type Rule = { selector: string; decls: Map<string, string> };
type Sheet = { light: Map<string, string>; dark: Map<string, string>; rules: Rule[] };

function declarations(body: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const part of body.split(';')) {
    const i = part.indexOf(':');
    if (i > 0) out.set(part.slice(0, i).trim(), part.slice(i + 1).trim());
  }
  return out;
}

// Rules at the top level and inside @media blocks (the dark scheme's
// variables apart); @keyframes are skipped.
function parse(css: string): Sheet {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const sheet: Sheet = { light: new Map(), dark: new Map(), rules: [] };
  const walk = (src: string, dark: boolean) => {
    let i = 0;
    while (i < src.length) {
      const open = src.indexOf('{', i);
      if (open < 0) break;
      const head = src.slice(i, open).trim();
      let depth = 1;
      let j = open + 1;
      for (; j < src.length && depth > 0; j++) depth += src[j] === '{' ? 1 : src[j] === '}' ? -1 : 0;
      const body = src.slice(open + 1, j - 1);
      if (head.startsWith('@media')) walk(body, dark || head.includes('prefers-color-scheme: dark'));
      else if (head.startsWith('@')) {
        // keyframes and the like hold no colours of a rule
      } else if (head === ':root') {
        for (const [k, v] of declarations(body)) if (k.startsWith('--')) (dark ? sheet.dark : sheet.light).set(k, v);
      } else sheet.rules.push({ selector: head, decls: declarations(body) });
      i = j;
    }
  };
  walk(text, false);
  return sheet;
}

// A solid colour as [r, g, b] (0-255), or null for anything else (none,
// transparent, mixes, gradients, inherited).
function colour(value: string, vars: Map<string, string>, depth = 0): [number, number, number] | null {
  const v = value.trim();
  const ref = /^var\((--[\w-]+)\)$/.exec(v);
  if (ref) {
    const next = vars.get(ref[1]);
    return next === undefined || depth > 8 ? null : colour(next, vars, depth + 1);
  }
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
    return [0, 2, 4].map((k) => parseInt(h.slice(k, k + 2), 16)) as [number, number, number];
  }
  if (v === 'white') return [255, 255, 255];
  return null;
}

function luminance([r, g, b]: [number, number, number]): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: [number, number, number], b: [number, number, number]): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

function load(): Sheet {
  const root = process.env.CORVANE_UI_ROOT;
  assert.ok(root, 'CORVANE_UI_ROOT names the ui folder');
  return parse(fs.readFileSync(path.join(root, 'static', 'style.css'), 'utf8'));
}

const schemes = (sheet: Sheet) =>
  [
    ['light', sheet.light],
    ['dark', new Map([...sheet.light, ...sheet.dark])],
  ] as const;

test('the contrast of a pair is computed as WCAG does', () => {
  assert.equal(contrast([255, 255, 255], [0, 0, 0]).toFixed(1), '21.0');
  // White on the old dark-scheme accent and danger fills: the faults this guards against.
  assert.equal(contrast([255, 255, 255], [0x5b, 0x8f, 0xf0]).toFixed(2), '3.17');
  assert.equal(contrast([255, 255, 255], [0xef, 0x60, 0x60]).toFixed(2), '3.22');
});

test('every filled rule reads at 4.5:1 in both schemes', () => {
  const sheet = load();
  const failures: string[] = [];
  const checked = new Set<string>();
  for (const [scheme, vars] of schemes(sheet)) {
    for (const rule of sheet.rules) {
      const bg = rule.decls.get('background') ?? rule.decls.get('background-color');
      const fg = rule.decls.get('color');
      if (!bg || !fg) continue;
      const b = colour(bg, vars);
      const f = colour(fg, vars);
      if (!b || !f) continue;
      checked.add(rule.selector);
      const r = contrast(b, f);
      if (r < MIN_TEXT_CONTRAST) failures.push(`${scheme}: ${rule.selector} (${fg} on ${bg}) ${r.toFixed(2)}:1`);
    }
  }
  assert.deepEqual(failures, []);
  for (const wanted of ['button.primary', 'button.danger', '.record-button', '.badge-recording', '.steps li.current', '.recording-strip'])
    assert.ok(checked.has(wanted), `${wanted} was checked`);
});

test('each text colour reads at 4.5:1 on each surface, in both schemes', () => {
  const sheet = load();
  const pairs: [string, string[]][] = [
    ['--text', ['--bg', '--panel', '--panel-2', '--mark', '--recording-bg']],
    ['--muted', ['--bg', '--panel', '--panel-2', '--recording-bg']],
    ['--accent', ['--bg', '--panel', '--panel-2', '--recording-bg']],
    ['--danger', ['--bg', '--panel', '--panel-2', '--recording-bg']],
    ['--ok', ['--bg', '--panel', '--panel-2']],
    ['--warn-text', ['--warn-bg']],
    ['--on-accent', ['--accent-fill']],
    ['--on-danger', ['--danger-fill']],
  ];
  const failures: string[] = [];
  for (const [scheme, vars] of schemes(sheet)) {
    for (const [fg, surfaces] of pairs) {
      for (const bg of surfaces) {
        const f = colour(`var(${fg})`, vars);
        const b = colour(`var(${bg})`, vars);
        assert.ok(f && b, `${scheme}: ${fg} and ${bg} are solid colours`);
        const r = contrast(f, b);
        if (r < MIN_TEXT_CONTRAST) failures.push(`${scheme}: ${fg} on ${bg} ${r.toFixed(2)}:1`);
      }
    }
  }
  assert.deepEqual(failures, []);
});
