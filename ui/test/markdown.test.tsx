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
