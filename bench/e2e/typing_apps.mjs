// Release → last character for each way of typing, into applications nobody
// here wrote: the leading-space rule (the focused field's caret asked through
// AT-SPI, or the input method's surrounding text) and the typing itself, as a
// dictation goes once its text is known, timed from the moment the text is
// handed over until the application holds its last character (a loopback
// page reports its textarea; a terminal's bytes land in a file). Decoding is
// not in it: bench/e2e/streaming.mjs measures that part.
//
// Run once on the X server ($DISPLAY without WAYLAND_DISPLAY: XTest into
// Firefox, Chromium and xterm), once inside tests/integration/wayland/
// with_sway.sh (the input method into Firefox and foot, the virtual keyboard
// into Chromium, XTest into xterm under XWayland), each inside a D-Bus
// session with the accessibility bus, and inside tests/integration/wayland/
// with_kwin.sh (KDE: Firefox and Chromium through Sorvel's input method when
// SORVEL_KWIN_INPUT_METHOD names it, else through the RemoteDesktop portal;
// XTest into xterm under XWayland):
//   SORVEL_TYPE_TEXT=build/tests/real-apps/sorvel_type_text \
//   [SORVEL_KEYBOARD_KEEPER=build/tests/integration/wayland/keyboard_keeper] \
//   node bench/e2e/typing_apps.mjs [ROUNDS]
// Prints a Markdown table; SORVEL_BENCH_OUT names a JSON file for the figures.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { ChromiumField, FirefoxField, FootBytes, XtermBytes, startSeatKeyboard } from '../../tests/real-apps/apps.mjs';
import { waitFor } from '../../tests/app/webdriver.mjs';

const rounds = Number(process.argv[2] || 10);
const typeText = process.env.SORVEL_TYPE_TEXT;
const wayland = Boolean(process.env.WAYLAND_DISPLAY);
const kde = wayland && process.env.XDG_CURRENT_DESKTOP === 'KDE';
if (!typeText) throw new Error('SORVEL_TYPE_TEXT is not set');

/** The typing server: one process for the whole run, as the program's own typing is. */
class Typist {
  constructor(env) {
    this.proc = spawn(typeText, ['--serve'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.lines = [];
    this.waiting = null;
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      if (this.waiting) { const w = this.waiting; this.waiting = null; w(line); } else this.lines.push(line);
    });
  }

  /** Hands `text` over; answers the typist's own reply once it has typed. */
  type(text) {
    const reply = new Promise((r) => { if (this.lines.length) r(this.lines.shift()); else this.waiting = r; });
    this.proc.stdin.write(`${JSON.stringify(text)}\n`);
    return reply.then((line) => JSON.parse(line));
  }

  stop() { this.proc.stdin.end(); }
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};

/**
 * Types `rounds` short dictations into `app` (`content()` answers what it
 * holds) and answers the figures: release → last character, and the
 * typist's own share (the leading-space rule, the typing calls). A page
 * says itself when it held the text (its reports travel afterwards); a
 * terminal's file is polled every millisecond.
 */
async function measure(name, way, app, content, typist, { latinOnly = false } = {}) {
  const totals = [];
  const prepares = [];
  const typings = [];
  for (let i = 0; i < rounds; i++) {
    // The portal types the layout's characters only.
    const text = latinOnly ? `Dictation ${i}: hello world, how are you.` : `Dictation ${i}: hello world, привет мир.`;
    const before = content().length;
    const start = performance.now();
    const answer = typist.type(text);
    const holds = (value) => value.slice(before).endsWith(text);
    const arrived = await waitFor(() => holds(content()), 10000, 1);
    const end = app.firstHeld ? app.firstHeld(holds) : performance.now();
    const reply = await answer;
    if (!reply.ok) throw new Error(`${name}: ${reply.error}`);
    if (!arrived) throw new Error(`${name}: the text never arrived (${JSON.stringify(content().slice(before))})`);
    totals.push(end - start);
    prepares.push(reply.prepare_ms);
    typings.push(reply.type_ms);
  }
  return {
    name, way, rounds,
    median_ms: percentile(totals, 0.5), max_ms: Math.max(...totals),
    prepare_median_ms: percentile(prepares, 0.5), type_median_ms: percentile(typings, 0.5),
  };
}

const results = [];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-bench-apps-'));
const env = wayland ? process.env : { ...process.env, WAYLAND_DISPLAY: '' };

