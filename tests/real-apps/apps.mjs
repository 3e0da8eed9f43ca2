// Applications nobody here wrote, driven as a user drives them, and what they
// hold read back from the application itself: Firefox ESR and Chromium with a
// loopback page that reports its textarea and every key, xterm and foot
// through the bytes they send, FeatherPad (Qt) and GNOME Text Editor (GTK 4)
// through the file they save. Each start() resolves once the application
// shows its text field; stop() ends it whatever happened.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { waitFor } from '../app/webdriver.mjs';

function installed(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
}

async function stopProcess(proc, ms = 5000) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const done = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  const t = setTimeout(() => proc.kill('SIGKILL'), ms);
  await done;
  clearTimeout(t);
}

/** Gives the X window whose name matches `name` the keyboard focus (no window manager needed). */
export function focusWindow(name, env) {
  const r = spawnSync('xdotool', ['search', '--name', name, 'windowfocus', '--sync'], { env, timeout: 10000 });
  return r.status === 0;
}

const nextLine = (lines, ms) => new Promise((resolve) => {
  const t = setTimeout(() => resolve(''), ms);
  lines.once('line', (l) => { clearTimeout(t); resolve(l); });
});

/**
 * The seat's keyboard on a headless sway, which has none until a client makes
 * one (tests/integration/wayland/keyboard_keeper.cpp), with the XKB `layout`.
 * `send(line)` gives it a command (`down F9`, `up F9`, `layout ru`) and
 * answers whether it was carried out.
 */
export async function startSeatKeyboard(keeper, layout = 'us') {
  const proc = spawn(keeper, [layout], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  if (!(await nextLine(lines, 10000)).includes('ready')) throw new Error('the virtual keyboard did not come up');
  const send = async (line) => {
    proc.stdin.write(`${line}\n`);
    return (await nextLine(lines, 5000)).includes('"ok":true');
  };
  return { proc, send };
}

// ---- Firefox ---------------------------------------------------------------

const PAGE = (title) => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>
<body><textarea id="t" rows="8" cols="60" autofocus></textarea><script>
const t = document.getElementById('t');
let seq = 0;
// Reports leave in batches a moment apart, each stamped with its own moment,
// so that reporting does not slow the typing it watches.
let queue = [];
const flush = () => { const batch = queue; queue = []; fetch('/report', { method: 'POST', body: JSON.stringify(batch) }); };
const send = (kind, e) => {
  if (!queue.length) setTimeout(flush, 10);
  queue.push({ seq: ++seq, kind, value: t.value, focused: document.activeElement === t, windowFocused: document.hasFocus(),
    key: e && e.key, code: e && e.code, shift: e && e.shiftKey, at: performance.timeOrigin + performance.now() });
};
for (const kind of ['input', 'focus', 'blur']) t.addEventListener(kind, (e) => send(kind));
for (const kind of ['focus', 'blur']) window.addEventListener(kind, (e) => send(\`window-\${kind}\`));
t.addEventListener('keydown', (e) => send('keydown', e));
t.focus();
send('ready');
</script></body></html>`;

/** A browser showing a page with one textarea that reports itself (and every key) to a loopback server. */
class PageField {
  /** Starts the browser (`args` name the page); resolves once the page reports that it is shown. */
  async launch(name, command, args, env) {
    this.proc = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'ignore'] });
    const ready = await waitFor(() => this.reports.some((r) => r.kind === 'ready'), 60000);
    if (!ready) {
      await this.stop();
      throw new Error(`${name} did not show the page`);
    }
    return this;
  }

  constructor(title) {
    this.title = title;
    this.reports = [];
  }

  serve() {
    this.server = http.createServer((req, res) => {
      if (req.method === 'POST' && req.url === '/report') {
        let body = '';
        req.on('data', (d) => { body += d; });
        req.on('end', () => {
          try { this.reports.push(...JSON.parse(body)); } catch {}
          res.end('ok');
        });
        return;
      }
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end(PAGE(this.title));
    });
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.url = `http://127.0.0.1:${this.server.address().port}/`;
      resolve();
    }));
  }

  /**
   * Gives the browser's X window the keyboard focus; resolves true once a
   * Shift press sent through XTest reaches the textarea. The page focuses its
   * textarea as it loads, and the browser names its window after the page
   * only then, but a browser that has just started may still let the first
   * keys go by, so the focus is given again with each press.
   */
  focus(env) {
    return this.keysArrive(() => {
      focusWindow(this.title, env);
      spawnSync('xdotool', ['key', 'Shift_L'], { env, timeout: 5000 });
    }, 20000);
  }

  /**
   * Resolves true once the textarea has the focus inside a window that has the
   * keyboard: the page focuses its textarea as soon as it loads, before the
   * window may have been given the keyboard.
   */
  async hasKeyboard(ms = 15000) {
    return Boolean(await waitFor(() => {
      const last = this.ordered().at(-1);
      return last && last.focused && last.windowFocused;
    }, ms));
  }

  /**
   * Resolves true once a Shift press that `pressShift()` makes (for example
   * through the seat's own keyboard, see startSeatKeyboard) reaches the
   * textarea, pressing it every half second: a window that has just been
   * activated may not take keys yet.
   */
  async keysArrive(pressShift, ms = 15000) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      const seen = this.keydowns().length;
      await pressShift();
      if (await waitFor(() => this.keydowns().slice(seen).some((k) => k.key === 'Shift'), 500, 20)) return true;
    }
    return false;
  }

  /** The reports in the order the page sent them (they may arrive in another). */
  ordered() { return [...this.reports].sort((a, b) => a.seq - b.seq); }

  /** What the textarea holds, as it last reported. */
  value() {
    const last = this.ordered().reverse().find((r) => typeof r.value === 'string');
    return last ? last.value : '';
  }

  keydowns() { return this.ordered().filter((r) => r.kind === 'keydown'); }

  /**
   * When the page first held a value that `holds(value)` accepts, on this
   * process's performance.now() clock (the page's own moment, not when its
   * report arrived); nothing before it has.
   */
  firstHeld(holds) {
    const report = this.ordered().find((r) => typeof r.value === 'string' && holds(r.value));
    return report ? report.at - performance.timeOrigin : null;
  }

  async stop() {
    await stopProcess(this.proc);
    await new Promise((r) => (this.server ? this.server.close(r) : r()));
  }
}

