// The whole system for one run: a PulseAudio virtual microphone, sorvel-server
// on free ports with a data folder of its own, a GTK text field in another X
// client, and Sorvel itself launched through WebKitWebDriver with a private
// HOME whose store.json says onboarding is complete. Shared by the end-to-end
// test and the whole-process benchmarks. Everything started here is stopped
// by stop(), whatever happened before.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Driver, freePort, waitFor } from '../app/webdriver.mjs';

export { waitFor };
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const now = () => performance.now();

/** Paths of the programs, from the environment ctest (or the bench script) sets. */
export function programs() {
  const env = process.env;
  return {
    sorvel: env.SORVEL_BINARY,
    server: env.SORVEL_SERVER,
    textField: env.SORVEL_TEXT_FIELD,
    vmic: env.SORVEL_VMIC,
    webdriver: env.WEBKIT_WEBDRIVER || 'WebKitWebDriver',
  };
}

/** What is missing to run the whole system here; empty when all is present. */
export function missing() {
  const p = programs();
  const out = [];
  for (const [name, file] of Object.entries({ sorvel: p.sorvel, server: p.server, textField: p.textField, vmic: p.vmic })) {
    if (!file || !fs.existsSync(file)) out.push(name);
  }
  if (!process.env.DISPLAY) out.push('DISPLAY');
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) out.push('D-Bus session');
  for (const tool of ['xdotool', 'pulseaudio', 'pactl', 'sox']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) out.push(tool);
  }
  return out;
}

// ---- the test recordings ---------------------------------------------------

export const LIBRIVOX = '/usr/share/pocketsphinx/test/data/librivox';

/** The PocketSphinx test recordings: [{ id, wav, reference, seconds }]. */
export function recordings() {
  const text = fs.readFileSync(path.join(LIBRIVOX, 'transcription'), 'utf8');
  const out = [];
  for (const line of text.split('\n')) {
    const m = /^<s>\s*(.*?)\s*<\/s>\s*\((.+)\)\s*$/.exec(line.trim());
    if (!m) continue;
    const wav = path.join(LIBRIVOX, `${m[2]}.wav`);
    if (!fs.existsSync(wav)) continue;
    out.push({ id: m[2], wav, reference: m[1], seconds: wavSeconds(wav) });
  }
  return out;
}

/** Duration of a PCM WAV file from its header. */
export function wavSeconds(file) {
  const b = fs.readFileSync(file);
  let off = 12;
  let byteRate = 0;
  while (off + 8 <= b.length) {
    const id = b.toString('ascii', off, off + 4);
    const size = b.readUInt32LE(off + 4);
    if (id === 'fmt ') byteRate = b.readUInt32LE(off + 16);
    if (id === 'data') return byteRate ? size / byteRate : 0;
    off += 8 + size + (size & 1);
  }
  return 0;
}

function words(text) {
  return text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean);
}

/** Word error rate of `hypothesis` against `reference` (case and punctuation ignored). */
export function wordErrorRate(reference, hypothesis) {
  const r = words(reference);
  const h = words(hypothesis);
  if (r.length === 0) return h.length === 0 ? 0 : 1;
  let prev = Array.from({ length: h.length + 1 }, (_, j) => j);
  for (let i = 1; i <= r.length; i++) {
    const cur = [i];
    for (let j = 1; j <= h.length; j++) {
      cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] === h[j - 1] ? 0 : 1));
    }
    prev = cur;
  }
  return prev[h.length] / r.length;
}

// ---- processes -------------------------------------------------------------

/** Reads `stream` line by line into `lines` as { at, text } (at: performance.now()). */
function collectLines(stream, lines, onLine) {
  const rl = readline.createInterface({ input: stream });
  rl.on('line', (text) => {
    const entry = { at: now(), text };
    lines.push(entry);
    if (onLine) onLine(entry);
  });
}

/** True while `pid` runs (a zombie does not). */
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

function exited(proc) {
  return proc.exitCode !== null || proc.signalCode !== null;
}

async function stopProcess(proc, ms = 5000) {
  if (!proc || exited(proc)) return;
  const done = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  const t = setTimeout(() => { if (!exited(proc)) proc.kill('SIGKILL'); }, ms);
  await done;
  clearTimeout(t);
}

/** The virtual microphone of tests/integration/vmic.sh. */
export class Microphone {
  static start(dir, vmic) {
    const res = spawnSync(vmic, ['start', dir], {
      env: { ...process.env, VMIC_OWNER_PID: String(process.pid) }, encoding: 'utf8',
    });
    if (res.status !== 0) throw new Error(`vmic start failed: ${res.stderr}`);
    const m = /PULSE_SERVER=(\S+)/.exec(res.stdout);
    if (!m) throw new Error(`vmic start printed no PULSE_SERVER: ${res.stdout}`);
    return new Microphone(dir, vmic, m[1]);
  }

