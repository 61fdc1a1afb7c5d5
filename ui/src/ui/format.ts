// Small text formatters shared by the pages.

export function formatClock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const mm = String(m).padStart(h > 0 ? 2 : 1, '0');
  const ss = String(sec).padStart(2, '0');
  return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

// A length as the player's clock counts it, in whole units and never
// rounded up ("14 s" for 14.6 s, 0:14; "1 min 40 s" for 100.7 s, 1:40): the
// seconds while they still matter (under ten minutes), then the minutes.
export function formatDuration(seconds: number | undefined | null): string {
  if (seconds === undefined || seconds === null || !isFinite(seconds)) return '';
  const whole = Math.max(0, Math.floor(seconds));
  if (whole < 60) return `${whole} s`;
  const minutes = Math.floor(whole / 60);
  if (minutes < 10) return whole % 60 ? `${minutes} min ${whole % 60} s` : `${minutes} min`;
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// Stored times are UTC ("2026-01-02T10:00:00Z" or "2026-01-02 10:00:00").
export function parseTime(text: string | undefined | null): Date | null {
  if (!text) return null;
  let t = text.trim().replace(' ', 'T');
  if (!/[zZ]|[+-]\d\d:?\d\d$/.test(t)) t += 'Z';
  const d = new Date(t);
  return isNaN(d.getTime()) ? null : d;
}

export function formatDate(text: string | undefined | null): string {
  const d = parseTime(text);
  if (!d) return text ?? '';
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export function formatSize(mb: number | undefined): string {
  if (mb === undefined || !isFinite(mb) || mb < 0) return '';
  if (mb >= 1024) return `${(mb / 1024).toFixed(1)} GB`;
  if (mb >= 10) return `${Math.round(mb)} MB`;
  if (mb >= 1) return `${mb.toFixed(1)} MB`;
  return mb === 0 ? '0 KB' : `${Math.max(1, Math.round(mb * 1024))} KB`;
}

// "1 line", "3 lines": a count with its noun.
export function count(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

// "key-abcdef123456" -> "••••3456": a stored key is never shown in full.
export function maskKey(key: string | null | undefined): string {
  if (!key) return '';
  return key.length <= 4 ? '••••' : `••••${key.slice(-4)}`;
}
