// Child processes, ports and files for the browser tests.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// A program whose combined output is collected and waited on; it is killed
// (with its process group) when the test ends.
export class Child {
  constructor(name, argv, options = {}) {
    this.name = name;
    this.output = '';
    this.exited = null;
    this.waiters = [];
    this.proc = spawn(argv[0], argv.slice(1), {
      cwd: options.cwd,
      env: options.env ?? process.env,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    const log = options.log ? fs.createWriteStream(options.log) : null;
    const take = (chunk) => {
      this.output += chunk.toString();
      log?.write(chunk);
      this.waiters = this.waiters.filter((w) => !w());
    };
    this.proc.stdout.on('data', take);
    this.proc.stderr.on('data', take);
    this.done = new Promise((resolve) => {
      this.proc.on('error', (err) => {
        this.output += `\n[failed to start: ${err.message}]\n`;
        this.exited = -1;
        resolve(-1);
      });
      this.proc.on('exit', (code, signal) => {
        this.exited = code ?? 128;
        this.waiters = this.waiters.filter((w) => !w());
        log?.end();
        resolve(this.exited);
        void signal;
      });
    });
  }

  // The first match of `pattern` in the output, waiting up to `ms`.
  waitFor(pattern, ms) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.output.match(pattern);
        if (m) {
          clearTimeout(timer);
          resolve(m);
          return true;
        }
        if (this.exited !== null) {
          clearTimeout(timer);
          reject(new Error(`${this.name} exited (${this.exited}) before printing ${pattern}:\n${this.output}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`${this.name} did not print ${pattern} within ${ms} ms:\n${this.output}`));
      }, ms);
      if (!check()) this.waiters.push(check);
    });
  }

  async stop() {
    if (this.exited !== null) return this.exited;
    const signal = (s) => {
      try {
        process.kill(-this.proc.pid, s);
      } catch {
        // already gone
      }
    };
    signal('SIGTERM');
    const timer = setTimeout(() => signal('SIGKILL'), 10e3);
    const code = await this.done;
    clearTimeout(timer);
    return code;
  }
}

// Runs a program to its end (bounded), returning its output.
export async function run(name, argv, options = {}, ms = 60e3) {
  const child = new Child(name, argv, options);
  const timer = setTimeout(() => void child.stop(), ms);
  const code = await child.done;
  clearTimeout(timer);
  if (code !== 0) throw new Error(`${name} failed (${code}):\n${child.output}`);
  return child.output;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function sha256File(file) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    fs.createReadStream(file)
      .on('data', (d) => hash.update(d))
      .on('end', () => resolve(hash.digest('hex')))
      .on('error', reject);
  });
}

export function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // next
    }
  }
  return null;
}

export async function until(what, check, ms, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, every));
  }
}
