// Settings > Integrations: the local API with its state and start failure,
// the network and webhook doors, the pairing window and the requests waiting
// for the user, the programs, devices and keys with their permissions,
// reach, expiry and webhook destinations, app keys made here, the door
// history and the audit trail. Follows the integrations events, so it is
// never stale.
import { useEffect, useState } from 'preact/hooks';
import { integrations, mcp } from '../../api/client';
import { type Shown, describeError, explainError } from '../../api/errors';
import type { ApprovalView, AuditEntry, ConsumerView, IntegrationsSnapshot, McpClient, McpGrant, Reach, Scope } from '../../api/types';
import { ConfirmDialog, ErrorText, Switch } from '../../ui/components';
import { formatDate, parseTime } from '../../ui/format';
import { useEvent } from '../../ui/hooks';
import { Group, Loading, useLoad } from './parts';

export const SCOPES: { id: Scope; label: string }[] = [
  { id: 'read', label: 'Read meetings' },
  { id: 'record', label: 'Start and stop recordings' },
  { id: 'write', label: 'Change meetings' },
  { id: 'delete', label: 'Delete meetings' },
];

const PAUSED: Record<string, string> = {
  revoked: 'revoked',
  expired: 'its key expired',
  api_off: 'the API is off',
  engine_down: 'the API failed to start',
  lan_off: 'the network door is closed',
  webhooks_off: 'webhooks are off',
};

const KIND: Record<string, string> = { first_party: 'built in', assistant: 'AI assistant', key: 'app key', device: 'device' };

const EXPIRY_CHOICES: [string, string][] = [
  ['', 'Never'],
  ['7', '7 days'],
  ['30', '30 days'],
  ['90', '90 days'],
  ['365', '1 year'],
];

// What a row of the list says about its consumer: whether its key works
// now (and if not, why), and until when.
export function consumerState(c: ConsumerView, now: Date = new Date()): { on: boolean; text: string } {
  if (c.revokedAt) return { on: false, text: `Revoked ${formatDate(c.revokedAt)}.` };
  const expiry = parseTime(c.expiresAt);
  const until = !c.expiresAt
    ? 'Never expires.'
    : expiry && expiry <= now
      ? `Expired ${formatDate(c.expiresAt)}.`
      : `Expires ${formatDate(c.expiresAt)}.`;
  const state = c.active
    ? `On${c.lastUsedAt ? `, last used ${formatDate(c.lastUsedAt)}` : ', not used yet'}.`
    : c.enabled
      ? `On, but paused: ${PAUSED[c.pausedBy ?? ''] ?? c.pausedBy ?? 'not working'}.`
      : 'Off: switched off here.';
  return { on: c.active, text: `${state} ${until}` };
}

// Network reach never carries the delete permission (the program refuses it).
export function scopesFor(reach: Reach, scopes: Scope[]): Scope[] {
  return reach === 'network' ? scopes.filter((s) => s !== 'delete') : scopes;
}

// A change that adds a permission or widens the reach needs the user's yes.
export function widens(c: ConsumerView, scopes: Scope[], reach: Reach): boolean {
  return scopes.some((s) => !c.scopes.includes(s)) || (reach === 'network' && c.reach === 'computer');
}

function ScopePicker(props: { value: Scope[]; reach: Reach; onChange: (v: Scope[]) => void; name: string }) {
  return (
    <span class="row small" role="group" aria-label={`Permissions of ${props.name}`}>
      {SCOPES.map((s) => {
        const blocked = s.id === 'delete' && props.reach === 'network';
        return (
          <label class="row" key={s.id} title={blocked ? 'Not over the network' : undefined}>
            <input
              type="checkbox"
              value={s.id}
              checked={props.value.includes(s.id) && !blocked}
              disabled={blocked}
              onChange={(e) => {
                const on = (e.target as HTMLInputElement).checked;
                props.onChange(on ? [...props.value.filter((x) => x !== s.id), s.id] : props.value.filter((x) => x !== s.id));
              }}
            />
            {s.label}
          </label>
        );
      })}
    </span>
  );
}

// The groups a failure can be shown in: the one where the user acted.
type Where = 'api' | 'doors' | 'requests' | 'consumers' | 'keys';