  constructor(dir, vmic, pulseServer) {
    this.dir = dir;
    this.vmic = vmic;
    this.pulseServer = pulseServer;
  }

  /** Plays `wav` in real time; resolves once it has been played. */
  feed(wav) {
    return new Promise((resolve, reject) => {
      const p = spawn(this.vmic, ['feed', this.dir, wav], { stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      p.stderr.on('data', (d) => { err += d; });
      p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`vmic feed failed: ${err}`))));
    });
  }

  stop() {
    spawnSync(this.vmic, ['stop', this.dir]);
  }
}

/** sorvel-server on three free loopback ports. */
export class Server {
  static async start(binary, dataDir) {
    const ports = { asr: await freePort(), polish: await freePort(), api: await freePort() };
    const s = new Server(binary, dataDir, ports);
    await s.launch();
    return s;
  }

  constructor(binary, dataDir, ports) {
    this.binary = binary;
    this.dataDir = dataDir;
    this.ports = ports;
    this.lines = [];
    this.proc = null;
  }

  get asrUrl() { return `http://127.0.0.1:${this.ports.asr}/transcribe`; }
  get polishUrl() { return `http://127.0.0.1:${this.ports.polish}/enhance`; }
  get apiUrl() { return `http://127.0.0.1:${this.ports.api}/api/graphql`; }

  async launch() {
    this.proc = spawn(this.binary, [
      '--data-dir', this.dataDir, '--asr-port', String(this.ports.asr),
      '--polish-port', String(this.ports.polish), '--api-port', String(this.ports.api),
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    collectLines(this.proc.stderr, this.lines);
    // The recogniser loads its model in the background; wait until it is ready.
    const ready = await waitFor(async () => {
      if (exited(this.proc)) throw new Error(`sorvel-server exited: ${this.lines.map((l) => l.text).join('\n')}`);
      try {
        const res = await fetch(`http://127.0.0.1:${this.ports.asr}/health`);
        const body = await res.json();
        return body.recognizer === 'ready';
      } catch {
        return false;
      }
    }, 60000, 100);
    if (!ready) throw new Error('sorvel-server: the recogniser did not become ready');
  }

  /** Request log entries: { at, method, path, status, ms }. */
  requests() {
    const out = [];
    for (const l of this.lines) {
      const m = /^\S+ (\S+) (\S+) (\d+) (\d+) ms$/.exec(l.text);
      if (m) out.push({ at: l.at, method: m[1], path: m[2], status: Number(m[3]), ms: Number(m[4]) });
    }
    return out;
  }

  /**
   * The requests that asked for the text of a whole recording: one POST of
   * it, or the end of a stream sent while the key was held.
   */
  recognitions(since = 0) {
    return this.requests().filter((r) => r.at >= since && r.method === 'POST' &&
      (r.path === '/transcribe' || r.path === '/transcribe/stream/{id}/end'));
  }

  async polish(text, lang = 'en', dictionary = []) {
    const res = await fetch(this.polishUrl, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ text, lang, dictionary }),
    });
    return (await res.json()).text;
  }

  async stop() {
    await stopProcess(this.proc);
  }
}

/**
 * Activates the window titled `title` on KWin (KDE's compositor) through a
 * script of its own; answers spawnSync's result of the last step.
 */
export function kwinActivate(title, env) {
  const script = path.join(os.tmpdir(), `sorvel-kwin-focus-${process.pid}.js`);
  fs.writeFileSync(script, `const wanted = ${JSON.stringify(title)};
for (const c of workspace.clientList()) if (c.caption === wanted) workspace.activeClient = c;
`);
  const call = (method, ...args) => spawnSync('gdbus', ['call', '--session', '--dest', 'org.kde.KWin', '--object-path', '/Scripting',
    '--method', `org.kde.kwin.Scripting.${method}`, ...args], { env, encoding: 'utf8', timeout: 10000 });
  const name = `sorvel-focus-${process.pid}`;
  let r = call('loadScript', script, name);
  if (r.status === 0) r = call('start');
  call('unloadScript', name);
  fs.rmSync(script, { force: true });
  return r;
}

/** A GTK text field in an X client of its own (tests/integration/typing/text_field_client). */
export class TextField {
  static async start(binary, title, env) {
    const f = new TextField(spawn(binary, [title], { env, stdio: ['pipe', 'pipe', 'ignore'] }), title);
    const first = await f.next(20000);
    if (!first || !first.ready) throw new Error('the text field did not appear');
    return f;
  }

