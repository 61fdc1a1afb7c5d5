// The page's tooltips: a focus the page gives shows no tip, one reached with
// the keys does.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installTooltips } from '../src/ui/tooltip';
import { settle, until } from './dom';

test('a focus the page gives shows no tip; the keyboard\'s does', async () => {
  installTooltips(document);
  document.body.innerHTML = '<button id="record" title="Record (Ctrl+Shift+R)">Record</button><button id="other" title="Settings">S</button>';
  await settle();
  const record = document.getElementById('record') as HTMLButtonElement;
  assert.equal(record.getAttribute('data-tip'), 'Record (Ctrl+Shift+R)');
  record.focus();
  await new Promise((r) => setTimeout(r, 900));
  assert.equal(document.getElementById('page-tooltip'), null, 'the recorder giving Record the focus shows its tip');
  record.blur();
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
  (document.getElementById('other') as HTMLButtonElement).focus();
  await until(() => document.getElementById('page-tooltip')?.textContent === 'Settings', 'the tip of the button reached with Tab');
});