/** Firefox ESR showing the reporting page. */
export class FirefoxField extends PageField {
  static available() { return installed('firefox-esr'); }

  /** `wayland`: a native Wayland window (else an X11 one). */
  static async start({ dir, env, title = 'sorvel-real-firefox', wayland = false }) {
    const f = new FirefoxField(title);
    await f.serve();
    const profile = path.join(dir, 'firefox-profile');
    fs.mkdirSync(profile, { recursive: true });
    fs.writeFileSync(path.join(profile, 'user.js'), [
      'user_pref("browser.shell.checkDefaultBrowser", false);',
      'user_pref("browser.startup.homepage_override.mstone", "ignore");',
      'user_pref("browser.aboutwelcome.enabled", false);',
      'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
      'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
      'user_pref("app.update.disabledForTesting", true);',
      'user_pref("browser.tabs.warnOnClose", false);',
      'user_pref("network.captive-portal-service.enabled", false);',
    ].join('\n'));
    const browserEnv = wayland ? { ...env, MOZ_ENABLE_WAYLAND: '1', GDK_BACKEND: 'wayland' } : { ...env, MOZ_ENABLE_WAYLAND: '0' };
    // As root Firefox's sandboxes do not start; the users it is tested for are not root.
    if (process.getuid?.() === 0) {
      Object.assign(browserEnv, {
        MOZ_DISABLE_CONTENT_SANDBOX: '1', MOZ_DISABLE_GMP_SANDBOX: '1', MOZ_DISABLE_RDD_SANDBOX: '1',
        MOZ_DISABLE_SOCKET_PROCESS_SANDBOX: '1', MOZ_DISABLE_UTILITY_SANDBOX: '1',
      });
    }
    return f.launch('Firefox', 'firefox-esr', ['--no-remote', '--profile', profile, f.url], browserEnv);
  }
}

/**
 * Chromium showing the reporting page as an application window. On Wayland
 * it takes no input method unless told to (`ime`): its keys then come from
 * the virtual keyboard.
 */
export class ChromiumField extends PageField {
  static available() { return installed('chromium'); }

