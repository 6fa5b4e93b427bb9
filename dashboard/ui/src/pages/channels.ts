import { api, enc } from '../api';
import { Channel } from '../alerts-api';
import { confirmAction } from '../dialog';
import { clear, field, h, statusLine, uid } from '../dom';
import { ago, dateTime } from '../format';

// What the API shows in place of a secret that is set; sent back, it keeps it.
const MASK = '********';

interface Delivery {
  id: number;
  channel_id: number;
  alert_event_id: number;
  kind: string;
  rule: string;
  host: string;
  state: 'pending' | 'delivered' | 'failed';
  attempts: number;
  next_attempt_at: number | null;
  last_error: string;
  delivered_at: number | null;
  created_at: number;
}

type Kind = 'text' | 'secret' | 'bool' | 'port' | 'security' | 'list' | 'headers' | 'template';
interface FieldDef {
  key: string;
  label: string;
  kind: Kind;
  hint?: string;
}

const TYPES: { type: string; label: string; fields: FieldDef[] }[] = [
  {
    type: 'webhook',
    label: 'Webhook',
    fields: [
      { key: 'url', label: 'URL', kind: 'text', hint: 'https://receiver.example/hook' },
      { key: 'headers', label: 'Headers (one "Name: value" a line, kept secret)', kind: 'headers' },
      { key: 'content_type', label: 'Content type', kind: 'text', hint: 'application/json' },
      { key: 'template', label: 'Body template (empty: the documented JSON body)', kind: 'template', hint: '{"text": "{{title}}"}' },
      { key: 'skip_verify', label: 'Skip TLS certificate verification', kind: 'bool' },
    ],
  },
  { type: 'slack', label: 'Slack', fields: [{ key: 'url', label: 'Incoming webhook URL', kind: 'secret' }, { key: 'skip_verify', label: 'Skip TLS certificate verification', kind: 'bool' }] },
  { type: 'discord', label: 'Discord', fields: [{ key: 'url', label: 'Webhook URL', kind: 'secret' }, { key: 'skip_verify', label: 'Skip TLS certificate verification', kind: 'bool' }] },
  {
    type: 'telegram',
    label: 'Telegram',
    fields: [
      { key: 'token', label: 'Bot token', kind: 'secret' },
      { key: 'chat_id', label: 'Chat id', kind: 'text' },
      { key: 'api_url', label: 'API URL', kind: 'text', hint: 'https://api.telegram.org' },
      { key: 'skip_verify', label: 'Skip TLS certificate verification', kind: 'bool' },
    ],
  },
  {
    type: 'ntfy',
    label: 'ntfy',
    fields: [
      { key: 'server', label: 'Server', kind: 'text', hint: 'https://ntfy.sh' },
      { key: 'topic', label: 'Topic', kind: 'text' },
      { key: 'token', label: 'Access token (optional)', kind: 'secret' },
      { key: 'skip_verify', label: 'Skip TLS certificate verification', kind: 'bool' },
    ],
  },
  {
    type: 'email',
    label: 'E-mail (SMTP)',
    fields: [
      { key: 'host', label: 'SMTP server', kind: 'text', hint: 'smtp.example.com' },
      { key: 'port', label: 'Port (empty: 587, 465 with TLS)', kind: 'port' },
      { key: 'security', label: 'Security', kind: 'security' },
      { key: 'username', label: 'Username (empty: no login)', kind: 'text' },
      { key: 'password', label: 'Password', kind: 'secret' },
      { key: 'from', label: 'From', kind: 'text', hint: 'dashboard@example.com' },
      { key: 'to', label: 'To (comma-separated)', kind: 'list', hint: 'ops@example.com, oncall@example.com' },
      { key: 'skip_verify', label: 'Skip TLS certificate verification', kind: 'bool' },
    ],
  },
];

export function typeLabel(type: string): string {
  return TYPES.find((t) => t.type === type)?.label ?? type;
}

