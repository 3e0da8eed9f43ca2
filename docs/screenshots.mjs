// Renders the pictures of the README's "Screens" section with the real
// program: both pages in Sorvel's own WebKitGTK web views, driven through
// WebKitWebDriver under a private Xvfb and D-Bus session.
//
//   node docs/screenshots.mjs [--only=hud|main] [--lang=en|ru] [--scale=2] [--keep]
//
// Writes docs/hud/hud-<state>.png (idle, recording, command, processing,
// done, error) and docs/screens/<screen>-<lang>.png (18 screens, en and ru).
//
// What is real: the program and its native commands, a private sorvel-server
// (accounts, polishing, tickets, feedback) on free loopback ports, and a
// virtual PulseAudio microphone (tests/integration/vmic.sh) fed with
// espeak-ng speech, so the HUD's waveform follows real audio-level events.
// Every screen is reached the way a user reaches it (clicks and typing in
// the page, sign-up against the server, tickets sent through the form).
//
// What is staged, for the picture only:
// - a backdrop colour on the root element while a shot is taken (the windows
//   are transparent; WebKit's snapshot would show black there);
// - the speech recogniser is a small HTTP endpoint in this script, so that
//   "processing" can be held on screen and "error" is a real empty transcript;
// - the HUD's timed return to idle (520 ms after done, 900 ms after an error),
//   the feedback sheet's close 1400 ms after its thank-you and the sign-in
//   screen's hero pill cycle are held while those screens are shot (on a busy
//   machine a shot can take a second or two, and the page paints late);
// - "done" is shown 80 ms into its motion, its CSS transitions paused there:
//   the mint glow is brightest then, and gone once the pill has sunk;
// - between the two launches of a language, store.json's usage count is set
//   to 128 (so the dashboard shows a number and the feedback sheet is due),
//   and the support side marks two tickets "in progress" and "resolved" in
//   the server's database, as an agent would; a few dictations of the day
//   are written into history.json, as the program keeps them.
//
// Needs: build/src/app/sorvel and build/server/sorvel-server (or
// SORVEL_BINARY / SORVEL_SERVER_BINARY), WebKitWebDriver, Xvfb,
// dbus-run-session, pulseaudio, pactl, sox, espeak-ng, sqlite3.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { Driver, freePort, waitFor } from '../tests/app/webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const a = args.find((x) => x.startsWith(`--${name}=`));
  return a ? a.slice(name.length + 3) : fallback;
};

// The pages need a D-Bus session (AT-SPI, WebKit): run inside one.
if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  const r = spawnSync('dbus-run-session', ['--', process.execPath, fileURLToPath(import.meta.url), ...args], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}

const BINARY = process.env.SORVEL_BINARY || path.join(root, 'build/src/app/sorvel');
const SERVER = process.env.SORVEL_SERVER_BINARY || path.join(root, 'build/server/sorvel-server');
const VMIC = path.join(root, 'tests/integration/vmic.sh');
const HUD_DIR = path.join(here, 'hud');
const SCREENS_DIR = path.join(here, 'screens');
const SCALE = Number(option('scale', '2'));
const ONLY = option('only', '');
const LANGS = option('lang', 'en,ru').split(',');
// A quiet desktop behind the transparent windows, for the shots only.
// "done" is shown this far into its transitions.
const DONE_AT_MS = 80;
const BACKDROP = 'linear-gradient(180deg, #7d8ca1 0%, #55627a 100%)';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cleanups = [];

function log(...a) {
  console.log('[screens]', ...a);
}

// ---------------------------------------------------------------------------
// The surroundings: X server, companion server, microphone, recogniser
// ---------------------------------------------------------------------------

async function startXvfb() {
  let n = 90;
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  const size = `${1440 * SCALE}x${900 * SCALE}x24`;
  const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', size, '-nolisten', 'tcp'], { stdio: 'ignore' });
  cleanups.push(() => proc.kill());
  const ok = await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${n}`), 10000, 100);
  if (!ok) throw new Error('Xvfb did not start');
  return `:${n}`;
}

async function startServer(dataDir) {
  const [api, polish, asr] = [await freePort(), await freePort(), await freePort()];
  const proc = spawn(SERVER, ['--data-dir', dataDir, '--api-port', api, '--polish-port', polish, '--asr-port', asr, '--decoders', '1'].map(String), {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (b) => { stderr += b; });
  cleanups.push(() => proc.kill());
  const base = `http://127.0.0.1:${api}`;
  const up = await waitFor(async () => {
    try {
      const res = await fetch(`${base}/api/graphql`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query: '{ __typename }' }),
      });
      return res.ok;
    } catch {
      return false;
    }
  }, 30000, 200);
  if (!up) throw new Error(`sorvel-server did not answer: ${stderr}`);
  return { api: base, polish: `http://127.0.0.1:${polish}`, db: path.join(dataDir, 'sorvel-server.db') };
}

