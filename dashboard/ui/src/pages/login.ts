import { api, ApiError } from '../api';
import { field, h, statusLine } from '../dom';

interface Session {
  username: string;
  csrf_token: string;
}

export function loginPage(root: HTMLElement, done: (s: Session) => void): void {
  const username = h('input', { name: 'username', autocomplete: 'username', required: true, 'data-testid': 'login-username', value: 'admin' });
  const password = h('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true, 'data-testid': 'login-password' });
  const status = statusLine('login-status');
  const submit = h('button', { type: 'submit', 'data-testid': 'login-submit' }, 'Log in');
  const form = h(
    'form',
    { class: 'card login', 'aria-labelledby': 'login-title' },
    h('h1', { id: 'login-title' }, 'Vorlix dashboard'),
    field('User name', username),
    field('Password', password),
    submit,
    status.el,
  );
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    submit.disabled = true;
    status.clear();
    try {
      const s = await api<Session>('POST', '/api/web/login', { username: username.value, password: password.value });
      done(s);
    } catch (err) {
      status.fail(err instanceof ApiError && err.status === 401 ? 'Wrong user name or password.' : String((err as Error).message));
      submit.disabled = false;
      password.select();
    }
  });
  root.append(h('main', { class: 'login-wrap' }, form));
  (password as HTMLInputElement).focus();
}
