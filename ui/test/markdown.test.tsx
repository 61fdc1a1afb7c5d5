// Summaries are Markdown from outside: rendered to elements and text only.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { render } from 'preact';
import { Markdown } from '../src/ui/markdown';
import { mount } from './dom';

test('markup, scripts and links in a summary never become live HTML', () => {
  const root = mount();
  const text = [
    '# Notes <img src=x onerror=alert(1)>',
    '',
    'A **bold** point and <script>alert(2)</script> and [site](javascript:alert(3)) and [docs](https://example.com).',
    '',
    '| Action | Owner |',
    '|---|---|',
    '| Ship <i>it</i> | Ana |',
    '',
    '- [x] done',
    '- todo',
  ].join('\n');
  const opened: string[] = [];
  render(<Markdown text={text} onLink={(u) => opened.push(u)} />, root);
  assert.equal(root.querySelector('script'), null);
  assert.equal(root.querySelector('img'), null);
  assert.equal(root.querySelector('i'), null);
  assert.match(root.querySelector('h2')!.textContent!, /<img src=x onerror=alert\(1\)>/);
  assert.equal(root.querySelector('strong')!.textContent, 'bold');
  assert.equal(root.querySelectorAll('td').length, 2);
  // Only http(s) links become links; they open outside the app.
  const links = [...root.querySelectorAll('a')];
  assert.equal(links.length, 1);
  links[0].click();
  assert.deepEqual(opened, ['https://example.com']);
  assert.match(root.textContent!, /☑ done/);
  render(null, root);
});

// The inline markup as it rendered before the scanner: the pattern, kept here
// to check the scanner against it on short texts (where its cost is small).
const REFERENCE = /(\*\*[^*]+\*\*|__[^_]+__|\*[^*\s][^*]*\*|_[^_\s][^_]*_|`[^`]+`|\[[^\]]+\]\([^)\s]+\))/g;

function referenceHtml(text: string): string {
  const esc = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const inner = (t: string): string => {
    let out = '';
    let last = 0;
    const re = new RegExp(REFERENCE.source, 'g');
    let m: RegExpExecArray | null;
    while ((m = re.exec(t))) {
      out += esc(t.slice(last, m.index));
      const s = m[0];
      if (s.startsWith('**') || s.startsWith('__')) out += `<strong>${inner(s.slice(2, -2))}</strong>`;
      else if (s.startsWith('`')) out += `<code>${esc(s.slice(1, -1))}</code>`;
      else if (s.startsWith('[')) {
        const close = s.indexOf('](');
        const label = esc(s.slice(1, close));
        out += /^https?:\/\//i.test(s.slice(close + 2, -1)) ? `<a href="#">${label}</a>` : label;
      } else out += `<em>${inner(s.slice(1, -1))}</em>`;
      last = m.index + s.length;
    }
    return out + esc(t.slice(last));
  };
  return `<p>${inner(text.trim())}</p>`;
}

function html(text: string): string {
  const root = mount();
  render(<Markdown text={text} onLink={() => {}} />, root);
  const out = root.querySelector('.markdown')!.innerHTML;
  render(null, root);
  return out;
}

test('emphasis, code and links render as they did', () => {
  const cases: [string, string][] = [
    ['a **b** c', '<p>a <strong>b</strong> c</p>'],
    ['__b__ and _i_ and *j*', '<p><strong>b</strong> and <em>i</em> and <em>j</em></p>'],
    ['**a _b_ c**', '<p><strong>a <em>b</em> c</strong></p>'],
    ['`x*y*` z', '<p><code>x*y*</code> z</p>'],
    ['see [docs](https://example.com/a?b=1) now', '<p>see <a href="#">docs</a> now</p>'],
    ['[local](file:///etc/passwd)', '<p>local</p>'],
    ['[a](b c) and [a] (b) and [](x)', '<p>[a](b c) and [a] (b) and [](x)</p>'],
    ['a * not em* and ** nor strong', '<p>a * not em* and ** nor strong</p>'],
    ['[a](b [c](https://x.y) d', '<p>[a](b <a href="#">c</a> d</p>'],
    ['[[a](https://x.y)', '<p><a href="#">[a</a></p>'],
    ['2 * 3 * 4 and a_b_c', '<p>2 * 3 * 4 and a<em>b</em>c</p>'],
  ];
  for (const [text, want] of cases) assert.equal(html(text), want, text);
});

test('the scanner marks up what the former pattern did, on many short texts', () => {
  // A small seeded generator, so that a failure repeats.
  let seed = 0x5eed;
  const rand = (n: number) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  const alphabet = ['*', '*', '_', '`', '[', ']', '(', ')', ' ', 'a', 'b', 'http://', 'https://x'];
  for (let n = 0; n < 3000; n++) {
    let text = 'x';
    const len = 1 + rand(16);
    for (let i = 0; i < len; i++) text += alphabet[rand(alphabet.length)];
    assert.equal(html(text), referenceHtml(text), JSON.stringify(text));
  }
});

// The fastest of a few renders, in milliseconds.
function renderTime(text: string): number {
  let best = Infinity;
  for (let run = 0; run < 3; run++) {
    const root = mount();
    const start = performance.now();
    render(<Markdown text={text} onLink={() => {}} />, root);
    best = Math.min(best, performance.now() - start);
    render(null, root);
  }
  return best;
}

test('a hostile summary renders in time linear in its length', () => {
  // An ordinary summary: list items with emphasis and links, of the length of
  // the hostile texts below.
  const ordinary = (length: number) => {
    const item = '- Ana will **ship** the [release notes](https://example.com/notes) by *Friday*, `v1.2` first.\n';
    return item.repeat(Math.ceil(length / item.length)).slice(0, length);
  };
  const hostile = (reps: number) => [
    ['unclosed links', '[a](b'.repeat(reps)],
    ['open brackets', '['.repeat(reps * 5)],
    ['labels without a url', '[a]('.repeat(Math.ceil((reps * 5) / 4))],
  ];
  // Each hostile text shows as one text node, so it costs less to render than
  // the ordinary one: the bound is that one's time. A smaller size first: the
  // former pattern needed seconds there, and hours at the full size.
  for (const reps of [10_000, 200_000]) {
    const base = renderTime(ordinary(reps * 5));
    for (const [what, text] of hostile(reps)) {
      const took = renderTime(text);
      assert.ok(
        took < base,
        `${what} (${text.length} characters) took ${took.toFixed(0)} ms, an ordinary summary of that length ${base.toFixed(0)} ms`,
      );
    }
  }
  // The whole hostile text is still shown, as text.
  const root = mount();
  render(<Markdown text={'[a](b'.repeat(200_000)} />, root);
  assert.equal(root.textContent!.length, 1_000_000);
  render(null, root);
});