export function IntegrationsSection() {
  const [snap, reload] = useLoad(() => integrations.snapshot());
  const [error, setError] = useState<{ at: Where; text: Shown } | null>(null);
  for (const e of [
    'integrations-api-state',
    'integrations-consumers-changed',
    'integrations-pairing-window',
    'integrations-egress-approval-request',
    'pairing-request',
  ] as const)
    useEvent(e, () => reload());
  // Runs a change made in group `at` and reads the state back; a failure
  // shows in that group, in the program's words.
  const act =
    (at: Where): Act =>
    (f) => {
      setError(null);
      return f().then(
        () => {
          reload();
          return true;
        },
        (e) => {
          setError({ at, text: explainError(e) });
          reload();
          return false;
        },
      );
    };
  const messageAt = (at: Where) => (error?.at === at ? error.text : null);
  return (
    <Loading value={snap}>
      {(s) => (
        <>
          <ApiGroup s={s} act={act('api')} message={messageAt('api')} onUndoOver={reload} />
          <DoorsGroup s={s} act={act('doors')} message={messageAt('doors')} />
          <Group title="Programs, devices and keys" message={messageAt('consumers')} messageId="consumers-error">
            {s.consumers.length === 0 && <p class="muted">No program or device holds a key.</p>}
            {s.consumers.map((c) => (
              <Consumer key={c.id} c={c} act={act('consumers')} />
            ))}
          </Group>
          <AiClients onChanged={reload} />
          <NewKey act={act('keys')} message={messageAt('keys')} />
          <History s={s} />
          <Audit />
          {/* What other devices and programs ask arrives over the page, not
              in its flow: its coming moves nothing the user is about to press. */}
          {(s.approvals.length > 0 || error?.at === 'requests') && (
            <div class="page-messages" id="approvals" role="region" aria-label="Waiting for you">
              {s.approvals.map((a) => (
                <div class="page-message approval" key={a.id}>
                  <Approval a={a} act={act('requests')} />
                </div>
              ))}
              {error?.at === 'requests' && (
                <div class="page-message">
                  <ErrorText text={error.text} id="approvals-error" />
                  <button type="button" class="icon" aria-label="Dismiss the message" onClick={() => setError(null)}>
                    ×
                  </button>
                </div>
              )}
            </div>
          )}
        </>
      )}
    </Loading>
  );
}

type Act = (f: () => Promise<unknown>) => Promise<boolean>;

// The API's line: its state, why it could not start (with the retry), and
// the undo of the last change while it is offered, all on the one line kept
// for them, so that none of them moves the switches below as it comes or goes.
function ApiGroup({ s, act, message, onUndoOver }: { s: IntegrationsSnapshot; act: Act; message: Shown; onUndoOver: () => void }) {
  // The undo goes when its offer ends, not at whatever next reads the state.
  const undoUntil = s.api.undo ? parseTime(s.api.undo.expiresAt)?.getTime() : undefined;
  useEffect(() => {
    if (undoUntil === undefined) return;
    const t = setTimeout(onUndoOver, Math.max(0, undoUntil - Date.now()) + 100);
    return () => clearTimeout(t);
  }, [undoUntil]);
  const state = s.api.running
    ? `Running on this computer (port ${s.doors.loopback.port}).`
    : s.api.enabled
      ? s.api.failure
        ? 'Switched on, but it could not start:'
        : 'Switched on, starting…'
      : 'Off.';
  const unsaved = s.api.persistFailed ? 'The change is in effect but could not be saved; it is lost at the next start.' : null;
  return (
    <Group title="Automation API" message={message ?? unsaved} messageId="api-error">
      <Switch id="api-enabled" checked={s.api.enabled} onChange={(on) => act(() => integrations.setApi(on))}>
        Let programs on this computer use Corvane Pro's local API
      </Switch>
      <p class="small state-row" id="api-state" role="status">
        <span>{state}</span>
        {s.api.failure && (
          <span class="error-text" id="api-failure">
            {s.api.failure.message}
          </span>
        )}
        {s.api.failure?.retryable && (
          <button type="button" class="link small" onClick={() => act(() => integrations.restartEngine())}>
            Try again
          </button>
        )}
        {s.api.undo && (
          <button type="button" class="link small" id="api-undo" onClick={() => act(() => integrations.undo(s.api.undo!.token))}>
            Undo the last change
          </button>
        )}
      </p>
    </Group>
  );
}

