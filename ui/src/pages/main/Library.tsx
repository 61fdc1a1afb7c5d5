// The left column of the main window: search, the meetings newest first,
// import (button, or a file dropped anywhere on the window) and the jobs in
// progress. Follows the events, so it never needs reloading.
import { useEffect, useRef, useState } from 'preact/hooks';
import { type AudioFileInfo, imports, jobs as jobsApi, meetings } from '../../api/client';
import { describeError } from '../../api/errors';
import type { Job, MeetingSummaryRow, SearchHit } from '../../api/types';
import { Badge, ErrorText, Highlight, ProgressBar, go } from '../../ui/components';
import { EngineChoice, type EngineValue, engineArgs, engineDefaults } from '../../ui/EngineChoice';
import { count, formatClock, formatDate, formatDuration, formatSize, parseTime } from '../../ui/format';
import { type Load, useEvent, useShortcuts } from '../../ui/hooks';
import { IconClose, IconImport, IconSearch, IconWarning } from '../../ui/icons';
import { JOB_EVENTS, LIVE_JOB_STATES, applyJobEvent, jobPercent } from '../../ui/jobs';
import { useRecordingPaused } from '../../ui/recording';

export function newestFirst(rows: MeetingSummaryRow[]): MeetingSummaryRow[] {
  const t = (r: MeetingSummaryRow) => parseTime(r.created_at)?.getTime() ?? 0;
  return [...rows].sort((a, b) => t(b) - t(a));
}

const ACTIVE_JOB = LIVE_JOB_STATES;

export function openMeeting(id: string, at?: number) {
  go(`/meeting-details.html?id=${encodeURIComponent(id)}${at !== undefined ? `&t=${at}` : ''}`);
}

// A path from a drop: WebKit hands over file:// URIs of the dropped files.
export function droppedPath(uriList: string): string | null {
  const first = uriList
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l && !l.startsWith('#'));
  if (!first || !first.startsWith('file://')) return null;
  try {
    return decodeURIComponent(new URL(first).pathname);
  } catch {
    return null;
  }
}

// The title an import starts with: the file's name without its extension,
// unless a meeting (or an import on its way) already has that title, as
// another copy of one recording has (a .mp3 beside a .m4a): then the format
// tells them apart, "quarterly-review (M4A)", and a number after it when
// that is taken too. Compared as people read them: case and the blanks
// around them aside.
export function importTitle(stem: string, format: string, taken: Iterable<string>): string {
  const base = stem.trim() || 'Imported audio';
  const seen = new Set([...taken].map((t) => t.trim().toLowerCase()));
  if (!seen.has(base.toLowerCase())) return base;
  const kind = format.trim().toUpperCase();
  const marked = kind ? `${base} (${kind})` : base;
  if (kind && !seen.has(marked.toLowerCase())) return marked;
  for (let n = 2; ; n++) {
    const numbered = `${marked} ${n}`;
    if (!seen.has(numbered.toLowerCase())) return numbered;
  }
}

