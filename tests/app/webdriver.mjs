// A small client for WebKitWebDriver: starts the driver on a free port,
// opens a session that launches `sorvel --automation`, and runs script in
// either window.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Driver {
  static async start(env) {
    const port = await freePort();
    const proc = spawn(process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`], {
      env, stdio: ['ignore', 'ignore', 'pipe'],
    });
    // The program's standard error (its log echo, and whatever its libraries
    // print) arrives here: drained so a long run never blocks on a full
    // pipe, and its first megabyte kept for the tests to read.
    const d = new Driver(port, proc);
    proc.stderr.on('data', (chunk) => {
      if (d.stderrText.length < 1 << 20) d.stderrText += chunk;
    });
    for (let i = 0; i < 100; i++) {
      try {
        await d.request('GET', '/status');
        return d;
      } catch {
        await sleep(100);
      }
    }
    proc.kill();
    throw new Error('WebKitWebDriver did not start');
  }

  constructor(port, proc) {
    this.base = `http://127.0.0.1:${port}`;
    this.proc = proc;
    this.session = null;
    this.stderrText = '';
  }

  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  async newSession(binary, args = ['--automation']) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  handles() {
    return this.request('GET', this.s('/window/handles'));
  }

  switchTo(handle) {
    return this.request('POST', this.s('/window'), { handle });
  }

  exec(script, args = []) {
    return this.request('POST', this.s('/execute/sync'), { script, args });
  }

  execAsync(script, args = []) {
    return this.request('POST', this.s('/execute/async'), { script, args });
  }

  /** Calls a command through the page bridge; answers { ok, value } or { ok: false, error }. */
  invoke(command, args) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__SORVEL__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error }));`,
      [command, args ?? {}]);
  }

  /** Switches to the window whose page path ends with `page`. */
  async focusPage(page) {
    for (const h of await this.handles()) {
      await this.switchTo(h);
      const href = await this.exec('return location.href');
      if (href.endsWith('/' + page)) return h;
    }
    throw new Error(`no window shows ${page}`);
  }

  async stop() {
    // Ending the session does not end the program (it lives in the tray), so
    // the driver's children are ended here before the driver itself.
    const children = driverChildren(this.proc.pid);
    if (this.session) {
      try {
        await this.request('DELETE', this.s(''));
      } catch {}
    }
    for (const pid of children) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {}
    }
    for (let i = 0; i < 40 && children.some(alive); i++) await sleep(50);
    for (const pid of children.filter(alive)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    this.proc.kill();
    this.proc.stderr.destroy();
  }
}

function driverChildren(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** Polls `fn` until it answers a truthy value or `ms` pass. */
export async function waitFor(fn, ms = 5000, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return v;
    await sleep(step);
  }
}

/** The program's X windows by role, as the sorvel_xwindows tool lists them: { main: { state, x, y, w, h }, ... }. */
export function xWindows(xclose, env) {
  const out = {};
  for (const line of execFileSync(xclose, ['--list'], { env }).toString().trim().split('\n')) {
    const [role, state, x, y, w, h] = line.split(' ');
    out[role] = { state, x: +x, y: +y, w: +w, h: +h };
  }
  return out;
}

// Notifications sent on the session bus, as a desktop's notification server would get them.
export function watchNotifications() {
  const monitor = spawn('dbus-monitor', ["interface='org.freedesktop.Notifications',member='Notify'"], { stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  monitor.stdout.on('data', (d) => { text += d; });
  return { text: () => text, stop: () => monitor.kill() };
}

/**
 * The desktop's notification server, played by the fake_notifications tool
 * (`binary`): `shown()` answers the notifications it was asked to show
 * ({ id, summary, body, actions: [key, label, ...] }), `invoke(id, key)` says
 * that the user picked that action. Resolves once it owns the bus name.
 */
export async function startNotificationServer(binary, env) {
  const proc = spawn(binary, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  let pending = '';
  proc.stdout.on('data', (d) => {
    pending += d;
    for (let i = pending.indexOf('\n'); i >= 0; i = pending.indexOf('\n')) {
      const line = pending.slice(0, i);
      pending = pending.slice(i + 1);
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    }
  });
  const next = (ms = 5000) => new Promise((resolve) => {
    if (lines.length) return resolve(lines.shift());
    const t = setTimeout(() => resolve(''), ms);
    waiting.push((line) => { clearTimeout(t); resolve(line); });
  });
  const ask = async (line) => {
    proc.stdin.write(`${line}\n`);
    return JSON.parse((await next()) || '{}');
  };
  if (!(await next(10000)).includes('"ready":true')) {
    proc.kill();
    throw new Error('the fake notification server did not start');
  }
  return {
    shown: async () => (await ask('shown')).shown || [],
    invoke: async (id, key) => (await ask(`invoke ${id} ${key}`)).ok === true,
    stop: () => proc.kill(),
  };
}