function startMicrophone(dir) {
  const r = spawnSync(VMIC, ['start', dir], { env: { ...process.env, VMIC_OWNER_PID: String(process.pid) }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`virtual microphone: ${r.stderr}`);
  cleanups.push(() => spawnSync(VMIC, ['stop', dir]));
  const line = r.stdout.trim().split('\n').find((l) => l.startsWith('PULSE_SERVER='));
  return line.slice('PULSE_SERVER='.length);
}

function speechFile(dir) {
  const raw = path.join(dir, 'speech-raw.wav');
  const wav = path.join(dir, 'speech.wav');
  let r = spawnSync('espeak-ng', ['-s', '150', '-w', raw, 'Hello Sorvel, this is a short dictation to show the waveform moving with my voice.']);
  if (r.status !== 0) throw new Error('espeak-ng failed');
  r = spawnSync('sox', [raw, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', wav]);
  if (r.status !== 0) throw new Error('sox failed');
  return wav;
}

/** Plays `wav` through the virtual microphone in real time; resolves when played. */
function feed(dir, wav) {
  return new Promise((resolve) => spawn(VMIC, ['feed', dir, wav], { stdio: 'ignore' }).on('exit', resolve));
}

/**
 * A recogniser the script answers by hand: requests wait until `answer` is
 * called. It takes whole recordings only (no streaming while the key is
 * held), so that "processing" lasts until the script answers.
 */
async function startRecogniser() {
  const waiting = [];
  let wake = null;
  const server = http.createServer((req, res) => {
    req.resume();
    if (req.method === 'GET' && req.url === '/health') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ status: 'ok', service: 'transcribe', recognizer: 'ready', languages: ['en'], stream: false }));
      return;
    }
    if (req.method !== 'POST' || req.url !== '/transcribe') {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"detail":"not found"}');
      return;
    }
    req.on('end', () => {
      waiting.push(res);
      if (wake) wake();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  cleanups.push(() => server.close());
  return {
    url: `http://127.0.0.1:${server.address().port}/transcribe`,
    async next(ms = 15000) {
      const end = Date.now() + ms;
      while (!waiting.length) {
        if (Date.now() > end) throw new Error('the program sent no recording to the recogniser');
        await new Promise((r) => { wake = r; setTimeout(r, 100); });
      }
      return waiting.shift();
    },
    answer(res, body) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    },
  };
}

// ---------------------------------------------------------------------------
// Driving a page
// ---------------------------------------------------------------------------

/** A fresh HOME for one run of the program, removed at the end unless --keep. */
function tempHome(name) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `sorvel-shots-${name}-`));
  if (!args.includes('--keep')) cleanups.push(() => fs.rmSync(home, { recursive: true, force: true }));
  return home;
}

function storePath(home) {
  return path.join(home, '.config/app.sorvel.desktop/store.json');
}

function writeStore(home, members) {
  const file = storePath(home);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const current = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
  fs.writeFileSync(file, JSON.stringify({ ...current, ...members }, null, 2), { mode: 0o600 });
}

/** A few dictations of the day in history.json (beside store.json), as they would have been kept. */
function writeHistory(home, lang) {
  const at = Math.floor(Date.now() / 1000);
  const ru = lang === 'ru';
  const entry = (id, minutes, app, text, status, error = '') => ({ id, time: at - minutes * 60, app, raw: text, text, status, error, recording: '' });
  const entries = [
    entry(1, 95, 'Firefox', ru ? 'Встречаемся в четверг в десять.' : 'Let us meet on Thursday at ten.', 'checked'),
    entry(2, 70, 'Terminal', ru ? 'Собрать и запустить тесты.' : 'Build it and run the tests.', 'typed'),
    entry(3, 41, 'Text Editor', ru ? 'Черновик письма для команды.' : 'A draft of the note for the team.', 'not_typed',
      'the field does not hold the text typed'),
    entry(4, 12, '', '', 'recognition_failed', 'remote ASR failed: Could not connect to server'),
    entry(5, 3, 'Chromium', ru ? 'Спасибо, всё получилось!' : 'Thanks, it all worked!', 'checked'),
  ];
  fs.writeFileSync(path.join(path.dirname(storePath(home)), 'history.json'), JSON.stringify({ entries }, null, 2), { mode: 0o600 });
}

