// Main window page in headless Chromium, driven through a scripted bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer, launchBrowser, openPage } from './harness.mjs';
import { parseDecorationLayout } from '../../ui/main/decoration-layout.js';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const USER = { id: '1', email: 'ann@example.com', name: 'Ann Lee' };
const payload = (over = {}) => ({
  authed: true, user: USER, usageTotal: 3, polish: true, uiLang: 'en', dictionary: [],
  onboardingComplete: true, feedbackDue: false, version: '0.1.0', ...over,
});
const SIGNED_OUT = payload({ authed: false, user: null });

// Commands answered unless a test says otherwise; anything else stays pending.
const DEFAULTS = {
  set_ui_lang: null, set_polish: null, win_hide: null, win_minimize: null, open_url: null,
  list_tickets: { tickets: [] }, feedback_dismiss: null, request_accessibility_trust: null,
  accessibility_status: false, microphone_status: false, input_monitoring_status: false,
  prepare_microphone_access: false, open_accessibility_settings: null,
  open_microphone_settings: null, open_input_monitoring_settings: null,
  platform_info: { os: 'macos', session: '' }, autostart_status: false, set_autostart: null,
  recognition_languages: { languages: ['en'] },
};

// Runs in the page before its script: fixed answers, rejections and the browser language.
function preset({ answers, reject, nav }) {
  if (nav !== undefined) Object.defineProperty(Navigator.prototype, 'language', { get: () => nav });
  const h = window.__bridge.handlers;
  for (const [name, value] of Object.entries(answers)) h[name] = () => structuredClone(value);
  for (const [name, text] of Object.entries(reject)) {
    h[name] = () => {
      throw text;
    };
  }
}

/** Opens main/main.html with the bridge answering `answers` (app_state = `start`); closes it after the test. */
async function open(t, { start = payload(), answers = {}, reject = {}, nav, wait = '#view .screen' } = {}) {
  const all = { ...DEFAULTS, app_state: start, ...answers };
  for (const name of Object.keys(reject)) delete all[name];
  const { page, context, errors } = await openPage(browser, server.url, 'main/main.html', {
    setup: preset, setupArg: { answers: all, reject, nav },
  });
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, [], 'no script errors in the page');
  });
  await page.waitForSelector(wait);
  await page.evaluate(async () => {
    window.__m = await import(new URL('main.js', location.href).href);
  });
  return page;
}

