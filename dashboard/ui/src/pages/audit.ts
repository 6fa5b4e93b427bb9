import { api, AuditEntry, Host } from '../api';
import { h, statusLine } from '../dom';
import { dateTime } from '../format';

const pageSize = 100;

export function auditPage(root: HTMLElement): () => void {
  const controller = new AbortController();
  const status = statusLine('audit-status');
  const tbody = h('tbody', {});
  const more = h('button', { type: 'button', class: 'secondary', hidden: true, 'data-testid': 'audit-more' }, 'Show older entries');
  let oldest = 0;
  // Host names for the uuids the log records; a removed host stays a uuid.
  const names = new Map<string, string>();
  const hostsLoaded = api<Host[]>('GET', '/api/web/hosts', undefined, controller.signal)
    .then((hosts) => hosts.forEach((x) => names.set(x.uuid, x.name)))
    .catch(() => {});

  async function load(before: number): Promise<void> {
    more.disabled = true;
    try {
      await hostsLoaded;
      const query = before > 0 ? `limit=${pageSize}&before=${before}` : `limit=${pageSize}`;
      const entries = await api<AuditEntry[]>('GET', `/api/web/audit?${query}`, undefined, controller.signal);
      if (before === 0) tbody.replaceChildren();
      for (const e of entries) {
        tbody.append(
          h(
            'tr',
            { 'data-testid': 'audit-row' },
            h('td', {}, dateTime(e.time)),
            h('td', {}, e.operator),
            h('td', {}, e.action),
            h('td', { title: e.host }, e.host ? names.get(e.host) ?? e.host : ''),
            h('td', { class: 'detail' }, e.detail),
            h('td', {}, e.peer),
          ),
        );
      }
      if (before === 0 && entries.length === 0) tbody.append(h('tr', {}, h('td', { colspan: 6, class: 'muted' }, 'Nothing recorded yet.')));
      if (entries.length > 0) oldest = entries[entries.length - 1].id;
      more.hidden = entries.length < pageSize;
      status.clear();
    } catch (err) {
      if (!controller.signal.aborted) status.fail(`Could not load the audit log: ${(err as Error).message}`);
    } finally {
      more.disabled = false;
    }
  }
  more.addEventListener('click', () => void load(oldest));

  root.append(
    h('h1', {}, 'Audit log'),
    h('p', { class: 'muted' }, 'Every log-in and remote action, newest first.'),
    status.el,
    h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { 'data-testid': 'audit-table' },
        h('thead', {}, h('tr', {}, ['Time', 'Operator', 'Action', 'Host', 'Detail', 'From'].map((t) => h('th', { scope: 'col' }, t)))),
        tbody,
      ),
    ),
    more,
  );
  void load(0);
  return () => controller.abort();
}
