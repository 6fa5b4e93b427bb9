import { api, ApiError, enc, Host } from '../api';
import { clear, h, statusLine } from '../dom';
import { ago } from '../format';
import { chartsTab } from './host-charts';
import { commandsTab } from './host-commands';
import { terminalTab } from './host-terminal';
import { filesTab } from './host-files';
import { pingTab } from './host-ping';
import { hostTags } from './host-tags';

type Cleanup = (() => void) | void;

export interface HostContext {
  uuid: string;
  // The latest state of the host, refreshed in the background.
  host(): Host | null;
  onHost(callback: (host: Host) => void): void;
}

const tabs = [
  ['charts', 'Overview', chartsTab],
  ['commands', 'Commands', commandsTab],
  ['terminal', 'Terminal', terminalTab],
  ['files', 'Files', filesTab],
  ['ping', 'Ping', pingTab],
] as const;

export function hostPage(root: HTMLElement, uuid: string, tab: string): () => void {
  const selected = tabs.find(([id]) => id === tab) ?? tabs[0];
  const title = h('h1', { 'data-testid': 'host-name' }, 'Host');
  const badge = h('span', { class: 'badge', 'data-testid': 'host-status' }, '…');
  const seen = h('span', { class: 'muted', 'data-testid': 'host-last-seen' });
  const alertBadge = h('a', { class: 'badge alert', href: '#/alerts', hidden: true, 'data-testid': 'host-alert-badge' });
  const tags = hostTags(uuid);
  const status = statusLine('host-page-status');
  const panel = h('section', {
    id: 'host-panel',
    role: 'tabpanel',
    'aria-labelledby': `tab-${selected[0]}`,
    'data-testid': `panel-${selected[0]}`,
  });
  const tablist = h(
    'nav',
    { class: 'tabs', 'aria-label': 'Host sections' },
    tabs.map(([id, label]) =>
      h(
        'a',
        {
          id: `tab-${id}`,
          href: `#/hosts/${enc(uuid)}/${id}`,
          'aria-current': id === selected[0] ? 'page' : null,
          'data-testid': `tab-${id}`,
        },
        label,
      ),
    ),
  );
  root.append(
    h('p', { class: 'crumbs' }, h('a', { href: '#/' }, '← All hosts')),
    h('div', { class: 'host-head' }, title, badge, alertBadge, seen),
    tags.el,
    status.el,
    tablist,
    panel,
  );

  let current: Host | null = null;
  const listeners: ((host: Host) => void)[] = [];
  const ctx: HostContext = {
    uuid,
    host: () => current,
    onHost: (callback) => {
      listeners.push(callback);
      if (current) callback(current);
    },
  };

  let stopped = false;
  let timer = 0;
  const controller = new AbortController();
  async function poll(): Promise<void> {
    try {
      current = await api<Host>('GET', `/api/web/hosts/${enc(uuid)}`, undefined, controller.signal);
      title.textContent = current.name;
      document.title = `${current.name} · Vorlix dashboard`;
      badge.textContent = current.online ? 'Online' : 'Offline';
      badge.className = current.online ? 'badge online' : 'badge offline';
      seen.textContent = `Last report ${ago(current.last_seen)}`;
      const firing = current.alerts ?? 0;
      alertBadge.hidden = firing === 0;
      alertBadge.textContent = firing === 1 ? '1 alert firing' : `${firing} alerts firing`;
      tags.show(current.tags);
      status.clear();
      listeners.forEach((l) => l(current!));
    } catch (err) {
      if (stopped) return;
      if (err instanceof ApiError && err.status === 404) {
        clear(root, h('h1', {}, 'No such host'), h('p', {}, h('a', { href: '#/' }, 'Back to the hosts')));
        stopped = true;
        cleanupTab();
        return;
      }
      status.fail(`Could not load the host: ${(err as Error).message}`);
    }
    if (!stopped) timer = window.setTimeout(poll, 2000);
  }

  const tabCleanup: Cleanup = selected[2](panel, ctx);
  function cleanupTab(): void {
    if (typeof tabCleanup === 'function') tabCleanup();
  }
  void poll();
  return () => {
    stopped = true;
    controller.abort();
    window.clearTimeout(timer);
    cleanupTab();
  };
}
