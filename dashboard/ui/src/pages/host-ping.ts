import { Chart, timeChart } from '../charts';
import { clear, h, statusLine } from '../dom';
import { loadPingChart, ms, palette, rangePicker } from './host-charts';
import type { HostContext } from './host';

export function pingTab(root: HTMLElement, ctx: HostContext): () => void {
  const status = statusLine('ping-status');
  const list = h('div', { 'data-testid': 'host-ping-tasks' });
  const chartBox = h('div', {});
  let chart: Chart | null = null;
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
    try {
      const data = await loadPingChart(ctx.uuid, to - span, to, signal);
      if (data.tasks.length === 0) {
        clear(list, h('p', { class: 'muted' }, 'No ping task probes from this host. ', h('a', { href: '#/ping' }, 'Create one on the ping tasks page.')));
        chart?.destroy();
        chart = null;
        chartBox.replaceChildren();
      } else {
        clear(
          list,
          h(
            'table',
            {},
            h('thead', {}, h('tr', {}, ['Task', 'Type', 'Target', 'Every', 'Probes', 'Failed'].map((t) => h('th', { scope: 'col' }, t)))),
            h(
              'tbody',
              {},
              data.tasks.map((t, i) =>
                h(
                  'tr',
                  { 'data-testid': 'host-ping-task' },
                  h('th', { scope: 'row' }, t.name),
                  h('td', {}, t.type.toUpperCase()),
                  h('td', {}, h('code', {}, t.target)),
                  h('td', {}, `${t.interval} s`),
                  h('td', {}, String(data.ys[i].filter((v) => v !== null).length + data.failures[i])),
                  h('td', {}, String(data.failures[i])),
                ),
              ),
            ),
          ),
        );
        const key = data.tasks.map((t) => t.id).join(',');
        if (!chart || chartBox.dataset.tasks !== key) {
          chart?.destroy();
          chart = timeChart(
            'Latency',
            'chart-ping',
            data.tasks.map((t, i) => ({ label: t.name, color: palette[i % palette.length] })),
            ms,
          );
          chartBox.dataset.tasks = key;
          clear(chartBox, chart.el);
        }
        chart.setData(data.x, data.ys, [to - span, to]);
      }
      status.clear();
    } catch (err) {
      if (signal.aborted || stopped) return;
      status.fail(`Could not load the ping results: ${(err as Error).message}`);
    }
    if (!stopped) timer = window.setTimeout(load, 10000);
  }

  root.append(
    h('div', { class: 'toolbar' }, h('h2', {}, 'Ping latency from this host'), rangePicker((s) => { span = s; void load(); })),
    status.el,
    list,
    chartBox,
  );
  void load();
  return () => {
    stopped = true;
    controller.abort();
    window.clearTimeout(timer);
    chart?.destroy();
  };
}
