import { api, BasicInfo, enc, Host, PingTask, Point } from '../api';
import { Chart, timeChart } from '../charts';
import { confirmAction } from '../dialog';
import { clear, h, statusLine } from '../dom';
import { bytes, duration, percent, rate } from '../format';
import type { HostContext } from './host';

export const ranges = [
  ['1h', 'Last hour', 3600e3],
  ['24h', 'Last 24 hours', 86400e3],
  ['7d', 'Last 7 days', 7 * 86400e3],
  ['31d', 'Last 31 days', 31 * 86400e3],
] as const;

export const palette = ['#3b82f6', '#f97316', '#10b981', '#a855f7', '#ef4444', '#eab308', '#06b6d4'];

const count = (v: number) => (Math.abs(v) >= 1000 ? `${(v / 1000).toFixed(1)}k` : v.toFixed(Number.isInteger(v) ? 0 : 2));
export const ms = (v: number) => `${Math.abs(v) < 10 && !Number.isInteger(v) ? v.toFixed(1) : Math.round(v)} ms`;

// A row of range buttons; calls back with the chosen range in milliseconds.
export function rangePicker(onPick: (span: number) => void, initial = '1h'): HTMLElement {
  const group = h('div', { class: 'range', role: 'group', 'aria-label': 'Time range' });
  for (const [id, label, span] of ranges) {
    const button = h(
      'button',
      { type: 'button', class: 'secondary', 'aria-pressed': String(id === initial), 'data-testid': `range-${id}`, title: label },
      id,
    );
    button.addEventListener('click', () => {
      group.querySelectorAll('button').forEach((b) => b.setAttribute('aria-pressed', String(b === button)));
      onPick(span);
    });
    group.append(button);
  }
  return group;
}

// Latency of every ping task that probes from this host, one series each;
// failed probes (-1) are gaps.
export async function loadPingChart(uuid: string, from: number, to: number, signal: AbortSignal): Promise<{ tasks: PingTask[]; x: number[]; ys: (number | null)[][]; failures: number[] }> {
  const all = await api<PingTask[]>('GET', '/api/web/ping-tasks', undefined, signal);
  const tasks = all.filter((t) => (t.hosts ?? []).includes(uuid));
  const lists = await Promise.all(
    tasks.map((t) =>
      api<{ time: number; value: number }[]>('GET', `/api/web/hosts/${enc(uuid)}/ping?task=${enc(String(t.id))}&from=${from}&to=${to}`, undefined, signal),
    ),
  );
  const times = [...new Set(lists.flat().map((p) => p.time))].sort((a, b) => a - b);
  const index = new Map(times.map((t, i) => [t, i]));
  const failures = tasks.map(() => 0);
  const ys = lists.map((list, k) => {
    const column: (number | null)[] = times.map(() => null);
    for (const p of list) {
      if (p.value < 0) failures[k] += 1;
      else column[index.get(p.time)!] = p.value;
    }
    return column;
  });
  return { tasks, x: times, ys, failures };
}

