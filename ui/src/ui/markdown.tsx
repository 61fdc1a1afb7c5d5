// A small Markdown renderer for summaries. It builds elements and text nodes
// only (never HTML from the input), so whatever the text holds is shown as
// text. Covers what summaries use: headings, paragraphs, lists, tables,
// block quotes, code, emphasis and links (links open outside the app).
import type { JSX } from 'preact';

type Inline = string | JSX.Element;

// Where the next of a set of characters is, searched forward only: the
// scanner below asks with positions that never go back, so each character
// of the text is looked at once per set and a line renders in linear time
// whatever it holds (a pattern that retried the rest of the line from every
// unclosed "[" or "(" took quadratic time and froze the page).
class NextOf {
  // The last answer: the first match at or after `from` is at `at` (-1: none).
  private from = Infinity;
  private at = -1;
  constructor(
    private readonly text: string,
    private readonly re: RegExp,
  ) {}
  find(from: number): number {
    if (from >= this.from && (this.at < 0 || from <= this.at)) return this.at;
    this.re.lastIndex = from;
    const m = this.re.exec(this.text);
    this.from = from;
    this.at = m ? m.index : -1;
    return this.at;
  }
}

const SPACE = /\s/;

// The spans that become markup, leftmost first and, at one position, in this
// order: **strong**, __strong__, *em*, _em_, `code`, [label](url). The
// contents of strong and em hold no character of their own delimiter; the
// url of a link holds no ")" nor space.
type Span = { kind: 'strong' | 'em' | 'code' | 'link'; start: number; end: number };

function spans(text: string): Span[] {
  const n = text.length;
  const star = new NextOf(text, /\*/g);
  const under = new NextOf(text, /_/g);
  const tick = new NextOf(text, /`/g);
  const close = new NextOf(text, /\]/g);
  const urlEnd = new NextOf(text, /[)\s]/g);
  const marks = /[*_`[]/g;
  const out: Span[] = [];
  let i = 0;
  while (i < n) {
    marks.lastIndex = i;
    const m = marks.exec(text);
    if (!m) break;
    i = m.index;
    const c = text[i];
    let span: Span | null = null;
    if (c === '*' || c === '_') {
      const next = c === '*' ? star : under;
      const j = next.find(i + 2);
      if (text[i + 1] === c) {
        if (j > i + 2 && text[j + 1] === c) span = { kind: 'strong', start: i, end: j + 2 };
      } else if (i + 1 < n && !SPACE.test(text[i + 1]) && j >= 0) {
        span = { kind: 'em', start: i, end: j + 1 };
      }
    } else if (c === '`') {
      const j = tick.find(i + 1);
      if (j > i + 1) span = { kind: 'code', start: i, end: j + 1 };
    } else {
      const j = close.find(i + 1);
      if (j > i + 1 && text[j + 1] === '(') {
        const p = urlEnd.find(j + 2);
        if (p > j + 2 && text[p] === ')') span = { kind: 'link', start: i, end: p + 1 };
      }
    }
    if (span) {
      out.push(span);
      i = span.end;
    } else i++;
  }
  return out;
}

function inline(text: string, onLink?: (url: string) => void): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  let k = 0;
  for (const s of spans(text)) {
    if (s.start > last) out.push(text.slice(last, s.start));
    const t = text.slice(s.start, s.end);
    if (s.kind === 'strong') out.push(<strong key={k++}>{inline(t.slice(2, -2), onLink)}</strong>);
    else if (s.kind === 'code') out.push(<code key={k++}>{t.slice(1, -1)}</code>);
    else if (s.kind === 'link') {
      const close = t.indexOf('](');
      const label = t.slice(1, close);
      const url = t.slice(close + 2, -1);
      if (/^https?:\/\//i.test(url) && onLink)
        out.push(
          <a
            key={k++}
            href="#"
            onClick={(e) => {
              e.preventDefault();
              onLink(url);
            }}
          >
            {label}
          </a>,
        );
      else out.push(label);
    } else out.push(<em key={k++}>{inline(t.slice(1, -1), onLink)}</em>);
    last = s.end;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

const TABLE_RULE = /^\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/;

function cells(line: string): string[] {
  let l = line.trim();
  if (l.startsWith('|')) l = l.slice(1);
  if (l.endsWith('|')) l = l.slice(0, -1);
  return l.split('|').map((c) => c.trim());
}

export function Markdown({ text, onLink }: { text: string; onLink?: (url: string) => void }) {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const blocks: JSX.Element[] = [];
  let i = 0;
  let k = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      continue;
    }
    if (line.startsWith('```')) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].startsWith('```')) body.push(lines[i++]);
      i++;
      blocks.push(
        <pre key={k++}>
          <code>{body.join('\n')}</code>
        </pre>,
      );
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    if (h) {
      const level = Math.min(6, h[1].length + 1);
      const Tag = `h${level}` as 'h2';
      blocks.push(<Tag key={k++}>{inline(h[2].replace(/\s#+\s*$/, ''), onLink)}</Tag>);
      i++;
      continue;
    }
    if (/^(\*\s*\*\s*\*|-\s*-\s*-)[\s*-]*$/.test(line)) {
      blocks.push(<hr key={k++} />);
      i++;
      continue;
    }
    if (line.trim().startsWith('|') && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1])) {
      const head = cells(line);
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && lines[i].trim().startsWith('|')) rows.push(cells(lines[i++]));
      blocks.push(
        <div class="table-wrap" key={k++}>
          <table>
            <thead>
              <tr>
                {head.map((c, j) => (
                  <th key={j}>{inline(c, onLink)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((r, ri) => (
                <tr key={ri}>
                  {r.map((c, j) => (
                    <td key={j}>{inline(c, onLink)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>,
      );
      continue;
    }
    if (/^\s*([-*+]|\d+[.)])\s+/.test(line)) {
      const ordered = /^\s*\d+[.)]\s+/.test(line);
      const items: Inline[][] = [];
      while (i < lines.length && /^\s*([-*+]|\d+[.)])\s+/.test(lines[i])) {
        let item = lines[i].replace(/^\s*([-*+]|\d+[.)])\s+/, '');
        const box = /^\[( |x|X)\]\s+/.exec(item);
        if (box) item = (box[1] === ' ' ? '☐ ' : '☑ ') + item.slice(box[0].length);
        items.push(inline(item, onLink));
        i++;
      }
      const lis = items.map((it, j) => <li key={j}>{it}</li>);
      blocks.push(ordered ? <ol key={k++}>{lis}</ol> : <ul key={k++}>{lis}</ul>);
      continue;
    }
    if (line.startsWith('>')) {
      const body: string[] = [];
      while (i < lines.length && lines[i].startsWith('>')) body.push(lines[i++].replace(/^>\s?/, ''));
      blocks.push(<blockquote key={k++}>{inline(body.join(' '), onLink)}</blockquote>);
      continue;
    }
    const para: string[] = [];
    while (
      i < lines.length &&
      lines[i].trim() &&
      !/^(#{1,6}\s|```|>|\s*([-*+]|\d+[.)])\s+)/.test(lines[i]) &&
      !(lines[i].trim().startsWith('|') && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1]))
    )
      para.push(lines[i++].trim());
    blocks.push(<p key={k++}>{inline(para.join(' '), onLink)}</p>);
  }
  return <div class="markdown">{blocks}</div>;
}
