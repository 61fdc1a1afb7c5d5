// The meeting's Export menu: the transcript as plain text or Markdown, the
// summary as Markdown. Each opens the save dialog with a file name from the
// title (the program opens it where the last export went, else in the
// user's documents folder, never among the recording's own files); one
// dialog at a time, and the page says so while it is open. Closing the
// dialog without saving is no failure.
import { useState } from 'preact/hooks';
import { meetings } from '../../api/client';
import { type Shown } from '../../api/errors';
import type { TranscriptLine } from '../../api/types';
import { Menu, shown } from '../../ui/components';
import { formatClock } from '../../ui/format';

// A file name from a meeting title: no folder separators or characters file
// systems refuse, not empty, not overlong.
export function fileNameFor(title: string): string {
  const base = title
    .replace(/[\u0000-\u001f/\\:*?"<>|]+/g, ' ')
    .replace(/\s+/g, ' ')
    .replace(/^[\s.]+|[\s.]+$/g, '')
    .slice(0, 80)
    .trim();
  return base || 'Meeting';
}

// Characters that would turn transcript text into Markdown formatting.
function escapeMarkdown(text: string): string {
  return text.replace(/([\\`*_[\]<>#|])/g, '\\$1');
}

export function transcriptMarkdown(
  title: string,
  subtitle: string,
  lines: TranscriptLine[],
  label: (l: TranscriptLine) => string,
): string {
  const body = lines.map(
    (l) => `**${escapeMarkdown(label(l))}** · ${formatClock(l.audio_start_time ?? 0)}  \n${escapeMarkdown(l.text)}`,
  );
  return `# ${escapeMarkdown(title)}\n\n${subtitle ? `_${subtitle}_\n\n` : ''}${body.join('\n\n')}\n`;
}

export type ExportKind = 'transcript-txt' | 'transcript-md' | 'summary-md';

// The folder of a file's path ("/" for a file at the top), and a folder's
// own name (the line under the header has room for it; the whole path is
// its tooltip).
export function folderOf(file: string): string {
  const at = file.lastIndexOf('/');
  return at > 0 ? file.slice(0, at) : '/';
}
export function folderName(folder: string): string {
  return folder.slice(folder.lastIndexOf('/') + 1) || folder;
}

export function ExportMenu(props: {
  title: string;
  // What each format writes; null: there is nothing to export in it.
  content: (kind: ExportKind) => string | null;
  // Where a failure goes: the page's messages over its content, so that it
  // moves nothing under the pointer (null: the last one is over).
  onError: (e: Shown) => void;
}) {
  const [saving, setSaving] = useState(false);
  // What the last export did: the file it wrote, or a dialog closed unsaved.
  const [notice, setNotice] = useState<{ kind: ExportKind; file: string } | 'cancelled' | null>(null);
  const setError = props.onError;

  const base = fileNameFor(props.title);
  const files: Record<ExportKind, string> = {
    'transcript-txt': `${base}.txt`,
    'transcript-md': `${base}.md`,
    'summary-md': `${base} - summary.md`,
  };
  const what: Record<ExportKind, string> = {
    'transcript-txt': 'The transcript',
    'transcript-md': 'The transcript',
    'summary-md': 'The summary',
  };

  async function save(kind: ExportKind) {
    if (saving) return;
    const content = props.content(kind);
    if (content === null) return;
    setError(null);
    setNotice(null);
    setSaving(true);
    try {
      const file = await meetings.saveTextFile(files[kind], content);
      setNotice(file === null ? 'cancelled' : { kind, file });
    } catch (e) {
      setError(shown(e));
    } finally {
      setSaving(false);
    }
  }

  async function openFolder(file: string) {
    setError(null);
    await meetings.openExportFolder(file).catch((e) => setError(shown(e)));
  }

  const item = (kind: ExportKind, label: string) => ({
    id: `export-${kind}`,
    label,
    disabled: props.content(kind) === null,
    onSelect: () => save(kind),
  });
  return (
    <>
      <Menu
        id="export-button"
        label={saving ? 'Exporting…' : 'Export'}
        disabled={saving}
        title={saving ? 'A save dialog is open' : 'Export the transcript or the summary'}
        items={[
          item('transcript-txt', 'Transcript as text (.txt)'),
          item('transcript-md', 'Transcript as Markdown (.md)'),
          item('summary-md', 'Summary as Markdown (.md)'),
        ]}
      />
      {(saving || notice) && (
        <div class="export-state quiet" id="export-state">
          {saving && (
            <p class="muted small" role="status" id="export-status">
              Choose where to save…
            </p>
          )}
          {!saving && notice === 'cancelled' && (
            <p class="muted small" role="status" id="export-status">
              Export cancelled; nothing was saved.
            </p>
          )}
          {!saving && notice && notice !== 'cancelled' && (
            <p class="muted small" role="status" id="export-status">
              {what[notice.kind]} was exported to{' '}
              <span class="export-folder" title={notice.file}>
                {folderName(folderOf(notice.file))}
              </span>
              .{' '}
              <button type="button" class="link small" id="export-open-folder" onClick={() => openFolder(notice.file)}>
                Open the folder
              </button>
            </p>
          )}
        </div>
      )}
    </>
  );
}