function infoList(info: BasicInfo | null | undefined, host: Host): HTMLElement {
  const r = host.report;
  const rows: [string, string][] = [
    ['Operating system', info?.os ?? '–'],
    ['Kernel', info?.kernel_version ?? '–'],
    ['Architecture', info?.arch ?? '–'],
    ['CPU', info?.cpu_name ? `${info.cpu_name} (${info.cpu_cores ?? '?'} threads, ${info.cpu_physical_cores ?? '?'} cores)` : '–'],
    ['Memory', bytes(info?.mem_total)],
    ['Swap', bytes(info?.swap_total)],
    ['Disk', bytes(info?.disk_total)],
    ['GPU', info?.gpu_name || 'None'],
    ['Virtualization', info?.virtualization || 'none'],
    ['IPv4', info?.ipv4 || '–'],
    ['IPv6', info?.ipv6 || '–'],
    ['Agent version', info?.version ?? '–'],
    ['Load', r?.load ? `${r.load.load1.toFixed(2)} / ${r.load.load5.toFixed(2)} / ${r.load.load15.toFixed(2)}` : '–'],
    ['Processes', r?.process !== undefined ? String(r.process) : '–'],
    ['Uptime', r ? duration(r.uptime) : '–'],
  ];
  if (r?.message) rows.push(['Agent message', r.message.trim()]);
  return h('dl', { class: 'info', 'data-testid': 'host-info' }, rows.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}

export function chartsTab(root: HTMLElement, ctx: HostContext): () => void {
  const status = statusLine('charts-status');
  const charts: Record<string, Chart> = {
    cpu: timeChart('CPU', 'chart-cpu', [{ label: 'Busy', color: palette[0] }], (v) => percent(v, 0), { min: 0, max: 100 }),
    memory: timeChart('Memory', 'chart-memory', [{ label: 'RAM used', color: palette[0] }, { label: 'Swap used', color: palette[1] }], bytes),
    network: timeChart('Network', 'chart-network', [{ label: 'Upload', color: palette[2] }, { label: 'Download', color: palette[0] }], rate),
    disk: timeChart('Disk', 'chart-disk', [{ label: 'Used', color: palette[3] }], bytes),
    connections: timeChart('Connections', 'chart-connections', [{ label: 'TCP', color: palette[0] }, { label: 'UDP', color: palette[1] }], count),
    load: timeChart('Load and processes', 'chart-load', [
      { label: 'Load 1', color: palette[0] },
      { label: 'Load 5', color: palette[1] },
      { label: 'Load 15', color: palette[2] },
    ], count),
  };
  const gpu = timeChart('GPU', 'chart-gpu', [{ label: 'Usage', color: palette[4] }], (v) => percent(v, 0), { min: 0, max: 100 });
  gpu.el.hidden = true;
  let ping: Chart | null = null;
  const pingBox = h('div', { class: 'ping-box' });
  const grid = h('div', { class: 'charts' }, Object.values(charts).map((c) => c.el), gpu.el, pingBox);
  const info = h('section', { class: 'card', 'aria-labelledby': 'info-title' }, h('h2', { id: 'info-title' }, 'Description'), h('p', { class: 'muted' }, 'Loading…'));

  let span = 3600e3;
  let timer = 0;
  let stopped = false;
  let controller = new AbortController();

  async function load(): Promise<void> {
    window.clearTimeout(timer);
    controller.abort();
    controller = new AbortController();
    const signal = controller.signal;
    const to = Date.now();
    const from = to - span;
    try {
      const history = await api<{ resolution: string; points: Point[] }>(
        'GET',
        `/api/web/hosts/${enc(ctx.uuid)}/history?from=${from}&to=${to}`,
        undefined,
        signal,
      );
      const p = history.points ?? [];
      const x = p.map((q) => q.time);
      const span: [number, number] = [from, to];
      charts.cpu.setData(x, [p.map((q) => q.cpu)], span);
      charts.memory.setData(x, [p.map((q) => q.ram_used), p.map((q) => q.swap_used)], span);
      charts.network.setData(x, [p.map((q) => q.net_up), p.map((q) => q.net_down)], span);
      charts.disk.setData(x, [p.map((q) => q.disk_used)], span);
      charts.connections.setData(x, [p.map((q) => q.tcp), p.map((q) => q.udp)], span);
      charts.load.setData(x, [p.map((q) => q.load1), p.map((q) => q.load5), p.map((q) => q.load15)], span);
      const hasGpu = p.some((q) => q.gpu_usage !== null && q.gpu_usage !== undefined);
      gpu.el.hidden = !hasGpu;
      if (hasGpu) gpu.setData(x, [p.map((q) => q.gpu_usage ?? null)], span);
      grid.dataset.resolution = history.resolution;

      const pings = await loadPingChart(ctx.uuid, from, to, signal);
      if (pings.tasks.length > 0) {
        const key = pings.tasks.map((t) => t.id).join(',');
        if (!ping || pingBox.dataset.tasks !== key) {
          ping?.destroy();
          ping = timeChart(
            'Ping latency',
            'chart-ping',
            pings.tasks.map((t, i) => ({ label: `${t.name} (${t.type} ${t.target})`, color: palette[i % palette.length] })),
            ms,
          );
          pingBox.dataset.tasks = key;
          clear(pingBox, ping.el);
        }
        ping.setData(pings.x, pings.ys, span);
      } else if (ping) {
        ping.destroy();
        ping = null;
        pingBox.dataset.tasks = '';
        pingBox.replaceChildren();
      }
      status.clear();
    } catch (err) {
      if (signal.aborted || stopped) return;
      status.fail(`Could not load the history: ${(err as Error).message}`);
    }
    if (!stopped) timer = window.setTimeout(load, span <= 3600e3 ? 5000 : 60000);
  }

  ctx.onHost((host) => {
    clear(
      info,
      h('h2', { id: 'info-title' }, 'Description'),
      host.basic_info ? infoList(host.basic_info, host) : h('p', { class: 'muted' }, 'The agent has not described this host yet.'),
    );
  });

  const remove = h('button', { type: 'button', class: 'danger', 'data-testid': 'host-remove' }, 'Remove host');
  const removeStatus = statusLine('host-remove-status');
  remove.addEventListener('click', async () => {
    const name = ctx.host()?.name ?? ctx.uuid;
    if (!(await confirmAction('Remove host', `Remove "${name}"? Its token stops working and its history is deleted.`, 'Remove'))) return;
    try {
      await api('DELETE', `/api/web/hosts/${enc(ctx.uuid)}`);
      location.hash = '#/';
    } catch (err) {
      removeStatus.fail(`Could not remove the host: ${(err as Error).message}`);
    }
  });

  root.append(
    h('div', { class: 'toolbar' }, h('h2', {}, 'History'), rangePicker((s) => { span = s; void load(); })),
    status.el,
    grid,
    info,
    h('section', { class: 'card', 'aria-labelledby': 'danger-title' }, h('h2', { id: 'danger-title' }, 'Remove'), remove, removeStatus.el),
  );
  void load();
  return () => {
    stopped = true;
    controller.abort();
    window.clearTimeout(timer);
    Object.values(charts).forEach((c) => c.destroy());
    gpu.destroy();
    ping?.destroy();
  };
}
