// A stand-in for the dashboard's browser API, for working on the UI without
// the real server: one simulated host whose commands and terminal run as
// plain children of this process (sh without a terminal), and a file manager
// on real files confined to --root. Listens on 127.0.0.1 only.
//
//   node mock/server.mjs --ui DIST --root DIR [--port N] [--password P]
import { exec, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';

const { values: opt } = parseArgs({
  options: {
    ui: { type: 'string' },
    root: { type: 'string' },
    port: { type: 'string', default: '0' },
    password: { type: 'string', default: 'admin' },
  },
});
if (!opt.ui || !opt.root) {
  console.error('usage: server.mjs --ui DIST --root DIR [--port N] [--password P]');
  process.exit(2);
}
const root = fs.realpathSync(opt.root);

const sessions = new Map(); // cookie -> csrf token
const audit = [];
const tasks = new Map();
const pingTasks = [];
const uploads = new Map();
let nextId = 1;
const started = Date.now();

const host = {
  uuid: '0f2d5c1e-8b1a-4d7e-9c3f-2a6b7d8e9f10',
  name: 'demo',
  basic_info: {
    arch: 'x86_64', cpu_cores: 8, cpu_name: 'Mock CPU @ 3.0GHz', cpu_physical_cores: 4, disk_total: 512e9,
    gpu_name: '', ipv4: '192.0.2.1', ipv6: '2001:db8::1', kernel_version: '6.1.0-mock', mem_total: 16e9,
    os: 'Debian GNU/Linux 12 (bookworm)', swap_total: 2e9, version: '1.5.11', virtualization: 'kvm',
  },
};

function report(t) {
  const s = t / 1000;
  return {
    cpu: { usage: 20 + 15 * Math.sin(s / 20) + Math.random() * 5 },
    ram: { total: 16e9, used: 6e9 + 1e9 * Math.sin(s / 60) },
    swap: { total: 2e9, used: 1e8 },
    load: { load1: 0.8, load5: 0.6, load15: 0.5 },
    disk: { total: 512e9, used: 200e9 },
    network: { up: 120e3 + 50e3 * Math.sin(s / 7), down: 900e3 + 300e3 * Math.cos(s / 9), totalUp: 3.2e9, totalDown: 41e9 },
    connections: { tcp: 42, udp: 7 },
    uptime: Math.floor((t - started) / 1000) + 86400 * 3,
    process: 187,
    message: '',
  };
}

function hostView(detail) {
  const r = report(Date.now());
  const view = { uuid: host.uuid, name: host.name, online: true, last_seen: Date.now(), report: r, monthly: { up: r.network.totalUp, down: r.network.totalDown } };
  if (detail) view.basic_info = host.basic_info;
  return view;
}

function history(from, to) {
  const span = to - from;
  const step = span <= 3600e3 ? 10e3 : 60e3;
  const points = [];
  for (let t = Math.max(from, to - 3 * 86400e3); t <= to && points.length < 5000; t += step) {
    const r = report(t);
    points.push({
      time: t, cpu: r.cpu.usage, ram_used: r.ram.used, ram_total: r.ram.total, swap_used: r.swap.used, swap_total: r.swap.total,
      disk_used: r.disk.used, disk_total: r.disk.total, net_up: r.network.up, net_down: r.network.down,
      net_total_up: r.network.totalUp, net_total_down: r.network.totalDown, tcp: r.connections.tcp, udp: r.connections.udp,
      load1: 0.8, load5: 0.6, load15: 0.5, process: 187, uptime: r.uptime, gpu_usage: null,
    });
  }
  return { resolution: step === 10e3 ? 'raw' : 'minute', points };
}

function json(res, status, value, headers = {}) {
  const body = value === undefined ? '' : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(body);
}
const fail = (res, status, error) => json(res, status, { error });

function cookieOf(req) {
  const m = /(?:^|;\s*)vorlix_session=([^;]+)/.exec(req.headers.cookie ?? '');
  return m ? m[1] : '';
}

async function body(req, limit = 64 << 20) {
  const chunks = [];
  let size = 0;
  for await (const c of req) {
    size += c.length;
    if (size > limit) throw new Error('body too large');
    chunks.push(c);
  }
  return Buffer.concat(chunks);
}

// Paths of the file manager stay under the root.
function confined(p) {
  const text = String(p ?? '').trim();
  const resolved = text === '' || text === '/' || text === '~' ? root : path.resolve(root, text);
  if (resolved !== root && !resolved.startsWith(root + path.sep)) throw new Error(`outside the mock root: ${resolved}`);
  return resolved;
}

async function describe(p) {
  const st = await fsp.lstat(p);
  const mode = (st.mode & 0o777).toString(8).padStart(4, '0');
  const perm = [...'rwxrwxrwx'].map((ch, i) => (st.mode & (1 << (8 - i)) ? ch : '-')).join('');
  return {
    name: path.basename(p) || '/', path: p, is_dir: st.isDirectory(), is_symlink: st.isSymbolicLink(), size: st.size,
    mode: (st.isDirectory() ? 'd' : st.isSymbolicLink() ? 'L' : '-') + perm, mode_octal: mode, uid: st.uid, gid: st.gid,
    owner: st.uid === 0 ? 'root' : '', group: st.gid === 0 ? 'root' : '', modified_at: st.mtime.toISOString(),
  };
}

async function fileOp(op, args) {
  switch (op) {
    case 'stat':
      return describe(confined(args.path));
    case 'list': {
      const dir = confined(args.path);
      const names = (await fsp.readdir(dir)).sort();
      const list = await Promise.all(names.map((n) => describe(path.join(dir, n))));
      return list.sort((a, b) => Number(b.is_dir) - Number(a.is_dir) || (a.name.toLowerCase() < b.name.toLowerCase() ? -1 : 1));
    }
    case 'create':
      await fsp.writeFile(confined(args.path), '');
      return { created: true, size: 0 };
    case 'mkdir':
      await fsp.mkdir(confined(args.path), { recursive: true });
      return { created: true };
    case 'delete':
      if (confined(args.path) === root) throw new Error('refusing to delete a filesystem root');
      await fsp.rm(confined(args.path), { recursive: true });
      return { deleted: true };
    case 'move':
      await fsp.rename(confined(args.source), confined(args.destination));
      return { moved: true };
    case 'copy':
      await fsp.cp(confined(args.source), confined(args.destination), { recursive: true });
      return { copied: true };
    case 'chmod':
      await fsp.chmod(confined(args.path), parseInt(String(args.mode).replace(/^0o/, ''), 8) & 0o777);
      return { mode: String(args.mode).padStart(4, '0') };
    case 'chown':
      return { gid: -1, uid: -1 };
    case 'search': {
      if (!args.query) throw new Error('query is required');
      const q = String(args.query).toLowerCase();
      const matches = [];
      const walk = async (p) => {
        const st = await fsp.lstat(p);
        if (!args.content && path.basename(p).toLowerCase().includes(q)) matches.push({ path: p, line: 0, is_dir: st.isDirectory() });
        if (args.content && st.isFile() && st.size <= 10 << 20) {
          const lines = (await fsp.readFile(p, 'utf8')).split('\n');
          const i = lines.findIndex((l) => l.toLowerCase().includes(q));
          if (i >= 0) matches.push({ path: p, line: i + 1, text: lines[i].slice(0, 300), is_dir: false });
        }
        if (st.isDirectory()) for (const n of (await fsp.readdir(p)).sort()) await walk(path.join(p, n));
      };
      await walk(confined(args.path));
      return { limited: false, matches };
    }
    default:
      throw new Error(`unsupported file operation: ${op}`);
  }
}

function fileResult(op, promise) {
  return promise.then(
    (data) => ({ uuid: host.uuid, request_id: crypto.randomUUID(), op, ok: true, error: '', data }),
    (err) => ({ uuid: host.uuid, request_id: crypto.randomUUID(), op, ok: false, error: err.message, data: null }),
  );
}

function record(operator, action, detail, peer) {
  audit.unshift({ id: nextId++, time: Date.now(), operator, host: host.uuid, action, detail, peer });
}

async function api(req, res, url) {
  const method = req.method;
  const p = url.pathname;
  const peer = req.socket.remoteAddress;
  if (method === 'POST' && p === '/api/web/login') {
    const b = JSON.parse((await body(req)).toString() || '{}');
    if (b.username !== 'admin' || b.password !== opt.password) {
      record('', 'login.failed', b.username ?? '', peer);
      return fail(res, 401, 'invalid user name or password');
    }
    const cookie = crypto.randomBytes(24).toString('hex');
    const csrf = crypto.randomBytes(24).toString('hex');
    sessions.set(cookie, csrf);
    record('admin', 'login', '', peer);
    return json(res, 200, { username: 'admin', csrf_token: csrf }, { 'Set-Cookie': `vorlix_session=${cookie}; HttpOnly; SameSite=Strict; Path=/` });
  }
  const csrf = sessions.get(cookieOf(req));
  if (!csrf) return fail(res, 401, 'not logged in');
  if (method !== 'GET' && method !== 'HEAD' && req.headers['x-csrf-token'] !== csrf) return fail(res, 403, 'missing or wrong CSRF token');

  let m;
  if (method === 'GET' && p === '/api/web/session') return json(res, 200, { username: 'admin', csrf_token: csrf });
  if (method === 'POST' && p === '/api/web/logout') {
    sessions.delete(cookieOf(req));
    return json(res, 204);
  }
  if (method === 'GET' && p === '/api/web/hosts') return json(res, 200, [hostView(false)]);
  if (method === 'POST' && p === '/api/web/hosts') return json(res, 200, { uuid: crypto.randomUUID(), name: 'new', token: crypto.randomBytes(16).toString('hex') });
  if ((m = /^\/api\/web\/hosts\/([^/]+)(\/.*)?$/.exec(p))) {
    if (decodeURIComponent(m[1]) !== host.uuid) return fail(res, 404, 'no such host');
    const rest = m[2] ?? '';
    const q = url.searchParams;
    if (method === 'GET' && rest === '') return json(res, 200, hostView(true));
    if (method === 'GET' && rest === '/history') return json(res, 200, history(Number(q.get('from')), Number(q.get('to'))));
    if (method === 'POST' && rest === '/exec') {
      const { command } = JSON.parse((await body(req)).toString());
      const task = { task_id: String(nextId++), host: host.uuid, command, operator: 'admin', created_at: Date.now(), finished: false, output: '', exit_code: null, finished_at: null };
      tasks.set(task.task_id, task);
      exec(command, { cwd: root, timeout: 30e3, shell: '/bin/sh' }, (err, stdout, stderr) => {
        Object.assign(task, { finished: true, output: stdout + stderr, exit_code: err ? (err.code ?? -1) : 0, finished_at: Date.now() });
      });
      record('admin', 'exec', command, peer);
      return json(res, 200, { task_id: task.task_id });
    }
    if (method === 'GET' && rest === '/tasks') return json(res, 200, [...tasks.values()].reverse().slice(0, 50));
    if (method === 'POST' && rest === '/terminals') return json(res, 200, { id: crypto.randomUUID() });
    if (method === 'POST' && rest === '/files') {
      const { op, args } = JSON.parse((await body(req)).toString());
      return json(res, 200, await fileResult(op, fileOp(op, args ?? {})));
    }
    if (method === 'POST' && rest === '/uploads') {
      const b = JSON.parse((await body(req)).toString());
      const id = crypto.randomUUID();
      const target = confined(b.path);
      if (fs.existsSync(target) && !b.overwrite) return fail(res, 409, 'the file exists');
      uploads.set(id, { target, part: `${target}.part-${id}`, size: b.size, received: 0 });
      fs.writeFileSync(`${target}.part-${id}`, '');
      return json(res, 200, { upload_id: id, chunk_size: 1 << 20 });
    }
    if (method === 'GET' && rest === '/download') {
      const file = confined(q.get('path'));
      const size = fs.statSync(file).size;
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
      const headers = { 'Content-Type': 'application/octet-stream', 'Content-Disposition': `attachment; filename="${path.basename(file)}"`, 'Accept-Ranges': 'bytes' };
      if (!range) {
        res.writeHead(200, { ...headers, 'Content-Length': size });
        return fs.createReadStream(file).pipe(res);
      }
      const a = Number(range[1]);
      const b = Math.min(size - 1, range[2] ? Number(range[2]) : size - 1);
      if (a >= size) return fail(res, 416, 'range not satisfiable');
      res.writeHead(206, { ...headers, 'Content-Length': b - a + 1, 'Content-Range': `bytes ${a}-${b}/${size}` });
      return fs.createReadStream(file, { start: a, end: b }).pipe(res);
    }
    if (method === 'GET' && rest === '/ping') {
      const from = Number(q.get('from'));
      const to = Number(q.get('to'));
      const out = [];
      for (let t = Math.max(from, to - 86400e3); t <= to && out.length < 2000; t += 60e3) out.push({ time: t, value: Math.random() < 0.05 ? -1 : Math.round(20 + 10 * Math.random()) });
      return json(res, 200, out);
    }
  }
  if ((m = /^\/api\/web\/tasks\/([^/]+)$/.exec(p)) && method === 'GET') {
    const task = tasks.get(decodeURIComponent(m[1]));
    if (!task) return fail(res, 404, 'no such task');
    const deadline = Date.now() + Math.min(30, Number(url.searchParams.get('wait') ?? 0)) * 1000;
    while (!task.finished && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    return json(res, 200, task);
  }
  if ((m = /^\/api\/web\/uploads\/([^/]+)(\/commit)?$/.exec(p))) {
    const up = uploads.get(decodeURIComponent(m[1]));
    if (!up) return fail(res, 404, 'no such upload');
    if (method === 'PUT' && !m[2]) {
      const data = await body(req);
      const fd = fs.openSync(up.part, 'r+');
      fs.writeSync(fd, data, 0, data.length, Number(url.searchParams.get('offset')));
      fs.closeSync(fd);
      up.received += data.length;
      return json(res, 200, { received: up.received });
    }
    if (method === 'POST' && m[2]) {
      uploads.delete(decodeURIComponent(m[1]));
      if (fs.statSync(up.part).size !== up.size) return json(res, 200, await fileResult('upload_commit', Promise.reject(new Error('size mismatch'))));
      fs.renameSync(up.part, up.target);
      record('admin', 'upload', up.target, peer);
      return json(res, 200, await fileResult('upload_commit', Promise.resolve({ final: true, offset: up.size, received: up.size })));
    }
    if (method === 'DELETE' && !m[2]) {
      uploads.delete(decodeURIComponent(m[1]));
      fs.rmSync(up.part, { force: true });
      return json(res, 204);
    }
  }
  if (p === '/api/web/ping-tasks' && method === 'GET') return json(res, 200, pingTasks);
  if (p === '/api/web/ping-tasks' && method === 'POST') {
    const b = JSON.parse((await body(req)).toString());
    const task = { id: nextId++, name: b.name, type: b.type, target: b.target, interval: b.interval, hosts: b.hosts };
    pingTasks.push(task);
    return json(res, 200, task);
  }
  if ((m = /^\/api\/web\/ping-tasks\/(\d+)$/.exec(p)) && method === 'DELETE') {
    const i = pingTasks.findIndex((t) => t.id === Number(m[1]));
    if (i >= 0) pingTasks.splice(i, 1);
    return json(res, 204);
  }
  if (p === '/api/web/audit' && method === 'GET') {
    const before = Number(url.searchParams.get('before') ?? 0);
    const limit = Number(url.searchParams.get('limit') ?? 100);
    return json(res, 200, audit.filter((e) => !before || e.id < before).slice(0, limit));
  }
  return fail(res, 404, 'not found');
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
function serveStatic(res, url) {
  const ui = path.resolve(opt.ui);
  let file = path.resolve(ui, '.' + decodeURIComponent(url.pathname));
  if (!file.startsWith(ui)) return fail(res, 404, 'not found');
  if (fs.existsSync(file) && fs.statSync(file).isDirectory()) file = path.join(file, 'index.html');
  if (!fs.existsSync(file)) return fail(res, 404, 'not found');
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://mock');
  if (!url.pathname.startsWith('/api/')) return serveStatic(res, url);
  api(req, res, url).catch((err) => {
    if (!res.headersSent) fail(res, 500, err.message);
  });
});

// The terminal: one sh per id, without a pseudo-terminal, so input is
// echoed here; a detached shell is kept for five minutes like the agent's.
const shells = new Map(); // id -> { child, ws, timer }
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const m = /^\/api\/web\/terminals\/([^/?]+)/.exec(req.url);
  if (!sessions.has(cookieOf(req)) || !m) {
    socket.destroy();
    return;
  }
  const id = decodeURIComponent(m[1]);
  wss.handleUpgrade(req, socket, head, (ws) => {
    let shell = shells.get(id);
    if (!shell) {
      const child = spawn('/bin/sh', ['-i'], { cwd: root, stdio: ['pipe', 'pipe', 'pipe'] });
      shell = { child, ws: null, timer: null };
      shells.set(id, shell);
      const out = (data) => shell.ws?.send(Buffer.from(data.toString().replace(/\n/g, '\r\n')));
      child.stdout.on('data', out);
      child.stderr.on('data', out);
      child.on('exit', () => {
        shells.delete(id);
        shell.ws?.close();
      });
    }
    clearTimeout(shell.timer);
    shell.ws?.close();
    shell.ws = ws;
    ws.on('message', (data, binary) => {
      if (!binary) {
        try {
          if (JSON.parse(data.toString()).type === 'close') shell.child.kill();
        } catch {}
        return;
      }
      const text = data.toString().replace(/\r/g, '\n');
      ws.send(Buffer.from(text.replace(/\n/g, '\r\n')));
      shell.child.stdin.write(text);
    });
    ws.on('close', () => {
      if (shell.ws !== ws) return;
      shell.ws = null;
      shell.timer = setTimeout(() => shell.child.kill(), 300e3);
    });
  });
});

server.listen(Number(opt.port), '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${server.address().port}`);
  console.log(`admin password: ${opt.password}`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    for (const shell of shells.values()) shell.child.kill('SIGKILL');
    process.exit(0);
  });
}
