import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { api, enc } from '../api';
import { h, statusLine } from '../dom';
import type { HostContext } from './host';

// The agent keeps a detached shell for five minutes; an id older than that
// (a little margin for clocks and the last keep-alive) starts a new shell.
const reattachWindowMs = 5 * 60e3 - 15e3;

interface Stored {
  id: string;
  at: number;
}

function storageKey(uuid: string): string {
  return `vorlix.terminal.${uuid}`;
}

function storedId(uuid: string): string | null {
  try {
    const s = JSON.parse(sessionStorage.getItem(storageKey(uuid)) ?? 'null') as Stored | null;
    if (s && typeof s.id === 'string' && Date.now() - s.at < reattachWindowMs) return s.id;
  } catch {
    // unreadable entry: start over
  }
  sessionStorage.removeItem(storageKey(uuid));
  return null;
}

function remember(uuid: string, id: string): void {
  sessionStorage.setItem(storageKey(uuid), JSON.stringify({ id, at: Date.now() } satisfies Stored));
}

export function terminalTab(root: HTMLElement, ctx: HostContext): () => void {
  const screen = h('div', { class: 'terminal', 'data-testid': 'terminal', role: 'application', 'aria-label': 'Terminal' });
  const state = h('span', { class: 'badge', 'data-testid': 'terminal-state', 'aria-live': 'polite' }, 'Connecting…');
  const status = statusLine('terminal-status');
  const reconnect = h('button', { type: 'button', class: 'secondary', hidden: true, 'data-testid': 'terminal-reconnect' }, 'Reconnect');
  const fresh = h('button', { type: 'button', class: 'secondary', 'data-testid': 'terminal-new' }, 'New terminal');
  const close = h('button', { type: 'button', class: 'danger', 'data-testid': 'terminal-close' }, 'End shell');

  const term = new Terminal({
    cursorBlink: true,
    convertEol: false,
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 14,
    scrollback: 5000,
    theme: { background: '#0f172a' },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);

  const encoder = new TextEncoder();
  let socket: WebSocket | null = null;
  let id: string | null = null;
  let stopped = false;
  let keepAlive = 0;

  function setState(text: string, kind: 'online' | 'offline' | ''): void {
    state.textContent = text;
    state.className = `badge ${kind}`;
    screen.dataset.state = kind || 'connecting';
  }

  function sendControl(message: object): void {
    if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  function sendSize(): void {
    sendControl({ type: 'resize', cols: term.cols, rows: term.rows });
  }

  async function connect(forceNew: boolean, retried = false): Promise<void> {
    socket?.close();
    socket = null;
    reconnect.hidden = true;
    setState('Connecting…', '');
    status.clear();
    const reused = forceNew ? null : storedId(ctx.uuid);
    try {
      id = reused ?? (await api<{ id: string }>('POST', `/api/web/hosts/${enc(ctx.uuid)}/terminals`)).id;
    } catch (err) {
      setState('Disconnected', 'offline');
      status.fail(`Could not open a terminal: ${(err as Error).message}`);
      reconnect.hidden = false;
      return;
    }
    if (stopped) return;
    remember(ctx.uuid, id);
    screen.dataset.terminalId = id;
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/api/web/terminals/${enc(id)}?host=${enc(ctx.uuid)}`);
    ws.binaryType = 'arraybuffer';
    socket = ws;
    let opened = false;
    ws.addEventListener('open', () => {
      opened = true;
      setState(reused ? 'Connected (re-attached)' : 'Connected', 'online');
      fit.fit();
      sendSize();
      term.focus();
    });
    ws.addEventListener('message', (event) => {
      if (event.data instanceof ArrayBuffer) {
        term.write(new Uint8Array(event.data));
        return;
      }
      const text = String(event.data);
      try {
        const control = JSON.parse(text);
        if (control && typeof control === 'object' && !Array.isArray(control)) {
          if (control.type === 'close') sessionStorage.removeItem(storageKey(ctx.uuid));
          return;
        }
      } catch {
        // not a control record: the agent's own text (a refusal)
      }
      term.write(text);
    });
    ws.addEventListener('close', () => {
      if (socket !== ws || stopped) return;
      socket = null;
      // A stored id the server no longer knows: start a new shell once.
      if (!opened && reused && !retried) {
        sessionStorage.removeItem(storageKey(ctx.uuid));
        void connect(true, true);
        return;
      }
      setState('Disconnected', 'offline');
      reconnect.hidden = false;
      if (!opened) status.fail('The terminal connection was refused or the host did not answer.');
    });
  }

  term.onData((data) => {
    if (socket?.readyState === WebSocket.OPEN) socket.send(encoder.encode(data));
  });
  term.onBinary((data) => {
    if (socket?.readyState !== WebSocket.OPEN) return;
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
    socket.send(bytes);
  });
  term.onResize(() => sendSize());

  reconnect.addEventListener('click', () => void connect(false));
  fresh.addEventListener('click', () => void connect(true));
  close.addEventListener('click', () => {
    sendControl({ type: 'close' });
    id = null;
    sessionStorage.removeItem(storageKey(ctx.uuid));
  });

  root.append(
    h('div', { class: 'toolbar' }, h('h2', {}, 'Terminal'), state, reconnect, fresh, close),
    status.el,
    h('p', { class: 'muted' }, 'The shell keeps running for five minutes after the page is closed or reloaded in this tab.'),
    screen,
  );
  term.open(screen);
  const observer = new ResizeObserver(() => {
    try {
      fit.fit();
    } catch {
      // not laid out yet
    }
  });
  observer.observe(screen);

  // While attached, keep the stored id fresh, so a reload within the
  // agent's window finds the same shell.
  const touch = () => {
    if (id && socket) remember(ctx.uuid, id);
  };
  keepAlive = window.setInterval(touch, 10e3);
  window.addEventListener('pagehide', touch);
  void connect(false);

  return () => {
    stopped = true;
    touch();
    window.clearInterval(keepAlive);
    window.removeEventListener('pagehide', touch);
    observer.disconnect();
    socket?.close();
    term.dispose();
  };
}
