import { api, enc, Host } from '../api';
import { AlertRule, Silence } from '../alerts-api';
import { confirmAction } from '../dialog';
import { clear, field, h, statusLine } from '../dom';
import { dateTime } from '../format';

// A datetime-local value in the browser's zone, `hours` from now.
function localInput(hours: number): string {
  const d = new Date(Date.now() + hours * 3600 * 1000);
  const pad = (v: number) => String(v).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Silences: per rule or host, for a time window, with a reason; a daily or
// weekly repeat makes a maintenance window.
export function silencesPage(root: HTMLElement): () => void {
  const controller = new AbortController();
  const status = statusLine('silences-status');
  const tbody = h('tbody', {});
  let hosts: Host[] = [];
  let rules: AlertRule[] = [];

  const rule = h('select', { name: 'rule', 'data-testid': 'silence-rule' });
  const host = h('select', { name: 'host', 'data-testid': 'silence-host' });
  const starts = h('input', { name: 'starts_at', type: 'datetime-local', value: localInput(0), required: true, 'data-testid': 'silence-starts' });
  const ends = h('input', { name: 'ends_at', type: 'datetime-local', value: localInput(2), required: true, 'data-testid': 'silence-ends' });
  const repeat = h(
    'select',
    { name: 'repeat', 'data-testid': 'silence-repeat' },
    h('option', { value: '' }, 'Once'),
    h('option', { value: 'daily' }, 'Every day'),
    h('option', { value: 'weekly' }, 'Every week'),
  );
  const until = h('input', { name: 'until', type: 'datetime-local', 'data-testid': 'silence-until' });
  const reason = h('input', { name: 'reason', autocomplete: 'off', maxlength: 512, 'data-testid': 'silence-reason' });
  const formStatus = statusLine('silence-form-status');

  async function load(): Promise<void> {
    try {
      const [silences, allHosts, allRules] = await Promise.all([
        api<Silence[]>('GET', '/api/web/silences', undefined, controller.signal),
        api<Host[]>('GET', '/api/web/hosts', undefined, controller.signal),
        api<AlertRule[]>('GET', '/api/web/alert-rules', undefined, controller.signal),
      ]);
      hosts = allHosts;
      rules = allRules;
      const [r, hv] = [rule.value, host.value];
      clear(rule, h('option', { value: '0' }, 'Every rule'), rules.map((x) => h('option', { value: String(x.id) }, x.name)));
      clear(host, h('option', { value: '' }, 'Every host'), hosts.map((x) => h('option', { value: x.uuid }, x.name)));
      if (r) rule.value = r;
      if (hv) host.value = hv;
      const now = Date.now();
      clear(
        tbody,
        silences.length === 0 ? h('tr', {}, h('td', { colspan: 6, class: 'muted' }, 'No silences.')) : null,
        silences.map((s) =>
          h(
            'tr',
            { 'data-testid': 'silence-row', 'data-id': String(s.id) },
            h('th', { scope: 'row' }, s.rule ? rules.find((x) => x.id === s.rule)?.name ?? `rule ${s.rule}` : 'Every rule'),
            h('td', {}, s.host ? hosts.find((x) => x.uuid === s.host)?.name ?? s.host : 'Every host'),
            h('td', {}, `${dateTime(s.starts_at)} – ${dateTime(s.ends_at)}`, s.repeat ? ` (${s.repeat}${s.until ? ` until ${dateTime(s.until)}` : ''})` : '', !s.repeat && s.ends_at < now ? ' (over)' : ''),
            h('td', {}, s.reason),
            h('td', {}, s.created_by),
            h(
              'td',
              {},
              h(
                'button',
                {
                  type: 'button',
                  class: 'danger small',
                  'data-testid': 'silence-delete',
                  onclick: async () => {
                    if (!(await confirmAction('End silence', 'Remove this silence?', 'Remove'))) return;
                    try {
                      await api('DELETE', `/api/web/silences/${enc(String(s.id))}`);
                      status.ok('Silence removed');
                      await load();
                    } catch (err) {
                      status.fail(`Could not remove: ${(err as Error).message}`);
                    }
                  },
                },
                'Remove',
              ),
            ),
          ),
        ),
      );
    } catch (err) {
      if (!controller.signal.aborted) status.fail(`Could not load the silences: ${(err as Error).message}`);
    }
  }

  const form = h(
    'form',
    { class: 'silence-form', 'aria-labelledby': 'silence-new-title' },
    field('Rule', rule),
    field('Host', host),
    field('From', starts),
    field('To', ends),
    field('Repeat', repeat),
    field('Repeat until (empty: for ever)', until),
    field('Reason', reason),
    h('button', { type: 'submit', 'data-testid': 'silence-create' }, 'Add silence'),
  );
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    formStatus.clear();
    try {
      await api<Silence>('POST', '/api/web/silences', {
        rule: Number(rule.value),
        host: host.value,
        starts_at: new Date(starts.value).getTime(),
        ends_at: new Date(ends.value).getTime(),
        repeat: repeat.value,
        until: until.value ? new Date(until.value).getTime() : 0,
        reason: reason.value.trim(),
      });
      formStatus.ok('Silence added');
      reason.value = '';
      await load();
    } catch (err) {
      formStatus.fail(`Could not add the silence: ${(err as Error).message}`);
    }
  });

  root.append(
    h('h1', {}, 'Silences'),
    status.el,
    h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { 'data-testid': 'silences-table' },
        h('thead', {}, h('tr', {}, ['Rule', 'Host', 'When', 'Reason', 'By', ''].map((t) => h('th', { scope: 'col' }, t)))),
        tbody,
      ),
    ),
    h('section', { class: 'card', 'aria-labelledby': 'silence-new-title' }, h('h2', { id: 'silence-new-title' }, 'New silence'), form, formStatus.el),
  );
  void load();
  return () => controller.abort();
}