// What the network door's line says: whether its listener listens (the
// program's own word on it), and who uses it.
export function lanState(s: IntegrationsSnapshot): string {
  const lan = s.doors.lan;
  const users = lan.holders.map((h) => h.name);
  const use = users.length
    ? `Used by ${users.join(', ')}.`
    : lan.pairingWindow
      ? 'No paired device uses it yet; devices can ask to pair.'
      : 'No paired device uses it.';
  if (lan.bound) return `Open: listening on port ${lan.tlsPort}. ${use}`;
  if (!lan.enabled) return 'Off: nothing listens on the network.';
  if (lan.manualOff) return 'Closed by you: nothing listens on the network.';
  return s.api.running ? 'Closed: not listening yet.' : 'Closed: nothing listens while the API is not running.';
}

// A door's one switch reads whether the door is open as the user set it:
// on only while it is switched on and not closed by hand. Switching it on
// opens it whichever of the two kept it shut; off switches it off.
export function doorOn(door: { enabled: boolean; manualOff: boolean }): boolean {
  return door.enabled && !door.manualOff;
}
async function switchDoor(
  door: { enabled: boolean; manualOff: boolean },
  on: boolean,
  setEnabled: (on: boolean) => Promise<unknown>,
  kind: 'lan' | 'webhooks',
): Promise<void> {
  if (!on) {
    await setEnabled(false);
    return;
  }
  if (door.manualOff) await integrations.setDoorOff(kind, false);
  if (!door.enabled) await setEnabled(true);
}

function DoorsGroup({ s, act, message }: { s: IntegrationsSnapshot; act: Act; message: Shown }) {
  const lan = s.doors.lan;
  const wh = s.doors.webhooks;
  const [targets, setTargets] = useState<string | null>(null);
  const holders = (h: { name: string }[]) => (h.length ? ` Open for ${h.map((x) => x.name).join(', ')}.` : '');
  const lanOpen = doorOn(lan);
  const webhooksOn = doorOn(wh);
  // Each line below a switch is there whether the switch is on or off, so
  // that a switch never moves the ones under it.
  return (
    <Group title="Doors" message={message} messageId="doors-error">
      <Switch id="lan-enabled" checked={lanOpen} onChange={(on) => act(() => switchDoor(lan, on, integrations.setLan, 'lan'))}>
        Devices on the local network (HTTPS, port {lan.tlsPort})
      </Switch>
      <p class="muted small state-row" id="lan-state" role="status">
        {lanState(s)}
      </p>
      <p class="muted small state-row" id="lan-fingerprint">
        Certificate fingerprint:{' '}
        {lan.certFingerprintSha256 ? <code>{lan.certFingerprintSha256}</code> : 'made when the door first opens.'}
      </p>
      {/* Devices ask to pair through the network door: without it, pairing
          is not offered, and the page offers to open the door. */}
      {!lanOpen ? (
        <div class="row pairing-row" id="pairing-needs-lan">
          <span class="small spacer">Devices pair through the network door, which is {lan.enabled ? 'closed' : 'off'}.</span>
          <button
            type="button"
            id="pairing-lan-on"
            disabled={!s.api.enabled}
            title={s.api.enabled ? undefined : 'Switch the API on first'}
            onClick={() => act(() => switchDoor(lan, true, integrations.setLan, 'lan'))}
          >
            Turn on the network door
          </button>
        </div>
      ) : (
        <div class="row pairing-row">
          {lan.pairingWindow ? (
            <>
              <span class="small spacer" id="pairing-open">
                Pairing is open until {formatDate(lan.pairingWindow.expiresAt)}
                {lan.pairingWindow.code ? ` (code ${lan.pairingWindow.code})` : ''}.
              </span>
              <button type="button" onClick={() => act(() => integrations.closePairing())}>
                Close pairing
              </button>
            </>
          ) : (
            <button
              type="button"
              id="pairing-start"
              onClick={() => act(() => integrations.openPairing(10))}
              disabled={!s.api.enabled}
              title={s.api.enabled ? undefined : 'Switch the API on first'}
            >
              Pair a device (10 minutes)
            </button>
          )}
        </div>
      )}
      <Switch
        id="webhooks-enabled"
        checked={webhooksOn}
        onChange={(on) => act(() => switchDoor(wh, on, integrations.setWebhooks, 'webhooks'))}
      >
        Send webhooks to approved destinations
      </Switch>
      <p class="muted small state-row" id="webhooks-state" role="status">
        {!webhooksOn
          ? wh.manualOff && wh.enabled
            ? 'Stopped by you: nothing is sent.'
            : 'Off: nothing is sent.'
          : wh.open
            ? 'Sending.'
            : 'Nothing is sent: no approved destination.'}
        {webhooksOn ? holders(wh.holders) : ''}
      </p>
      <label class="field">
        <span>Local addresses webhooks may reach (one per line)</span>
        <textarea
          rows={2}
          id="webhook-targets"
          value={targets ?? wh.localTargets.join('\n')}
          onInput={(e) => setTargets((e.target as HTMLTextAreaElement).value)}
        />
      </label>
      <button
        type="button"
        disabled={targets === null}
        onClick={() =>
          act(() =>
            integrations.setWebhookLocalTargets(
              targets!
                .split('\n')
                .map((t) => t.trim())
                .filter(Boolean),
            ),
          ).then((ok) => ok && setTargets(null))
        }
      >
        Save addresses
      </button>
      <Switch id="deeplinks-enabled" checked={s.doors.deeplinks.enabled} onChange={(on) => act(() => integrations.setDeepLinks(on))}>
        Open meetings and start recordings from corvanepro:// links (always asked first)
      </Switch>
    </Group>
  );
}

