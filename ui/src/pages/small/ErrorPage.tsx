// The error page: what failed, where the logs are, and a way back.

import { useEffect, useState } from 'preact/hooks';
import { library } from '../../api/client';
import { AppMark } from '../../ui/icons';
import { queryParam } from '../../ui/hooks';

const REASONS: Record<string, string> = {
  load: 'A part of the window could not be loaded.',
};

export function ErrorPage() {
  const page = queryParam('page') || '/index.html';
  const reason = queryParam('reason') ?? '';
  const [logs, setLogs] = useState<string | null>(null);
  useEffect(() => {
    library
      .folder()
      .then((dir) => setLogs(`${dir.replace(/\/+$/, '')}/logs`))
      .catch(() => setLogs(null));
  }, []);
  // Only pages of this app are offered for reloading.
  const target = /^\/[a-z-]+\.html$/.test(page) ? page : '/index.html';
  return (
    <div class="error-page card" id="error-page">
      <div class="row">
        <AppMark /> <h1>Something went wrong</h1>
      </div>
      <p>{REASONS[reason] ?? 'The window ran into a problem it could not recover from.'}</p>
      <p class="muted">
        What failed: <code>{target}</code>
      </p>
      <p class="muted">
        The log files that describe it are in{' '}
        <code>{logs ?? 'the logs folder of the Corvane Pro data folder (~/.local/share/com.brannock.corvanepro/logs)'}</code>
        .
      </p>
      <button type="button" class="primary" onClick={() => window.location.replace(target)}>
        Reload the window
      </button>
    </div>
  );
}

