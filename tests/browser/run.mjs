// The dashboard's web UI in a real browser: the dashboard server, one agent
// on this machine reporting to it, and Debian's chromium driven through
// playwright-core. Everything talks over 127.0.0.1; every file the test makes
// (the dashboard's data, the agent's working directory and /etc copy,
// uploads, downloads, the browser profile) lives under one temporary
// directory that is removed at the end.
//
//   node run.mjs --dashboard BIN --agent BIN --ui DIST --artifacts DIR
//   node run.mjs --mock --ui DIST --artifacts DIR      (against mock/server.mjs)
//
// Exits 77 (skipped) when chromium cannot be found, or when running as root
// without the means to give the agent a private /etc.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { Child, findOnPath, freePort, run, sha256File, until } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: opt } = parseArgs({
  options: {
    dashboard: { type: 'string' },
    agent: { type: 'string' },
    ui: { type: 'string' },
    artifacts: { type: 'string' },
    mock: { type: 'boolean', default: false },
    keep: { type: 'boolean', default: false },
  },
});
for (const key of ['dashboard', 'agent', 'ui']) if (opt[key]) opt[key] = path.resolve(opt[key]);
const skip = (why) => {
  console.log(`SKIP: ${why}`);
  process.exit(77);
};

const chromiumPath = process.env.CHROMIUM || findOnPath('chromium');
if (!chromiumPath) skip('chromium is not installed (set CHROMIUM or put chromium on PATH)');
if (!opt.ui || !fs.existsSync(path.join(opt.ui, 'index.html'))) throw new Error(`no built UI in --ui ${opt.ui}`);
if (!opt.mock && (!opt.dashboard || !opt.agent)) throw new Error('--dashboard and --agent are required');
const isRoot = process.getuid?.() === 0;
if (!opt.mock && isRoot && (!findOnPath('unshare') || !findOnPath('mount'))) {
  skip('running as root, but unshare or mount is missing to keep the agent off the machine\'s /etc');
}

const artifacts = path.resolve(opt.artifacts ?? path.join(here, 'artifacts'));
fs.mkdirSync(artifacts, { recursive: true });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlix-browser-'));
const dirs = Object.fromEntries(
  ['data', 'agent', 'home', 'files', 'downloads', 'profile'].map((d) => {
    fs.mkdirSync(path.join(tmp, d));
    return [d, path.join(tmp, d)];
  }),
);

const children = [];
let base = '';
let port = 0;
let password = '';
let browser = null;
let page = null;
let hostUuid = '';
let agentStartedAt = 0;
const requests = [];
const rangedDownloads = [];

