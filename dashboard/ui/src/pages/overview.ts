import { api, Host } from '../api';
import { field, h, statusLine } from '../dom';
import { ago, bytes, duration, percent, rate, ratio } from '../format';

const columns = [
  ['name', 'Host'],
  ['status', 'Status'],
  ['cpu', 'CPU'],
  ['memory', 'Memory'],
  ['disk', 'Disk'],
  ['net-up', 'Upload'],
  ['net-down', 'Download'],
  ['month', 'This month ↑ / ↓'],
  ['uptime', 'Uptime'],
] as const;

type Column = (typeof columns)[number][0];

function usage(used: number | undefined, total: number | undefined): string {
  if (!total) return '–';
  return `${percent(ratio(used, total), 0)} (${bytes(used)} / ${bytes(total)})`;
}

function cellText(host: Host, column: Column): string {
  const r = host.report;
  switch (column) {
    case 'name':
      return host.name;
    case 'status':
      return host.online ? 'Online' : 'Offline';
    case 'cpu':
      return r?.cpu ? percent(r.cpu.usage) : '–';
    case 'memory':
      return usage(r?.ram?.used, r?.ram?.total);
    case 'disk':
      return usage(r?.disk?.used, r?.disk?.total);
    case 'net-up':
      return rate(r?.network?.up);
    case 'net-down':
      return rate(r?.network?.down);
    case 'month': {
      const up = host.monthly?.up ?? r?.network?.totalUp;
      const down = host.monthly?.down ?? r?.network?.totalDown;
      return `${bytes(up)} / ${bytes(down)}`;
    }
    case 'uptime':
      return r ? duration(r.uptime) : '–';
  }
}

export function overviewPage(root: HTMLElement): () => void {
  const summary = h('p', { class: 'summary', 'data-testid': 'hosts-summary', 'aria-live': 'polite' }, 'Loading…');
  const tbody = h('tbody', {});
  const empty = h('p', { class: 'muted', hidden: true, 'data-testid': 'hosts-empty' }, 'No hosts yet. Add one below and start its agent with the token.');
  const status = statusLine('hosts-status');
  const table = h(
    'table',
    { class: 'hosts', 'data-testid': 'hosts-table' },
    h('caption', { class: 'sr-only' }, 'Hosts and their latest figures'),
    h('thead', {}, h('tr', {}, columns.map(([, title]) => h('th', { scope: 'col' }, title)))),
    tbody,
  );
  const rows = new Map<string, { tr: HTMLTableRowElement; cells: Map<Column, HTMLElement> }>();

  function render(hosts: Host[]): void {
    const online = hosts.filter((x) => x.online).length;
    summary.textContent = `${hosts.length} host${hosts.length === 1 ? '' : 's'}, ${online} online`;
    empty.hidden = hosts.length > 0;
    const seen = new Set<string>();
    hosts.forEach((host, index) => {
      seen.add(host.uuid);
      let row = rows.get(host.uuid);
      if (!row) {
        const cells = new Map<Column, HTMLElement>();
        const tr = h('tr', { 'data-testid': 'host-row', 'data-uuid': host.uuid });
        for (const [column] of columns) {
          if (column === 'name') {
            const link = h('a', { href: `#/hosts/${encodeURIComponent(host.uuid)}`, 'data-testid': 'host-link' });
            cells.set(column, link);
            const alerts = h('a', { class: 'badge alert', href: '#/alerts', hidden: true, 'data-testid': 'host-alert-badge' });
            tr.append(h('th', { scope: 'row' }, link, ' ', alerts));
          } else {
            const td = h('td', { 'data-testid': `host-${column}` });
            cells.set(column, td);
            tr.append(td);
          }
        }
        row = { tr, cells };
        rows.set(host.uuid, row);
      }
      for (const [column] of columns) {
        const cell = row.cells.get(column)!;
        const text = cellText(host, column);
        if (cell.textContent !== text) cell.textContent = text;
      }
      // The raw figure, for those who compare reports (the text is rounded).
      row.cells.get('cpu')!.dataset.value = String(host.report?.cpu?.usage ?? '');
      const badge = row.cells.get('status')!;
      badge.className = host.online ? 'badge online' : 'badge offline';
      badge.title = host.online ? '' : `Last seen ${ago(host.last_seen)}`;
      row.tr.dataset.online = String(host.online);
      const alertBadge = row.tr.querySelector<HTMLElement>('[data-testid="host-alert-badge"]')!;
      const firing = host.alerts ?? 0;
      alertBadge.hidden = firing === 0;
      alertBadge.textContent = firing === 1 ? '1 alert' : `${firing} alerts`;
      if (tbody.children[index] !== row.tr) tbody.insertBefore(row.tr, tbody.children[index] ?? null);
    });
    for (const [uuid, row] of rows) {
      if (!seen.has(uuid)) {
        row.tr.remove();
        rows.delete(uuid);
      }
    }
  }

  let stopped = false;
  let timer = 0;
  const controller = new AbortController();
  async function poll(): Promise<void> {
    try {
      render(await api<Host[]>('GET', '/api/web/hosts', undefined, controller.signal));
      status.clear();
    } catch (err) {
      if (stopped) return;
      status.fail(`Could not load the hosts: ${(err as Error).message}`);
    }
    if (!stopped) timer = window.setTimeout(poll, 1000);
  }

  // Adding a host shows its token once; the agent needs it to report.
  const name = h('input', { name: 'name', required: true, 'data-testid': 'add-host-name', autocomplete: 'off' });
  const added = h('div', { 'data-testid': 'add-host-result', 'aria-live': 'polite' });
  const addStatus = statusLine('add-host-status');
  const form = h(
    'form',
    { class: 'inline-form', 'aria-labelledby': 'add-host-title' },
    field('Name', name),
    h('button', { type: 'submit', 'data-testid': 'add-host-submit' }, 'Add host'),
  );
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    addStatus.clear();
    added.replaceChildren();
    try {
      const r = await api<{ uuid: string; name: string; token: string }>('POST', '/api/web/hosts', { name: name.value.trim() });
      added.append(
        h('p', {}, `Host "${r.name}" added. Its token is shown only now; give it to the agent with --token:`),
        h('pre', { class: 'token', 'data-testid': 'add-host-token' }, r.token),
      );
      name.value = '';
      void poll();
    } catch (err) {
      addStatus.fail(`Could not add the host: ${(err as Error).message}`);
    }
  });

  root.append(
    h('h1', {}, 'Hosts'),
    summary,
    status.el,
    h('div', { class: 'table-wrap' }, table),
    empty,
    h('section', { class: 'card', 'aria-labelledby': 'add-host-title' }, h('h2', { id: 'add-host-title' }, 'Add a host'), form, addStatus.el, added),
  );
  void poll();
  return () => {
    stopped = true;
    controller.abort();
    window.clearTimeout(timer);
  };
}