async function launch(env) {
  const driver = await Driver.start(env);
  await driver.newSession(BINARY);
  return driver;
}

async function until(driver, script, what, ms = 10000) {
  const ok = await waitFor(() => driver.exec(script), ms, 60);
  if (!ok) throw new Error(`timed out waiting for ${what}`);
  return ok;
}

async function click(driver, selector) {
  const found = await driver.exec(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, [selector]);
  if (!found) throw new Error(`nothing to click at ${selector}`);
}

/** Types into a field as the page sees it: value set, then an input event. */
async function fill(driver, selector, value) {
  const found = await driver.exec(`const el = document.querySelector(arguments[0]); if (!el) return false;
    el.focus(); el.value = arguments[1]; el.dispatchEvent(new Event('input', { bubbles: true })); return true;`, [selector, value]);
  if (!found) throw new Error(`no field at ${selector}`);
}

/** Waits two display frames, so that the last change is painted. */
function painted(driver) {
  return driver.execAsync(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
}

/**
 * Saves a PNG of the current window, drawn over the backdrop. WebKit takes
 * the snapshot at the page's next paint, and a page at rest (no animation
 * running) does not paint again by itself; so while the snapshot is taken the
 * backdrop's last colour stop flips by one unit of blue at every frame, which
 * no eye can see.
 */
async function shot(driver, file) {
  await driver.exec(`document.documentElement.style.setProperty('background', arguments[0], 'important');`, [BACKDROP]);
  await painted(driver);
  await driver.exec(`
    const root = document.documentElement;
    const looks = [arguments[0], arguments[0].replace('#55627a', '#55627b')];
    let n = 0;
    window.__repaint = true;
    const flip = () => {
      if (!window.__repaint) return;
      root.style.setProperty('background', looks[n++ % 2], 'important');
      requestAnimationFrame(flip);
    };
    requestAnimationFrame(flip);`, [BACKDROP]);
  const png = await driver.request('GET', driver.s('/screenshot'));
  await driver.exec(`window.__repaint = false; document.documentElement.style.removeProperty('background');`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.from(png, 'base64'));
  log(path.relative(root, file));
}

// ---------------------------------------------------------------------------
// The HUD
// ---------------------------------------------------------------------------

const hudClass = (driver) => driver.exec(`return document.getElementById('hud').className;`);

async function hudIs(driver, state, ms = 8000) {
  const ok = await waitFor(async () => (await hudClass(driver)) === `hud ${state}`, ms, 20);
  if (!ok) throw new Error(`the HUD shows "${await hudClass(driver)}", expected "hud ${state}"`);
}

function dispatch(driver, event, payload) {
  return driver.exec(`window.__SORVEL_DISPATCH__(arguments[0], arguments[1]);`, [event, payload]);
}

// Holds the page's timers of the given delays (the HUD's 520 and 900 ms
// returns to idle, the feedback sheet's 1400 ms close) until released, so that
// a passing state stays on screen while it is shot, however slow the shot.
function holdTimers(driver, delays) {
  return driver.exec(`
    if (!window.__held) {
      const real = window.setTimeout.bind(window);
      window.__held = [];
      window.setTimeout = (fn, ms, ...rest) => {
        if (window.__holdDelays.includes(ms)) { window.__held.push(() => fn(...rest)); return 0; }
        return real(fn, ms, ...rest);
      };
    }
    window.__holdDelays = arguments[0];`, [delays]);
}

function releaseTimers(driver) {
  return driver.exec(`window.__holdDelays = []; for (const fn of window.__held.splice(0)) fn();`);
}

async function renderHud(env, micDir, wav, recogniser) {
  const home = tempHome('hud');
  // Onboarding done: the audio monitor starts at launch and reads the virtual microphone.
  writeStore(home, { ui_lang: 'en', onboarding_complete: true });
  const driver = await launch({ ...env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') });
  try {
    await driver.focusPage('hud/index.html');
    await until(driver, `return document.readyState === 'complete'`, 'the HUD page');
    const file = (s) => path.join(HUD_DIR, `hud-${s}.png`);
    const audioFlowing = () => until(driver, `return !!window.__sawLevel`, 'audio-level events', 10000);
    await driver.exec(`window.__SORVEL__.listen('audio-level', (e) => { if (e.payload && e.payload.input_seen) window.__sawLevel = true; });`);
    await holdTimers(driver, [520, 900]);

    await sleep(1200);
    await hudIs(driver, 'idle');
    await shot(driver, file('idle'));

    // Recording: a real hold while the microphone hears speech.
    let speaking = feed(micDir, wav);
    await audioFlowing();
    await dispatch(driver, 'ptt-start', false);
    await hudIs(driver, 'recording');
    await sleep(900);
    await hudIs(driver, 'recording');
    await shot(driver, file('recording'));

    // Processing: released; the recording waits at the recogniser.
    await dispatch(driver, 'ptt-stop', null);
    await hudIs(driver, 'processing');
    let request = await recogniser.next();
    await sleep(700);
    await shot(driver, file('processing'));

    // Done: the transcript comes back, is polished and typed; shown 80 ms in.
    await driver.exec(`
      const hud = document.getElementById('hud');
      window.__frozen = false;
      new MutationObserver((_, obs) => {
        if (hud.className !== 'hud done') return;
        obs.disconnect();
        // One frame later every transition into "done" exists (WebKit starts
        // the halo's fade out of the processing pulse a frame late); each is
        // then shown as it is DONE_AT_MS after it began.
        requestAnimationFrame(() => {
          for (const a of document.getAnimations()) {
            a.pause();
            a.currentTime = DONE_AT_MS;
          }
          window.__frozen = true;
        });
      }).observe(hud, { attributes: true, attributeFilter: ['class'] });`.replaceAll('DONE_AT_MS', String(DONE_AT_MS)));
    recogniser.answer(request, { text: 'hello sorvel' });
    await until(driver, `return window.__frozen === true`, 'the done state');
    await hudIs(driver, 'done', 100);
    await shot(driver, file('done'));
    await driver.exec(`for (const a of document.getAnimations()) a.play();`);
    await releaseTimers(driver);
    await hudIs(driver, 'idle');
    await speaking;

    // Command: the command variant of the hold, then an empty transcript: error.
    await holdTimers(driver, [520, 900]);
    speaking = feed(micDir, wav);
    await sleep(300);
    await dispatch(driver, 'ptt-start', true);
    await hudIs(driver, 'command');
    await sleep(900);
    await hudIs(driver, 'command');
    await shot(driver, file('command'));
    await dispatch(driver, 'ptt-stop', null);
    await hudIs(driver, 'processing');
    request = await recogniser.next();
    recogniser.answer(request, { text: '' });
    await hudIs(driver, 'error');
    await sleep(700);
    await shot(driver, file('error'));
    await releaseTimers(driver);
    await hudIs(driver, 'idle');
    await speaking;
  } finally {
    await driver.stop();
  }
}

// ---------------------------------------------------------------------------
// The main window
// ---------------------------------------------------------------------------

const ACCOUNTS = {
  en: {
    name: 'Anna Petrova',
    email: 'anna.petrova@example.com',
    words: ['Sorvel', 'Kubernetes', 'PostgreSQL', 'Anna Karenina', 'TypeScript', 'Nizhny Novgorod'],
    // Sent oldest first; the list shows the newest first.
    tickets: [
      ['How do I change the shortcut?', 'Alt is taken by my window manager. Can I use another key?', 'open'],
      ['Polishing adds extra commas in long sentences', 'Long dictated sentences come back with a comma after almost every word.', 'resolved'],
      ['Dictation stops after a minute', 'When I dictate for a long time, the text ends after about a minute.', 'in_progress'],
    ],
  },
  ru: {
    name: 'Анна Петрова',
    email: 'anna.petrova@example.ru',
    words: ['Sorvel', 'Kubernetes', 'PostgreSQL', 'Анна Каренина', 'TypeScript', 'Нижний Новгород'],
    tickets: [
      ['Как сменить клавишу диктовки?', 'Alt занят оконным менеджером. Можно ли выбрать другую клавишу?', 'open'],
      ['Чистка ставит лишние запятые в длинных фразах', 'В длинных фразах запятая появляется почти после каждого слова.', 'resolved'],
      ['Диктовка обрывается через минуту', 'Если диктовать долго, текст заканчивается примерно через минуту.', 'in_progress'],
    ],
  },
};

const routeIs = (route) => `return !!document.querySelector('#view .screen-${route}')`;

async function screen(driver, lang, name, settle = 600) {
  await sleep(settle);
  await shot(driver, path.join(SCREENS_DIR, `${name}-${lang}.png`));
}

async function gotoTab(driver, route) {
  await click(driver, `#tabbar [data-route="${route}"]`);
  await until(driver, routeIs(route), `the ${route} screen`);
}

function sql(db, statement) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db, statement], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

const quote = (s) => `'${String(s).replace(/'/g, "''")}'`;

async function renderMain(env, lang, server) {
  const account = ACCOUNTS[lang];
  const home = tempHome(lang);
  env = { ...env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  writeStore(home, { ui_lang: lang });

  // First launch: a new installation, signed out.
  let driver = await launch(env);
  try {
    await driver.focusPage('main/main.html');
    await until(driver, routeIs('auth'), 'the sign-in screen');
    // The hero pill above the form alternates every 2.2 s / 1.2 s between its
    // recording and thinking looks; it is held in the recording look (drawn
    // anew by choosing the mode already shown) so the shot is not mid-change.
    await holdTimers(driver, [1200, 2200]);
    await click(driver, '#view [data-mode="register"]');
    await screen(driver, lang, 'register', 1200);

    await click(driver, '#view [data-mode="login"]');
    await until(driver, `return !!document.querySelector('#auth-submit') && !document.querySelector('#f-name')`, 'login mode');
    await screen(driver, lang, 'login', 1200);

    // Sign up against the companion server.
    await click(driver, '#view [data-mode="register"]');
    await until(driver, `return !!document.querySelector('#f-name')`, 'register mode');
    await fill(driver, '#f-name', account.name);
    await fill(driver, '#f-email', account.email);
    await fill(driver, '#f-pass', 'dictation-2025');
    await click(driver, '#auth-submit');
    await until(driver, routeIs('onboarding'), 'onboarding after sign-up');
    await releaseTimers(driver);

    for (let step = 0; step < 6; step++) {
      await until(driver, `return (document.querySelector('.ob-dots .on') === document.querySelectorAll('.ob-dots i')[${step}])`, `onboarding step ${step}`);
      if (step === 2 || step === 3) {
        await until(driver, `const s = document.querySelector('#ob-status'); return !!s && (s.classList.contains('ok') || s.classList.contains('no'));`, 'the permission status');
      }
      await screen(driver, lang, `onboarding-${step}`);
      await click(driver, '#ob-next');
    }
    await until(driver, routeIs('dashboard'), 'the dashboard after onboarding');
    await screen(driver, lang, 'dashboard-empty', 900);

    await gotoTab(driver, 'dictionary');
    await screen(driver, lang, 'dictionary-empty');
    for (const word of [...account.words].reverse()) {
      const before = await driver.exec(`return document.querySelectorAll('#dict-body .chip').length`);
      await fill(driver, '#dict-in', word);
      await click(driver, '#dict-form .btn-add');
      await until(driver, `return document.querySelectorAll('#dict-body .chip').length === ${before + 1}`, `the word ${word}`);
    }
    await screen(driver, lang, 'dictionary');

    // Tickets, sent through the form.
    await gotoTab(driver, 'settings');
    const ticketsShown = `const b = document.querySelector('#tickets'); return !!b && !!b.firstElementChild && b.textContent.trim() !== '…';`;
    await until(driver, ticketsShown, 'the ticket list');
    for (const [i, [subject, message]] of account.tickets.entries()) {
      await click(driver, '#ticket-new');
      await until(driver, `return !document.getElementById('modal').hidden && !!document.querySelector('#tk-subject')`, 'the ticket form');
      if (i === 0) await screen(driver, lang, 'ticket', 700);
      await fill(driver, '#tk-subject', subject);
      await fill(driver, '#tk-message', message);
      await click(driver, '#tk-send');
      await until(driver, `return document.getElementById('modal').hidden`, 'the ticket form to close');
      await until(driver, `return document.querySelectorAll('#tickets .ticket').length === ${i + 1}`, `ticket ${i + 1} in the list`);
    }
    // The support side answers two of them.
    for (const [subject, , status] of account.tickets) {
      if (status !== 'open') sql(server.db, `UPDATE tickets SET status = ${quote(status)} WHERE email = ${quote(account.email)} AND subject = ${quote(subject)};`);
    }
    await gotoTab(driver, 'dashboard');
    await gotoTab(driver, 'settings');
    await until(driver, `return document.querySelectorAll('#tickets .ticket').length === 3 && !!document.querySelector('#tickets .pill.ok')`, 'the answered tickets');
    await until(driver, `return !document.querySelector('#view .cell .pill.no')`, 'the permission cells');
    await screen(driver, lang, 'settings');
    await driver.exec(`const v = document.getElementById('view'); v.scrollTop = v.scrollHeight;`);
    await screen(driver, lang, 'settings-end');

    // Polishing off: the dictionary shows its notice.
    await driver.exec(`document.getElementById('view').scrollTop = 0;`);
    await click(driver, '#polish-toggle');
    await until(driver, `return !document.querySelector('#polish-toggle').classList.contains('on')`, 'polishing off');
    await gotoTab(driver, 'dictionary');
    await until(driver, `return !!document.querySelector('#dict-enable')`, 'the dictionary notice');
    await screen(driver, lang, 'dictionary-off');
    await click(driver, '#dict-enable');
    await until(driver, routeIs('settings'), 'settings from the notice');
    await click(driver, '#polish-toggle');
    await until(driver, `return document.querySelector('#polish-toggle').classList.contains('on')`, 'polishing on');
    await sleep(300);
  } finally {
    await driver.stop();
  }

  // Second launch, many dictations later: the count, and feedback is due.
  await sleep(1000);
  writeStore(home, { usage_total: 128 });
  writeHistory(home, lang);
  driver = await launch(env);
  try {
    await driver.focusPage('main/main.html');
    await until(driver, routeIs('dashboard'), 'the dashboard');
    await until(driver, `return !document.getElementById('modal').hidden && !!document.querySelector('#modal .star')`, 'the feedback sheet');
    await click(driver, '#modal .star[data-n="5"]');
    await until(driver, `return document.querySelectorAll('#fb-tags .tag').length === 5`, 'the feedback tags');
    await click(driver, '#fb-tags .tag:nth-child(1)');
    await click(driver, '#fb-tags .tag:nth-child(3)');
    await fill(driver, '#fb-comment', lang === 'ru' ? 'Пользуюсь каждый день.' : 'I use it every day.');
    await driver.exec(`document.activeElement && document.activeElement.blur();`);
    await screen(driver, lang, 'feedback', 700);
    await holdTimers(driver, [1400]);
    await click(driver, '#fb-send');
    await until(driver, `return !!document.querySelector('#modal .thanks')`, 'the thank-you');
    await screen(driver, lang, 'feedback-thanks', 700);
    await releaseTimers(driver);
    await until(driver, `return document.getElementById('modal').hidden`, 'the sheet to close', 5000);
    await until(driver, `return !!document.querySelector('.stat-num')`, 'the count');
    await screen(driver, lang, 'dashboard', 700);
    await gotoTab(driver, 'history');
    await until(driver, `return document.querySelectorAll('#hist-list > *').length === 5`, 'the history');
    await screen(driver, lang, 'history', 700);
  } finally {
    await driver.stop();
  }
}

// ---------------------------------------------------------------------------

async function main() {
  for (const f of [BINARY, SERVER]) if (!fs.existsSync(f)) throw new Error(`missing ${f}: build it first`);
  const work = fs.mkdtempSync('/tmp/svs-');  // short: the microphone's socket path lives in it
  if (!args.includes('--keep')) cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const display = await startXvfb();
  const server = await startServer(path.join(work, 'server'));
  const recogniser = await startRecogniser();
  const micDir = path.join(work, 'mic');
  const pulse = startMicrophone(micDir);
  const env = {
    ...process.env,
    DISPLAY: display,
    GDK_SCALE: String(SCALE),
    PULSE_SERVER: pulse,
    JACK_NO_START_SERVER: '1',
    SORVEL_API_URL: `${server.api}/api/graphql`,
    SORVEL_ADMIN_URL: `${server.api}/admin-api`,
    SORVEL_FEEDBACK_URL: `${server.api}/admin-api/api/feedback`,
    SORVEL_POLISH_URL: `${server.polish}/enhance`,
    SORVEL_ASR_URL: recogniser.url,
  };
  if (ONLY !== 'main') await renderHud(env, micDir, speechFile(work), recogniser);
  if (ONLY !== 'hud') for (const lang of LANGS) await renderMain(env, lang, server);
}

let code = 0;
try {
  await main();
} catch (err) {
  console.error(err);
  code = 1;
} finally {
  for (const f of cleanups.reverse()) {
    try {
      await f();
    } catch {}
  }
}
process.exit(code);