async function shot(name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

async function startDashboard() {
  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  let server;
  if (opt.mock) {
    password = crypto.randomBytes(9).toString('base64url');
    server = new Child('mock dashboard', [process.execPath, path.join(here, 'mock', 'server.mjs'), '--ui', opt.ui, '--root', dirs.files, '--port', String(port), '--password', password], { log: path.join(artifacts, 'dashboard.log') });
  } else {
    server = new Child('vorlix-dashboard', [opt.dashboard, 'serve', '--listen', `127.0.0.1:${port}`, '--data', dirs.data, '--ui', opt.ui, '--channels-allow-loopback', '--public-url', `${base}/`], { log: path.join(artifacts, 'dashboard.log') });
  }
  children.push(server);
  password = (await server.waitFor(/admin password: (\S+)/, 30e3))[1];
  await until('the dashboard answering', async () => (await fetch(`${base}/api/web/session`)).status === 401, 30e3);
}

async function addHost() {
  if (opt.mock) return '';
  const out = await run('vorlix-dashboard host add', [opt.dashboard, 'host', 'add', 'local', '--data', dirs.data]);
  const token = out.match(/token:\s*(\S+)/i)?.[1] ?? out.trim().split(/\s+/).pop();
  assert.ok(token, `no token in the output of host add:\n${out}`);
  return token;
}

async function startAgent(token) {
  if (opt.mock) return;

  let argv = [opt.agent, '--endpoint', base, '--token', token, '--interval', '1', '--reconnect-interval', '1'];
  if (isRoot) {
    // The agent maintains /etc/motd while remote control is on: give it a
    // copy of /etc in a mount namespace of its own.
    const etc = path.join(tmp, 'etc');
    await run('cp /etc', ['cp', '-a', '/etc', etc]);
    argv = ['unshare', '-m', '--propagation', 'private', '/bin/sh', '-c', 'mount --bind "$1" /etc || exit 97; shift; exec "$@"', 'sh', etc, ...argv];
  }
  const env = {
    ...process.env,
    HOME: dirs.home,
    AGENT_CUSTOM_IPV4: '192.0.2.1',
    AGENT_CUSTOM_IPV6: '2001:db8::1',
    AGENT_DISABLE_AUTO_UPDATE: 'true',
    AGENT_CONFIG_FILE: '',
    http_proxy: '',
    https_proxy: '',
    HTTP_PROXY: '',
    HTTPS_PROXY: '',
  };
  agentStartedAt = Date.now();
  children.push(new Child('vorlix-agent', argv, { cwd: dirs.agent, env, log: path.join(artifacts, 'agent.log') }));
}

async function launchBrowser() {
  browser = await chromium.launchPersistentContext(dirs.profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    acceptDownloads: true,
    downloadsPath: dirs.downloads,
    viewport: { width: 1400, height: 900 },
  });
  page = browser.pages()[0] ?? (await browser.newPage());
  page.setDefaultTimeout(20e3);
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  page.on('response', (r) => {
    if (r.url().includes('/download?')) rangedDownloads.push({ status: r.status(), range: r.request().headers().range ?? '' });
  });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  if (process.env.VORLIX_BROWSER_DEBUG) {
    page.on('request', (r) => r.url().includes('/api/web/') && console.log(`> ${Date.now() % 1e6} ${r.method()} ${r.url()} ${r.postData()?.slice(0, 200) ?? ''}`));
    page.on('response', async (r) => r.url().includes('/api/web/') && console.log(`< ${Date.now() % 1e6} ${r.status()} ${r.url()}`));
  }
}

// A test step that leaves a screenshot of the page when it fails.
let failures = 0;
function step(name, body) {
  it(name, async () => {
    try {
      await body();
    } catch (err) {
      failures += 1;
      await page?.screenshot({ path: path.join(artifacts, `failure-${failures}.png`), fullPage: true }).catch(() => {});
      console.log(`failed: ${name}; screenshot failure-${failures}.png, logs dashboard.log and agent.log in ${artifacts}`);
      throw err;
    }
  });
}

async function openHostTab(tab) {
  await page.goto(`${base}/#/hosts/${encodeURIComponent(hostUuid)}/${tab}`);
  await page.getByTestId(`panel-${tab}`).waitFor();
}

// Steps that change files run only while the file manager shows the test's
// own directory, never wherever a failed navigation left it.
async function assertInFilesDir() {
  assert.equal(await page.getByTestId('files-path').inputValue(), dirs.files, 'the file manager is not in the test directory');
  await page.locator('[data-testid=file-row][data-name=deep]').waitFor({ timeout: 5e3 });
}

async function terminalText() {
  return page.locator('[data-testid=terminal] .xterm-rows').innerText();
}