const calls = (page, name) => page.evaluate((n) => __bridge.calls.filter((c) => c.name === n).map((c) => c.args), name);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const text = (page, sel) => page.textContent(sel).then((s) => s.trim());
const fire = (page, event, value) => page.evaluate(([e, v]) => __bridge.fire(e, v), [event, value]);
// Replaces a command's handler with one of a few kinds: echo the words, reject, or answer an object.
const setHandler = (page, name, kind) => page.evaluate(([n, k]) => {
  __bridge.handlers[n] = { echo: (a) => a.words, reject: () => { throw 'store lock poisoned'; }, ok: () => ({ id: 'x' }) }[k];
}, [name, kind]);
// Chooses a sign-in mode and waits until the screen has focused its first field.
async function authMode(page, mode) {
  await page.click(`.seg [data-mode="${mode}"]`);
  await page.waitForFunction((id) => document.activeElement?.id === id, mode === 'login' ? 'f-email' : 'f-name');
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const route = (page) => page.evaluate(() => window.__m.state.route);

// ---------------------------------------------------------------------------
// Start-up, language, events
// ---------------------------------------------------------------------------

test('first start picks the browser language and stores it once', async (t) => {
  const cases = [
    // browser language, stored uiLang, shown language, set_ui_lang calls
    ['ru-RU', null, 'ru', [{ lang: 'ru' }]],
    ['de-DE', null, 'en', [{ lang: 'en' }]],
    ['', null, 'en', [{ lang: 'en' }]],
    ['ru-RU', 'en', 'en', []],
  ];
  for (const [nav, uiLang, shown, stored] of cases) {
    const page = await open(t, { start: payload({ uiLang }), nav, wait: '#tabbar .tab' });
    assert.equal(await page.getAttribute('html', 'lang'), shown, nav);
    assert.equal(await text(page, '#tabbar .tab.on'), shown === 'ru' ? 'Обзор' : 'Overview');
    assert.deepEqual(await calls(page, 'set_ui_lang'), stored, `${nav} / ${uiLang}`);
  }
});

test('start-up routes by the payload and follows refresh_me', async (t) => {
  const cases = [
    // app_state, refresh_me answer, expected route, expected check
    [{ reject: { app_state: 'store lock poisoned' } }, 'auth', '#f-name'],
    [{ start: payload({ onboardingComplete: false }) }, 'onboarding', '.ob-dots'],
    [{ answers: { refresh_me: SIGNED_OUT } }, 'auth', '.seg [data-mode="login"].on'],
    [{ answers: { refresh_me: payload({ user: { ...USER, name: 'Zoe Kay' } }) } }, 'dashboard', 'text=Hi, Zoe'],
  ];
  for (const [opts, expected, check] of cases) {
    const page = await open(t, opts);
    await page.waitForSelector(check);
    assert.equal(await route(page), expected);
  }
});

test('t falls back to English, then to the key; both languages have the same keys', async (t) => {
  const page = await open(t);
  const r = await page.evaluate(() => {
    const m = window.__m;
    m.MESSAGES.en.onlyEnglish = 'only {x} and {x}';
    m.state.lang = 'ru';
    return {
      fallback: m.t('onlyEnglish', { x: 7 }),
      missing: m.t('noSuchKey'),
      filled: m.t('greet', { name: 'Ann' }),
      ruKeys: Object.keys(m.MESSAGES.ru).filter((k) => k !== 'onlyEnglish').sort(),
      enKeys: Object.keys(m.MESSAGES.en).filter((k) => k !== 'onlyEnglish').sort(),
    };
  });
  assert.equal(r.fallback, 'only 7 and 7');
  assert.equal(r.missing, 'noSuchKey');
  assert.equal(r.filled, 'Привет, Ann');
  assert.deepEqual(r.ruKeys, r.enKeys);
});

test('esc escapes the five characters and empties absent values', async (t) => {
  const page = await open(t);
  const r = await page.evaluate(() => [`<a href="x">'&`, null, undefined, 0].map((v) => window.__m.esc(v)));
  assert.deepEqual(r, ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;', '', '', '0']);
});

test('"session-changed" routes by the new payload', async (t) => {
  const cases = [
    // start, screen before, event payload, expected route, check
    [payload(), 'settings', SIGNED_OUT, 'auth', '.seg [data-mode="login"].on'],
    [SIGNED_OUT, 'auth', payload({ onboardingComplete: false }), 'onboarding', 'text=Step 1 of 6'],
    [SIGNED_OUT, 'auth', payload(), 'dashboard', '#tabbar:not([hidden]) .tab.on'],
    [payload(), 'dictionary', payload({ dictionary: ['Fresh'] }), 'dictionary', '.chip >> text=Fresh'],
  ];
  for (const [start, before, event, expected, check] of cases) {
    const page = await open(t, { start });
    await page.evaluate((r) => window.__m.go(r), before);
    await fire(page, 'session-changed', event);
    await page.waitForSelector(check);
    assert.equal(await route(page), expected);
    assert.equal(await page.isHidden('#tabbar'), !event.authed || expected === 'onboarding');
  }
});

test('"usage-updated" re-renders only the dashboard', async (t) => {
  const page = await open(t, { start: payload({ usageTotal: 4 }) });
  await fire(page, 'usage-updated', payload({ usageTotal: 5 }));
  assert.equal(await text(page, '.stat'), '5 transcriptions');

  await page.click('.tab[data-route="dictionary"]');
  await page.evaluate(() => { document.querySelector('.screen').dataset.mark = 'kept'; });
  await fire(page, 'usage-updated', payload({ usageTotal: 6, dictionary: ['New'] }));
  assert.equal(await page.getAttribute('.screen', 'data-mark'), 'kept');
  assert.equal(await page.$('.chip'), null);
  assert.equal(await page.evaluate(() => window.__m.state.payload.usageTotal), 6);

  await page.click('.tab[data-route="dashboard"]');
  assert.equal(await text(page, '.stat'), '6 transcriptions');
});

test('plural forms in both languages', async (t) => {
  const page = await open(t);
  const counts = [0, 1, 2, 3, 5, 11, 12, 14, 21, 22, 25, 101, 111, 112];
  const r = await page.evaluate((ns) => {
    const m = window.__m;
    const out = {};
    for (const lang of ['ru', 'en']) {
      m.state.lang = lang;
      out[lang] = ns.map((n) => `${n} ${m.wordsWord(n)} / ${m.transWord(n)}`);
    }
    return out;
  }, counts);
  const ru = (n, w, tr) => `${n} ${['слово', 'слова', 'слов'][w]} / ${['транскрипция', 'транскрипции', 'транскрипций'][tr]}`;
  const forms = [2, 0, 1, 1, 2, 2, 2, 2, 0, 1, 2, 0, 2, 2];
  assert.deepEqual(r.ru, counts.map((n, i) => ru(n, forms[i], forms[i])));
  assert.deepEqual(r.en, counts.map((n) => (n === 1 ? '1 word / transcription' : `${n} words / transcriptions`)));
});

test('dashboard: statistics, empty state and plural form on screen', async (t) => {
  const page = await open(t, { start: payload({ usageTotal: 0 }) });
  assert.equal(await text(page, '.stat-empty'), 'Nothing yet — hold ⌥ and say something.');
  const cases = [['en', 1, '1 transcription'], ['ru', 3, '3 транскрипции'], ['ru', 5, '5 транскрипций']];
  for (const [lang, usageTotal, expected] of cases) {
    await page.evaluate((l) => window.__m.setUiLang(l, false), lang);
    await fire(page, 'usage-updated', payload({ usageTotal }));
    assert.equal(await text(page, '.stat'), expected);
  }
});

test('greeting shows the first word of the name, and markup as text', async (t) => {
  const cases = [
    [{ ...USER, name: '  Mary Jane  ' }, 'Hi, Mary'],
    [{ ...USER, name: '' }, 'Hi there'],
    [null, 'Hi there'],
    [{ ...USER, name: '<b>Bob</b><img src=x> Smith' }, 'Hi, <b>Bob</b><img'],
  ];
  const page = await open(t);
  for (const [user, expected] of cases) {
    await fire(page, 'session-changed', payload({ user }));
    assert.equal(await text(page, '.greet'), `${expected} 👋`);
    assert.equal(await page.$$eval('.greet *', (els) => els.length), 1, 'only the wave element');
  }
});

// ---------------------------------------------------------------------------
// Sign-in
// ---------------------------------------------------------------------------

test('sign-in form validation', async (t) => {
  const cases = [
    // mode, name, email, password, shown error, expected call
    ['register', '   ', 'a@b.c', 'secret1', 'Please fill in all fields', null],
    ['register', 'Ann', '', 'secret1', 'Please fill in all fields', null],
    ['login', null, 'a@b.c', '', 'Please fill in all fields', null],
    ['login', null, 'ab.c', 'x', 'Enter a valid email', null],
    ['login', null, '@b.c', 'x', 'Enter a valid email', null],
    ['register', 'Ann', 'a.b@c', 'secret1', 'Enter a valid email', null],
    ['register', 'Ann', 'a@b.c', '12345', 'Password too short (min 6)', null],
    ['login', null, 'a@b.c', '1', '', ['auth_login', { email: 'a@b.c', password: '1' }]],
    ['register', '  Ann Lee ', ' a@b.c ', ' pass word ', '', ['auth_register', { name: 'Ann Lee', email: 'a@b.c', password: ' pass word ' }]],
  ];
  const page = await open(t, { start: SIGNED_OUT });
  const sent = () => page.evaluate(() => __bridge.calls.filter((c) => c.name.startsWith('auth_')).map((c) => [c.name, c.args]));
  for (const [mode, name, email, password, error, expected] of cases) {
    const before = (await sent()).length;
    await authMode(page, mode);
    if (name !== null) await page.fill('#f-name', name);
    await page.fill('#f-email', email);
    await page.fill('#f-pass', password);
    await page.press('#f-pass', 'Enter');
    assert.equal(await text(page, '#auth-err'), error, `${mode} ${email}`);
    assert.deepEqual((await sent()).slice(before), expected ? [expected] : []);
    assert.equal(await page.getAttribute('#auth-submit', 'aria-busy'), expected ? 'true' : null);
  }
});

test('sign-in errors are mapped to messages', async (t) => {
  const cases = [
    ['GraphQL: Invalid Email or Password', 'Wrong email or password'],
    ['invalid email or password (network)', 'Wrong email or password'],
    ['network error: connection refused', "Can't reach the server. Check your connection."],
    ['email already TAKEN', 'That email is already registered'],
    ['no token returned', 'no token returned'],
    ['<i>odd</i>', '<i>odd</i>'],
    ['', "Can't reach the server. Check your connection."],
  ];
  const page = await open(t, { start: SIGNED_OUT });
  await authMode(page, 'login');
  for (const [reply, shown] of cases) {
    await page.evaluate((r) => { __bridge.handlers.auth_login = () => { throw r; }; }, reply);
    await page.fill('#f-email', 'a@b.c');
    await page.fill('#f-pass', 'pw');
    await page.click('#auth-submit');
    await page.waitForSelector('#auth-submit:not(.busy)');
    assert.equal(await text(page, '#auth-err'), shown, reply);
    assert.equal(await page.$('#auth-err *'), null);
  }
});

test('successful sign-in goes to onboarding or the dashboard; mode switch empties fields', async (t) => {
  for (const [done, expected] of [[false, 'onboarding'], [true, 'dashboard']]) {
    const page = await open(t, { start: SIGNED_OUT, answers: { auth_register: payload({ onboardingComplete: done }) } });
    await authMode(page, 'register');
    await page.fill('#f-name', 'Ann');
    await page.fill('#f-email', 'a@b.c');
    await authMode(page, 'login');
    assert.equal(await page.inputValue('#f-email'), '');
    assert.equal(await page.$('#f-name'), null);
    await page.click('.switch .link');
    await page.waitForFunction(() => document.activeElement?.id === 'f-name');
    await page.fill('#f-name', 'Ann');
    await page.fill('#f-email', 'a@b.c');
    await page.fill('#f-pass', 'secret1');
    await page.click('#auth-submit');
    await page.waitForFunction((r) => window.__m.state.route === r, expected);
    assert.equal(await page.isHidden('#tabbar'), expected === 'onboarding');
  }
});

// ---------------------------------------------------------------------------
// Dictionary
// ---------------------------------------------------------------------------

test('dictionary: add, duplicate, trim, remove and a failed save', async (t) => {
  const page = await open(t, { start: payload({ dictionary: ['Alpha', 'beta'] }) });
  await page.click('.tab[data-route="dictionary"]');
  await setHandler(page, 'dict_set', 'echo');
  const chips = () => texts(page, '.chip-word');

  await page.fill('#dict-in', '  Gamma  ');
  await page.press('#dict-in', 'Enter');
  await page.waitForSelector('.chip >> text=Gamma');
  assert.deepEqual(await chips(), ['Gamma', 'Alpha', 'beta']);
  assert.equal(await page.inputValue('#dict-in'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dict-in');
  assert.equal(await text(page, '.dict-count'), '3 words');

  for (const [typed, left] of [['ALPHA', ''], ['   ', '   ']]) {
    await page.fill('#dict-in', typed);
    await page.click('.btn-add');
    assert.equal(await page.inputValue('#dict-in'), left);
  }
  assert.equal((await calls(page, 'dict_set')).length, 1, 'duplicate and blank send nothing');

  await page.click('.chip:has-text("Alpha") .chip-x');
  await page.waitForFunction(() => document.querySelectorAll('.chip').length === 2);
  assert.deepEqual((await calls(page, 'dict_set')).at(-1), { words: ['Gamma', 'beta'] });

  await setHandler(page, 'dict_set', 'reject');
  await page.fill('#dict-in', 'Delta');
  await page.press('#dict-in', 'Enter');
  await page.waitForSelector('.chip >> text=Delta');
  assert.deepEqual(await chips(), ['Delta', 'Gamma', 'beta'], 'the unsaved list is shown');

  await page.evaluate(() => { __bridge.handlers.dict_set = () => ['Delta']; });
  await page.click('.chip:has-text("beta") .chip-x');
  await page.waitForFunction(() => document.querySelectorAll('.chip').length === 1);
  assert.deepEqual(await chips(), ['Delta'], 'the cleaned reply replaces the list');
  assert.equal(await text(page, '.dict-count'), '1 word');
});

test('dictionary chips show markup as text; an empty list shows the empty state', async (t) => {
  const page = await open(t, { start: payload({ dictionary: ['<b>x</b>'] }) });
  await page.click('.tab[data-route="dictionary"]');
  assert.deepEqual(await texts(page, '.chip-word'), ['<b>x</b>']);
  await setHandler(page, 'dict_set', 'echo');
  await page.click('.chip-x');
  await page.waitForSelector('.empty >> text=No words yet. Add names and terms above.');
});

test('the push-to-talk key: the stored choice is shown and a new one is kept', async (t) => {
  const page = await open(t, { start: payload({ pttKey: 'right_ctrl' }), answers: { set_ptt_key: null } });
  await page.click('.tab[data-route="settings"]');
  assert.equal(await page.inputValue('#ptt-key'), 'right_ctrl');
  const options = await page.$$eval('#ptt-key option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options.slice(0, 4), [['alt', 'Alt (either)'], ['right_alt', 'Right Alt'], ['right_ctrl', 'Right Ctrl'], ['f1', 'F1']]);
  assert.deepEqual(options.at(-1), ['off', 'Off (shortcuts and the command line only)']);
  await page.selectOption('#ptt-key', 'f8');
  assert.deepEqual(await calls(page, 'set_ptt_key'), [{ key: 'f8' }]);
  // Away and back: the choice stays.
  await page.click('.tab[data-route="dictionary"]');
  await page.click('.tab[data-route="settings"]');
  assert.equal(await page.inputValue('#ptt-key'), 'f8');
});

test('polishing off shows the notice; its button and the toggle lead back', async (t) => {
  const page = await open(t, { start: payload({ polish: false }) });
  await page.click('.tab[data-route="dictionary"]');
  assert.equal(await text(page, '.callout-text'), 'Dictionary is only used when text cleanup is enabled.');
  assert.equal(await page.$('#dict-in'), null);
  await page.click('#dict-enable');
  assert.equal(await route(page), 'settings');
  assert.equal(await text(page, '#tabbar .tab.on'), 'Settings');

  await page.click('#polish-toggle');
  assert.deepEqual(await calls(page, 'set_polish'), [{ enabled: true }]);
  assert.equal(await page.getAttribute('#polish-toggle', 'aria-checked'), 'true');
  await page.click('.tab[data-route="dictionary"]');
  await page.waitForSelector('#dict-in');
});

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

test('avatar initial rules', async (t) => {
  const page = await open(t);
  const users = [
    [{ name: 'anna', email: 'x@y.z' }, 'A'],
    [{ name: '', email: 'zed@y.z' }, 'Z'],
    [{ name: '', email: '' }, '?'],
    [{ name: '   ', email: 'q@y.z' }, '?'],
    [{ name: ' émile ', email: '' }, 'É'],
    [null, '?'],
  ];
  const got = await page.evaluate((us) => us.map((u) => window.__m.avatarInitial(u)), users.map(([u]) => u));
  assert.deepEqual(got, users.map(([, e]) => e));

  await page.evaluate(() => { window.__m.state.payload.user = { id: '1', name: '', email: 'zed@y.z' }; window.__m.go('settings'); });
  assert.equal(await text(page, '.avatar'), 'Z');
  assert.equal(await text(page, '.profile-name'), '—');
  assert.equal(await text(page, '.profile-email'), 'zed@y.z');
});

test('language switch re-renders settings and stores the choice', async (t) => {
  const page = await open(t);
  await page.click('.tab[data-route="settings"]');
  await page.evaluate(() => { document.querySelector('.screen').dataset.mark = 'kept'; });
  await page.click('[data-lang="en"]');
  assert.equal(await page.getAttribute('.screen', 'data-mark'), 'kept');
  assert.deepEqual(await calls(page, 'set_ui_lang'), []);

  await page.click('[data-lang="ru"]');
  assert.deepEqual(await calls(page, 'set_ui_lang'), [{ lang: 'ru' }]);
  assert.equal(await page.getAttribute('html', 'lang'), 'ru');
  assert.equal(await text(page, '.sec h3'), 'Параметры');
  assert.deepEqual(await texts(page, '#tabbar .tab'), ['Обзор', 'История', 'Словарь', 'Настройки']);
  assert.equal(await route(page), 'settings');
});

test('permission cells, their fix buttons, and the poll stopping when settings is left', async (t) => {
  const page = await open(t, { answers: { accessibility_status: true } });
  await page.click('.tab[data-route="settings"]');
  await page.waitForSelector('#perm-acc .pill.ok');
  assert.equal(await text(page, '#perm-acc'), 'Granted');
  assert.equal(await text(page, '#perm-mic'), 'Fix');
  await page.click('#perm-inp .mini');
  assert.deepEqual(await calls(page, 'open_input_monitoring_settings'), [{}]);

  const polled = async () => (await calls(page, 'accessibility_status')).length;
  const first = await polled();
  await sleep(1700);
  assert.ok((await polled()) > first, 'polled while shown');
  await page.click('.tab[data-route="dashboard"]');
  const left = await polled();
  await sleep(1700);
  assert.equal(await polled(), left, 'no poll after leaving');
});

test('sign-out goes to sign-in in login mode, even when the call fails', async (t) => {
  for (const opts of [{ answers: { auth_logout: SIGNED_OUT } }, { reject: { auth_logout: 'store lock poisoned' } }]) {
    const page = await open(t, opts);
    await page.click('.tab[data-route="settings"]');
    await page.click('#logout');
    await page.waitForSelector('.seg [data-mode="login"].on');
    assert.equal(await text(page, '.auth-title'), 'Welcome back');
  }
});

test('title bar dots, drag region and the site link', async (t) => {
  const page = await open(t);
  assert.notEqual(await page.getAttribute('header.titlebar', 'data-drag-region'), null);
  await page.click('#btn-close');
  await page.click('#btn-min');
  assert.deepEqual(await calls(page, 'win_hide'), [{}]);
  assert.deepEqual(await calls(page, 'win_minimize'), [{}]);
  await page.click('.tab[data-route="settings"]');
  await page.click('[data-act="site"]');
  assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://sorvel.app' }]);
  assert.equal(await text(page, '.about'), 'sorvel.app · Sorvel v0.1.0');
});

// ---------------------------------------------------------------------------
// Window controls
// ---------------------------------------------------------------------------

const CONTROL_IDS = [['close', 'btn-close'], ['minimize', 'btn-min']];
const linuxLayout = (layout) => ({ platform_info: { os: 'linux', session: 'wayland', decoration_layout: layout } });

// The window controls as drawn: the names on each half of the title bar, left to
// right, and the size of each; a control outside the title bar is a failure.
const drawnControls = (page) => page.evaluate((list) => {
  const bar = document.querySelector('header.titlebar').getBoundingClientRect();
  const mid = bar.left + bar.width / 2;
  const drawn = list
    .map(([name, id]) => [name, document.getElementById(id)])
    .filter(([, el]) => el && el.getClientRects().length && getComputedStyle(el).visibility === 'visible')
    .map(([name, el]) => [name, el.getBoundingClientRect()])
    .sort((a, b) => a[1].left - b[1].left);
  const seen = { left: [], right: [], sizes: [], outside: [] };
  for (const [name, r] of drawn) {
    seen[r.left + r.width / 2 < mid ? 'left' : 'right'].push(name);
    seen.sizes.push([name, r.width, r.height]);
    if (r.top < bar.top || r.bottom > bar.bottom || r.left < bar.left || r.right > bar.right) seen.outside.push(name);
  }
  return seen;
}, CONTROL_IDS);

test('the decoration layout parser: sides, order, odd spellings and the fall-back', () => {
  const BOTH = ['minimize', 'close'];
  const cases = [
    // gtk-decoration-layout, buttons on the left, buttons on the right
    ['menu:minimize,maximize,close', [], BOTH],
    ['icon:minimize,maximize,close', [], BOTH],
    ['appmenu:close', [], ['close']],
    ['close,minimize:', ['close', 'minimize'], []],
    ['close', ['close'], []],
    ['minimize:close', ['minimize'], ['close']],
    [' close , maximize ,minimize : ', ['close', 'minimize'], []],
    [':,,spacer,close,,minimize', [], ['close', 'minimize']],
    ['Close:', ['close'], []],
    ['close,minimize:close', ['close', 'minimize'], []],
    ['menu:minimize', [], ['minimize']],
    // Naming neither button, or nothing at all: minimise and close on the right.
    ['icon,menu:maximize,spacer', [], BOTH],
    ['menu:minimize:close', [], BOTH], // one side only: "minimize:close" is no button's name
    ['', [], BOTH],
    [':', [], BOTH],
    [null, [], BOTH],
    [undefined, [], BOTH],
    [42, [], BOTH],
    [['close'], [], BOTH],
    [{ right: ['close'] }, [], BOTH],
  ];
  for (const [layout, left, right] of cases) {
    const got = parseDecorationLayout(layout);
    assert.deepEqual([got.left, got.right], [left, right], JSON.stringify(layout) ?? 'undefined');
  }
});

test('window controls are drawn on the side and in the order of the desktop\'s button layout', async (t) => {
  const BOTH = ['minimize', 'close'];
  const cases = [
    // platform_info answer, buttons on the left, buttons on the right (left to right)
    [linuxLayout('menu:minimize,maximize,close'), [], BOTH],
    [linuxLayout('close,minimize:'), ['close', 'minimize'], []],
    [linuxLayout('appmenu:close'), [], ['close']],
    [linuxLayout('minimize:close'), ['minimize'], ['close']],
    [linuxLayout('close'), ['close'], []],
    [linuxLayout('icon,menu:maximize,spacer'), [], BOTH],
    [{ platform_info: { os: 'linux', session: 'x11' } }, [], BOTH],
    // macOS keeps its two dots at the left whatever the layout says.
    [{ platform_info: { os: 'macos', session: '', decoration_layout: 'menu:minimize,close' } }, ['close', 'minimize'], []],
    // Without a platform_info answer the page is on Linux all the same.
    [{ reject: { platform_info: 'no such command' } }, [], BOTH],
  ];
  for (const [opts, left, right] of cases) {
    const what = JSON.stringify(opts);
    const page = await open(t, opts.reject ? opts : { answers: opts });
    const seen = await drawnControls(page);
    await page.context().close();
    assert.deepEqual([seen.left, seen.right], [left, right], what);
    assert.deepEqual(seen.outside, [], `${what}: inside the title bar`);
    const mac = opts.platform_info?.os === 'macos';
    for (const [name, w, h] of seen.sizes) {
      if (mac) assert.ok(w < 16 && h < 16, `${what}: ${name} is a dot (${w}×${h})`);
      else assert.ok(w >= 24 && h >= 24, `${what}: ${name} is a 24 px target (${w}×${h})`);
    }
  }
});

test('Linux window controls: symbolic icons, their commands by mouse and keyboard, a visible focus', async (t) => {
  const page = await open(t, { answers: linuxLayout('close,minimize:') });
  const look = await page.evaluate((list) => list.map(([name, id]) => {
    const el = document.getElementById(id);
    const st = getComputedStyle(el);
    return { name, svg: el.querySelectorAll('svg').length, text: el.textContent.trim(), radius: parseFloat(st.borderTopLeftRadius) };
  }), CONTROL_IDS);
  for (const c of look) {
    assert.equal(c.svg, 1, `${c.name}: one inline icon`);
    assert.equal(c.text, '', `${c.name}: no glyph or icon font`);
    assert.ok(c.radius >= 6, `${c.name}: rounded (${c.radius} px)`);
  }
  // The controls come first in the keyboard order; Enter and Space press them.
  await page.keyboard.press('Tab');
  const focus = () => page.evaluate(() => {
    const el = document.activeElement;
    const st = getComputedStyle(el);
    return { id: el.id, visible: el.matches(':focus-visible'), outline: st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 1 };
  });
  assert.deepEqual(await focus(), { id: 'btn-close', visible: true, outline: true });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focus(), { id: 'btn-min', visible: true, outline: true });
  await page.keyboard.press('Space');
  assert.deepEqual(await calls(page, 'win_hide'), [{}]);
  assert.deepEqual(await calls(page, 'win_minimize'), [{}]);

  // Resting, hovered and pressed backgrounds differ.
  const bg = () => page.$eval('#btn-min', (el) => getComputedStyle(el).backgroundColor);
  await page.mouse.move(300, 400);
  const rest = await bg();
  await page.hover('#btn-min');
  await page.waitForFunction((r) => getComputedStyle(document.getElementById('btn-min')).backgroundColor !== r, rest);
  const hover = await bg();
  await page.mouse.down();
  await page.waitForFunction((h) => getComputedStyle(document.getElementById('btn-min')).backgroundColor !== h, hover);
  await page.mouse.up();

  assert.deepEqual(await calls(page, 'win_minimize'), [{}, {}], 'the press above was a click');
  await page.click('#btn-close');
  assert.deepEqual(await calls(page, 'win_hide'), [{}, {}]);

});

test('window controls are labelled in the page\'s language and follow a switch', async (t) => {
  const labels = (page) => page.evaluate((list) => list.map(([, id]) => document.getElementById(id).getAttribute('aria-label')), CONTROL_IDS);
  const page = await open(t, { start: payload({ uiLang: 'ru' }), answers: linuxLayout('appmenu:minimize,close') });
  assert.deepEqual(await labels(page), ['Закрыть', 'Свернуть']);
  await page.evaluate(() => window.__m.setUiLang('en'));
  await page.waitForFunction(() => document.getElementById('btn-close').getAttribute('aria-label') === 'Close');
  assert.deepEqual(await labels(page), ['Close', 'Minimize']);
});

// The shell's own page script (src/shell/gtk/bridge.js) over fake WebKit message
// handlers: commands answered from `answers`; commands and drag requests recorded.
function fakeWebKit(answers) {
  const shell = { drags: [], commands: [] };
  window.__shell = shell;
  const reply = (value) => Promise.resolve(JSON.stringify(value));
  window.webkit = {
    messageHandlers: {
      sorvel: {
        postMessage(text) {
          const { command } = JSON.parse(text);
          shell.commands.push(command);
          return reply(Object.hasOwn(answers, command) ? { ok: true, value: answers[command] } : { ok: false, error: `no answer for ${command}` });
        },
      },
      sorvelListen: { postMessage: () => reply(null) },
      sorvelDrag: { postMessage: (text) => shell.drags.push(JSON.parse(text)) },
    },
  };
}

test('the title bar drags the window through the shell\'s bridge; a press on a control does not', async (t) => {
  const shellScript = fs.readFileSync(new URL('../../src/shell/gtk/bridge.js', import.meta.url), 'utf8');
  const answers = {
    ...DEFAULTS, app_state: payload(), refresh_me: payload(), win_hide: 'hidden', win_minimize: 'minimized',
    ...linuxLayout('menu:minimize,maximize,close'),
  };
  const context = await browser.newContext({ viewport: { width: 460, height: 800 } });
  t.after(() => context.close());
  await context.addInitScript(fakeWebKit, answers);
  await context.addInitScript({ content: shellScript });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${server.url}/main/main.html`);
  await page.waitForSelector('#view .screen');
  const drags = () => page.evaluate(() => window.__shell.drags.length);

  // The empty title bar left of the brand, and the brand itself, start a drag.
  const bar = await page.locator('header.titlebar').boundingBox();
  await page.mouse.click(bar.x + 30, bar.y + bar.height / 2);
  await page.click('header .brand', { force: true });
  assert.equal(await drags(), 2, 'the title bar drags');

  // A control takes its own press: no drag, and its command goes to the shell.
  await page.click('#btn-min');
  await page.click('#btn-close');
  assert.equal(await drags(), 2, 'a press on a control starts no drag');
  const sent = await page.evaluate(() => window.__shell.commands.filter((c) => c.startsWith('win_')));
  assert.deepEqual(sent, ['win_minimize', 'win_hide']);
  assert.deepEqual(errors, []);
});

// ---------------------------------------------------------------------------
// Onboarding
// ---------------------------------------------------------------------------

test('onboarding: Back, Next, permission steps and completion', async (t) => {
  const page = await open(t, {
    start: payload({ onboardingComplete: false }),
    answers: { accessibility_status: true, complete_onboarding: payload() },
  });
  const kicker = () => text(page, '.kicker');
  assert.equal(await kicker(), 'Step 1 of 6');
  assert.equal(await page.$('#ob-back'), null);
  await page.click('#ob-next');
  assert.equal(await kicker(), 'Step 2 of 6');
  await page.click('#ob-back');
  assert.equal(await kicker(), 'Step 1 of 6');
  await page.click('#ob-next');
  await page.click('#ob-next');
  await page.waitForSelector('#ob-status.ok >> text=Granted');
  assert.equal((await calls(page, 'request_accessibility_trust')).length, 1);

  await page.click('#ob-next');
  await page.waitForSelector('#ob-status.no >> text=Needs permission');
  await page.waitForFunction(() => __bridge.calls.some((c) => c.name === 'prepare_microphone_access'));
  await page.click('#ob-open');
  assert.deepEqual(await calls(page, 'open_microphone_settings'), [{}]);

  const micPolls = async () => (await calls(page, 'microphone_status')).length;
  await page.click('#ob-next');
  assert.equal(await kicker(), 'Step 5 of 6');
  const left = await micPolls();
  await sleep(1700);
  assert.equal(await micPolls(), left, 'leaving step 4 stops the microphone poll');

  await page.click('#ob-next');
  assert.equal(await page.$('#ob-back'), null);
  assert.equal(await text(page, '#ob-next'), 'Start using Sorvel');
  await page.click('#ob-next');
  await page.waitForSelector('#tabbar:not([hidden])');
  assert.equal(await route(page), 'dashboard');
  assert.equal((await calls(page, 'complete_onboarding')).length, 1);
  assert.equal(await page.evaluate(() => window.__m.state.payload.onboardingComplete), true);
});

test('a failed completion still leaves onboarding for the dashboard', async (t) => {
  const page = await open(t, { start: payload({ onboardingComplete: false }), reject: { complete_onboarding: 'store lock poisoned' } });
  await page.evaluate(() => { window.__m.state.onboardingStep = 5; window.__m.render(); });
  await page.click('#ob-next');
  await page.waitForFunction(() => window.__m.state.route === 'dashboard');
});

// ---------------------------------------------------------------------------
// Feedback sheet
// ---------------------------------------------------------------------------

const SHEET = '#modal:not([hidden]) .sheet';

test('feedback is offered 700 ms after start, once per page lifetime, again after signing out', async (t) => {
  const due = payload({ feedbackDue: true });
  const page = await open(t, { start: due, answers: { auth_logout: SIGNED_OUT, auth_login: due } });
  assert.equal(await page.$(SHEET), null, 'not at once');
  await page.waitForSelector(SHEET, { timeout: 3000 });
  assert.equal(await text(page, '.fb-title'), "How's Sorvel?");

  await page.mouse.click(30, 60);
  assert.notEqual(await page.$(SHEET), null, 'the backdrop does not close it');
  await page.click('.sheet-x');
  assert.equal(await page.isHidden('#modal'), true);
  assert.equal((await calls(page, 'feedback_dismiss')).length, 1);

  await fire(page, 'session-changed', due);
  await page.click('.tab[data-route="settings"]');
  await sleep(1000);
  assert.equal(await page.$(SHEET), null, 'offered once');

  await page.click('#logout');
  await authMode(page, 'login');
  await page.fill('#f-email', 'a@b.c');
  await page.fill('#f-pass', 'pw');
  await page.click('#auth-submit');
  await page.waitForSelector(SHEET, { timeout: 3000 });
});

test('feedback: the band switch clears tags; thanks whatever the reply', async (t) => {
  const cases = [
    // tags picked after switching to 2 stars, submit reply
    [[], { reject: { submit_feedback: 'network down' } }],
    [['Awkward', 'Too slow'], { answers: { submit_feedback: null } }],
  ];
  for (const [picks, opts] of cases) {
    const page = await open(t, { start: payload({ feedbackDue: true }), ...opts });
    await page.waitForSelector(SHEET, { timeout: 3000 });
    await page.click('.star[data-n="5"]');
    assert.equal(await text(page, '#fb-prompt'), 'What do you love most?');
    await page.click('.tag:has-text("Speed")');
    await page.click('.tag:has-text("Accuracy")');
    assert.equal((await page.$$('.tag.on')).length, 2);

    await page.click('.star[data-n="2"]');
    assert.equal(await text(page, '#fb-prompt'), 'What went wrong?');
    assert.deepEqual(await texts(page, '.tag'), ['Recognition errors', 'Too slow', 'Awkward', 'Poor punctuation', 'Bugs / crashes']);
    assert.equal((await page.$$('.tag.on')).length, 0);
    assert.equal(await page.$$eval('.star.lit', (s) => s.length), 2);
    for (const tag of picks) await page.click(`.tag:has-text("${tag}")`);
    await page.fill('#fb-comment', '   ');
    await page.click('#fb-send');

    await page.waitForSelector('.thanks >> text=Thank you!');
    assert.deepEqual(await calls(page, 'submit_feedback'), [{ rating: 2, tags: picks, comment: '   ' }]);
    await page.waitForSelector('#modal', { state: 'hidden', timeout: 3000 });
    assert.deepEqual(await calls(page, 'feedback_dismiss'), []);
  }
});

test('feedback: middle band and Russian tags', async (t) => {
  const page = await open(t, { start: payload({ feedbackDue: true, uiLang: 'ru' }) });
  await page.waitForSelector(SHEET, { timeout: 3000 });
  await page.click('.star[data-n="3"]');
  assert.equal(await text(page, '#fb-prompt'), 'Что можно улучшить?');
  assert.deepEqual(await texts(page, '.tag'), ['Точность', 'Скорость', 'Пунктуация', 'Удобство', 'Стабильность']);
});

// ---------------------------------------------------------------------------
// Support tickets
// ---------------------------------------------------------------------------

test('ticket list: loading, empty, and failed list', async (t) => {
  const page = await open(t);
  await page.evaluate(() => { delete __bridge.handlers.list_tickets; });
  await page.click('.tab[data-route="settings"]');
  assert.equal(await text(page, '#tickets'), '…');
  await page.evaluate(() => __bridge.resolvePending('list_tickets', { tickets: [] }));
  await page.waitForSelector('#tickets >> text=No tickets yet.');

  await page.click('.tab[data-route="dashboard"]');
  await page.evaluate(() => { __bridge.handlers.list_tickets = () => { throw 'ticket list failed: timeout'; }; });
  await page.click('.tab[data-route="settings"]');
  await page.waitForSelector('#tickets >> text=No tickets yet.');
});

test('ticket list: rows, status pills and dates in both languages', async (t) => {
  const noon = Date.UTC(2024, 2, 5, 12) / 1000;
  const tickets = { tickets: [
    { id: '1', subject: 'Open one', status: 'open', created_at: noon },
    { id: '2', subject: 'Working', status: 'in_progress', created_at: noon },
    { id: '3', subject: 'Done', status: 'resolved', created_at: noon },
    { id: '4', subject: 'Shut', status: 'closed', created_at: noon },
    { id: '5', subject: '<b>odd</b>', status: 'weird', created_at: 0 },
    // Names of JavaScript built-ins are unknown statuses like any other.
    { id: '6', subject: 'c', status: 'constructor', created_at: 0 },
    { id: '7', subject: 'p', status: '__proto__', created_at: 0 },
    { id: '8', subject: 's', status: 'toString', created_at: 0 },
  ] };
  const cases = [
    ['en', ['Open', 'In progress', 'Resolved', 'Closed', 'Open', 'Open', 'Open', 'Open'], 'Mar 5'],
    ['ru', ['Открыто', 'В работе', 'Решено', 'Закрыто', 'Открыто', 'Открыто', 'Открыто', 'Открыто'], '5 мар.'],
  ];
  for (const [lang, labels, date] of cases) {
    const page = await open(t, { start: payload({ uiLang: lang }), answers: { list_tickets: tickets } });
    await page.click('.tab[data-route="settings"]');
    await page.waitForSelector('.ticket');
    assert.deepEqual(await texts(page, '.ticket .pill'), labels);
    assert.deepEqual(await page.$$eval('.ticket .pill', (ps) => ps.map((p) => p.classList.contains('ok'))),
      [false, false, true, true, false, false, false, false]);
    assert.deepEqual((await texts(page, '.ticket-subj')).slice(0, 5), ['Open one', 'Working', 'Done', 'Shut', '<b>odd</b>']);
    assert.deepEqual(await texts(page, '.ticket-date'), [date, date, date, date, '', '', '', '']);
  }
});

test('ticket form: empty fields do nothing, a failed creation keeps the form, success reloads', async (t) => {
  const page = await open(t, { reject: { create_ticket: 'ticket create failed: 500' } });
  await page.click('.tab[data-route="settings"]');
  await page.click('#ticket-new');
  await page.waitForFunction(() => document.activeElement?.id === 'tk-subject');
  assert.equal(await text(page, '.sheet-title'), 'New ticket');

  await page.fill('#tk-subject', 'Help');
  await page.fill('#tk-message', '   ');
  await page.click('#tk-send');
  assert.deepEqual(await calls(page, 'create_ticket'), []);
  assert.equal(await page.isHidden('#tk-err'), true);

  await page.fill('#tk-message', ' It broke ');
  await page.click('#tk-send');
  await page.waitForSelector('#tk-err >> text=Could not send. Check your connection.');
  assert.deepEqual(await calls(page, 'create_ticket'), [{ subject: 'Help', message: 'It broke' }]);
  assert.equal(await page.inputValue('#tk-message'), ' It broke ');
  await page.mouse.click(30, 60);
  assert.notEqual(await page.$(SHEET), null, 'the backdrop does not close the form');

  const listed = (await calls(page, 'list_tickets')).length;
  await setHandler(page, 'create_ticket', 'ok');
  await page.click('#tk-send');
  await page.waitForSelector('#modal', { state: 'hidden' });
  await page.waitForFunction((n) => __bridge.calls.filter((c) => c.name === 'list_tickets').length > n, listed);
});

// ---------------------------------------------------------------------------
// Preview outside the shell
// ---------------------------------------------------------------------------

test('without the shell the page runs on its sample data', async (t) => {
  const { page, context, errors } = await openPage(browser, server.url, 'main/main.html', { bridge: false });
  t.after(() => context.close());
  await page.waitForFunction(() => document.activeElement?.id === 'f-name');
  await page.fill('#f-name', 'Preview Person');
  await page.fill('#f-email', 'p@example.com');
  await page.fill('#f-pass', 'secret1');
  await page.click('#auth-submit');
  await page.waitForSelector('.ob-dots');
  for (let i = 0; i < 6; i++) await page.click('#ob-next');
  await page.waitForSelector('.greet >> text=Preview');
  await page.click('.tab[data-route="settings"]');
  await page.waitForSelector('.ticket');
  // The words while speaking: on in the sample data, and the switch is kept there.
  assert.equal(await page.getAttribute('#live-words-toggle', 'aria-checked'), 'true');
  await page.click('#live-words-toggle');
  assert.equal(await page.getAttribute('#live-words-toggle', 'aria-checked'), 'false');
  const kept = () => page.evaluate(async () => {
    const { bridge } = await import(new URL('bridge.js', location.href).href);
    return (await bridge.invoke('app_state')).liveWords;
  });
  assert.equal(await kept(), false);
  await page.click('#live-words-toggle');
  assert.equal(await kept(), true);
  await page.click('.tab[data-route="history"]');
  await page.waitForSelector('.hist');
  assert.deepEqual(errors, []);
});

test('the background bloom drifts through its four points over 22 s and rests under reduced motion', async (t) => {
  const page = await open(t);
  const looks = await page.evaluate(async () => {
    const { bloomAt } = await import(new URL('../shared/bloom.js', location.href).href);
    return [0, 2750, 5500, 11000, 16500, 22000].map((ms) => bloomAt(ms));
  });
  assert.deepEqual(looks, [
    { transform: 'translate(0.0px, 0.0px) scale(1.000)', opacity: '0.55' },
    { transform: 'translate(-30.0px, 35.0px) scale(1.090)', opacity: '0.70' },
    { transform: 'translate(-60.0px, 70.0px) scale(1.180)', opacity: '0.85' },
    { transform: 'translate(40.0px, 150.0px) scale(0.920)', opacity: '0.60' },
    { transform: 'translate(70.0px, 40.0px) scale(1.120)', opacity: '0.80' },
    { transform: 'translate(0.0px, 0.0px) scale(1.000)', opacity: '0.55' },
  ]);
  const bloom = () => page.evaluate(() => {
    const el = document.querySelector('#win > .bloom');
    return { transform: el.style.transform, opacity: el.style.opacity };
  });
  await page.waitForFunction(() => document.querySelector('#win > .bloom').style.transform !== '');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.waitForTimeout(500);
  const rest = await bloom();
  assert.deepEqual(rest, { transform: 'translate(0px, 0px) scale(1)', opacity: '0.55' });
  await page.waitForTimeout(500);
  assert.deepEqual(await bloom(), rest, 'no drift under reduced motion');
});

test('decorative loops pause on their resting frame while the window is not focused, and resume', async (t) => {
  const page = await open(t, { start: SIGNED_OUT, wait: '.hero' });
  // The window loses the focus (another window in front): what the page sees.
  const setFocus = (focused) => page.evaluate((f) => {
    Document.prototype.hasFocus = () => f;
    window.dispatchEvent(new Event(f ? 'focus' : 'blur'));
  }, focused);
  const look = () => page.evaluate(() => ({
    resting: document.documentElement.classList.contains('at-rest'),
    thinking: document.querySelector('.hero').classList.contains('thinking'),
    bars: getComputedStyle(document.querySelector('.hero-bars i')).animationName,
    bloom: document.querySelector('#win > .bloom').style.transform,
  }));
  await setFocus(true);
  assert.deepEqual((await look()).bars, 'bar');

  await setFocus(false);
  const rest = await look();
  assert.deepEqual(rest, { resting: true, thinking: false, bars: 'none', bloom: 'translate(0px, 0px) scale(1)' });
  // Still after the hero's own 2.2 s turn and several bloom steps.
  await page.waitForTimeout(2600);
  assert.deepEqual(await look(), rest);

  await setFocus(true);
  await page.waitForFunction(() => !document.documentElement.classList.contains('at-rest'));
  assert.equal((await look()).bars, 'bar');
  await page.waitForFunction(() => document.querySelector('.hero').classList.contains('thinking'), null, { timeout: 3000 });
});

// ---------------------------------------------------------------------------
// Platform words and start at login
// ---------------------------------------------------------------------------

// What only a Mac has: a Linux text must name none of these.
const MAC_WORDS = /macOS|\bMac\b|⌥|Applications|xattr|System Settings/;
const LINUX = (session) => ({ platform_info: { os: 'linux', session } });

test('platform tables: both languages complete, and no Linux text names macOS things', async (t) => {
  const page = await open(t);
  const r = await page.evaluate(async () => {
    const m = window.__m;
    const { PLATFORM_TEXTS } = await import(new URL('../shared/platform-text.js', location.href).href);
    const extra = ['keyCap', 'obTrustCode', 'obTrustSource', 'obTrustSession', 'obTrustSessionCode',
      'helpRun', 'cmdAccessibility', 'cmdMicrophone', 'cmdInputMon'];
    const keys = (o) => Object.keys(o).sort();
    const tables = Object.entries(PLATFORM_TEXTS).map(([name, table]) => ({
      name, ru: keys(table.ru), en: keys(table.en),
      unknown: keys(table.en).filter((k) => !(k in m.MESSAGES.en) && !extra.includes(k)),
    }));
    // Every text a Linux page can show, in both languages and both sessions.
    const shown = [];
    for (const [session, desktop] of [['x11', undefined], ['wayland', undefined], ['wayland', 'kde'], ['x11', 'kde']]) {
      m.setPlatform({ os: 'linux', session, desktop });
      for (const lang of ['en', 'ru']) {
        m.state.lang = lang;
        for (const key of [...Object.keys(m.MESSAGES.en), ...extra]) shown.push({ session, desktop, lang, key, text: m.t(key) });
      }
    }
    // KDE on Wayland names where its input method is chosen; its X11 session has nothing to choose.
    const hint = (session, desktop) => shown.find((x) => x.session === session && x.desktop === desktop && x.lang === 'en' && x.key === 'obAccHint').text;
    const kde = { wayland: hint('wayland', 'kde'), plainWayland: hint('wayland', undefined), x11: hint('x11', 'kde'), plainX11: hint('x11', undefined) };
    m.setPlatform({ os: 'macos' });
    m.state.lang = 'en';
    const mac = ['keyCap', 'obTrustCode', 'obTrust1'].map((k) => m.t(k));
    m.setPlatform(null);
    const unknownPlatform = m.t('keyCap');
    return { tables, shown, mac, unknownPlatform, kde, sessions: [keys(PLATFORM_TEXTS['linux-x11'].en), keys(PLATFORM_TEXTS['linux-wayland'].en)] };
  });
  for (const table of r.tables) {
    assert.deepEqual(table.ru, table.en, `${table.name}: both languages have the same keys`);
    assert.deepEqual(table.unknown, [], `${table.name}: every key overrides a message or is a platform key`);
  }
  assert.deepEqual(r.sessions[0], r.sessions[1], 'both Linux sessions give the same keys');
  // KDE's own settings application is called System Settings too.
  const leaks = r.shown.filter((s) => MAC_WORDS.test(s.desktop === 'kde' ? s.text.replace(/^KDE: |System Settings ›/g, '') : s.text));
  assert.deepEqual(leaks, [], 'no Linux text names macOS things');
  assert.deepEqual(r.shown.filter((s) => s.text === s.key && !s.key.startsWith('cmd')), [], 'every Linux key has a text');
  assert.deepEqual(r.mac, ['⌥', 'xattr -cr /Applications/Sorvel.app', 'Drag Sorvel into Applications']);
  assert.equal(r.unknownPlatform, '⌥', 'without platform_info the message table keeps its words');
  assert.match(r.kde.wayland, /System Settings › Keyboard › Virtual Keyboard › Sorvel/);
  assert.notEqual(r.kde.plainWayland, r.kde.wayland);
  assert.equal(r.kde.x11, r.kde.plainX11, 'KDE under X11 has no input method to choose');
});

test('Linux screens: the key cap reads Alt, the set-up step fits the session, nothing names macOS', async (t) => {
  // Until companion_service answers, the step names the package's system service.
  const SERVICE = 'sudo systemctl enable --now sorvel-server';
  const cases = [
    // session, language, key cap, set-up commands, a label of the permission list
    ['x11', 'en', 'Alt', [SERVICE], 'Keyboard access'],
    ['wayland', 'en', 'Alt', [SERVICE, 'sudo usermod -aG input $USER'], 'Keyboard access'],
    ['x11', 'ru', 'Alt', [SERVICE], 'Клавиатура'],
    ['wayland', 'ru', 'Alt', [SERVICE, 'sudo usermod -aG input $USER'], 'Клавиатура'],
  ];
  for (const [session, lang, cap, commands, label] of cases) {
    const what = `${session} ${lang}`;
    const page = await open(t, { start: payload({ uiLang: lang, usageTotal: 0, onboardingComplete: false }), answers: LINUX(session) });
    const seen = [];
    const look = async () => seen.push(await page.evaluate(() => document.getElementById('win').innerText));
    for (let step = 0; step < 6; step++) {
      await page.evaluate((n) => { window.__m.state.onboardingStep = n; window.__m.go('onboarding'); }, step);
      if (step === 0) assert.equal(await text(page, '.tip kbd.keycap'), cap, what);
      if (step === 1) assert.deepEqual(await texts(page, '.ob-list code'), commands, what);
      await look();
    }
    for (const r of ['dashboard', 'history', 'dictionary', 'settings']) {
      await page.evaluate((to) => window.__m.go(to), r);
      await look();
    }
    assert.ok((await texts(page, '.row-label')).includes(label), what);
    await page.evaluate(() => window.__m.go('dashboard'));
    assert.equal(await text(page, '.tip kbd.keycap'), cap, what);
    const leaks = seen.filter((s) => MAC_WORDS.test(s));
    assert.deepEqual(leaks, [], `${what}: no screen names macOS things`);
  }
});

test('the recognition languages shown are the ones the service says, never more', async (t) => {
  const cases = [
    // what the service answers (or rejects with), the language, the pill, the words
    ['the built-in engine', { languages: ['en'] }, 'en', 'EN', 'English'],
    ['the built-in engine, in Russian', { languages: ['en'] }, 'ru', 'EN', 'Английский'],
    ['an upstream told two languages', { languages: ['ru', 'en'] }, 'en', 'RU + EN', 'Russian, English'],
    ['an upstream that detects the language', { languages: [] }, 'en', 'AUTO', 'Detected by the recognition service'],
    ['a language without a name here', { languages: ['tt'] }, 'en', 'TT', 'TT'],
    ['the service not reachable', null, 'en', '—', 'The recognition service did not say its languages'],
  ];
  for (const [what, answer, lang, pill, words] of cases) {
    const page = await open(t, {
      start: payload({ uiLang: lang }),
      ...(answer ? { answers: { recognition_languages: answer } } : { reject: { recognition_languages: 'not reachable' } }),
    });
    await page.waitForFunction((p) => document.querySelector('.badge[data-langs]')?.textContent === p, pill);
    await page.evaluate(() => window.__m.go('settings'));
    await page.waitForFunction((w) => document.querySelector('.row-sub[data-langs]')?.textContent === w, words);
    assert.equal(await text(page, '.pill[data-langs]'), pill, what);
  }
});

test('Linux onboarding says a missing microphone is missing, not a permission', async (t) => {
  for (const [lang, words] of [['en', 'No microphone found'], ['ru', 'Микрофон не найден']]) {
    const page = await open(t, {
      start: payload({ uiLang: lang, onboardingComplete: false }), answers: { ...LINUX('x11'), microphone_status: false },
    });
    await page.evaluate(() => { window.__m.state.onboardingStep = 3; window.__m.go('onboarding'); });
    await page.waitForSelector(`#ob-status.no >> text=${words}`);
  }
});

test('Linux texts name the push-to-talk key the user chose', async (t) => {
  const cases = [
    // language, stored key, key cap, the empty dashboard's words
    ['en', 'f8', 'F8', 'Nothing yet — hold F8 and say something.'],
    ['ru', 'right_alt', 'правый Alt', 'Пока пусто — зажмите правый Alt и скажите что-нибудь.'],
    ['en', 'off', 'Alt+Space', 'Nothing yet — hold Alt+Space and say something.'],
    ['en', 'nonsense', 'Alt', 'Nothing yet — hold Alt and say something.'],
  ];
  for (const [lang, key, cap, empty] of cases) {
    const page = await open(t, {
      start: payload({ uiLang: lang, usageTotal: 0, pttKey: key }), answers: { ...LINUX('x11'), set_ptt_key: null },
    });
    await page.evaluate(() => window.__m.go('dashboard'));
    assert.equal(await text(page, '.tip kbd.keycap'), cap, key);
    assert.equal(await text(page, '.stat-empty'), empty, key);
  }
  // A new choice in Settings is what the other screens name.
  const page = await open(t, { start: payload({ usageTotal: 0 }), answers: { ...LINUX('x11'), set_ptt_key: null } });
  await page.click('.tab[data-route="settings"]');
  await page.selectOption('#ptt-key', 'right_ctrl');
  await page.evaluate(() => window.__m.go('dashboard'));
  assert.equal(await text(page, '.tip kbd.keycap'), 'Right Ctrl');
});

test('onboarding reads right: the command belongs to its step, the last step names its button once, Russian words', async (t) => {
  for (const lang of ['en', 'ru']) {
    const page = await open(t, { start: payload({ uiLang: lang, onboardingComplete: false }), answers: LINUX('x11') });
    await page.evaluate(() => { window.__m.state.onboardingStep = 1; window.__m.go('onboarding'); });
    assert.equal(await page.$$eval('.ob-list > li', (l) => l.length), 2, `${lang}: two numbered items`);
    assert.equal(await page.$$eval('.ob-list > li:nth-child(2) code', (c) => c.length), 1, `${lang}: the command is in item 2`);
    const trust = await text(page, '.ob-list > li:nth-child(2)');
    assert.doesNotMatch(trust, /already does|уже сделал/, `${lang}: ./run users are not told the package did it`);
    await page.evaluate(() => { window.__m.state.onboardingStep = 5; window.__m.go('onboarding'); });
    const win = await page.evaluate(() => document.getElementById('win').innerText);
    const start = lang === 'en' ? 'Start using Sorvel' : 'Начать пользоваться';
    assert.equal(win.split(start).length - 1, 1, `${lang}: "${start}" shown once`);
    await page.evaluate(() => { window.__m.state.onboardingStep = 4; window.__m.go('onboarding'); });
    if (lang === 'ru') {
      assert.doesNotMatch(await text(page, '.sub'), /пилюл/);
      assert.notEqual(await page.evaluate(() => window.__m.t('email')), 'Email');
    }
  }
});

test('macOS keeps the specified words and its key cap', async (t) => {
  const page = await open(t, { start: payload({ onboardingComplete: false }) });
  assert.equal(await text(page, '.tip kbd.keycap'), '⌥');
  await page.click('#ob-next');
  assert.deepEqual(await texts(page, '.ob-list li'), [
    'Drag Sorvel into Applications', 'Right-click → Open → Open (not double-click)', 'xattr -cr /Applications/Sorvel.app']);
});

test('Linux "Open Settings": the command to run, the desktop settings, or help when they are missing', async (t) => {
  const SHEET_CODE = '#modal:not([hidden]) .help code';
  // Wayland keyboard access is granted by a command: the sheet shows it and no settings program starts.
  let page = await open(t, { answers: LINUX('wayland') });
  await page.click('.tab[data-route="settings"]');
  await page.click('#perm-inp .mini');
  await page.waitForSelector(SHEET_CODE);
  assert.equal(await text(page, SHEET_CODE), 'sudo usermod -aG input $USER');
  assert.equal(await text(page, '.help .sheet-title'), 'Keyboard access');
  assert.deepEqual(await calls(page, 'open_input_monitoring_settings'), []);
  await page.click('.sheet-x');
  assert.equal(await page.getAttribute('#modal', 'hidden'), '');

  // The microphone opens the desktop's sound settings; no sheet when they opened.
  await page.click('#perm-mic .mini');
  assert.deepEqual(await calls(page, 'open_microphone_settings'), [{}]);
  await sleep(100);
  assert.equal(await page.$('#modal:not([hidden])'), null);

  // No settings program: the sheet explains, without a command.
  page = await open(t, { answers: LINUX('x11'), reject: { open_microphone_settings: 'no settings program found' } });
  await page.click('.tab[data-route="settings"]');
  await page.click('#perm-mic .mini');
  await page.waitForSelector('#modal:not([hidden]) .help');
  assert.equal(await text(page, '.help .hint'), 'Granted when a microphone is connected (Sound settings)');
  assert.equal(await page.$(SHEET_CODE), null);
});

test('start at login: the switch shows the entry, writes it, and shows the result', async (t) => {
  const page = await open(t, { answers: { autostart_status: true } });
  await page.click('.tab[data-route="settings"]');
  const sw = '#autostart-toggle';
  await page.waitForSelector(`${sw}.on[aria-checked="true"]`);
  assert.ok((await texts(page, '.row-label')).includes('Start at login'));
  // Off: the entry is removed and the status read again.
  await page.evaluate(() => { __bridge.handlers.autostart_status = () => false; });
  await page.click(sw);
  await page.waitForFunction(() => __bridge.calls.filter((c) => c.name === 'autostart_status').length >= 2);
  assert.deepEqual(await calls(page, 'set_autostart'), [{ enabled: false }]);
  await page.waitForSelector(`${sw}:not(.on)[aria-checked="false"]`);
  // A failed write shows what is really there.
  await page.evaluate(() => { __bridge.handlers.set_autostart = () => { throw 'cannot write'; }; });
  await page.click(sw);
  await page.waitForFunction(() => __bridge.calls.filter((c) => c.name === 'autostart_status').length >= 3);
  await page.waitForSelector(`${sw}:not(.on)`);
  assert.deepEqual(await calls(page, 'set_autostart'), [{ enabled: false }, { enabled: true }]);
});

// ---------------------------------------------------------------------------
// The microphone choice, the level meter and the companion service
// ---------------------------------------------------------------------------

const BUILTIN = { id: 'alsa_input.pci-0000_00_1f.3.analog-stereo', name: 'Built-in Audio Analog Stereo', default: true, selected: false };
const YETI = { id: 'alsa_input.usb-Blue_Yeti-00.analog-stereo', name: 'Yeti <b>Stereo</b>', default: false, selected: true };
const unselected = (d) => ({ ...d, selected: false });
const MIC = '#mic-device';
// Waits until the microphone list holds the device `id` (options are never "visible" to the driver).
const listed = (page, id) => page.waitForSelector(`${MIC} option[value="${id}"]`, { state: 'attached' });
const options = (page) => page.$$eval(`${MIC} option`, (os) => os.map((o) => [o.value, o.textContent]));
const openSettings = async (t, opts) => {
  const page = await open(t, opts);
  await page.click('.tab[data-route="settings"]');
  return page;
};

test('Settings › Microphone lists the devices with the default entry and shows the choice in force', async (t) => {
  const cases = [
    // language, audio_devices answer, the options, the value shown
    ['en', [BUILTIN, YETI], [['', 'Default — Built-in Audio Analog Stereo'], [BUILTIN.id, BUILTIN.name], [YETI.id, 'Yeti <b>Stereo</b>']], YETI.id],
    ['ru', [BUILTIN, unselected(YETI)], [['', 'По умолчанию — Built-in Audio Analog Stereo'], [BUILTIN.id, BUILTIN.name], [YETI.id, YETI.name]], ''],
    ['en', [unselected(YETI)], [['', 'Default'], [YETI.id, YETI.name]], ''],
  ];
  for (const [lang, devices, shown, value] of cases) {
    const page = await openSettings(t, { start: payload({ uiLang: lang }), answers: { audio_devices: devices } });
    await page.waitForFunction((n) => document.querySelectorAll('#mic-device option').length === n, shown.length);
    assert.deepEqual(await options(page), shown, lang);
    assert.equal(await page.inputValue(MIC), value, lang);
    assert.equal(await page.getAttribute(MIC, 'aria-label'), lang === 'ru' ? 'Микрофон' : 'Microphone');
  }
  // A change is kept by the native side; the default entry is the empty id.
  const page = await openSettings(t, { answers: { audio_devices: [BUILTIN, YETI], set_audio_device: null } });
  await listed(page, BUILTIN.id);
  await page.selectOption(MIC, BUILTIN.id);
  await page.selectOption(MIC, '');
  assert.deepEqual(await calls(page, 'set_audio_device'), [{ id: BUILTIN.id }, { id: '' }]);
  assert.equal(await page.inputValue(MIC), '');
});

test('a refused microphone change says why and shows the choice in force again', async (t) => {
  const cases = [
    // language, the native error, the words in the row
    ['en', `no such input device: ${BUILTIN.id}`, 'This microphone is no longer connected'],
    ['en', 'no sound server: Connection refused', 'The sound server is not reachable'],
    ['ru', `not an input device: ${BUILTIN.id}`, 'Это устройство не записывает звук'],
    ['ru', 'store lock poisoned', 'Не удалось сменить микрофон'],
  ];
  for (const [lang, error, words] of cases) {
    const page = await openSettings(t, {
      start: payload({ uiLang: lang }), answers: { audio_devices: [BUILTIN, YETI] }, reject: { set_audio_device: error },
    });
    await listed(page, BUILTIN.id);
    const usual = await text(page, '#mic-note');
    await page.selectOption(MIC, BUILTIN.id);
    await page.waitForSelector(`#mic-note.warn >> text=${words}`);
    assert.equal(await page.inputValue(MIC), YETI.id, error);
    assert.deepEqual(await calls(page, 'set_audio_device'), [{ id: BUILTIN.id }]);
    // The next change that works takes the warning away.
    await page.evaluate(() => { __bridge.handlers.set_audio_device = () => null; });
    await page.selectOption(MIC, '');
    await page.waitForSelector('#mic-note:not(.warn)');
    assert.equal(await text(page, '#mic-note'), usual);
    assert.equal(await page.inputValue(MIC), '');
  }
});

test('the level meter follows "audio-level" only while Settings is on screen', async (t) => {
  const page = await open(t, { answers: { audio_devices: [BUILTIN] } });
  const listeners = () => page.evaluate(() => __bridge.listenerCount('audio-level'));
  const settle = (n) => page.waitForFunction((c) => __bridge.listenerCount('audio-level') === c, n);
  assert.equal(await listeners(), 0, 'no levels on the dashboard');
  await page.click('.tab[data-route="settings"]');
  await settle(1);
  const meter = async () => page.$eval('#mic-meter', (m) => [m.getAttribute('role'), m.getAttribute('aria-valuenow'), m.firstElementChild.style.transform]);
  const levels = [
    // the level sent, aria-valuenow, the bar's scale
    [0.5, '50', 'scaleX(0.5)'],
    [0.034, '3', 'scaleX(0.034)'],
    [1.7, '100', 'scaleX(1)'],
    [-0.2, '0', 'scaleX(0)'],
    ['loud', '0', 'scaleX(0)'],
  ];
  for (const [level, now, scale] of levels) {
    await fire(page, 'audio-level', { level, input_seen: true, rms: 0.1, peak: 0.2 });
    assert.deepEqual(await meter(), ['meter', now, scale], String(level));
  }
  assert.equal(await page.getAttribute('#mic-meter', 'aria-valuemax'), '100');
  // Redrawn in the other language: still one listener.
  await page.click('[data-lang="ru"]');
  await page.waitForSelector('html[lang="ru"]');
  await sleep(50);
  assert.equal(await listeners(), 1, 'one listener after a redraw');
  await page.click('.tab[data-route="dashboard"]');
  await settle(0);
  await page.click('.tab[data-route="settings"]');
  await settle(1);
  // A hidden window shows nothing: it stops listening, and starts again when shown.
  const visibility = (v) => page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
    document.dispatchEvent(new Event('visibilitychange'));
  }, v);
  await visibility('hidden');
  await settle(0);
  await visibility('visible');
  await settle(1);
});

test('a kept microphone that is not connected is named; an unreachable sound server leaves only the default', async (t) => {
  const cases = [
    // language, when the event comes ('before' Settings, 'on' it, or none), audio_devices rejection, the row's words, the options
    ['en', 'on', null, 'usb-Old_Mic is not connected — using the default', 3],
    ['ru', 'before', null, 'usb-Old_Mic не подключён — используется микрофон по умолчанию', 3],
    ['en', null, 'no sound server: Connection refused', 'The sound server is not reachable', [['', 'Default']]],
    ['ru', null, 'no sound server: Connection refused', 'Звуковой сервер недоступен', [['', 'По умолчанию']]],
  ];
  for (const [lang, when, rejection, words, shown] of cases) {
    const page = await open(t, {
      start: payload({ uiLang: lang }),
      ...(rejection ? { reject: { audio_devices: rejection } } : { answers: { audio_devices: [BUILTIN, unselected(YETI)] } }),
    });
    if (when === 'before') await fire(page, 'audio-device-missing', 'usb-Old_Mic');
    await page.click('.tab[data-route="settings"]');
    if (when === 'on') {
      await listed(page, BUILTIN.id);
      assert.equal(await page.$('#mic-note.warn'), null, 'nothing said before the event');
      await fire(page, 'audio-device-missing', 'usb-Old_Mic');
    }
    await page.waitForSelector(`#mic-note.warn >> text=${words}`);
    if (Array.isArray(shown)) assert.deepEqual(await options(page), shown);
    else assert.equal((await options(page)).length, shown, 'the default and the two devices');
    assert.equal(await page.inputValue(MIC), '');
  }
  // The kept microphone opened again: the warning goes.
  const page = await openSettings(t, { answers: { audio_devices: [BUILTIN] } });
  await fire(page, 'audio-device-missing', 'usb-Old_Mic');
  await page.waitForSelector('#mic-note.warn');
  await fire(page, 'audio-ready', { device_name: 'Old Mic', device_id: 'usb-Old_Mic', channels: 1, sample_rate: 48000, sample_format: 'f32' });
  await page.waitForSelector('#mic-note:not(.warn)');
});

test('Linux onboarding names the microphone it found', async (t) => {
  const cases = [
    // platform, language, audio_devices answer (null: it rejects), the status words
    [LINUX('x11'), 'en', [BUILTIN, YETI], 'Found: Yeti <b>Stereo</b>'],
    [LINUX('wayland'), 'ru', [BUILTIN, unselected(YETI)], 'Найден: Built-in Audio Analog Stereo'],
    [LINUX('x11'), 'en', null, 'Granted'],
    [{}, 'en', [BUILTIN], 'Granted'],
  ];
  for (const [platform, lang, devices, words] of cases) {
    const page = await open(t, {
      start: payload({ uiLang: lang, onboardingComplete: false }),
      answers: { ...platform, microphone_status: true, ...(devices ? { audio_devices: devices } : {}) },
      ...(devices ? {} : { reject: { audio_devices: 'no sound server: Connection refused' } }),
    });
    await page.evaluate(() => { window.__m.state.onboardingStep = 3; window.__m.go('onboarding'); });
    await page.waitForSelector('#ob-status.ok');
    await page.waitForFunction((w) => document.querySelector('#ob-status').textContent.trim() === w, words);
  }
});

test('the Linux service step follows how the companion service runs here', async (t) => {
  const SYSTEM = { system_unit: true, start: 'sudo systemctl enable --now sorvel-server' };
  const SOURCE = { system_unit: false, start: '/home/u/sorvel/build-release/server/sorvel-server' };
  const system = {
    en: "The installed package runs Sorvel's companion service for the whole computer. If it is stopped, start it with:",
    ru: 'Установленный пакет запускает сервис-компаньон Sorvel для всего компьютера. Если он остановлен, запустите его командой:',
  };
  const source = {
    en: "Run from its source folder, Sorvel's companion service is started by ./run. To start the service on its own, run:",
    ru: 'При запуске из папки с исходниками сервис-компаньон запускает ./run. Чтобы запустить сервис отдельно, выполните:',
  };
  const GROUP = 'sudo usermod -aG input $USER';
  const cases = [
    // session, language, companion_service answer (null: it rejects), the service item's words, the commands shown
    ['x11', 'en', SYSTEM, system.en, [SYSTEM.start]],
    ['x11', 'ru', SOURCE, source.ru, [SOURCE.start]],
    ['wayland', 'en', SOURCE, source.en, [SOURCE.start, GROUP]],
    ['wayland', 'ru', SYSTEM, system.ru, [SYSTEM.start, GROUP]],
    ['x11', 'en', null, system.en, ['sudo systemctl enable --now sorvel-server']],
    ['x11', 'ru', null, system.ru, ['sudo systemctl enable --now sorvel-server']],
  ];
  for (const [session, lang, answer, words, commands] of cases) {
    const what = `${session} ${lang} ${answer ? answer.system_unit : 'rejected'}`;
    const page = await open(t, {
      start: payload({ uiLang: lang, onboardingComplete: false }),
      answers: { ...LINUX(session), ...(answer ? { companion_service: answer } : {}) },
      ...(answer ? {} : { reject: { companion_service: 'unknown command: companion_service' } }),
    });
    await page.click('#ob-next');
    await page.waitForFunction(() => __bridge.calls.some((c) => c.name === 'companion_service'));
    await page.waitForFunction((c) => document.querySelector('#ob-service code')?.textContent === c, commands[0]);
    assert.equal(await page.$eval('#ob-service', (li) => li.firstChild.textContent.trim()), words, what);
    assert.deepEqual(await texts(page, '.ob-list code'), commands, what);
    assert.equal(await page.$$eval('.ob-list > li', (l) => l.length), commands.length + 1, what);
    // Back and forth: the answer is shown at once, the same.
    await page.click('#ob-back');
    await page.click('#ob-next');
    assert.deepEqual(await texts(page, '.ob-list code'), commands, what);
  }
});

// ---------------------------------------------------------------------------
// History, its settings, and the companion service on the overview
// ---------------------------------------------------------------------------

/** Unix seconds of a local date and time, as the page's clock reads them. */
const localTime = (...parts) => Math.floor(new Date(...parts).getTime() / 1000);
const todayAt = (hours, minutes) => {
  const d = new Date();
  d.setHours(hours, minutes, 0, 0);
  return Math.floor(d.getTime() / 1000);
};
const HISTORY = [
  { id: 14, time: todayAt(12, 0), app: 'kate', raw: 'hello world', text: 'Hello, <b>world</b> & co.', status: 'checked', error: '', has_recording: false },
  { id: 13, time: todayAt(11, 58), app: '', raw: 'привет', text: 'Привет.', status: 'typed', error: '', has_recording: false },
  { id: 12, time: todayAt(9, 30), app: 'firefox', raw: 'naive cafe', text: 'Naïve café.', status: 'not_typed',
    error: 'characters outside the keyboard layout: ï é', has_recording: false },
  { id: 11, time: localTime(2024, 2, 5, 9, 7), app: '', raw: '', text: '', status: 'recognition_failed',
    error: 'the companion service is not running: Connection refused', has_recording: true },
];
const HISTORY_ON = { start: payload({ history: true }), answers: { history_list: HISTORY } };

/** Opens the History tab and waits for its first entry. */
async function openHistory(t, opts = HISTORY_ON) {
  const page = await open(t, opts);
  await page.click('.tab[data-route="history"]');
  await page.waitForSelector('.hist');
  return page;
}

const histRows = (page) => page.$$eval('.hist', (rows) => rows.map((r) => ({
  time: r.querySelector('.hist-time').textContent.trim(),
  text: r.querySelector('.hist-text').textContent.trim(),
  badge: r.querySelector('.hist-status').textContent.trim(),
  error: r.querySelector('.hist-error')?.textContent.trim() ?? null,
  buttons: [...r.querySelectorAll('.hist-actions button')].map((b) => b.textContent.trim()),
})));
/** The note next to the entry at `row` (0 = the newest) once it reads `words`. */
const histNote = (page, row, words) => page.waitForFunction(([i, w]) =>
  document.querySelectorAll('.hist')[i]?.querySelector('.hist-note')?.textContent.trim() === w, [row, words]);
const reject = (page, name, text) => page.evaluate(([n, x]) => {
  __bridge.handlers[n] = () => {
    throw x;
  };
}, [name, text]);

test('history: newest first, with the time, the text or the status in words, a badge and the error, in both languages', async (t) => {
  const expected = {
    en: {
      tab: 'History',
      hint: '“Type again” and “Try again” hide this window and type into the window you were using before.',
      rows: [
        ['Hello, <b>world</b> & co.', 'Checked', null, ['Type again', 'Copy']],
        ['Привет.', 'Typed', null, ['Type again', 'Copy']],
        ['Naïve café.', 'Not typed', 'characters outside the keyboard layout: ï é', ['Type again', 'Copy']],
        ['Nothing was recognised', 'Not recognised', 'the companion service is not running: Connection refused', ['Try again']],
      ],
    },
    ru: {
      tab: 'История',
      hint: '«Напечатать снова» и «Распознать снова» скрывают это окно и печатают в окно, где вы были до этого.',
      rows: [
        ['Hello, <b>world</b> & co.', 'Проверено', null, ['Напечатать снова', 'Копировать']],
        ['Привет.', 'Напечатано', null, ['Напечатать снова', 'Копировать']],
        ['Naïve café.', 'Не напечатано', 'characters outside the keyboard layout: ï é', ['Напечатать снова', 'Копировать']],
        ['Ничего не распознано', 'Не распознано', 'the companion service is not running: Connection refused', ['Распознать снова']],
      ],
    },
  };
  for (const [lang, want] of Object.entries(expected)) {
    const page = await openHistory(t, { ...HISTORY_ON, start: payload({ uiLang: lang, history: true }) });
    assert.equal(await text(page, '#tabbar .tab.on'), want.tab);
    assert.equal(await text(page, '.hist-hint'), want.hint);
    const rows = await histRows(page);
    assert.deepEqual(rows.map((r) => [r.text, r.badge, r.error, r.buttons]), want.rows, lang);
    assert.equal(rows[0].time, '12:00', 'today: the time alone');
    assert.equal(rows[2].time, '09:30');
    assert.ok(rows[3].time.includes('2024') && rows[3].time.includes('09:07'), `another year: its date and time (${rows[3].time})`);
    assert.equal(await page.$$eval('.hist-text *', (els) => els.length), 0, 'the text is shown as text');
    assert.deepEqual(await calls(page, 'history_list'), [{}]);
  }
});

test('history buttons: Type again and Try again hide the window first, Copy copies; each names its entry by position', async (t) => {
  const retried = { ...HISTORY[3], raw: 'again', text: 'Again.', status: 'typed', error: '', has_recording: false };
  const page = await openHistory(t, {
    ...HISTORY_ON,
    answers: { ...HISTORY_ON.answers, history_retype: null, history_retry: retried, copy_text: null },
  });
  const cases = [
    // the button, the entry (0 = the newest), the command, its arguments, whether the window hides first
    ['Type again', 0, 'history_retype', { n: 1 }, true],
    ['Type again', 2, 'history_retype', { n: 3 }, true],
    ['Copy', 1, 'copy_text', { text: 'Привет.' }, false],
    ['Copy', 0, 'copy_text', { text: 'Hello, <b>world</b> & co.' }, false],
    ['Try again', 3, 'history_retry', { n: 4 }, true],
  ];
  for (const [button, row, command, args, hides] of cases) {
    const what = `${button} on entry ${row + 1}`;
    const before = await page.evaluate(() => __bridge.calls.length);
    await page.locator('.hist').nth(row).getByRole('button', { name: button, exact: true }).click();
    await page.waitForFunction(([c, n]) => __bridge.calls.slice(n).some((x) => x.name === c), [command, before]);
    const made = await page.evaluate((n) => __bridge.calls.slice(n).filter((c) => c.name !== 'history_list'), before);
    assert.deepEqual(made.map((c) => [c.name, c.args]), [...(hides ? [['win_hide', {}]] : []), [command, args]], what);
    if (hides) assert.ok(made[1].at - made[0].at >= 350, `${what}: the command waits for the focus to go back (${made[1].at - made[0].at} ms)`);
    if (command === 'copy_text') await histNote(page, row, 'Copied');
  }
  // The retried entry shows its new outcome.
  await page.waitForFunction(() => document.querySelectorAll('.hist')[3].querySelector('.hist-text').textContent.trim() === 'Again.');
  assert.deepEqual((await histRows(page))[3], { time: (await histRows(page))[3].time, text: 'Again.', badge: 'Typed', error: null, buttons: ['Type again', 'Copy'] });
});

test('history buttons that fail say why next to their entry, in words', async (t) => {
  const cases = [
    // language, the button, the entry, the command, its rejection, the words shown
    ['en', 'Type again', 2, 'history_retype', 'not typed: characters outside the keyboard layout: ï', 'Characters not on your keyboard layout'],
    ['en', 'Type again', 0, 'history_retype', 'not typed: accessibility', 'Typing is not allowed on this desktop'],
    ['en', 'Type again', 1, 'history_retype', 'not typed: the field does not hold the text typed', 'Not typed — the text is kept here'],
    ['en', 'Type again', 0, 'history_retype', 'dictation 14 has no text: try it again', 'This dictation has no text — try it again'],
    ['en', 'Type again', 1, 'history_retype', 'no dictation 2 in the history', 'This dictation is no longer in the history'],
    ['en', 'Try again', 3, 'history_retry', 'the companion service is not running: Connection refused', 'The companion service is not running'],
    ['en', 'Try again', 3, 'history_retry', 'nothing was recognised', 'Nothing was recognised'],
    ['en', 'Try again', 3, 'history_retry', 'recognised, not typed (kept in the history): accessibility', 'Typing is not allowed on this desktop'],
    ['en', 'Copy', 0, 'copy_text', 'no clipboard here', 'No clipboard here'],
    ['en', 'Type again', 0, 'history_retype', 'store lock poisoned', 'Did not work: store lock poisoned'],
    ['ru', 'Распознать снова', 3, 'history_retry', 'the companion service is not running: Connection refused', 'Сервис-компаньон не запущен'],
    ['ru', 'Напечатать снова', 2, 'history_retype', 'not typed: characters outside the keyboard layout: ï', 'Символов нет в раскладке'],
  ];
  const pages = {};
  for (const [lang, button, row, command, refusal, words] of cases) {
    pages[lang] ??= await openHistory(t, { ...HISTORY_ON, start: payload({ uiLang: lang, history: true }), answers: { ...HISTORY_ON.answers, win_hide: null } });
    const page = pages[lang];
    await reject(page, command, refusal);
    await page.locator('.hist').nth(row).getByRole('button', { name: button, exact: true }).click();
    await histNote(page, row, words);
    const notes = await page.$$eval('.hist-note', (ns) => ns.map((n) => n.textContent.trim()).filter(Boolean));
    assert.deepEqual(notes, [words], `${refusal}: one note, at its entry`);
  }
  // A refreshed list keeps the note at its entry; a language switch says it again in the new language.
  const page = pages.en;
  await reject(page, 'history_retry', 'the companion service is not running: Connection refused');
  await page.locator('.hist').nth(3).getByRole('button', { name: 'Try again' }).click();
  await histNote(page, 3, 'The companion service is not running');
  await fire(page, 'history-changed', null);
  await page.waitForFunction(() => __bridge.calls.filter((c) => c.name === 'history_list').length === 2);
  await histNote(page, 3, 'The companion service is not running');
  await page.evaluate(() => window.__m.setUiLang('ru', false));
  await histNote(page, 3, 'Сервис-компаньон не запущен');
});

test('history: empty, turned off, at most 50 entries, refreshed on "history-changed" only while shown', async (t) => {
  const empty = { en: 'Your dictations will appear here.', ru: 'Здесь появятся ваши диктовки.' };
  for (const lang of ['en', 'ru']) {
    const page = await open(t, { start: payload({ uiLang: lang, history: true }), answers: { history_list: [] } });
    await page.click('.tab[data-route="history"]');
    await page.waitForFunction((w) => document.querySelector('.empty')?.textContent.trim() === w, empty[lang]);
  }

  const off = { en: ['Keeping dictation history is off.', 'Open Settings'], ru: ['Хранение истории диктовок выключено.', 'Открыть настройки'] };
  for (const lang of ['en', 'ru']) {
    const page = await open(t, { start: payload({ uiLang: lang, history: false }), answers: { history_list: HISTORY } });
    await page.click('.tab[data-route="history"]');
    assert.deepEqual([await text(page, '.callout-text'), await text(page, '#hist-settings')], off[lang]);
    assert.equal(await page.$('.hist'), null);
    await page.click('#hist-settings');
    assert.equal(await route(page), 'settings');
    assert.equal(await page.getAttribute('#history-toggle', 'aria-checked'), 'false');
    assert.deepEqual(await calls(page, 'history_list'), [], 'nothing is asked while keeping is off');
  }

  const many = Array.from({ length: 60 }, (_, i) => ({ ...HISTORY[1], id: 100 - i, text: `Entry ${i + 1}.` }));
  const page = await open(t, { start: payload({ history: true }), answers: { history_list: [] } });
  await page.click('.tab[data-route="history"]');
  await page.waitForSelector('.empty');
  await page.evaluate((list) => { __bridge.handlers.history_list = () => structuredClone(list); }, many);
  await fire(page, 'history-changed', null);
  await page.waitForFunction(() => document.querySelectorAll('.hist').length === 50);
  assert.deepEqual((await texts(page, '.hist-text')).slice(0, 2), ['Entry 1.', 'Entry 2.']);
  assert.equal((await texts(page, '.hist-text')).at(-1), 'Entry 50.');
  await page.click('.tab[data-route="dashboard"]');
  const asked = (await calls(page, 'history_list')).length;
  await fire(page, 'history-changed', null);
  await sleep(200);
  assert.equal((await calls(page, 'history_list')).length, asked, 'not asked while another screen shows');
});

test('Settings: the history switch keeps or stops the history, and Clear asks first', async (t) => {
  const cases = [
    ['en', 'Keep dictation history', 'Your last 50 dictations stay on this computer only. Turning this off deletes them.', 'Clear history'],
    ['ru', 'Хранить историю диктовок', 'Последние 50 диктовок хранятся только на этом компьютере. Если выключить, они удаляются.', 'Очистить историю'],
  ];
  for (const [lang, label, sub, clear] of cases) {
    const page = await open(t, { start: payload({ uiLang: lang, history: true }), answers: { set_history_enabled: null, history_clear: null } });
    await page.click('.tab[data-route="settings"]');
    const row = page.locator('.row', { has: page.locator('#history-toggle') });
    assert.equal((await row.locator('.row-label').textContent()).trim(), label);
    assert.equal((await row.locator('.row-sub').textContent()).trim(), sub);
    assert.equal(await page.getAttribute('#history-toggle', 'aria-label'), label);
    assert.equal(await text(page, '#history-clear'), clear);
  }

  const page = await open(t, { start: payload({ history: true }), answers: { set_history_enabled: null, history_clear: null } });
  await page.click('.tab[data-route="settings"]');
  const toggle = '#history-toggle';
  assert.equal(await page.getAttribute(toggle, 'aria-checked'), 'true');
  await page.click(toggle);
  assert.equal(await page.getAttribute(toggle, 'aria-checked'), 'false');
  await page.click(toggle);
  assert.deepEqual(await calls(page, 'set_history_enabled'), [{ enabled: false }, { enabled: true }]);
  assert.equal(await page.getAttribute(toggle, 'aria-checked'), 'true');
  // A refused change shows the setting in force again.
  await reject(page, 'set_history_enabled', 'no history here');
  await page.click(toggle);
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'true', toggle);
  assert.equal(await page.evaluate(() => window.__m.state.payload.history), true);
  assert.equal((await calls(page, 'set_history_enabled')).length, 3);

  // Clear: the sheet asks; Cancel and its close button keep the history, Clear clears it.
  for (const dismiss of ['#clear-no', '.sheet-x']) {
    await page.click('#history-clear');
    assert.equal(await text(page, '.sheet-title'), 'Clear history?');
    await page.click(dismiss);
    assert.equal(await page.isHidden('#modal'), true, dismiss);
  }
  assert.deepEqual(await calls(page, 'history_clear'), []);
  await page.click('#history-clear');
  await reject(page, 'history_clear', 'history store: permission denied');
  await page.click('#clear-yes');
  await page.waitForSelector('#clear-err:not([hidden])');
  assert.equal(await text(page, '#clear-err'), 'Could not clear the history.');
  assert.equal(await page.isVisible('.sheet'), true, 'the sheet stays after a failure');
  await page.evaluate(() => { __bridge.handlers.history_clear = () => null; });
  await page.click('#clear-yes');
  await page.waitForSelector('#modal', { state: 'hidden' });
  assert.deepEqual(await calls(page, 'history_clear'), [{}, {}]);
});