export function Library() {
  const [list, setList] = useState<Load<MeetingSummaryRow[]>>({ state: 'loading' });
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<SearchState | null>(null);
  const [jobList, setJobs] = useState<Job[]>([]);
  const [importError, setImportError] = useState<string | null>(null);
  const [importNotice, setImportNotice] = useState<string | null>(null);
  const [pending, setPending] = useState<{ info: AudioFileInfo; title: string; engine: EngineValue } | null>(null);
  const [dragging, setDragging] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);
  // The titles a new import's should differ from, as of this render (a
  // file dropped later is checked against the list as it is then).
  const takenTitles = useRef<string[]>([]);
  takenTitles.current = [
    ...(list.state === 'ready' ? list.value.map((m) => m.title) : []),
    ...jobList.filter((j) => j.kind === 'import' && ACTIVE_JOB.has(j.state)).map((j) => j.displayTitle ?? ''),
  ];

  const reload = () =>
    meetings.list().then(
      (rows) => setList({ state: 'ready', value: newestFirst(rows ?? []) }),
      (e) => setList({ state: 'error', error: describeError(e) }),
    );
  const reloadJobs = () => jobsApi.list().then((j) => setJobs(j ?? []), () => setJobs([]));

  useEffect(() => {
    reload();
    reloadJobs();
  }, []);
  useShortcuts({ search: () => searchRef.current?.focus() });

  // The stop's end, not its "recording-stopped": the meeting's row takes its
  // final state between the two.
  for (const e of [
    'meeting-created',
    'recording-stopping-finished',
    'recording-started',
    'meeting-title-updated',
    'meeting-audio-rebuilt',
  ] as const)
    useEvent(e, () => reload());
  // The events carry what changed; each row keeps the rest of its snapshot.
  for (const e of JOB_EVENTS)
    useEvent(e, (p) => {
      const id = (p as { id?: string } | null)?.id;
      setJobs((all) => {
        const j = applyJobEvent(all.find((x) => x.id === id) ?? null, e, p);
        return j ? [...all.filter((x) => x.id !== j.id), j] : all;
      });
      if (e === 'job-completed') reload();
    });
  useEvent('job-removed', (p) => setJobs((all) => all.filter((x) => x.id !== (p as { id: string }).id)));

  // Search as the user types, a moment after the last key. What was found
  // for the previous keys stays on screen meanwhile, and "nothing matches"
  // waits until the user stops typing: a word half typed is not a failure.
  useEffect(() => {
    const q = query.trim();
    if (!q) {
      setHits(null);
      return;
    }
    setHits((h) => (h ? { ...h, pending: true, settled: false } : { query: q, hits: { state: 'loading' }, pending: true, settled: false }));
    let live = true;
    const t = setTimeout(() => {
      meetings.search(q).then(
        (r) => live && setHits((h) => ({ query: q, hits: { state: 'ready', value: r ?? [] }, pending: false, settled: h?.settled ?? false })),
        (e) => live && setHits((h) => ({ query: q, hits: { state: 'error', error: describeError(e) }, pending: false, settled: h?.settled ?? false })),
      );
    }, SEARCH_DELAY_MS);
    const quiet = setTimeout(() => live && setHits((h) => h && { ...h, settled: true }), SETTLED_AFTER_MS);
    return () => {
      live = false;
      clearTimeout(t);
      clearTimeout(quiet);
    };
  }, [query]);

  // A chosen or dropped file is checked first, then waits for its title,
  // engine and language before it is queued.
  async function importFile(path: string | null) {
    setImportError(null);
    setImportNotice(null);
    try {
      const info = path ? await imports.validate(path) : await imports.pickAndValidate();
      if (!info) return;
      setPending({ info, title: importTitle(info.filename, info.format, takenTitles.current), engine: await engineDefaults() });
    } catch (e) {
      setImportError(describeError(e));
    }
  }

  async function startImport() {
    if (!pending) return;
    const title = pending.title.trim();
    if (!title) return setImportError('Give the meeting a title.');
    setImportError(null);
    try {
      await imports.start({ sourcePath: pending.info.path, title, ...engineArgs(pending.engine) });
      setPending(null);
      reloadJobs();
    } catch (e) {
      setImportError(describeError(e));
    }
  }

  useEvent('import-warning', (p) => setImportNotice(`${p.warning}${p.details ? ` ${p.details}` : ''}`));
  useEvent('import-complete', (p) => {
    reload();
    setImportNotice(`“${p.title}” was imported (${count(p.segments_count, 'line')}).`);
  });

  // Drop anywhere on the window.
  useEffect(() => {
    const over = (e: DragEvent) => {
      if (!e.dataTransfer?.types.includes('Files') && !e.dataTransfer?.types.includes('text/uri-list')) return;
      e.preventDefault();
      setDragging(true);
    };
    const leave = (e: DragEvent) => {
      if (!e.relatedTarget) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      e.preventDefault();
      setDragging(false);
      const path = droppedPath(e.dataTransfer?.getData('text/uri-list') ?? '');
      if (path) importFile(path);
      else setImportError('Only files from this computer can be imported.');
    };
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, []);

  const titles = new Map((list.state === 'ready' ? list.value : []).map((m) => [m.id, m.title]));
  const liveJobs = jobList.filter((j) => ACTIVE_JOB.has(j.state));
  const failedJobs = jobList.filter((j) => j.state === 'failed' && !j.supersededBy);
  const dismiss = (ids: string[]) =>
    Promise.all(ids.map((id) => jobsApi.dismiss(id))).then(reloadJobs, (e) => {
      setImportError(describeError(e));
      reloadJobs();
    });
  // The new job takes the failed one's place in the list; the failed one stays in the job table, marked superseded.
  const retry = (j: Job) =>
    (j.kind === 'diarization' ? jobsApi.retryDiarization(j.id, j.meetingId!) : jobsApi.retry(j.id)).then(
      () => {
        setImportError(null);
        reloadJobs();
      },
      (e) => {
        setImportError(describeError(e));
        reloadJobs();
      },
    );
  const retryable = (j: Job) => j.isRetryable !== false && (j.kind !== 'diarization' || !!j.meetingId);

  return (
    <aside class="library" aria-label="Library">
      <div class="library-tools">
        <label class="search">
          <IconSearch />
          <span class="visually-hidden">Search meetings</span>
          <input
            id="library-search"
            ref={searchRef}
            data-rest-focus
            type="search"
            placeholder="Search meetings (Ctrl+F)"
            value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === 'Escape' && setQuery('')}
          />
        </label>
        <button type="button" id="import-button" onClick={() => importFile(null)} title="Import an audio or video file">
          <IconImport /> Import
        </button>
      </div>
      {pending && (
        <div class="import-panel" id="import-panel" aria-label="Import a file">
          <p class="small">
            <strong>{pending.info.path.split('/').pop()}</strong>
            <span class="muted">
              {' '}
              · {formatDuration(pending.info.duration_seconds)} · {formatSize(pending.info.size_bytes / 1048576)}
            </span>
          </p>
          <label class="import-field small">
            Title
            <input
              type="text"
              id="import-title"
              value={pending.title}
              onInput={(e) => setPending({ ...pending, title: (e.target as HTMLInputElement).value })}
            />
          </label>
          <EngineChoice idPrefix="import" value={pending.engine} onChange={(engine) => setPending({ ...pending, engine })} />
          <div class="row">
            <button type="button" class="primary" id="import-start" onClick={startImport}>
              Import
            </button>
            <button type="button" onClick={() => setPending(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      <ErrorText text={importError} id="import-error" />
      {importNotice && (
        <p class="muted small" role="status" id="import-notice">
          {importNotice}
        </p>
      )}
      {hits ? <SearchResults search={hits} /> : <MeetingList list={list} />}
      {(liveJobs.length > 0 || failedJobs.length > 0) && (
        <div class="jobs" aria-label="Jobs in progress">
          {liveJobs.map((j) => (
            <div class="job" key={j.id} data-job-id={j.id}>
              <div class="row job-head">
                <span class="spacer job-name" title={jobName(j, titles)}>
                  {jobName(j, titles)}
                </span>
                {(j.state === 'running' || j.state === 'paused') && (
                  <button
                    type="button"
                    class="small"
                    onClick={() =>
                      (j.state === 'paused' ? jobsApi.resume(j.id) : jobsApi.pause(j.id)).catch((e) =>
                        setImportError(describeError(e)),
                      )
                    }
                  >
                    {j.state === 'paused' ? 'Resume' : 'Pause'}
                  </button>
                )}
                <button
                  type="button"
                  class="small"
                  onClick={() => jobsApi.cancel(j.id).catch((e) => setImportError(describeError(e)))}
                  disabled={j.state === 'cancelling'}
                >
                  Cancel
                </button>
              </div>
              <div class="row job-progress">
                <ProgressBar value={jobPercent(j)} label={`${j.displayTitle} progress`} />
                <span class="muted small job-stage">{j.message || j.stage || j.state}</span>
              </div>
            </div>
          ))}
          {failedJobs.length > 0 && (
            <div class="job-failures" aria-label="Failed jobs">
              {failedJobs.length > 1 && (
                <div class="row job-head">
                  <span class="spacer small error-text">{failedJobs.length} jobs failed</span>
                  <button type="button" class="small" id="dismiss-failed-jobs" onClick={() => dismiss(failedJobs.map((j) => j.id))}>
                    Dismiss all
                  </button>
                </div>
              )}
              {failedJobs.map((j) => (
                <div class="job-failed" key={j.id} data-job-id={j.id} title={j.error ?? undefined}>
                  <IconWarning />
                  <button
                    type="button"
                    class="link job-failed-text"
                    onClick={() => j.meetingId && openMeeting(j.meetingId)}
                    disabled={!j.meetingId}
                  >
                    <span class="job-name">{jobName(j, titles)}</span>
                    <span class="error-text">{j.error ? describeError(j.error) : 'The job failed.'}</span>
                  </button>
                  {retryable(j) && (
                    <button type="button" class="small job-retry" aria-label={`Retry: ${jobName(j, titles)}`} onClick={() => retry(j)}>
                      Retry
                    </button>
                  )}
                  <button
                    type="button"
                    class="icon-button small"
                    aria-label={`Dismiss: ${jobName(j, titles)}`}
                    onClick={() => dismiss([j.id])}
                  >
                    <IconClose />
                  </button>
                </div>
              ))}
            </div>
          )}
        </div>
      )}
      {dragging && <div class="drop-overlay">Drop an audio or video file to import it</div>}
    </aside>
  );
}

export function MeetingList({ list }: { list: Load<MeetingSummaryRow[]> }) {
  const paused = useRecordingPaused();
  if (list.state === 'loading') return <p class="empty">Loading your meetings…</p>;
  if (list.state === 'error')
    return (
      <div class="empty">
        <ErrorText text={`Meetings are not available: ${list.error}`} />
      </div>
    );
  if (list.value.length === 0)
    return (
      <p class="empty" id="meetings-empty">
        No meetings yet. Press Record to start one, or import a recording.
      </p>
    );
  return (
    <ul class="meeting-list" id="meeting-list">
      {list.value.map((m) => (
        <li key={m.id} data-meeting-id={m.id}>
          <button type="button" onClick={() => openMeeting(m.id)}>
            <div class="meeting-title">
              <span class="t">{m.title || 'Untitled meeting'}</span>
              <Badge
                status={m.interrupted_dismissed_at && m.status === 'interrupted' ? undefined : m.status}
                paused={paused && m.status === 'recording'}
              />
            </div>
            <div class="meeting-meta">
              {formatDate(m.created_at)}
              {m.duration_seconds ? ` · ${formatDuration(m.duration_seconds)}` : ''}
            </div>
          </button>
        </li>
      ))}
    </ul>
  );
}

// The search box's state: the answer for `query`, whether a newer one is on
// its way, and whether the user has stopped typing.
export interface SearchState {
  query: string;
  hits: Load<SearchHit[]>;
  pending: boolean;
  settled: boolean;
}
const SEARCH_DELAY_MS = 250;
const SETTLED_AFTER_MS = 900;

// The hits under their meeting: one group per meeting, in the order the
// search first names it; in each, what matched (a line, a speaker, a
// channel's name) in the search's order. A title hit is the group's head.
export interface MeetingHits {
  id: string;
  title: string;
  titleHit: SearchHit | null;
  hits: SearchHit[];
}
export function groupHits(hits: SearchHit[]): MeetingHits[] {
  const groups = new Map<string, MeetingHits>();
  for (const h of hits) {
    let g = groups.get(h.id);
    if (!g) groups.set(h.id, (g = { id: h.id, title: h.title, titleHit: null, hits: [] }));
    if ((h.kind ?? 'text') === 'title') g.titleHit = g.titleHit ?? h;
    else g.hits.push(h);
  }
  return [...groups.values()];
}

const HIT_KIND: Record<SearchHit['kind'], string> = { title: 'Title', text: 'Line', speaker: 'Speaker', channel: 'Speaker' };

export function SearchResults({ search }: { search: SearchState }) {
  const { hits, query } = search;
  if (hits.state === 'loading') return <p class="empty muted">Searching…</p>;
  if (hits.state === 'error') return <ErrorText text={hits.error} />;
  if (hits.value.length === 0)
    return search.settled && !search.pending ? (
      <p class="empty" id="search-empty">
        Nothing matches “{query}”.
      </p>
    ) : (
      <p class="empty muted">Searching…</p>
    );
  return (
    <div id="search-results" class={search.pending ? 'search-results pending' : 'search-results'} aria-busy={search.pending}>
      {groupHits(hits.value).map((g) => (
        <section key={g.id} aria-label={g.title || 'Untitled meeting'} class="hit-group" data-meeting-id={g.id}>
          <button type="button" class="hit-meeting" onClick={() => openMeeting(g.id)}>
            <span class="t">
              <Highlight text={g.title || 'Untitled meeting'} query={g.titleHit ? query : ''} />
            </span>
            <span class="meeting-meta">
              {g.titleHit ? formatDate(g.titleHit.timestamp) : count(g.hits.length, 'match', 'matches')}
            </span>
          </button>
          {g.hits.length > 0 && (
            <ul class="meeting-list hit-list">
              {g.hits.map((h, i) => (
                <li key={i} data-kind={h.kind ?? 'text'}>
                  <button type="button" onClick={() => openMeeting(h.id, h.audioStartTime)}>
                    <div class="hit-context">
                      <span class="visually-hidden">{HIT_KIND[h.kind ?? 'text']}: </span>
                      {h.audioStartTime !== undefined && <span class="muted">{formatClock(h.audioStartTime)} </span>}
                      <Highlight text={h.matchContext} query={query} />
                    </div>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      ))}
    </div>
  );
}

// A job as its row names it: what it does, and for which meeting.
export function jobName(j: Job, titles: Map<string, string>): string {
  const meeting = j.meetingId ? titles.get(j.meetingId) : undefined;
  // An import is named by what it imports; the other jobs by what they do.
  const what = j.kind === 'import' && j.displayTitle ? j.displayTitle : JOB_KIND[j.kind] ?? (j.displayTitle || j.kind);
  return meeting && meeting !== what ? `${what} · ${meeting}` : what;
}

const JOB_KIND: Record<string, string> = {
  import: 'Importing',
  retranscription: 'Transcribing again',
  diarization: 'Identifying speakers',
};