async function withApp(start, focus, body) {
  const app = await start();
  try {
    if (!(await focus(app))) throw new Error('the application never had the keyboard');
    const typist = new Typist(env);
    try {
      return await body(app, typist);
    } finally {
      typist.stop();
    }
  } finally {
    await app.stop();
  }
}

if (!wayland) {
  for (const [name, Field] of [['Firefox (X11)', FirefoxField], ['Chromium (X11)', ChromiumField]]) {
    if (!Field.available()) continue;
    results.push(await withApp(() => Field.start({ dir, env: { ...env, HOME: dir } }), (b) => b.focus(env),
      (b, typist) => measure(name, 'XTest', b, () => b.value(), typist)));
  }
  if (XtermBytes.available()) {
    results.push(await withApp(() => XtermBytes.start({ dir, env }), (t) => t.focus(env),
      (t, typist) => measure('xterm', 'XTest', t, () => t.bytes(), typist)));
  }
} else if (kde) {
  const way = process.env.SORVEL_KWIN_INPUT_METHOD ? "Sorvel's input method" : 'RemoteDesktop portal';
  for (const [name, Field] of [['Firefox (KDE)', FirefoxField], ['Chromium (KDE)', ChromiumField]]) {
    if (!Field.available()) continue;
    results.push(await withApp(() => Field.start({ dir, env: { ...env, HOME: dir }, wayland: true }), (b) => b.hasKeyboard(),
      (b, typist) => measure(name, way, b, () => b.value(), typist, { latinOnly: !process.env.SORVEL_KWIN_INPUT_METHOD })));
  }
  if (XtermBytes.available() && process.env.DISPLAY) {
    const xFocused = (t) => waitFor(() => spawnSync('xdotool', ['getwindowfocus', 'getwindowname'], { encoding: 'utf8' })
      .stdout.trim() === t.title, 10000);
    results.push(await withApp(() => XtermBytes.start({ dir, env }), xFocused,
      (t, typist) => measure('xterm (KDE, XWayland)', 'XTest', t, () => t.bytes(), typist)));
  }
} else {
  const keyboard = await startSeatKeyboard(process.env.SORVEL_KEYBOARD_KEEPER, 'us');
  const seatKeyArrives = (term) => term.takesSeatKeys(keyboard);
  try {
    if (FirefoxField.available()) {
      results.push(await withApp(() => FirefoxField.start({ dir, env: { ...env, HOME: dir }, wayland: true }),
        async (b) => (await b.hasKeyboard()) && b.keysArrive(() => keyboard.send('key Shift_L')),
        (b, typist) => measure('Firefox (Wayland)', 'input method', b, () => b.value(), typist)));
    }
    if (FootBytes.available()) {
      results.push(await withApp(() => FootBytes.start({ dir, env }), seatKeyArrives,
        (t, typist) => measure('foot', 'input method', t, () => t.bytes(), typist)));
    }
    if (ChromiumField.available()) {
      results.push(await withApp(() => ChromiumField.start({ dir, env: { ...env, HOME: dir }, wayland: true }),
        async (b) => (await b.hasKeyboard()) && b.keysArrive(() => keyboard.send('key Shift_L')),
        (b, typist) => measure('Chromium (Wayland)', 'virtual keyboard', b, () => b.value(), typist)));
    }
    if (XtermBytes.available() && process.env.DISPLAY) {
      results.push(await withApp(() => XtermBytes.start({ dir, env }), seatKeyArrives,
        (t, typist) => measure('xterm (XWayland)', 'XTest', t, () => t.bytes(), typist)));
    }
  } finally {
    keyboard.proc.kill();
  }
}

const ms = (v) => v.toFixed(1);
console.log(`| application | way | release → last character, median / max of ${rounds} | of which the leading-space rule | typing calls |`);
console.log('|---|---|---|---|---|');
for (const r of results) {
  console.log(`| ${r.name} | ${r.way} | ${ms(r.median_ms)} / ${ms(r.max_ms)} ms | ${ms(r.prepare_median_ms)} ms | ${ms(r.type_median_ms)} ms |`);
}
if (process.env.SORVEL_BENCH_OUT) fs.writeFileSync(process.env.SORVEL_BENCH_OUT, JSON.stringify(results, null, 2));
process.exit(0);