test('Settings: the switch for the words while speaking follows liveWords, asks for a change and goes back when refused', async (t) => {
  const cases = [
    // language, liveWords in the payload, label, the line under it, the switch shown
    ['en', undefined, 'Show words while speaking',
      'While you hold the key, the words heard so far show above the pill at the bottom of the screen.', 'true'],
    ['ru', false, 'Показывать слова во время речи',
      'Пока вы держите клавишу, услышанные слова видны над индикатором внизу экрана.', 'false'],
    ['en', true, 'Show words while speaking',
      'While you hold the key, the words heard so far show above the pill at the bottom of the screen.', 'true'],
  ];
  const toggle = '#live-words-toggle';
  for (const [lang, liveWords, label, sub, shown] of cases) {
    const page = await open(t, { start: payload({ uiLang: lang, liveWords }), answers: { set_live_words: null } });
    await page.click('.tab[data-route="settings"]');
    const row = page.locator('.row', { has: page.locator(toggle) });
    assert.equal((await row.locator('.row-label').textContent()).trim(), label);
    assert.equal((await row.locator('.row-sub').textContent()).trim(), sub);
    assert.equal(await page.getAttribute(toggle, 'aria-label'), label);
    assert.equal(await page.getAttribute(toggle, 'aria-checked'), shown, `${lang} ${liveWords}`);
    assert.equal(await page.$eval(toggle, (b) => b.closest('.row').previousElementSibling?.querySelector('#ptt-key') !== null), true,
      'next to the push-to-talk key');
  }

  const page = await open(t, { answers: { set_live_words: null } });
  await page.click('.tab[data-route="settings"]');
  await page.click(toggle);
  assert.equal(await page.getAttribute(toggle, 'aria-checked'), 'false');
  await page.click(toggle);
  assert.equal(await page.getAttribute(toggle, 'aria-checked'), 'true');
  assert.deepEqual(await calls(page, 'set_live_words'), [{ enabled: false }, { enabled: true }]);
  // Away and back: the choice stays.
  await page.click(toggle);
  await page.click('.tab[data-route="dictionary"]');
  await page.click('.tab[data-route="settings"]');
  assert.equal(await page.getAttribute(toggle, 'aria-checked'), 'false');
  // A refused change shows the setting in force again.
  await reject(page, 'set_live_words', 'settings store: permission denied');
  await page.click(toggle);
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'false', toggle);
  assert.equal(await page.evaluate(() => window.__m.state.payload.liveWords), false);
  assert.deepEqual(await calls(page, 'set_live_words'), [{ enabled: false }, { enabled: true }, { enabled: false }, { enabled: true }]);
});