  constructor(proc, title) {
    this.proc = proc;
    this.title = title;
    this.queue = [];
    this.waiters = [];
    const rl = readline.createInterface({ input: proc.stdout });
    rl.on('line', (line) => {
      let value = null;
      try { value = JSON.parse(line); } catch {}
      const w = this.waiters.shift();
      if (w) w(value); else this.queue.push(value);
    });
  }

  next(ms = 10000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve) => {
      const t = setTimeout(() => {
        const i = this.waiters.indexOf(done);
        if (i >= 0) this.waiters.splice(i, 1);
        resolve(null);
      }, ms);
      const done = (v) => { clearTimeout(t); resolve(v); };
      this.waiters.push(done);
    });
  }

  async command(line) {
    this.proc.stdin.write(line + '\n');
    return this.next();
  }

  async text() { return (await this.command('get'))?.text ?? ''; }
  async clear() { return this.command('set ""'); }
  /** Lets the (single-line) field take only its first `n` characters; 0: no limit. */
  async maxLength(n) { return this.command(`max ${n}`); }

  /**
   * Gives the field the keyboard focus and waits until it has it: through the
   * X server, through sway's IPC when the test runs on a sway ($SWAYSOCK), or
   * through a KWin script on KDE's compositor.
   */
  async focus(env) {
    const kwin = env.XDG_CURRENT_DESKTOP === 'KDE' && env.WAYLAND_DISPLAY;
    const r = env.SWAYSOCK
      ? spawnSync('swaymsg', [`[title="^${this.title}$"] focus`], { env, timeout: 10000 })
      : kwin ? kwinActivate(this.title, env)
        : spawnSync('xdotool', ['search', '--name', `^${this.title}$`, 'windowfocus', '--sync'], { env, timeout: 10000 });
    if (r.status !== 0) throw new Error(`focusing the field failed: ${r.stderr}${r.stdout}`);
    return waitFor(async () => (await this.command('get'))?.focus === true, 5000);
  }

  async stop() {
    if (!exited(this.proc)) this.proc.stdin.end('quit\n');
    await Promise.race([new Promise((r) => this.proc.once('exit', r)), sleep(2000)]);
    await stopProcess(this.proc);
  }
}

/** Writes a store.json with onboarding complete and `extra` members. */
export function writeStore(configHome, extra = {}) {
  const dir = path.join(configHome, 'app.sorvel.desktop');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const store = {
    token: null, user: null, polish: false, ui_lang: 'en', usage_total: 0, dictionary: [],
    onboarding_complete: true, feedback_last_at: null, feedback_submitted: false, ...extra,
  };
  fs.writeFileSync(path.join(dir, 'store.json'), JSON.stringify(store, null, 2), { mode: 0o600 });
  return path.join(dir, 'store.json');
}

/** Sorvel's standard error (its log, one message a line) with arrival times. */
class LogReader {
  constructor() {
    this.lines = [];
  }

  /** Waits for a log line matching `re` that arrived after `since`; answers its entry. */
  waitLog(re, since = 0, ms = 30000) {
    return waitFor(() => this.lines.find((l) => l.at >= since && re.test(l.text)), ms, 20);
  }

  /** How the recordings since `since` were handed over between the input streams (for failure messages). */
  handovers(since = 0) {
    return this.lines.filter((l) => l.at >= since && /hand-over:/.test(l.text)).map((l) => l.text).join('; ');
  }
}

/** Sorvel started directly, as a user starts it (no automation). */
export class DirectApp extends LogReader {
  static start({ binary, env }) {
    const app = new DirectApp();
    app.launchedAt = now();
    app.launchedEpoch = Date.now();
    app.proc = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    collectLines(app.proc.stderr, app.lines);
    return app;
  }

  get pid() { return this.proc.pid; }

  async stop() {
    await stopProcess(this.proc, 3000);
  }
}