function Approval({ a, act }: { a: ApprovalView; act: Act }) {
  const [scopes, setScopes] = useState<Scope[]>(a.requestedScopes as Scope[]);
  if (a.kind === 'webhook')
    return (
      <div class="row">
        <span class="spacer">
          {a.who} wants to send webhooks to <code>{a.what}</code>
        </span>
        <button type="button" class="primary" onClick={() => act(() => integrations.decideDestination(a.consumerId!, a.what, true))}>
          Allow
        </button>
        <button type="button" onClick={() => act(() => integrations.decideDestination(a.consumerId!, a.what, false))}>
          Deny
        </button>
      </div>
    );
  return (
    <div class="model-row" data-approval-id={a.id}>
      <span>
        <strong>{a.who}</strong> asks to pair{a.peerIp ? ` from ${a.peerIp}` : ''}
        {a.expiresAt ? <span class="muted small"> · until {formatDate(a.expiresAt)}</span> : null}
        <br />
        <ScopePicker value={scopes} reach="network" onChange={setScopes} name={a.who} />
      </span>
      <span class="row">
        <button
          type="button"
          class="primary"
          disabled={scopes.length === 0}
          onClick={() => act(() => integrations.approvePairing(a.id, scopesFor('network', scopes)))}
        >
          Allow
        </button>
        <button type="button" onClick={() => act(() => integrations.denyPairing(a.id))}>
          Deny
        </button>
      </span>
    </div>
  );
}