type Input = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

function inputFor(def: FieldDef, value: unknown): Input {
  const testid = `channel-field-${def.key}`;
  switch (def.kind) {
    case 'bool':
      return h('input', { type: 'checkbox', name: def.key, checked: value === true, 'data-testid': testid });
    case 'port':
      return h('input', { type: 'number', name: def.key, min: 1, max: 65535, value: typeof value === 'number' ? value : '', 'data-testid': testid });
    case 'security': {
      const select = h(
        'select',
        { name: def.key, 'data-testid': testid },
        h('option', { value: 'starttls' }, 'STARTTLS'),
        h('option', { value: 'tls' }, 'TLS'),
        h('option', { value: 'none' }, 'None (no login possible)'),
      );
      select.value = typeof value === 'string' && value ? value : 'starttls';
      return select;
    }
    case 'secret':
      // The mask stands in the field: left alone, the stored secret stays.
      return h('input', { type: 'password', name: def.key, value: typeof value === 'string' ? value : '', placeholder: value === MASK ? '' : 'not set', autocomplete: 'new-password', 'data-testid': testid });
    case 'list':
      return h('input', { name: def.key, value: Array.isArray(value) ? value.join(', ') : '', placeholder: def.hint ?? '', autocomplete: 'off', 'data-testid': testid });
    case 'headers': {
      const lines = value && typeof value === 'object' ? Object.entries(value as Record<string, string>).map(([k, v]) => `${k}: ${v}`) : [];
      return h('textarea', { name: def.key, rows: 3, 'data-testid': testid }, lines.join('\n'));
    }
    case 'template':
      return h('textarea', { name: def.key, rows: 4, placeholder: def.hint ?? '', 'data-testid': testid }, typeof value === 'string' ? value : '');
    default:
      return h('input', { name: def.key, value: typeof value === 'string' ? value : '', placeholder: def.hint ?? '', autocomplete: 'off', 'data-testid': testid });
  }
}