describe('the dashboard in a browser', { timeout: 10 * 60e3 }, () => {
  before(async () => {
    await startDashboard();
    await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    receiver?.close();
    for (const child of children.reverse()) await child.stop();
    if (!opt.keep) fs.rmSync(tmp, { recursive: true, force: true });
    else console.log(`kept ${tmp}`);
  });

  step('logs in with the one-time admin password', async () => {
    await page.goto(base);
    await page.getByTestId('login-password').waitFor();
    await shot('login');
    await page.getByTestId('login-password').fill('wrong');
    await page.getByTestId('login-submit').click();
    await page.getByTestId('login-status').filter({ hasText: /wrong|invalid/i }).waitFor();
    await page.getByTestId('login-password').fill(password);
    await page.getByTestId('login-submit').click();
    await page.getByTestId('hosts-table').waitFor();
    assert.equal(await page.getByTestId('current-user').innerText(), 'admin');
  });

  step('shows the host online within 5 s of the agent start, with a changing CPU figure', async () => {
    // The running server picks up a host added beside it after a moment;
    // the agent starts once the page lists it, as an operator would.
    const token = await addHost();
    await page.locator('[data-testid=host-row]').first().waitFor({ timeout: 30e3 });
    await startAgent(token);
    const row = page.locator('[data-testid=host-row][data-online=true]').first();
    const ms = opt.mock ? 5e3 : Math.max(0, agentStartedAt + 5e3 - Date.now());
    await row.waitFor({ timeout: ms });
    hostUuid = await row.getAttribute('data-uuid');
    const cpu = row.getByTestId('host-cpu');
    const first = await cpu.getAttribute('data-value');
    // Some load, so an idle machine's figure moves too.
    const burner = new Child('cpu burner', [process.execPath, '-e', 'const end = Date.now() + 4000; while (Date.now() < end);']);
    children.push(burner);
    await until('a new CPU figure', async () => {
      const now = await cpu.getAttribute('data-value');
      return now !== '' && now !== first;
    }, 20e3, 200);
    assert.match(await cpu.innerText(), /^\d+\.\d %$/);
    await until('memory, disk and uptime figures', async () => {
      const memory = await row.getByTestId('host-memory').innerText();
      const uptime = await row.getByTestId('host-uptime').innerText();
      return memory !== '–' && uptime !== '–';
    }, 10e3);
    await shot('overview');
  });

  step('draws the host page with its charts and description', async () => {
    await openHostTab('charts');
    await page.getByTestId('host-info').waitFor({ timeout: 30e3 });
    await until('CPU history points', async () => /Busy: \d/.test(await page.getByTestId('chart-cpu-latest').innerText()), 30e3, 500);
    assert.match(await page.getByTestId('host-info').innerText(), /IPv4\s+192\.0\.2\.1/);
    // A new host may have no point at the coarser resolution yet; the day
    // range must still be asked for and answered.
    const [day] = await Promise.all([
      page.waitForResponse((r) => {
        const q = new URL(r.url()).searchParams;
        return r.url().includes('/history?') && Number(q.get('to')) - Number(q.get('from')) === 86400e3;
      }),
      page.getByTestId('range-24h').click(),
    ]);
    assert.equal(day.status(), 200);
    assert.ok(Array.isArray((await day.json()).points));
    await page.getByTestId('range-1h').click();
    await shot('host');
  });

  step('runs a command and shows its output and exit code', async () => {
    await openHostTab('commands');
    await page.getByTestId('exec-command').fill('echo "answer-$((6*7))"; echo oops >&2');
    await page.getByTestId('exec-run').click();
    await page.getByTestId('exec-output').filter({ hasText: 'answer-42' }).waitFor({ timeout: 30e3 });
    assert.match(await page.getByTestId('exec-output').innerText(), /oops/);
    await page.locator('[data-testid=exec-exit-code][data-exit-code="0"]').waitFor();

    await page.getByTestId('exec-command').fill('exit 3');
    await page.getByTestId('exec-run').click();
    await page.locator('[data-testid=exec-exit-code][data-exit-code="3"]').waitFor({ timeout: 30e3 });
    await page.getByTestId('task-row').first().waitFor();
    await shot('commands');
  });

  step('keeps the same shell in the terminal across a page reload', async () => {
    await openHostTab('terminal');
    const screen = page.getByTestId('terminal');
    await page.locator('[data-testid=terminal][data-state=online]').waitFor({ timeout: 30e3 });
    const id = await screen.getAttribute('data-terminal-id');
    await screen.click();
    await page.keyboard.type('V=$((1000+234)); echo "first:$V"');
    await page.keyboard.press('Enter');
    await until('the shell output', async () => (await terminalText()).includes('first:1234'), 20e3, 200);
    await shot('terminal');

    await page.reload();
    await page.locator('[data-testid=terminal][data-state=online]').waitFor({ timeout: 30e3 });
    assert.equal(await screen.getAttribute('data-terminal-id'), id, 'the reload asked for a new terminal');
    await screen.click();
    await page.keyboard.type('echo "again:$V"');
    await page.keyboard.press('Enter');
    await until('the variable set before the reload', async () => (await terminalText()).includes('again:1234'), 20e3, 200);
  });

  const upload = path.join(tmp, 'upload.bin');
  const uploadName = 'upload.bin';

  step('uploads a 20 MB file with progress to 100 %, byte for byte', async () => {
    fs.writeFileSync(upload, crypto.randomBytes(20 << 20));
    fs.mkdirSync(path.join(dirs.files, 'deep', 'er'), { recursive: true });
    fs.writeFileSync(path.join(dirs.files, 'deep', 'er', 'notes.txt'), 'first line\nsecond line\nthe needle-7f3a is here\n');
    await openHostTab('files');
    await page.getByTestId('files-path').fill(dirs.files);
    await page.getByTestId('files-go').click();
    await page.locator('[data-testid=file-row][data-name=deep]').waitFor();
    await assertInFilesDir();

    await page.evaluate(() => {
      const el = document.querySelector('[data-testid=upload]');
      window.__percents = [];
      new MutationObserver(() => window.__percents.push(Number(el.dataset.percent))).observe(el, { attributes: true, attributeFilter: ['data-percent'] });
    });
    await page.getByTestId('files-upload-input').setInputFiles(upload);
    await page.getByTestId('files-upload-start').click();
    await page.getByTestId('upload-status').filter({ hasText: 'Uploaded' }).waitFor({ timeout: 120e3 });
    const percents = await page.evaluate(() => window.__percents);
    assert.equal(percents.at(-1), 100, `progress ended at ${percents.at(-1)}`);
    assert.ok(percents.some((p) => p > 0 && p < 100), `no progress between 0 and 100: ${percents}`);
    assert.deepEqual([...percents].sort((a, b) => a - b), percents, 'progress went backwards');
    assert.equal(await page.getByTestId('upload-percent').innerText().then((t) => t.split(' ')[0]), '100');
    await page.locator(`[data-testid=file-row][data-name="${uploadName}"]`).waitFor();
    assert.equal(await sha256File(path.join(dirs.files, uploadName)), await sha256File(upload));
    await shot('files');
  });

  step('downloads the file back identical, in ranges', async () => {
    const row = page.locator(`[data-testid=file-row][data-name="${uploadName}"]`);
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 120e3 }), row.getByTestId('file-download').click()]);
    const saved = path.join(dirs.downloads, 'back.bin');
    await download.saveAs(saved);
    assert.equal(await sha256File(saved), await sha256File(upload));
    assert.ok(rangedDownloads.length > 1 && rangedDownloads.every((r) => r.status === 206 && r.range.startsWith('bytes=')), `downloads: ${JSON.stringify(rangedDownloads)}`);
    await page.getByTestId('download-status').filter({ hasText: 'Downloaded' }).waitFor();
  });

  step('finds a planted file by its content', async () => {
    await assertInFilesDir();
    await page.getByTestId('search-query').fill('NEEDLE-7f3a');
    await page.getByTestId('search-content').check();
    await page.getByTestId('search-start').click();
    const match = page.locator('[data-testid=search-match]').filter({ hasText: 'notes.txt' });
    await match.waitFor({ timeout: 60e3 });
    assert.match(await match.innerText(), /line 3: the needle-7f3a is here/);
    assert.equal(await page.locator('[data-testid=search-match]').count(), 1);
  });

  step('creates, changes, moves and deletes files through the dialogs', async () => {
    const answer = async (values) => {
      for (const [name, value] of Object.entries(values)) await page.getByTestId(`dialog-${name}`).fill(value);
      await page.getByTestId('dialog-ok').click();
    };
    const row = (name) => page.locator(`[data-testid=file-row][data-name="${name}"]`);
    const mode = (file) => (fs.statSync(file).mode & 0o777).toString(8);
    await assertInFilesDir();

    await page.getByTestId('files-new-folder').click();
    await answer({ name: 'made', mode: '0750' });
    await row('made').waitFor();
    assert.ok(fs.statSync(path.join(dirs.files, 'made')).isDirectory());

    await page.getByTestId('files-new-file').click();
    await answer({ name: 'empty.txt' });
    await row('empty.txt').waitFor();
    assert.equal(fs.statSync(path.join(dirs.files, 'empty.txt')).size, 0);

    await row('empty.txt').getByTestId('file-chmod').click();
    await answer({ mode: '0600' });
    await page.getByTestId('files-status').filter({ hasText: 'Mode set' }).waitFor();
    assert.equal(mode(path.join(dirs.files, 'empty.txt')), '600');

    await row('empty.txt').getByTestId('file-copy').click();
    await answer({ destination: path.join(dirs.files, 'made', 'copy.txt') });
    await page.getByTestId('files-status').filter({ hasText: 'Copied' }).waitFor();
    await row('empty.txt').getByTestId('file-move').click();
    await answer({ destination: path.join(dirs.files, 'made', 'moved.txt') });
    await page.getByTestId('files-status').filter({ hasText: 'Moved' }).waitFor();
    assert.ok(!fs.existsSync(path.join(dirs.files, 'empty.txt')));
    assert.deepEqual(fs.readdirSync(path.join(dirs.files, 'made')).sort(), ['copy.txt', 'moved.txt']);

    await row('made').getByTestId('file-delete').click();
    await page.getByTestId('dialog-ok').click();
    await page.getByTestId('files-status').filter({ hasText: 'Deleted' }).waitFor();
    assert.ok(!fs.existsSync(path.join(dirs.files, 'made')));
    assert.equal(await row('made').count(), 0);
  });

  step('creates a ping task whose latency shows on the host', async () => {
    await page.goto(`${base}/#/ping`);
    await page.getByTestId('ping-host').first().waitFor();
    await page.getByTestId('ping-name').fill('dashboard port');
    await page.getByTestId('ping-type').selectOption('tcp');
    await page.getByTestId('ping-target').fill(`127.0.0.1:${port}`);
    await page.getByTestId('ping-interval').fill('5');
    await page.getByTestId('ping-host').first().check();
    await page.getByTestId('ping-create').click();
    await page.getByTestId('ping-task-row').filter({ hasText: 'dashboard port' }).waitFor();
    await shot('ping-tasks');
    await openHostTab('ping');
    await until('a latency figure', async () => {
      await page.reload();
      await page.getByTestId('chart-ping-latest').waitFor({ timeout: 10e3 });
      return /\d+ ms/.test(await page.getByTestId('chart-ping-latest').innerText());
    }, 60e3, 2e3);
    await shot('host-ping');
  });

  // One webhook receiver for the channel and the rule that notifies it.
  const received = [];
  let receiver = null;
  const firings = () => received.filter((r) => r.url === '/hook' && JSON.parse(r.body).kind === 'firing');

  // The mock server has no channels and knows no alerts; the real one
  // evaluates the agent's reports and delivers to the channel.
  if (!opt.mock) step('creates a webhook channel, sends a test and shows the result', async () => {
    receiver = http.createServer((req, res) => {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        received.push({ url: req.url, headers: req.headers, body });
        res.end('ok');
      });
    });
    await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
    const hookUrl = `http://127.0.0.1:${receiver.address().port}/hook`;
    await page.getByTestId('nav-channels').click();
    await page.getByTestId('channels-table').waitFor();
    await page.getByTestId('channel-name').fill('ops webhook');
    await page.getByTestId('channel-type').selectOption('webhook');
    await page.getByTestId('channel-field-url').fill(hookUrl);
    await page.getByTestId('channel-field-headers').fill('X-Token: browser-secret');
    await page.getByTestId('channel-save').click();
    const row = page.getByTestId('channel-row').filter({ hasText: 'ops webhook' });
    await row.waitFor();
    await row.getByTestId('channel-test').click();
    await page.getByTestId('channel-test-result').filter({ hasText: 'delivered' }).waitFor();
    assert.equal(received.length, 1);
    assert.equal(received[0].url, '/hook');
    assert.equal(received[0].headers['x-token'], 'browser-secret');
    const test = JSON.parse(received[0].body);
    assert.equal(test.kind, 'test');
    // The sample host has no page: a test links to the dashboard itself.
    assert.equal(test.url, base);
    await page.getByTestId('delivery-row').filter({ hasText: /delivered/ }).first().waitFor();

    // The secret header comes back masked; saved as shown, it stays.
    await row.getByTestId('channel-edit').click();
    assert.equal(await page.getByTestId('channel-field-headers').inputValue(), 'X-Token: ********');
    assert.ok(!(await page.content()).includes('browser-secret'), 'the secret is on the page');
    await page.getByTestId('channel-save').click();
    await page.getByTestId('channel-form-status').filter({ hasText: 'Saved' }).waitFor();
    await row.getByTestId('channel-test').click();
    await until('the second test', async () => received.length === 2, 20e3);
    assert.equal(received[1].headers['x-token'], 'browser-secret');

    // A channel that cannot be reached: the test shows why.
    await row.getByTestId('channel-edit').click();
    await page.getByTestId('channel-field-url').fill('http://127.0.0.1:1/hook');
    await page.getByTestId('channel-save').click();
    await page.getByTestId('channel-form-status').filter({ hasText: 'Saved' }).waitFor();
    await row.getByTestId('channel-test').click();
    await page.getByTestId('channel-test-result').filter({ hasText: /failed: .*connect: Connection refused/ }).waitFor();
    await row.getByTestId('channel-last').filter({ hasText: /Connection refused/ }).waitFor();
    await shot('channels');

    // Back to the receiver, for the rule below.
    await row.getByTestId('channel-edit').click();
    await page.getByTestId('channel-field-url').fill(hookUrl);
    await page.getByTestId('channel-save').click();
    await page.getByTestId('channel-form-status').filter({ hasText: 'Saved' }).waitFor();
  });

  if (!opt.mock) step('creates an alert rule that notifies the channel and shows it firing on the host list', async () => {
    await page.getByTestId('nav-alerts').click();
    // The editor is ready once the rules and hosts are in.
    await page.getByTestId('rules-table').getByText('No rules yet.').waitFor();
    await page.getByTestId('rule-name').fill('always busy');
    await page.getByTestId('rule-condition').selectOption('cpu');
    await page.getByTestId('rule-threshold').fill('0');
    await page.getByTestId('rule-channels').getByLabel('ops webhook (Webhook)').check();
    // A report's CPU is never below 0.001 %: the preview shows the host holding it.
    await page.locator('[data-testid=preview-row][data-holds=true]').first().waitFor({ timeout: 15e3 });
    await page.getByTestId('rule-save').click();
    const ruleRow = page.getByTestId('rule-row').filter({ hasText: 'always busy' });
    await ruleRow.getByTestId('rule-channel-names').filter({ hasText: /^ops webhook$/ }).waitFor();
    await page.locator('[data-testid=alert-row][data-state=firing]').filter({ hasText: 'always busy' }).waitFor({ timeout: 30e3 });
    await shot('alerts');
    await page.getByTestId('nav-hosts').click();
    const badge = page.locator(`[data-testid=host-row][data-uuid="${hostUuid}"] [data-testid=host-alert-badge]`);
    await until('an alert badge on the host', async () => (await badge.isVisible()) && /1 alert/.test(await badge.innerText()), 30e3, 500);
    await shot('hosts-alert-badge');

    // The firing reaches the receiver as the documented body, linking to the host's page.
    await until('the firing notification', async () => firings().length > 0, 30e3, 200);
    const firing = JSON.parse(firings()[0].body);
    assert.deepEqual(Object.keys(firing), ['version', 'kind', 'alert_event_id', 'rule_id', 'rule', 'severity', 'host', 'condition', 'value', 'threshold', 'unit', 'started_at', 'resolved_at', 'time', 'url', 'title', 'message']);
    const link = `${base}/#/hosts/${hostUuid}`;
    assert.equal(firing.version, 1);
    assert.equal(firing.rule, 'always busy');
    assert.equal(firing.severity, 'warning');
    assert.deepEqual(firing.host, { uuid: hostUuid, name: 'local' });
    assert.match(firing.condition, /^cpu above 0 %/);
    assert.equal(firing.threshold, 0);
    assert.equal(firing.unit, '%');
    assert.equal(firing.resolved_at, null);
    assert.equal(firing.url, link);
    assert.equal(firing.title, '[WARNING] always busy on local');
    assert.ok(firing.message.startsWith(`${firing.title}\n`) && firing.message.endsWith(`\n${link}`), firing.message);
    assert.equal(firings()[0].headers['x-token'], 'browser-secret');

    // The channel's records show the one firing, delivered, and no second one came.
    await page.getByTestId('nav-channels').click();
    await page.locator('[data-testid=delivery-row][data-state=delivered]').filter({ hasText: 'always busy on local' }).waitFor();
    assert.equal(firings().length, 1, 'the firing was notified more than once');

    // The rule names a channel deleted since: the table says so.
    await page.getByTestId('channel-row').filter({ hasText: 'ops webhook' }).getByTestId('channel-delete').click();
    await page.getByTestId('dialog-ok').click();
    await page.getByTestId('channel-row').filter({ hasText: 'ops webhook' }).waitFor({ state: 'detached' });
    await page.getByTestId('nav-alerts').click();
    await ruleRow.getByTestId('rule-channel-names').filter({ hasText: /^\(removed\)$/ }).waitFor();

    await ruleRow.getByTestId('rule-delete').click();
    await page.getByTestId('dialog-ok').click();
    await page.getByTestId('no-alerts').waitFor({ timeout: 10e3 });
    // Ending the alert by removing its rule notifies nothing.
    assert.equal(firings().length, 1, 'the firing was notified more than once');
  });

  step('lists the actions in the audit log', async () => {
    await page.getByTestId('nav-audit').click();
    await page.getByTestId('audit-row').first().waitFor();
    const text = await page.getByTestId('audit-table').innerText();
    assert.match(text, /answer-\$\(\(6\*7\)\)|exec/i, 'the command is not in the audit log');
    await shot('audit');
  });

  step('sent the CSRF token with every change and nothing beyond the dashboard', async () => {
    const changes = requests.filter((r) => new URL(r.url).pathname.startsWith('/api/web/') && !['GET', 'HEAD'].includes(r.method) && !r.url.endsWith('/api/web/login'));
    assert.ok(changes.length > 5, 'too few changing requests seen');
    for (const r of changes) assert.ok(r.headers['x-csrf-token'], `${r.method} ${r.url} without X-CSRF-Token`);
    const foreign = requests.filter((r) => !r.url.startsWith(base) && !/^(data|blob):/.test(r.url));
    assert.deepEqual(foreign.map((r) => r.url), []);
  });
});