/** Sorvel launched by WebKitWebDriver, which drives both of its pages. */
export class App extends LogReader {
  static async start({ binary, webdriver, env }) {
    const port = await freePort();
    const proc = spawn(webdriver, [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    const app = new App(new Driver(port, proc), env);
    collectLines(proc.stderr, app.lines);
    const up = await waitFor(async () => {
      try { await app.driver.request('GET', '/status'); return true; } catch { return false; }
    }, 10000, 100);
    if (!up) {
      proc.kill();
      throw new Error('WebKitWebDriver did not start');
    }
    await app.driver.newSession(binary);
    return app;
  }

  constructor(driver, env) {
    super();
    this.driver = driver;
    this.env = env;
    this.handles = {};
  }

  /** The `sorvel` command's process (the driver's child), the program and its pages beneath it. */
  get pid() {
    return processTree(this.driver.proc.pid).find((pid) => {
      try { return ['sorvel', 'sorvel-launcher'].includes(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()); } catch { return false; }
    });
  }

  /** Finds both windows by their page; waits until each page has loaded. */
  async windows() {
    for (const page of ['main/main.html', 'hud/index.html']) {
      this.handles[page] = await this.driver.focusPage(page);
      await waitFor(() => this.driver.exec('return document.readyState === "complete"'));
    }
    return this.handles;
  }

  async in(page) {
    await this.driver.switchTo(this.handles[page]);
  }

  /** Records every change of the HUD's look in the page: window.__hudLooks = [[look, ms], ...]. */
  async recordHud() {
    await this.in('hud/index.html');
    await this.driver.exec(`
      window.__hudLooks = [];
      const hud = document.getElementById('hud');
      const look = () => hud.className.replace(/^hud\\s*/, '').trim() || 'idle';
      if (!window.__hudObserver) {
        window.__hudObserver = new MutationObserver(() => window.__hudLooks.push([look(), performance.now()]));
        window.__hudObserver.observe(hud, { attributes: true, attributeFilter: ['class'] });
      }
      window.__hudLooks.push([look(), performance.now()]);`);
  }

  async hudLooks() {
    await this.in('hud/index.html');
    return (await this.driver.exec('return window.__hudLooks.map((l) => l[0])')) ?? [];
  }

  /** The words the HUD last said above the pill (the reason of a failed dictation); '' when none yet. */
  async hudWords() {
    await this.in('hud/index.html');
    return this.driver.exec("return document.querySelector('#hud .notice').textContent");
  }

  /** The HUD's looks once it has shown `look` and returned to rest. */
  async hudBackToRest(look) {
    await waitFor(async () => {
      const looks = await this.hudLooks();
      return looks.includes(look) && looks[looks.length - 1] === 'idle';
    }, 60000, 50);
    return this.hudLooks();
  }

  /** Subscribes the main page to `event`; the payloads collect in window.__events[event]. */
  async listenMain(event) {
    await this.in('main/main.html');
    return this.driver.execAsync(`
      const done = arguments[arguments.length - 1];
      const name = arguments[0];
      window.__events = window.__events || {};
      window.__events[name] = [];
      window.__SORVEL__.listen(name, (e) => window.__events[name].push(e.payload)).then(() => done(true), (err) => done(String(err)));`,
    [event]);
  }

  async mainEvents(event) {
    await this.in('main/main.html');
    return this.driver.exec('return (window.__events || {})[arguments[0]] || []', [event]);
  }

  /** Presses and releases a key in the current window through WebDriver's input actions. */
  async pressKey(key) {
    await this.driver.request('POST', this.driver.s('/actions'), {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
    });
  }

  async stop() {
    const program = this.pid;
    await this.driver.stop();
    await Promise.race([new Promise((r) => this.driver.proc.once('exit', r)), sleep(3000)]);
    if (!exited(this.driver.proc)) this.driver.proc.kill('SIGKILL');
    // The program may outlive the driver for a moment; it still writes its log.
    if (program && !(await waitFor(() => !running(program), 3000))) {
      try { process.kill(program, 'SIGKILL'); } catch {}
    }
  }
}

/** The PIDs of `root`'s descendants (from /proc), `root` included. */
export function processTree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [];
  const walk = (pid) => { out.push(pid); for (const c of children.get(pid) || []) walk(c); };
  walk(root);
  return out;
}

/** Holds Alt in the X server (xdotool), like the user does. */
export function altDown(env) {
  spawnSync('xdotool', ['keydown', 'Alt_L'], { env });
}
export function altUp(env) {
  spawnSync('xdotool', ['keyup', 'Alt_L'], { env });
}

/**
 * The whole system in a temporary folder. `opts.store` adds members to
 * store.json; `opts.env` adds variables to Sorvel's environment, `opts.fieldEnv`
 * to the text field's; `opts.automation: false` starts Sorvel directly instead of
 * through WebKitWebDriver, `opts.launch: false` not at all (the caller does,
 * with DirectApp.start and sys.env). Call stop() in every case.
 */
export class System {
  static async start(opts = {}) {
    const p = programs();
    const sys = new System();
    // Interrupted (Ctrl-C, or a runner's time limit): stop what was started, then end.
    const onSignal = (signal) => {
      sys.stop().finally(() => process.kill(process.pid, signal));
    };
    sys.signalHandler = onSignal;
    process.once('SIGINT', onSignal);
    process.once('SIGTERM', onSignal);
    // Short path: the PulseAudio socket lives below it.
    sys.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sv-e2e-'));
    sys.home = path.join(sys.dir, 'home');
    sys.configHome = path.join(sys.home, '.config');
    fs.mkdirSync(sys.configHome, { recursive: true });
    try {
      sys.mic = Microphone.start(path.join(sys.dir, 'mic'), p.vmic);
      sys.server = await Server.start(p.server, path.join(sys.dir, 'server-data'));
      sys.storePath = writeStore(sys.configHome, opts.store);
      sys.env = {
        ...process.env,
        HOME: sys.home,
        XDG_STATE_HOME: path.join(sys.home, '.local/state'),
        XDG_CONFIG_HOME: sys.configHome,
        PULSE_SERVER: sys.mic.pulseServer,
        SORVEL_ASR_URL: sys.server.asrUrl,
        SORVEL_POLISH_URL: sys.server.polishUrl,
        SORVEL_API_URL: sys.server.apiUrl,
        NO_AT_BRIDGE: '0',
        GTK_A11Y: 'atspi',
        ...opts.env,
      };
      sys.field = await TextField.start(p.textField, `sorvel-e2e-field-${process.pid}`, { ...sys.env, ...opts.fieldEnv });
      if (opts.launch === false) {
        sys.app = null;
      } else if (opts.automation === false) {
        sys.app = DirectApp.start({ binary: p.sorvel, env: sys.env });
      } else {
        sys.app = await App.start({ binary: p.sorvel, webdriver: p.webdriver, env: sys.env });
        await sys.app.windows();
      }
    } catch (e) {
      await sys.stop();
      throw e;
    }
    return sys;
  }