  static async start({ dir, env, title = 'sorvel-real-chromium', wayland = false, ime = false }) {
    const f = new ChromiumField(title);
    await f.serve();
    const args = ['--no-first-run', '--no-default-browser-check', '--disable-gpu', `--user-data-dir=${path.join(dir, 'chromium-profile')}`,
      `--ozone-platform=${wayland ? 'wayland' : 'x11'}`];
    if (ime) args.push('--enable-wayland-ime');
    // As root Chromium's sandbox does not start; the users it is tested for are not root.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    return f.launch('Chromium', 'chromium', [...args, `--app=${f.url}`], env);
  }
}

// ---- xterm -----------------------------------------------------------------

/**
 * xterm with its terminal in raw mode, every byte it sends to the program
 * kept in a file: what a shell or an editor in it would read. With
 * `modifyOtherKeys` 2 (as editors set it) a modified key such as Shift+Return
 * arrives as an escape sequence of its own, not as a plain carriage return.
 */
export class XtermBytes {
  static available() { return installed('xterm'); }

  static async start({ dir, env, title = 'sorvel-real-xterm' }) {
    const f = new XtermBytes(path.join(dir, 'xterm-bytes'), title);
    const ready = path.join(dir, 'xterm-ready');
    f.proc = spawn('xterm', ['-xrm', 'XTerm*modifyOtherKeys: 2', '-title', title, '-e', 'sh', '-c',
      `stty raw -echo && : > '${ready}' && exec cat > '${f.file}'`], { env, stdio: ['ignore', 'ignore', 'ignore'] });
    if (!(await waitFor(() => fs.existsSync(ready), 30000))) {
      await f.stop();
      throw new Error('xterm did not start its program');
    }
    return f;
  }

  constructor(file, title) {
    this.file = file;
    this.title = title;
  }

  focus(env) { return focusWindow(this.title, env); }

  /**
   * On a headless sway: resolves true once a Space of the seat's own
   * `keyboard` (see startSeatKeyboard) reaches the terminal, pressing it
   * every second (a new window takes the focus a moment after it shows),
   * and every probe sent has arrived (the bytes stopped growing).
   */
  async takesSeatKeys(keyboard) {
    const arrived = await waitFor(async () => (await keyboard.send('key space')) && this.bytes().length > 0, 10000, 1000);
    let last = -1;
    await waitFor(() => { const n = this.bytes().length; const settled = n === last; last = n; return settled; }, 5000, 300);
    return Boolean(arrived);
  }

  /** The bytes the terminal sent so far, as a string (UTF-8). */
  bytes() {
    try {
      return fs.readFileSync(this.file, 'utf8');
    } catch {
      return '';
    }
  }

  async stop() { await stopProcess(this.proc); }
}

// ---- foot --------------------------------------------------------------------

/**
 * foot, the Wayland terminal (text-input-v3: it takes the input method's
 * text), with its terminal in raw mode and every byte it sends to the program
 * kept in a file, as XtermBytes does for xterm.
 */
export class FootBytes extends XtermBytes {
  static available() { return installed('foot'); }

  static async start({ dir, env, title = 'sorvel-real-foot' }) {
    const f = new FootBytes(path.join(dir, 'foot-bytes'), title);
    const ready = path.join(dir, 'foot-ready');
    f.proc = spawn('foot', ['--title', title, 'sh', '-c', `stty raw -echo && : > '${ready}' && exec cat > '${f.file}'`],
      { env, stdio: ['ignore', 'ignore', 'ignore'] });
    if (!(await waitFor(() => fs.existsSync(ready), 30000))) {
      await f.stop();
      throw new Error('foot did not start its program');
    }
    return f;
  }
}

// ---- editors that save a file -----------------------------------------------

/** The window title of a sway view named `name` exists (a Wayland window shown). */
function swayShows(name) {
  const r = spawnSync('swaymsg', ['-t', 'get_tree'], { encoding: 'utf8', timeout: 5000 });
  return r.status === 0 && r.stdout.includes(name);
}

/** A text editor editing a file of its own; what it holds is read from the file it saves. */
class EditorFile {
  constructor(file, name) {
    this.file = file;
    this.name = name;
  }