function Consumer({ c, act }: { c: ConsumerView; act: Act }) {
  const [editing, setEditing] = useState(false);
  const [scopes, setScopes] = useState<Scope[]>(c.scopes as Scope[]);
  const [reach, setReach] = useState<Reach>(c.reach);
  const [expiry, setExpiry] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<'revoke' | 'delete' | 'widen' | null>(null);

  const save = async (widenConsent: boolean) => {
    const ok = await act(() =>
      integrations.updateGrants({
        consumerId: c.id,
        scopes: scopesFor(reach, scopes),
        reach,
        ...(expiry !== null ? { expiresInDays: expiry ? Number(expiry) : null } : {}),
        widenConsent,
      }),
    );
    if (ok) setEditing(false);
  };
  const status = consumerState(c);
  return (
    <div class="consumer" data-consumer-id={c.id}>
      <div class="model-row">
        <span>
          <strong>{c.name}</strong>{' '}
          <span class="muted small">
            · {KIND[c.kind] ?? c.kind} · {c.reach === 'network' ? 'network' : 'this computer'} ·{' '}
            {c.scopes.map((x) => SCOPES.find((s) => s.id === x)?.label ?? x).join(', ') || 'no permissions'}
          </span>
          <br />
          <span class={status.on ? 'small' : 'muted small'} data-state={status.on ? 'on' : 'off'}>
            {status.text}
          </span>
        </span>
        <span class="row">
          {c.revokedAt ? (
            <button type="button" onClick={() => setConfirm('delete')}>
              Remove
            </button>
          ) : (
            <>
              <label class="row small">
                <input
                  type="checkbox"
                  role="switch"
                  class="switch"
                  aria-label={`${c.name} on`}
                  checked={c.enabled}
                  onChange={(e) => act(() => integrations.setConsumer(c.id, (e.target as HTMLInputElement).checked))}
                />
                {c.enabled ? 'On' : 'Off'}
              </label>
              {c.kind !== 'first_party' && (
                <button type="button" onClick={() => setEditing(!editing)} aria-expanded={editing}>
                  Permissions
                </button>
              )}
              <button type="button" onClick={() => setConfirm('revoke')}>
                Revoke
              </button>
            </>
          )}
        </span>
      </div>
      {editing && (
        <div class="group-inner">
          <ScopePicker value={scopes} reach={reach} onChange={setScopes} name={c.name} />
          <div class="row small">
            <label class="row">
              Reach
              <select value={reach} onChange={(e) => setReach((e.target as HTMLSelectElement).value as Reach)}>
                <option value="computer">This computer</option>
                <option value="network">The local network</option>
              </select>
            </label>
            <label class="row">
              Key expires in
              <select value={expiry ?? ''} onChange={(e) => setExpiry((e.target as HTMLSelectElement).value)}>
                {expiry === null && <option value="">(unchanged)</option>}
                {EXPIRY_CHOICES.filter(([v]) => v || expiry !== null).map(([v, label]) => (
                  <option key={v} value={v}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            <button
              type="button"
              class="primary"
              onClick={() => (widens(c, scopesFor(reach, scopes), reach) ? setConfirm('widen') : save(false))}
            >
              Save
            </button>
          </div>
        </div>
      )}
      {c.destinations.length > 0 && (
        <ul class="small destinations">
          {c.destinations.map((d) => (
            <li key={d.host} class="row">
              <code class="spacer">{d.host}</code>
              <span class="muted">
                {d.state === 'approved' ? 'allowed' : d.state === 'denied' ? 'denied' : 'waiting for you'} · {d.subscriptions}{' '}
                {d.subscriptions === 1 ? 'subscription' : 'subscriptions'}
              </span>
              {d.state !== 'approved' && (
                <button type="button" class="link small" onClick={() => act(() => integrations.decideDestination(c.id, d.host, true))}>
                  Allow
                </button>
              )}
              {d.state !== 'denied' && (
                <button type="button" class="link small" onClick={() => act(() => integrations.decideDestination(c.id, d.host, false))}>
                  Deny
                </button>
              )}
              {d.state === 'approved' && (
                <button type="button" class="link small" onClick={() => act(() => integrations.testDestination(c.id, d.host))}>
                  Send a test
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {confirm === 'revoke' && (
        <ConfirmDialog
          title={`Revoke ${c.name}?`}
          confirmLabel="Revoke"
          danger
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            setConfirm(null);
            act(() => integrations.revoke(c.id));
          }}
        >
          <p>Its key stops working at once; it has to pair or be given a new key to come back.</p>
        </ConfirmDialog>
      )}
      {confirm === 'delete' && (
        <ConfirmDialog
          title={`Remove ${c.name}?`}
          confirmLabel="Remove"
          danger
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            setConfirm(null);
            act(() => integrations.remove(c.id));
          }}
        >
          <p>It disappears from this list; its audit entries stay.</p>
        </ConfirmDialog>
      )}
      {confirm === 'widen' && (
        <ConfirmDialog
          title={`Give ${c.name} more access?`}
          confirmLabel="Give access"
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            setConfirm(null);
            save(true);
          }}
        >
          <p>
            {c.name} will be able to: {scopesFor(reach, scopes).map((x) => SCOPES.find((s) => s.id === x)?.label ?? x).join(', ')}
            {reach === 'network' ? ', from other devices on the local network' : ''}.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}

// A new app key: the secret is shown once, to be copied into the program that uses it.
function NewKey({ act, message }: { act: Act; message: Shown }) {
  const [name, setName] = useState('');
  const [scopes, setScopes] = useState<Scope[]>(['read']);
  const [reach, setReach] = useState<Reach>('computer');
  const [expiry, setExpiry] = useState('90');
  const [secret, setSecret] = useState<{ name: string; secret: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const create = async () => {
    setError(null);
    if (!name.trim()) return setError('Give the key a name so you recognise it later.');
    if (scopes.length === 0) return setError('Choose at least one permission.');
    let made: { secret: string } | null = null;
    const ok = await act(async () => {
      made = await integrations.createKey({
        name: name.trim(),
        scopes: scopesFor(reach, scopes),
        reach,
        expiresInDays: expiry ? Number(expiry) : null,
      });
    });
    if (ok && made) {
      setSecret({ name: name.trim(), secret: (made as { secret: string }).secret });
      setName('');
    }
  };
  return (
    <Group title="New app key" message={error ?? message} messageId="new-key-error">
      {secret ? (
        <div class="warning" id="new-key-secret">
          <span class="spacer">
            The key for {secret.name} — copy it now, it is not shown again:
            <br />
            <code>{secret.secret}</code>
          </span>
          <button
            type="button"
            onClick={() => navigator.clipboard?.writeText(secret.secret).catch((e) => setError(describeError(e)))}
          >
            Copy
          </button>
          <button type="button" onClick={() => setSecret(null)}>
            Done
          </button>
        </div>
      ) : (
        <>
          <label class="field">
            <span>Name</span>
            <input type="text" id="new-key-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </label>
          <ScopePicker value={scopes} reach={reach} onChange={setScopes} name="the new key" />
          <div class="row small">
            <label class="row">
              Reach
              <select value={reach} onChange={(e) => setReach((e.target as HTMLSelectElement).value as Reach)}>
                <option value="computer">This computer</option>
                <option value="network">The local network</option>
              </select>
            </label>
            <label class="row">
              Expires in
              <select value={expiry} onChange={(e) => setExpiry((e.target as HTMLSelectElement).value)}>
                {EXPIRY_CHOICES.map(([v, label]) => (
                  <option key={v} value={v}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" id="new-key-create" onClick={create}>
              Create key
            </button>
          </div>
        </>
      )}
    </Group>
  );
}

function History({ s }: { s: IntegrationsSnapshot }) {
  if (s.history.length === 0) return null;
  const who: Record<string, string> = { you: 'you', consumer: 'a program', system: 'Corvane Pro' };
  return (
    <Group title="Recent door changes">
      <ul class="small" id="door-history">
        {s.history.slice(0, 10).map((h, i) => (
          <li key={i}>
            {formatDate(h.at)} · {h.door} {h.opened ? 'opened' : 'closed'} by {who[h.actor] ?? h.actor}
            {h.text && h.text !== `${h.door}-${h.opened ? 'opened' : 'closed'}` ? ` (${h.text})` : ''}
          </li>
        ))}
      </ul>
    </Group>
  );
}

// The permissions as the client install takes them.
export function grantOf(scopes: Scope[]): McpGrant {
  return { read: scopes.includes('read'), record: scopes.includes('record'), write: scopes.includes('write'), delete: scopes.includes('delete') };
}
function scopesOf(g: McpGrant): Scope[] {
  return SCOPES.map((s) => s.id).filter((id) => g[id]);
}

// Desktop AI assistants that can use Corvane Pro: each found on this
// computer can be added (with the permissions picked here) or removed.
function AiClients({ onChanged }: { onChanged: () => void }) {
  const [clients, setClients] = useState<McpClient[] | null>(null);
  const [grants, setGrants] = useState<Record<string, Scope[]>>({});
  const [adding, setAdding] = useState<string | null>(null);
  const [removing, setRemoving] = useState<McpClient | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      const list = await mcp.detect();
      setClients(list);
      const held: Record<string, Scope[]> = {};
      for (const c of list.filter((x) => x.entry_present)) {
        const g = await mcp.grant(c.id);
        if (g) held[c.id] = scopesOf(g);
      }
      setGrants(held);
    } catch (e) {
      setError(describeError(e));
    }
  };
  useEffect(() => {
    load();
  }, []);
  const act = async (f: () => Promise<unknown>) => {
    setError(null);
    try {
      await f();
      setAdding(null);
      await load();
      onChanged();
    } catch (e) {
      setError(describeError(e));
    }
  };
  return (
    <Group title="AI assistants" message={error} messageId="ai-clients-error">
      {clients === null && !error && <p class="muted">Looking for AI assistants on this computer…</p>}
      {clients?.length === 0 && <p class="muted">No AI assistant that can use Corvane Pro was found on this computer.</p>}
      {clients?.map((c) => (
        <div class="model-row" key={c.id} data-client-id={c.id}>
          <span>
            <strong>{c.name}</strong>{' '}
            <span class="muted small">
              {!c.installed
                ? '· not found on this computer'
                : !c.supported
                  ? '· this version cannot use Corvane Pro'
                  : c.entry_present
                    ? `· added${grants[c.id] ? `: ${grants[c.id].map((x) => SCOPES.find((s) => s.id === x)?.label).join(', ') || 'no permissions'}` : ''}`
                    : '· not added'}
            </span>
            {adding === c.id && (
              <>
                <br />
                <ScopePicker
                  value={grants[c.id] ?? ['read']}
                  reach="computer"
                  onChange={(v) => setGrants({ ...grants, [c.id]: v })}
                  name={c.name}
                />
              </>
            )}
          </span>
          <span class="row">
            {c.installed && c.supported && adding !== c.id && (
              <button type="button" onClick={() => setAdding(c.id)}>
                {c.entry_present ? 'Permissions' : 'Add'}
              </button>
            )}
            {adding === c.id && (
              <>
                <button
                  type="button"
                  class="primary"
                  disabled={(grants[c.id] ?? ['read']).length === 0}
                  onClick={() => act(() => mcp.install(c.id, grantOf(grants[c.id] ?? ['read'])))}
                >
                  {c.entry_present ? 'Save' : 'Add'}
                </button>
                <button type="button" onClick={() => setAdding(null)}>
                  Cancel
                </button>
              </>
            )}
            {c.entry_present && adding !== c.id && (
              <button type="button" onClick={() => setRemoving(c)}>
                Remove
              </button>
            )}
          </span>
        </div>
      ))}
      {removing && (
        <ConfirmDialog
          title={`Remove Corvane Pro from ${removing.name}?`}
          confirmLabel="Remove"
          danger
          onCancel={() => setRemoving(null)}
          onConfirm={() => {
            const c = removing;
            setRemoving(null);
            act(() => mcp.uninstall(c.id));
          }}
        >
          <p>{removing.name} can no longer read or change your meetings; its key stops working.</p>
        </ConfirmDialog>
      )}
    </Group>
  );
}

const AUDIT_PAGE = 50;

function Audit() {
  const [entries, setEntries] = useState<AuditEntry[] | null>(null);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<Shown>(null);
  const load = (before: string | null) =>
    integrations.audit(AUDIT_PAGE, before).then(
      (page) => {
        setEntries((old) => (before && old ? [...old, ...page] : page));
        setMore(page.length === AUDIT_PAGE);
      },
      // Said in one sentence; the program's own text stays one click away.
      (e) => setError({ text: 'The record of what programs did cannot be read right now.', details: explainError(e).details ?? describeError(e) }),
    );
  useEffect(() => {
    load(null);
  }, []);
  useEvent('integrations-consumers-changed', () => load(null));
  return (
    <Group title="What programs did" message={error}>
      {entries && entries.length === 0 && <p class="muted">No program has used the API yet.</p>}
      {entries && entries.length > 0 && (
        <table class="small audit" id="audit">
          <thead>
            <tr>
              <th>When</th>
              <th>Who</th>
              <th>What</th>
              <th>Result</th>
            </tr>
          </thead>
          <tbody>
            {entries.map((e) => (
              <tr key={e.id}>
                <td>{formatDate(e.timestamp)}</td>
                <td>{e.clientName ?? (e.tokenId ? 'a removed key' : 'unknown')}</td>
                <td>
                  {e.operation}
                  {e.resourceId ? ` ${e.resourceId}` : ''}
                </td>
                <td>{e.result}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {more && entries && (
        <button type="button" class="link small" onClick={() => load(entries[entries.length - 1].id)}>
          Show older
        </button>
      )}
    </Group>
  );
}