  get logFile() { return path.join(this.home, '.local/state/sorvel/sorvel.log'); }

  /**
   * What the recogniser answered, oldest first, from the log file: standard
   * error says only how long each text was.
   */
  recognisedTexts() {
    let text = '';
    try { text = fs.readFileSync(this.logFile, 'utf8'); } catch { return []; }
    const out = [];
    for (const line of text.split('\n')) {
      const m = /^\[\d+\] remote asr \(.*?\) result: (".*")$/.exec(line);
      if (m) out.push(JSON.parse(m[1]));
    }
    return out;
  }

  /** Waits for the recognised text that follows the first `count`; null when none comes. */
  nextRecognised(count, ms = 60000) {
    return waitFor(() => {
      const all = this.recognisedTexts();
      return all.length > count ? all[count] : null;
    }, ms, 50);
  }

  /** Runs the `sorvel` command with `args` in this system's session; answers { status, stdout, stderr }. */
  sorvel(args, ms = 10000) {
    const r = spawnSync(programs().sorvel, args, { env: this.env, encoding: 'utf8', timeout: ms });
    return { status: r.status, stdout: r.stdout, stderr: r.stderr };
  }

  store() { return JSON.parse(fs.readFileSync(this.storePath, 'utf8')); }

  /** Waits until the audio monitor delivers audio (the HUD would start a recording). */
  async audioReady(ms = 30000) {
    return this.app.waitLog(/audio monitor ready/, 0, ms);
  }

  /**
   * One dictation as the user does it: hold Alt, play `wav` into the
   * microphone, release Alt. Answers the times (performance.now()) of the
   * key going down, the end of playback and the key being up. `keys` may
   * replace xdotool: { down(), up() }, each resolving to the time the X
   * server had the event.
   */
  async dictate(wav, { afterMs = 300, keys } = {}) {
    const press = keys ? () => keys.down() : () => { altDown(this.env); return now(); };
    const release = keys ? () => keys.up() : () => { altUp(this.env); return now(); };
    const down = await press();
    // The key monitor samples every 20 ms; let the recording open first.
    await this.app.waitLog(/start_recording/, down, 5000);
    await this.mic.feed(wav);
    const played = now();
    await sleep(afterMs);
    const up = await release();  // the key is up in the X server
    return { down, played, up };
  }

  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    process.removeListener('SIGINT', this.signalHandler);
    process.removeListener('SIGTERM', this.signalHandler);
    const steps = [
      () => this.app?.stop(),
      () => this.field?.stop(),
      () => this.server?.stop(),
      () => this.mic?.stop(),
    ];
    for (const step of steps) {
      try { await step(); } catch {}
    }
    try { altUp(this.env || process.env); } catch {}
    if (!process.env.SORVEL_E2E_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
