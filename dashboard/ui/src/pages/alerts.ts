import { api, enc, Host, PingTask } from '../api';
import { AlertEvent, AlertRule, AlertState, Channel, conditions, PreviewRow, unitOf } from '../alerts-api';
import { confirmAction } from '../dialog';
import { clear, field, h, statusLine } from '../dom';
import { ago, dateTime } from '../format';
import { typeLabel } from './channels';

function valueText(value: number | string | null, unit: string): string {
  if (value === null || value === undefined) return '–';
  if (typeof value === 'string') return value;
  const shown = Number.isInteger(value) ? String(value) : value.toFixed(2);
  return unit ? `${shown} ${unit}` : shown;
}

// Alerts: what fires now, the history, and the rules with their editor and
// a live preview of the hosts a rule selects.
export function alertsPage(root: HTMLElement): () => void {
  const controller = new AbortController();
  const status = statusLine('alerts-status');
  const firingBody = h('tbody', {});
  const historyBody = h('tbody', {});
  const rulesBody = h('tbody', {});
  let hosts: Host[] = [];
  let rules: AlertRule[] = [];
  let channelList: Channel[] = [];
  let editing: number | null = null;

  const name = h('input', { name: 'name', required: true, autocomplete: 'off', 'data-testid': 'rule-name' });
  const condition = h(
    'select',
    { name: 'condition', 'data-testid': 'rule-condition' },
    conditions.map(([value, label]) => h('option', { value }, label)),
  );
  const threshold = h('input', { name: 'threshold', type: 'number', step: 'any', min: 0, value: 90, 'data-testid': 'rule-threshold' });
  const version = h('input', { name: 'version', autocomplete: 'off', 'data-testid': 'rule-version', placeholder: '1.5.11' });
  const direction = h(
    'select',
    { name: 'direction', 'data-testid': 'rule-direction' },
    h('option', { value: 'sum' }, 'Up and down'),
    h('option', { value: 'up' }, 'Up'),
    h('option', { value: 'down' }, 'Down'),
  );
  const pingTask = h('select', { name: 'ping_task', 'data-testid': 'rule-ping-task' });
  const duration = h('input', { name: 'duration', type: 'number', min: 0, max: 604800, value: 0, 'data-testid': 'rule-duration' });
  const severity = h(
    'select',
    { name: 'severity', 'data-testid': 'rule-severity' },
    h('option', { value: 'info' }, 'Info'),
    h('option', { value: 'warning', selected: true }, 'Warning'),
    h('option', { value: 'critical' }, 'Critical'),
  );
  const repeat = h('input', { name: 'repeat', type: 'number', min: 0, value: 0, 'data-testid': 'rule-repeat' });
  const select = h(
    'select',
    { name: 'select', 'data-testid': 'rule-select' },
    h('option', { value: 'all' }, 'All hosts'),
    h('option', { value: 'hosts' }, 'Named hosts'),
    h('option', { value: 'tag' }, 'Hosts with a tag'),
  );
  const tag = h('input', { name: 'tag', autocomplete: 'off', 'data-testid': 'rule-tag' });
  const hostBoxes = h('fieldset', { class: 'hosts-pick', 'data-testid': 'rule-hosts' }, h('legend', {}, 'Hosts'));
  const channelBoxes = h('fieldset', { class: 'hosts-pick', 'data-testid': 'rule-channels' }, h('legend', {}, 'Notify'));
  const thresholdField = field('Threshold', threshold);
  const thresholdLabel = thresholdField.querySelector('label')!;
  const versionField = field('Version', version);
  const directionField = field('Direction', direction);
  const pingField = field('Ping task', pingTask);
  const tagField = field('Tag', tag);
  const previewBody = h('tbody', {});
  const formStatus = statusLine('rule-form-status');
  const submit = h('button', { type: 'submit', 'data-testid': 'rule-save' }, 'Create rule');
  const cancel = h('button', { type: 'button', class: 'link', hidden: true, 'data-testid': 'rule-cancel' }, 'Cancel editing');

  function body(): Record<string, unknown> {
    const c = condition.value;
    const out: Record<string, unknown> = {
      name: name.value.trim(),
      condition: c,
      duration: Number(duration.value || 0),
      severity: severity.value,
      repeat: Number(repeat.value || 0),
      select: select.value,
      channels: [...pickedChannels()],
    };
    if (c === 'version') out.version = version.value.trim();
    else out.threshold = Number(threshold.value);
    if (c === 'traffic') out.direction = direction.value;
    if (c === 'ping_fail' || c === 'ping_latency') out.ping_task = Number(pingTask.value);
    if (select.value === 'tag') out.tag = tag.value.trim();
    if (select.value === 'hosts') {
      out.hosts = [...hostBoxes.querySelectorAll<HTMLInputElement>('input:checked')].map((i) => i.value);
    }
    return out;
  }

  function showFields(): void {
    const c = condition.value;
    versionField.hidden = c !== 'version';
    thresholdField.hidden = c === 'version';
    directionField.hidden = c !== 'traffic';
    pingField.hidden = c !== 'ping_fail' && c !== 'ping_latency';
    tagField.hidden = select.value !== 'tag';
    hostBoxes.hidden = select.value !== 'hosts';
    const unit = unitOf(c);
    thresholdLabel.textContent = unit ? `Threshold (${unit})` : 'Threshold';
  }

  let previewTimer = 0;
  function schedulePreview(): void {
    window.clearTimeout(previewTimer);
    previewTimer = window.setTimeout(preview, 300);
  }
  async function preview(): Promise<void> {
    try {
      const rows = await api<PreviewRow[]>('POST', '/api/web/alert-rules/preview', { ...body(), name: name.value.trim() || 'preview' }, controller.signal);
      const unit = unitOf(condition.value);
      clear(
        previewBody,
        rows.length === 0 ? h('tr', {}, h('td', { colspan: 3, class: 'muted' }, 'No host matches.')) : null,
        rows.map((r) =>
          h(
            'tr',
            { 'data-testid': 'preview-row', 'data-holds': String(r.holds) },
            h('th', { scope: 'row' }, r.name),
            h('td', {}, valueText(r.value, unit)),
            h('td', { class: r.holds ? 'badge offline' : 'badge online' }, r.holds ? 'Holds' : 'Clear'),
          ),
        ),
      );
    } catch (err) {
      if (controller.signal.aborted) return;
      clear(previewBody, h('tr', {}, h('td', { colspan: 3, class: 'muted', 'data-testid': 'preview-error' }, (err as Error).message)));
    }
  }

  function fill(rule: AlertRule | null): void {
    editing = rule ? rule.id : null;
    name.value = rule?.name ?? '';
    condition.value = rule?.condition ?? 'cpu';
    threshold.value = String(rule?.threshold ?? 90);
    version.value = rule?.version ?? '';
    direction.value = rule?.direction ?? 'sum';
    if (rule?.ping_task) pingTask.value = String(rule.ping_task);
    duration.value = String(rule?.duration ?? 0);
    severity.value = rule?.severity ?? 'warning';
    repeat.value = String(rule?.repeat ?? 0);
    select.value = rule?.select ?? 'all';
    tag.value = rule?.tag ?? '';
    showChannels(new Set(rule?.channels ?? []));
    for (const box of hostBoxes.querySelectorAll<HTMLInputElement>('input')) box.checked = rule?.hosts.includes(box.value) ?? false;
    submit.textContent = rule ? 'Save rule' : 'Create rule';
    cancel.hidden = !rule;
    showFields();
    schedulePreview();
  }

  function hostName(uuid: string): string {
    return hosts.find((x) => x.uuid === uuid)?.name ?? uuid;
  }

  function channelName(id: number): string {
    return channelList.find((c) => c.id === id)?.name ?? '(removed)';
  }
  function pickedChannels(): Set<number> {
    return new Set([...channelBoxes.querySelectorAll<HTMLInputElement>('input:checked')].map((i) => Number(i.value)));
  }
  // A rule's removed channels stay listed, checked, so saving the rule
  // drops them only when the operator unchecks them.
  function showChannels(picked: Set<number>): void {
    const removed = [...picked].filter((id) => !channelList.some((c) => c.id === id));
    const box = (id: number, label: string) =>
      h('label', { class: 'check' }, h('input', { type: 'checkbox', value: String(id), checked: picked.has(id), 'data-testid': 'rule-channel' }), ` ${label}`);
    clear(
      channelBoxes,
      h('legend', {}, 'Notify'),
      channelList.length === 0 && removed.length === 0
        ? h('p', { class: 'muted' }, 'No channels yet: alerts are only recorded. Add one on the ', h('a', { href: '#/channels' }, 'Channels'), ' page.')
        : null,
      channelList.map((c) => box(c.id, `${c.name} (${typeLabel(c.type)}${c.enabled ? '' : ', disabled'})`)),
      removed.map((id) => box(id, '(removed)')),
    );
  }

  async function loadRules(): Promise<void> {
    const [all, list, tasks, chans] = await Promise.all([
      api<Host[]>('GET', '/api/web/hosts', undefined, controller.signal),
      api<AlertRule[]>('GET', '/api/web/alert-rules', undefined, controller.signal),
      api<PingTask[]>('GET', '/api/web/ping-tasks', undefined, controller.signal),
      api<Channel[]>('GET', '/api/web/channels', undefined, controller.signal),
    ]);
    hosts = all;
    rules = list;
    channelList = chans;
    showChannels(pickedChannels());
    const checked = new Set([...hostBoxes.querySelectorAll<HTMLInputElement>('input:checked')].map((i) => i.value));
    clear(
      hostBoxes,
      h('legend', {}, 'Hosts'),
      hosts.map((x) => h('label', { class: 'check' }, h('input', { type: 'checkbox', value: x.uuid, checked: checked.has(x.uuid), 'data-testid': 'rule-host' }), ` ${x.name}`)),
    );
    const task = pingTask.value;
    clear(pingTask, tasks.map((t) => h('option', { value: String(t.id) }, `${t.name} (${t.type} ${t.target})`)));
    if (task) pingTask.value = task;
    clear(
      rulesBody,
      rules.length === 0 ? h('tr', {}, h('td', { colspan: 7, class: 'muted' }, 'No rules yet.')) : null,
      rules.map((r) =>
        h(
          'tr',
          { 'data-testid': 'rule-row', 'data-id': String(r.id) },
          h('th', { scope: 'row' }, r.name),
          h('td', {}, conditions.find(([c]) => c === r.condition)?.[1] ?? r.condition, ' ', r.condition === 'version' ? r.version ?? '' : valueText(r.threshold, unitOf(r.condition))),
          h('td', {}, r.select === 'all' ? 'All hosts' : r.select === 'tag' ? `Tag ${r.tag}` : r.hosts.map(hostName).join(', ')),
          h('td', {}, r.duration ? `${r.duration} s` : 'at once'),
          h('td', {}, r.severity),
          h(
            'td',
            { 'data-testid': 'rule-channel-names' },
            r.channels.length === 0 ? h('span', { class: 'muted' }, 'none') : r.channels.map(channelName).join(', '),
          ),
          h(
            'td',
            {},
            h('button', { type: 'button', class: 'small', 'data-testid': 'rule-edit', onclick: () => fill(r) }, 'Edit'),
            ' ',
            h(
              'button',
              {
                type: 'button',
                class: 'danger small',
                'aria-label': `Delete rule ${r.name}`,
                'data-testid': 'rule-delete',
                onclick: async () => {
                  if (!(await confirmAction('Delete rule', `Delete "${r.name}"? Its firing alerts end without a notification.`, 'Delete'))) return;
                  try {
                    await api('DELETE', `/api/web/alert-rules/${enc(String(r.id))}`);
                    status.ok(`Deleted "${r.name}"`);
                    if (editing === r.id) fill(null);
                    await loadRules();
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
  }

  let stopped = false;
  let timer = 0;
  async function poll(): Promise<void> {
    try {
      const [states, history] = await Promise.all([
        api<AlertState[]>('GET', '/api/web/alerts', undefined, controller.signal),
        api<AlertEvent[]>('GET', '/api/web/alerts/history?limit=50', undefined, controller.signal),
      ]);
      const now = states.filter((s) => s.state !== 'resolved');
      clear(
        firingBody,
        now.length === 0 ? h('tr', {}, h('td', { colspan: 5, class: 'muted', 'data-testid': 'no-alerts' }, 'Nothing is firing.')) : null,
        now.map((s) =>
          h(
            'tr',
            { 'data-testid': 'alert-row', 'data-state': s.state, 'data-host': s.host },
            h('th', { scope: 'row' }, s.rule_name),
            h('td', {}, h('a', { href: `#/hosts/${enc(s.host)}` }, s.host_name)),
            h('td', { class: s.state === 'firing' ? 'badge offline' : 'badge' }, s.state === 'firing' ? 'Firing' : 'Pending', s.silenced ? ' (silenced)' : ''),
            h('td', {}, `${s.severity}`),
            h('td', {}, `since ${ago(s.since)}`),
          ),
        ),
      );
      clear(
        historyBody,
        history.length === 0 ? h('tr', {}, h('td', { colspan: 5, class: 'muted' }, 'No alerts yet.')) : null,
        history.map((e) =>
          h(
            'tr',
            { 'data-testid': 'history-row' },
            h('th', { scope: 'row' }, e.rule_name),
            h('td', {}, e.host_name || e.host),
            h('td', {}, `${e.condition}: ${valueText(e.value, e.unit)}`),
            h('td', {}, dateTime(e.started_at)),
            h('td', {}, e.resolved_at ? dateTime(e.resolved_at) : 'firing'),
          ),
        ),
      );
      status.clear();
    } catch (err) {
      if (stopped) return;
      status.fail(`Could not load the alerts: ${(err as Error).message}`);
    }
    if (!stopped) timer = window.setTimeout(poll, 2000);
  }

  const form = h(
    'form',
    { class: 'rule-form', 'aria-labelledby': 'rule-editor-title' },
    field('Name', name),
    field('Condition', condition),
    thresholdField,
    versionField,
    directionField,
    pingField,
    field('For (seconds)', duration),
    field('Severity', severity),
    field('Remind every (seconds, 0: never)', repeat),
    field('Hosts', select),
    tagField,
    hostBoxes,
    channelBoxes,
    h('div', {}, submit, ' ', cancel),
  );
  form.addEventListener('input', () => {
    showFields();
    schedulePreview();
  });
  cancel.addEventListener('click', () => fill(null));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    formStatus.clear();
    try {
      const rule = editing === null
        ? await api<AlertRule>('POST', '/api/web/alert-rules', body())
        : await api<AlertRule>('PUT', `/api/web/alert-rules/${enc(String(editing))}`, body());
      formStatus.ok(`Saved "${rule.name}"`);
      fill(null);
      await loadRules();
    } catch (err) {
      formStatus.fail(`Could not save the rule: ${(err as Error).message}`);
    }
  });

  const table = (testid: string, heads: string[], tbody: HTMLElement) =>
    h('div', { class: 'table-wrap' }, h('table', { 'data-testid': testid }, h('thead', {}, h('tr', {}, heads.map((t) => h('th', { scope: 'col' }, t)))), tbody));
  root.append(
    h('h1', {}, 'Alerts'),
    status.el,
    h('h2', {}, 'Firing now'),
    table('alerts-table', ['Rule', 'Host', 'State', 'Severity', 'Since'], firingBody),
    h('h2', {}, 'Rules'),
    table('rules-table', ['Name', 'Condition', 'Hosts', 'For', 'Severity', 'Channels', ''], rulesBody),
    h(
      'section',
      { class: 'card', 'aria-labelledby': 'rule-editor-title' },
      h('h2', { id: 'rule-editor-title' }, 'Rule'),
      form,
      formStatus.el,
      h('h3', {}, 'Preview'),
      table('preview-table', ['Host', 'Current value', 'Condition'], previewBody),
    ),
    h('h2', {}, 'History'),
    table('history-table', ['Rule', 'Host', 'Value', 'Fired', 'Resolved'], historyBody),
  );
  condition.value = 'cpu';
  showFields();
  loadRules()
    .then(schedulePreview)
    .catch((err) => {
      if (!controller.signal.aborted) status.fail(`Could not load the rules: ${(err as Error).message}`);
    });
  void poll();
  return () => {
    stopped = true;
    controller.abort();
    window.clearTimeout(timer);
    window.clearTimeout(previewTimer);
  };
}
