import './style.css';
import { api, setSession, whenUnauthorized } from './api';
import { clear, h } from './dom';
import { loginPage } from './pages/login';
import { overviewPage } from './pages/overview';
import { hostPage } from './pages/host';
import { pingTasksPage } from './pages/ping-tasks';
import { auditPage } from './pages/audit';
import { alertsPage } from './pages/alerts';
import { silencesPage } from './pages/silences';
import { channelsPage } from './pages/channels';

// A page draws itself into its root and returns what stops its timers and
// sockets when the user leaves it.
export type Cleanup = (() => void) | void;

interface Session {
  username: string;
  csrf_token: string;
}

const app = document.getElementById('app')!;
let session: Session | null = null;
let cleanup: Cleanup;

function navLink(href: string, text: string, testid: string): HTMLAnchorElement {
  const link = h('a', { href, 'data-testid': testid }, text);
  const current = location.hash || '#/';
  const active = href === '#/' ? current === '#/' || current.startsWith('#/hosts') : current.startsWith(href);
  if (active) link.setAttribute('aria-current', 'page');
  return link;
}

function shell(): HTMLElement {
  const main = h('main', { id: 'content', tabindex: '-1' });
  const logout = h(
    'button',
    {
      type: 'button',
      class: 'link',
      'data-testid': 'logout',
      onclick: async () => {
        try {
          await api('POST', '/api/web/logout');
        } catch {
          // the session may already be gone; log in again either way
        }
        session = null;
        setSession('');
        location.hash = '#/login';
      },
    },
    'Log out',
  );
  clear(
    app,
    h('a', { class: 'skip', href: '#content', onclick: (e: Event) => { e.preventDefault(); main.focus(); } }, 'Skip to content'),
    h(
      'header',
      { class: 'top' },
      h('a', { class: 'brand', href: '#/' }, 'Vorlix'),
      h(
        'nav',
        { 'aria-label': 'Main' },
        navLink('#/', 'Hosts', 'nav-hosts'),
        navLink('#/ping', 'Ping tasks', 'nav-ping'),
        navLink('#/alerts', 'Alerts', 'nav-alerts'),
        navLink('#/silences', 'Silences', 'nav-silences'),
        navLink('#/channels', 'Channels', 'nav-channels'),
        navLink('#/audit', 'Audit log', 'nav-audit'),
      ),
      h('span', { class: 'user', 'data-testid': 'current-user' }, session?.username ?? ''),
      logout,
    ),
    main,
  );
  return main;
}

function route(): void {
  if (typeof cleanup === 'function') cleanup();
  cleanup = undefined;
  const hash = location.hash.replace(/^#/, '') || '/';
  const parts = hash.split('?')[0].split('/').filter(Boolean).map(decodeURIComponent);

  if (!session || parts[0] === 'login') {
    if (session && parts[0] === 'login') {
      location.hash = '#/';
      return;
    }
    app.replaceChildren();
    cleanup = loginPage(app, (s) => {
      session = s;
      setSession(s.csrf_token);
      const back = sessionStorage.getItem('vorlix.after-login');
      sessionStorage.removeItem('vorlix.after-login');
      if (back && back !== '#/login' && back !== location.hash) location.hash = back;
      else if (location.hash === '#/login' || location.hash === '') location.hash = '#/';
      else route();
    });
    document.title = 'Log in · Vorlix dashboard';
    return;
  }

  const main = shell();
  if (parts.length === 0) {
    document.title = 'Hosts · Vorlix dashboard';
    cleanup = overviewPage(main);
  } else if (parts[0] === 'hosts' && parts[1]) {
    cleanup = hostPage(main, parts[1], parts[2] ?? 'charts');
  } else if (parts[0] === 'ping') {
    document.title = 'Ping tasks · Vorlix dashboard';
    cleanup = pingTasksPage(main);
  } else if (parts[0] === 'alerts') {
    document.title = 'Alerts · Vorlix dashboard';
    cleanup = alertsPage(main);
  } else if (parts[0] === 'silences') {
    document.title = 'Silences · Vorlix dashboard';
    cleanup = silencesPage(main);
  } else if (parts[0] === 'channels') {
    document.title = 'Channels · Vorlix dashboard';
    cleanup = channelsPage(main);
  } else if (parts[0] === 'audit') {
    document.title = 'Audit log · Vorlix dashboard';
    cleanup = auditPage(main);
  } else {
    main.append(h('h1', {}, 'Not found'), h('p', {}, h('a', { href: '#/' }, 'Back to the hosts')));
  }
}

whenUnauthorized(() => {
  if (!session) return;
  session = null;
  setSession('');
  sessionStorage.setItem('vorlix.after-login', location.hash);
  if (location.hash === '#/login') route();
  else location.hash = '#/login';
});

async function boot(): Promise<void> {
  try {
    session = await api<Session>('GET', '/api/web/session');
    setSession(session.csrf_token);
  } catch {
    session = null;
    if (location.hash && location.hash !== '#/login') sessionStorage.setItem('vorlix.after-login', location.hash);
  }
  window.addEventListener('hashchange', route);
  route();
}

void boot();