  /**
   * Starts `command args` and resolves once its window (named after the file)
   * is shown: on sway, under X11, or as `shows()` tells elsewhere.
   */
  async launch(label, command, args, env, wayland, shows) {
    fs.writeFileSync(this.file, '');
    this.proc = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'ignore'] });
    const shown = await waitFor(() => (shows ? shows()
      : wayland ? swayShows(this.name)
        : spawnSync('xdotool', ['search', '--name', this.name], { env }).status === 0), 30000);
    if (!shown) {
      await this.stop();
      throw new Error(`${label} did not show its window`);
    }
    return this;
  }

  focus(env) { return focusWindow(this.name, env); }

  /**
   * Saves with Ctrl+S — `save()` presses it, by default through xdotool on
   * the X server of `env` — and answers the file's text without the final
   * line break the editor adds.
   */
  async text(env, save = () => spawnSync('xdotool', ['key', 'ctrl+s'], { env })) {
    const before = fs.statSync(this.file).mtimeMs;
    await save();
    await waitFor(() => fs.statSync(this.file).mtimeMs !== before, 5000, 50);
    return fs.readFileSync(this.file, 'utf8').replace(/\n$/, '');
  }

  /**
   * What the editor's text fields hold, read from its accessibility tree
   * with `reader` (tests/real-apps/read_text.cpp), and whether one of its
   * windows is the active one: { found, active, texts }.
   */
  accessibleText(reader, env) {
    const r = spawnSync(reader, [this.constructor.accessibleName], { env, encoding: 'utf8', timeout: 10000 });
    try {
      return JSON.parse(r.stdout);
    } catch {
      return { found: false, active: false, texts: [] };
    }
  }

  async stop() { await stopProcess(this.proc); }
}

/** The environment of a Qt 5 application of its own, an X client or a native Wayland one (`wayland`). */
function qtEnv(env, dir, wayland) {
  return { ...env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_HOME: path.join(dir, 'data'),
    QT_QPA_PLATFORM: wayland ? 'wayland' : 'xcb' };
}

/** FeatherPad (Qt 5), an X client or a native Wayland one (`wayland`). */
export class FeatherPadFile extends EditorFile {
  static available() { return installed('featherpad'); }

  static accessibleName = 'FeatherPad';

  static start({ dir, env, name = 'sorvel-real-featherpad.txt', wayland = false, shows }) {
    const f = new FeatherPadFile(path.join(dir, name), name);
    const editorEnv = wayland ? qtEnv(env, dir, true) : { ...env, QT_QPA_PLATFORM: 'xcb' };
    return f.launch('FeatherPad', 'featherpad', [f.file], editorEnv, wayland, shows && (() => shows(f)));
  }
}

/** KWrite (KDE Frameworks' text editor, Qt 5), an X client or a native Wayland one (`wayland`). */
export class KWriteFile extends EditorFile {
  static available() { return installed('kwrite'); }

  static accessibleName = 'kwrite';

  static start({ dir, env, name = 'sorvel-real-kwrite.txt', wayland = false, shows }) {
    const f = new KWriteFile(path.join(dir, name), name);
    return f.launch('KWrite', 'kwrite', [f.file], qtEnv(env, dir, wayland), wayland, shows && (() => shows(f)));
  }
}

/** Mousepad (GTK 3), an X client or a native Wayland one (`wayland`) that takes the input method. */
export class MousepadFile extends EditorFile {
  static available() { return installed('mousepad'); }

  static accessibleName = 'mousepad';

  static start({ dir, env, name = 'sorvel-real-mousepad.txt', wayland = false, shows }) {
    const f = new MousepadFile(path.join(dir, name), name);
    const editorEnv = { ...env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_HOME: path.join(dir, 'data'),
      GDK_BACKEND: wayland ? 'wayland' : 'x11' };
    return f.launch('Mousepad', 'mousepad', ['--disable-server', f.file], editorEnv, wayland, shows && (() => shows(f)));
  }
}

/** GNOME Text Editor (GTK 4): an X client, or a native Wayland one (`wayland`) that takes the input method. */
export class GnomeTextEditorFile extends EditorFile {
  static available() { return installed('gnome-text-editor'); }

  static accessibleName = 'gnome-text-editor';

  static start({ dir, env, name = 'sorvel-real-gte.txt', wayland = false, shows }) {
    const f = new GnomeTextEditorFile(path.join(dir, name), name);
    const editorEnv = { ...env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_HOME: path.join(dir, 'data'),
      GDK_BACKEND: wayland ? 'wayland' : 'x11' };
    return f.launch('GNOME Text Editor', 'gnome-text-editor', ['--standalone', '--ignore-session', f.file], editorEnv, wayland,
      shows && (() => shows(f)));
  }
}
