import { api, enc, Task } from '../api';
import { clear, field, h, statusLine } from '../dom';
import { dateTime } from '../format';
import type { HostContext } from './host';

export function commandsTab(root: HTMLElement, ctx: HostContext): () => void {
  const command = h('textarea', { name: 'command', rows: 3, required: true, spellcheck: 'false', 'data-testid': 'exec-command' });
  const run = h('button', { type: 'submit', 'data-testid': 'exec-run' }, 'Run');
  const status = statusLine('exec-status');
  const exitCode = h('p', { class: 'exit-code', 'data-testid': 'exec-exit-code', 'aria-live': 'polite' });
  const output = h('pre', { class: 'output', 'data-testid': 'exec-output', tabindex: '0', 'aria-label': 'Command output' });
  const recent = h('tbody', {});
  const controller = new AbortController();
  let stopped = false;

  function show(task: Task): void {
    output.textContent = task.output ?? '';
    output.dataset.taskId = task.task_id;
    if (task.finished) {
      exitCode.textContent = `Exit code: ${task.exit_code ?? '–'}`;
      exitCode.dataset.exitCode = String(task.exit_code ?? '');
      exitCode.className = task.exit_code === 0 ? 'exit-code ok' : 'exit-code error';
    } else {
      exitCode.textContent = 'Running…';
      delete exitCode.dataset.exitCode;
      exitCode.className = 'exit-code';
    }
  }

  async function refreshRecent(): Promise<void> {
    try {
      const tasks = await api<Task[]>('GET', `/api/web/hosts/${enc(ctx.uuid)}/tasks`, undefined, controller.signal);
      clear(
        recent,
        tasks.map((t) =>
          h(
            'tr',
            { 'data-testid': 'task-row' },
            h('td', {}, dateTime(t.created_at)),
            h('td', {}, h('code', {}, t.command)),
            h('td', {}, t.operator),
            h('td', {}, t.finished ? String(t.exit_code ?? '–') : 'running'),
            h('td', {}, h('button', { type: 'button', class: 'secondary small', onclick: () => show(t) }, 'Show output')),
          ),
        ),
      );
    } catch {
      // the list is a convenience; the run itself reports its errors
    }
  }

  async function follow(taskId: string): Promise<void> {
    // Each wait is held by the server up to 30 s; give up following after
    // ten minutes, the task stays in the list.
    for (let round = 0; round < 20 && !stopped; round++) {
      const task = await api<Task>('GET', `/api/web/tasks/${enc(taskId)}?wait=30`, undefined, controller.signal);
      show(task);
      if (task.finished) return;
    }
    if (!stopped) status.ok('Still running; see the recent commands for its output later.');
  }

  const form = h('form', { class: 'exec-form', 'aria-label': 'Run a command' }, field('Command (run with sh on the host)', command), run);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!command.value.trim()) return;
    run.disabled = true;
    status.clear();
    output.textContent = '';
    exitCode.textContent = 'Starting…';
    try {
      const { task_id } = await api<{ task_id: string }>('POST', `/api/web/hosts/${enc(ctx.uuid)}/exec`, { command: command.value });
      exitCode.textContent = 'Running…';
      await follow(String(task_id));
      await refreshRecent();
    } catch (err) {
      if (!stopped) {
        exitCode.textContent = '';
        status.fail(`The command could not be run: ${(err as Error).message}`);
      }
    } finally {
      run.disabled = false;
    }
  });
  command.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) form.requestSubmit();
  });

  root.append(
    h('section', { class: 'card', 'aria-labelledby': 'exec-title' }, h('h2', { id: 'exec-title' }, 'Run a command'), form, status.el, exitCode, output),
    h(
      'section',
      { class: 'card', 'aria-labelledby': 'recent-title' },
      h('h2', { id: 'recent-title' }, 'Recent commands'),
      h(
        'div',
        { class: 'table-wrap' },
        h(
          'table',
          { 'data-testid': 'tasks-table' },
          h('thead', {}, h('tr', {}, ['Started', 'Command', 'By', 'Exit code', ''].map((t) => h('th', { scope: 'col' }, t)))),
          recent,
        ),
      ),
    ),
  );
  void refreshRecent();
  return () => {
    stopped = true;
    controller.abort();
  };
}