test('the overview shows a card with the start command only while the companion service is not running', async (t) => {
  const SYSTEM = { system_unit: true, start: 'sudo systemctl enable --now sorvel-server' };
  const SOURCE = { system_unit: false, start: '/home/u/sorvel/build-release/server/sorvel-server' };
  const DOWN = 'the recognition service is not reachable: Connection refused';
  const title = { en: 'The companion service is not running', ru: 'Сервис-компаньон не запущен' };
  const cases = [
    // what, language, recognition_languages (answer, or rejection text), companion_service (null: rejects), the command shown (false: no card)
    ['the service answers', 'en', { languages: ['en'] }, SYSTEM, false],
    ['not reachable, the package', 'en', DOWN, SYSTEM, SYSTEM.start],
    ['not reachable, the source folder, Russian', 'ru', DOWN, SOURCE, SOURCE.start],
    ['up, without languages', 'en', 'the recognition service does not say its languages', SYSTEM, false],
    ['not reachable, companion_service refused', 'en', DOWN, null, null],
  ];
  for (const [what, lang, languages, companion, command] of cases) {
    const page = await open(t, {
      start: payload({ uiLang: lang }),
      answers: { ...(typeof languages === 'string' ? {} : { recognition_languages: languages }), ...(companion ? { companion_service: companion } : {}) },
      reject: { ...(typeof languages === 'string' ? { recognition_languages: languages } : {}), ...(companion ? {} : { companion_service: 'unknown command' }) },
    });
    await page.waitForFunction(() => document.querySelector('.badge[data-langs]')?.textContent !== '…');
    if (command === false) {
      await sleep(100);
      assert.equal(await page.$('#service-card'), null, what);
      assert.deepEqual(await calls(page, 'companion_service'), [], `${what}: nothing more is asked`);
    } else {
      await page.waitForSelector('#service-card');
      assert.equal(await text(page, '#service-card .service-title'), title[lang], what);
      if (command) await page.waitForFunction((c) => document.querySelector('#service-card code')?.textContent === c, command);
      else assert.equal(await page.$('#service-card code'), null, `${what}: no command to show`);
      assert.equal((await calls(page, 'companion_service')).length, 1, what);
    }
    assert.equal((await calls(page, 'recognition_languages')).length, 1, `${what}: asked once`);
  }

  // Away and back: asked again while it is down; "Check again" asks at once, and the card goes once it answers.
  const page = await open(t, { answers: { companion_service: SYSTEM }, reject: { recognition_languages: DOWN } });
  await page.waitForSelector('#service-card');
  await page.click('.tab[data-route="dictionary"]');
  await page.click('.tab[data-route="dashboard"]');
  await page.waitForFunction(() => __bridge.calls.filter((c) => c.name === 'recognition_languages').length === 2);
  await page.waitForSelector('#service-card code');
  assert.equal((await calls(page, 'companion_service')).length, 1, 'the command is asked once');
  await page.evaluate(() => { __bridge.handlers.recognition_languages = () => ({ languages: ['en'] }); });
  await page.click('#service-check');
  await page.waitForSelector('#service-card', { state: 'detached' });
  assert.equal(await text(page, '.badge[data-langs]'), 'EN');
  await page.click('.tab[data-route="dictionary"]');
  await page.click('.tab[data-route="dashboard"]');
  await sleep(100);
  assert.equal((await calls(page, 'recognition_languages')).length, 3, 'a known answer is not asked again');
});
