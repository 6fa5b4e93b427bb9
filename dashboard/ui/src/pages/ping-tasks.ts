import { api, enc, Host, PingTask } from '../api';
import { confirmAction } from '../dialog';
import { clear, field, h, statusLine } from '../dom';

export function pingTasksPage(root: HTMLElement): () => void {
  const controller = new AbortController();
  const status = statusLine('ping-tasks-status');
  const tbody = h('tbody', {});
  let hosts: Host[] = [];

  const name = h('input', { name: 'name', required: true, 'data-testid': 'ping-name', autocomplete: 'off' });
  const type = h('select', { name: 'type', 'data-testid': 'ping-type' }, h('option', { value: 'icmp' }, 'ICMP echo'), h('option', { value: 'tcp' }, 'TCP connect'), h('option', { value: 'http' }, 'HTTP GET'));
  const target = h('input', { name: 'target', required: true, 'data-testid': 'ping-target', placeholder: 'host, host:port or URL', autocomplete: 'off' });
  const interval = h('input', { name: 'interval', type: 'number', min: 5, max: 86400, value: 60, required: true, 'data-testid': 'ping-interval' });
  const hostBoxes = h('fieldset', { class: 'hosts-pick', 'data-testid': 'ping-hosts' }, h('legend', {}, 'Probe from'));
  const formStatus = statusLine('ping-form-status');

  function hostName(uuid: string): string {
    return hosts.find((x) => x.uuid === uuid)?.name ?? uuid;
  }

  async function load(): Promise<void> {
    try {
      const [tasks, all] = await Promise.all([
        api<PingTask[]>('GET', '/api/web/ping-tasks', undefined, controller.signal),
        api<Host[]>('GET', '/api/web/hosts', undefined, controller.signal),
      ]);
      hosts = all;
      const checked = new Set([...hostBoxes.querySelectorAll<HTMLInputElement>('input:checked')].map((i) => i.value));
      clear(
        hostBoxes,
        h('legend', {}, 'Probe from'),
        hosts.length === 0 ? h('p', { class: 'muted' }, 'No hosts yet.') : null,
        hosts.map((x) =>
          h('label', { class: 'check' }, h('input', { type: 'checkbox', name: 'hosts', value: x.uuid, checked: checked.has(x.uuid), 'data-testid': 'ping-host' }), ` ${x.name}`),
        ),
      );
      clear(
        tbody,
        tasks.length === 0 ? h('tr', {}, h('td', { colspan: 6, class: 'muted' }, 'No ping tasks yet.')) : null,
        tasks.map((t) =>
          h(
            'tr',
            { 'data-testid': 'ping-task-row', 'data-id': String(t.id) },
            h('th', { scope: 'row' }, t.name),
            h('td', {}, t.type.toUpperCase()),
            h('td', {}, h('code', {}, t.target)),
            h('td', {}, `${t.interval} s`),
            h('td', {}, (t.hosts ?? []).map((u) => h('a', { href: `#/hosts/${enc(u)}/ping`, class: 'tag' }, hostName(u)))),
            h(
              'td',
              {},
              h(
                'button',
                {
                  type: 'button',
                  class: 'danger small',
                  'aria-label': `Delete ping task ${t.name}`,
                  'data-testid': 'ping-task-delete',
                  onclick: async () => {
                    if (!(await confirmAction('Delete ping task', `Delete "${t.name}" and stop its probes?`, 'Delete'))) return;
                    try {
                      await api('DELETE', `/api/web/ping-tasks/${enc(String(t.id))}`);
                      status.ok(`Deleted "${t.name}"`);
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
    } catch (err) {
      if (!controller.signal.aborted) status.fail(`Could not load the ping tasks: ${(err as Error).message}`);
    }
  }

  const form = h(
    'form',
    { class: 'ping-form', 'aria-labelledby': 'ping-new-title' },
    field('Name', name),
    field('Type', type),
    field('Target', target),
    field('Interval (seconds)', interval),
    hostBoxes,
    h('button', { type: 'submit', 'data-testid': 'ping-create' }, 'Create ping task'),
  );
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    formStatus.clear();
    const picked = [...hostBoxes.querySelectorAll<HTMLInputElement>('input:checked')].map((i) => i.value);
    if (picked.length === 0) {
      formStatus.fail('Pick at least one host to probe from.');
      return;
    }
    try {
      const task = await api<PingTask>('POST', '/api/web/ping-tasks', {
        name: name.value.trim(),
        type: type.value,
        target: target.value.trim(),
        interval: Number(interval.value),
        hosts: picked,
      });
      formStatus.ok(`Created "${task.name}"`);
      name.value = '';
      target.value = '';
      await load();
    } catch (err) {
      formStatus.fail(`Could not create the ping task: ${(err as Error).message}`);
    }
  });

  root.append(
    h('h1', {}, 'Ping tasks'),
    status.el,
    h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { 'data-testid': 'ping-tasks-table' },
        h('thead', {}, h('tr', {}, ['Name', 'Type', 'Target', 'Every', 'Hosts', ''].map((t) => h('th', { scope: 'col' }, t)))),
        tbody,
      ),
    ),
    h('section', { class: 'card', 'aria-labelledby': 'ping-new-title' }, h('h2', { id: 'ping-new-title' }, 'New ping task'), form, formStatus.el),
  );
  void load();
  return () => controller.abort();
}