function valueOf(def: FieldDef, input: Input): unknown {
  switch (def.kind) {
    case 'bool':
      return (input as HTMLInputElement).checked;
    case 'port':
      return input.value === '' ? undefined : Number(input.value);
    case 'list':
      return input.value.split(',').map((s) => s.trim()).filter(Boolean);
    case 'headers': {
      const out: Record<string, string> = {};
      for (const line of input.value.split('\n')) {
        const colon = line.indexOf(':');
        if (colon > 0) out[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
      }
      return out;
    }
    default:
      return input.value.trim() === '' && def.kind !== 'template' ? undefined : input.value;
  }
}

function deliveryText(d: Delivery): string {
  if (d.state === 'delivered') return `delivered ${ago(d.delivered_at)} after ${d.attempts} attempt${d.attempts === 1 ? '' : 's'}`;
  if (d.state === 'failed') return `failed after ${d.attempts} attempt${d.attempts === 1 ? '' : 's'}: ${d.last_error}`;
  return d.attempts === 0 ? 'pending' : `retrying (${d.attempts} attempts so far): ${d.last_error}`;
}

export function channelsPage(root: HTMLElement): () => void {
  const controller = new AbortController();
  const status = statusLine('channels-status');
  const testResult = statusLine('channel-test-result');
  const formStatus = statusLine('channel-form-status');
  const tbody = h('tbody', {});
  const deliveriesBody = h('tbody', {});
  let channels: Channel[] = [];
  let editing: Channel | null = null;

  const name = h('input', { name: 'name', required: true, autocomplete: 'off', 'data-testid': 'channel-name' });
  const type = h('select', { name: 'type', 'data-testid': 'channel-type' }, TYPES.map((t) => h('option', { value: t.type }, t.label)));
  const enabled = h('input', { type: 'checkbox', name: 'enabled', checked: true, 'data-testid': 'channel-enabled' });
  const fieldsBox = h('div', { class: 'channel-fields' });
  const formTitle = h('h2', { id: uid('channel-form') }, 'New channel');
  const submit = h('button', { type: 'submit', 'data-testid': 'channel-save' }, 'Create channel');
  const cancel = h('button', { type: 'button', class: 'secondary', hidden: true, 'data-testid': 'channel-cancel' }, 'Cancel');
  let inputs: { def: FieldDef; input: Input }[] = [];

  function drawFields(settings: Record<string, unknown>): void {
    const layout = TYPES.find((t) => t.type === type.value) ?? TYPES[0];
    inputs = layout.fields.map((f) => ({ def: f, input: inputFor(f, settings[f.key]) }));
    clear(
      fieldsBox,
      inputs.map(({ def: f, input }) =>
        f.kind === 'bool' ? h('div', { class: 'field' }, h('label', { class: 'check' }, input, ` ${f.label}`)) : field(f.label, input),
      ),
    );
  }

  function startEdit(channel: Channel | null, keepStatus = false): void {
    editing = channel;
    if (!keepStatus) formStatus.clear();
    formTitle.textContent = channel ? `Edit "${channel.name}"` : 'New channel';
    submit.textContent = channel ? 'Save channel' : 'Create channel';
    cancel.hidden = !channel;
    name.value = channel?.name ?? '';
    type.value = channel?.type ?? type.value;
    type.disabled = !!channel;
    enabled.checked = channel?.enabled ?? true;
    drawFields(channel?.settings ?? {});
  }

  async function sendTest(c: Channel): Promise<void> {
    testResult.ok(`Sending a test to "${c.name}"…`);
    try {
      const d = await api<Delivery>('POST', `/api/web/channels/${enc(String(c.id))}/test`);
      if (d.state === 'delivered') testResult.ok(`Test to "${c.name}": delivered`);
      else testResult.fail(`Test to "${c.name}": ${d.state === 'failed' ? 'failed' : 'not sent yet'}${d.last_error ? `: ${d.last_error}` : ''}`);
    } catch (err) {
      testResult.fail(`Test to "${c.name}" could not be sent: ${(err as Error).message}`);
    }
    await load();
  }

  async function load(): Promise<void> {
    try {
      const [list, deliveries] = await Promise.all([
        api<Channel[]>('GET', '/api/web/channels', undefined, controller.signal),
        api<Delivery[]>('GET', '/api/web/deliveries?limit=50', undefined, controller.signal),
      ]);
      channels = list;
      clear(
        tbody,
        channels.length === 0 ? h('tr', {}, h('td', { colspan: 5, class: 'muted' }, 'No channels yet.')) : null,
        channels.map((c) =>
          h(
            'tr',
            { 'data-testid': 'channel-row', 'data-id': String(c.id) },
            h('th', { scope: 'row' }, c.name),
            h('td', {}, typeLabel(c.type)),
            h('td', {}, c.enabled ? 'yes' : 'no'),
            h(
              'td',
              { 'data-testid': 'channel-last' },
              c.last_error ? h('span', { class: 'error' }, `${c.last_error} (${ago(c.last_error_at)})`) : c.last_delivered_at ? `delivered ${ago(c.last_delivered_at)}` : h('span', { class: 'muted' }, 'nothing sent yet'),
            ),
            h(
              'td',
              { class: 'actions' },
              h('button', { type: 'button', class: 'small', 'data-testid': 'channel-test', 'aria-label': `Send a test to ${c.name}`, onclick: () => void sendTest(c) }, 'Send test'),
              h('button', { type: 'button', class: 'small secondary', 'data-testid': 'channel-edit', 'aria-label': `Edit ${c.name}`, onclick: () => startEdit(c) }, 'Edit'),
              h(
                'button',
                {
                  type: 'button',
                  class: 'small danger',
                  'data-testid': 'channel-delete',
                  'aria-label': `Delete ${c.name}`,
                  onclick: async () => {
                    if (!(await confirmAction('Delete channel', `Delete "${c.name}" with its delivery records?`, 'Delete'))) return;
                    try {
                      await api('DELETE', `/api/web/channels/${enc(String(c.id))}`);
                      status.ok(`Deleted "${c.name}"`);
                      if (editing?.id === c.id) startEdit(null);
                      await load();
                    } catch (err) {
                      status.fail(`Could not delete: ${(err as Error).message}`);
                    }
                  },
                },
                'Delete',
              ),
            ),
          ),
        ),
      );
      const channelName = (id: number): string => channels.find((c) => c.id === id)?.name ?? `#${id}`;
      clear(
        deliveriesBody,
        deliveries.length === 0 ? h('tr', {}, h('td', { colspan: 5, class: 'muted' }, 'No deliveries yet.')) : null,
        deliveries.map((d) =>
          h(
            'tr',
            { 'data-testid': 'delivery-row', 'data-state': d.state },
            h('td', {}, dateTime(d.created_at)),
            h('td', {}, channelName(d.channel_id)),
            h('td', {}, d.kind),
            h('td', {}, d.kind === 'test' ? '' : `${d.rule} on ${d.host}`),
            h('td', { class: d.state === 'failed' ? 'error' : '' }, deliveryText(d)),
          ),
        ),
      );
    } catch (err) {
      if (!controller.signal.aborted) status.fail(`Could not load the channels: ${(err as Error).message}`);
    }
  }

  type.addEventListener('change', () => drawFields({}));
  cancel.addEventListener('click', () => startEdit(null));
  const form = h('form', { class: 'channel-form' }, field('Name', name), field('Type', type), h('div', { class: 'field' }, h('label', { class: 'check' }, enabled, ' Enabled')), fieldsBox, h('div', { class: 'buttons' }, submit, cancel));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    formStatus.clear();
    const settings: Record<string, unknown> = {};
    for (const { def, input } of inputs) {
      const v = valueOf(def, input);
      if (v !== undefined) settings[def.key] = v;
    }
    try {
      const body = { name: name.value.trim(), enabled: enabled.checked, settings };
      const saved = editing
        ? await api<Channel>('PUT', `/api/web/channels/${enc(String(editing.id))}`, body)
        : await api<Channel>('POST', '/api/web/channels', { ...body, type: type.value });
      const done = editing ? `Saved "${saved.name}"` : `Created "${saved.name}"`;
      startEdit(null, true);
      formStatus.ok(done);
      await load();
    } catch (err) {
      formStatus.fail(`Could not save the channel: ${(err as Error).message}`);
    }
  });

  startEdit(null);
  root.append(
    h('h1', {}, 'Channels'),
    h('p', { class: 'muted' }, 'Where alert notifications go. Secrets (tokens, passwords, header values) are stored encrypted and shown masked.'),
    status.el,
    testResult.el,
    h(
      'div',
      { class: 'table-wrap' },
      h('table', { 'data-testid': 'channels-table' }, h('thead', {}, h('tr', {}, ['Name', 'Type', 'Enabled', 'Last result', ''].map((t) => h('th', { scope: 'col' }, t)))), tbody),
    ),
    h('section', { class: 'card', 'aria-labelledby': formTitle.id }, formTitle, form, formStatus.el),
    h(
      'section',
      { class: 'card', 'aria-labelledby': 'deliveries-title' },
      h('h2', { id: 'deliveries-title' }, 'Recent deliveries'),
      h(
        'div',
        { class: 'table-wrap' },
        h('table', { 'data-testid': 'deliveries-table' }, h('thead', {}, h('tr', {}, ['Time', 'Channel', 'Kind', 'Alert', 'Result'].map((t) => h('th', { scope: 'col' }, t)))), deliveriesBody),
      ),
    ),
  );
  void load();
  return () => controller.abort();
}
