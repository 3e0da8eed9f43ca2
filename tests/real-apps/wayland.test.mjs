// Typing into applications nobody here wrote on a headless sway: Firefox ESR
// and Chromium as native Wayland windows, read back through their page (the
// textarea and every key it saw). Run inside tests/integration/wayland/with_sway.sh.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { ChromiumField, FeatherPadFile, FirefoxField, FootBytes, GnomeTextEditorFile, KWriteFile, MousepadFile, XtermBytes,
  startSeatKeyboard } from './apps.mjs';
import { waitFor } from '../app/webdriver.mjs';

const typeText = process.env.SORVEL_TYPE_TEXT;
const keeper = process.env.SORVEL_KEYBOARD_KEEPER;
const unset = (!typeText || !keeper || !process.env.WAYLAND_DISPLAY) && 'SORVEL_TYPE_TEXT, SORVEL_KEYBOARD_KEEPER or WAYLAND_DISPLAY not set';

// Chromium takes no input method unless started with --enable-wayland-ime, as
// by default: its keys come from the virtual keyboard only. On Wayland it
// turns a key into one UTF-16 unit at most, so through keys it cannot take a
// character beyond U+FFFF (an emoji), whatever sends the key. It acts on a
// browser or media key by its position whatever character it carries (a
// character on the home page's key took its window to a new tab).
const browsers = [
  { name: 'Firefox', Field: FirefoxField, inputMethod: true, beyondBmp: true },
  { name: 'Chromium', Field: ChromiumField, inputMethod: false, beyondBmp: false },
];

/** The views sway holds (name, app id, whether focused): said when a text went missing. */
function swayViews() {
  const r = spawnSync('swaymsg', ['-t', 'get_tree', '-r'], { encoding: 'utf8', timeout: 5000 });
  if (r.status !== 0) return [];
  const out = [];
  const walk = (n) => {
    if (n.type === 'con' || n.type === 'floating_con') out.push({ name: n.name, app: n.app_id, focused: n.focused, shell: n.shell });
    for (const c of [...(n.nodes || []), ...(n.floating_nodes || [])]) walk(c);
  };
  try { walk(JSON.parse(r.stdout)); } catch {}
  return out;
}

function type(text, mechanism) {
  const env = mechanism ? { ...process.env, SORVEL_TYPING: mechanism } : process.env;
  const r = spawnSync(typeText, [text], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, `typing through the ${mechanism || 'chosen way'} failed: ${r.stderr}`);
}

// Keys whose position a reader takes for a control key (a web page's `code`),
// as "character as code".
const controls = new Set(['Escape', 'Backspace', 'Tab', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'CapsLock', 'NumLock', 'ScrollLock', 'Pause',
  'PrintScreen', 'ContextMenu', 'Power', 'Sleep', 'WakeUp', 'Undo', 'Redo', 'Find', 'Help', 'Cancel', 'Copy', 'Cut',
  'Paste', 'Open', 'Props', 'Eject']);
function misplaced(keydowns) {
  return keydowns.filter((k) => controls.has(k.code)
    || /^F\d+$|^Numpad|^(Control|Shift|Alt|Meta)|^(Browser|Media|Launch|AudioVolume)/.test(k.code)
    || (k.code === 'Enter' && k.key !== 'Enter') || (k.code === 'Space' && k.key !== ' ')).map((k) => `${k.key} as ${k.code}`);
}

for (const { name, Field, inputMethod, beyondBmp } of browsers) for (const layout of ['us', 'ru']) {
  const skip = unset || (!Field.available() && `${name} is not installed`);
  test(`${name} on Wayland gets the text exactly, and a line break as its own key (${layout} layout)`, { skip }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-wayland-'));
    const keyboard = await startSeatKeyboard(keeper, layout);
    t.after(() => keyboard.proc.kill());
    const browser = await Field.start({ dir, env: { ...process.env, HOME: dir }, wayland: true });
    t.after(() => browser.stop());
    // A new window on sway takes the keyboard focus, but maybe only after its
    // page has loaded: the page reports when its window has it.
    assert.ok(await browser.hasKeyboard(), `the window never had the keyboard: ${JSON.stringify(browser.ordered())}`);
    assert.ok(await browser.keysArrive(() => keyboard.send('key Shift_L')), `the seat's keys never reached the page: ${JSON.stringify(swayViews())}`);
    const probes = browser.keydowns().length;
    const keydowns = () => browser.keydowns().slice(probes);

    // Through the virtual keyboard each character is a key: a reader of `code`
    // must see a line break as Enter (not as the key it was remapped onto).
    const text = `Hello World, Привет мир! Ünïcödé ${beyondBmp ? '😀 ' : ''}«ça va?»\nsecond line`;
    type(text, 'virtual-keyboard');
    assert.ok(await waitFor(() => browser.value() === text, 10000),
      JSON.stringify({ value: browser.value(), text, last: browser.ordered().slice(-4), views: swayViews() }));
    assert.deepEqual(misplaced(keydowns()), []);
    // A line break is Shift+Return: it breaks the line where Return sends.
    const breaks = keydowns().filter((k) => k.key === 'Enter');
    assert.equal(breaks.length, 1, JSON.stringify(keydowns()));
    assert.equal(breaks[0].code, 'Enter');
    assert.equal(breaks[0].shift, true);
    assert.ok(browser.ordered().at(-1).focused, 'the textarea lost the focus');

    // More characters outside the layout than its free keys hold go on keymaps
    // of their own; none of them may sit where a reader sees a control key.
    const many = Array.from({ length: 200 }, (_, i) => String.fromCodePoint(0x4E00 + i)).join('');
    type(`${many}\nend`, 'virtual-keyboard');
    const all = `${text}${many}\nend`;
    assert.ok(await waitFor(() => browser.value() === all, 20000), JSON.stringify({ value: browser.value().slice(-60) }));
    assert.deepEqual(misplaced(keydowns()), []);
    assert.ok(browser.ordered().at(-1).focused, 'the textarea lost the focus');

    if (inputMethod) {
      // Through the input method the text is committed as text, not keys.
      const before = browser.value();
      const committed = ' Ещё «ça va?» 😀\nthird line';
      type(committed, 'input-method');
      assert.ok(await waitFor(() => browser.value() === before + committed, 10000), JSON.stringify({ value: browser.value().slice(-60) }));
      assert.ok(browser.ordered().at(-1).focused, 'the textarea lost the focus');
    }
  });
}

// foot takes the input method's text: the whole text arrives as committed
// text, a line break as the byte a terminal sends for Return, at once.
for (const layout of ['us', 'ru']) {
  const skip = unset || (!FootBytes.available() && 'foot is not installed');
  test(`a Wayland terminal gets the text and its line breaks exactly (${layout} layout)`, { skip }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-foot-'));
    const keyboard = await startSeatKeyboard(keeper, layout);
    t.after(() => keyboard.proc.kill());
    const term = await FootBytes.start({ dir, env: process.env });
    t.after(() => term.stop());
    assert.ok(await term.takesSeatKeys(keyboard), `foot never had the keyboard: ${JSON.stringify(swayViews())}`);
    for (const text of ['Hello World, Привет мир! Ünïcödé 😀 «ça va?» end\nsecond line', '\tone\ntwo\nthree\nfour\n']) {
      const from = term.bytes().length;
      type(text);
      // A tab goes as text too: nothing here moves a focus.
      assert.ok(await waitFor(() => term.bytes().slice(from) === text, 10000), JSON.stringify({ text, got: term.bytes().slice(from) }));
    }
  });
}

/** Control+S from the seat's keyboard, whose layout must have an "s" for it. */
async function saveFrom(keyboard) {
  await keyboard.send('layout us');
  await keyboard.send('down Control_L');
  await keyboard.send('key s');
  await keyboard.send('up Control_L');
}

// A GTK 4 editor takes the input method: the whole text, exactly.
for (const layout of ['us', 'ru']) {
  const skip = unset || (!GnomeTextEditorFile.available() && 'gnome-text-editor is not installed');
  test(`a GTK 4 editor on Wayland gets the text exactly (${layout} layout)`, { skip }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-gte-'));
    const keyboard = await startSeatKeyboard(keeper, layout);
    t.after(() => keyboard.proc.kill());
    const editor = await GnomeTextEditorFile.start({ dir, env: process.env, wayland: true });
    t.after(() => editor.stop());
    const save = () => saveFrom(keyboard);
    const text = 'Hello World, Привет мир! Ünïcödé 😀 «ça va?» end\nsecond line';
    // The new window takes the keyboard, and then the input method, a moment after it shows.
    let held = '';
    assert.ok(await waitFor(async () => {
      const r = spawnSync(typeText, [text], { env: { ...process.env, SORVEL_TYPING: 'input-method' }, encoding: 'utf8', timeout: 30000 });
      return r.status === 0;
    }, 10000, 500), `the editor never took the input method: ${JSON.stringify(swayViews())}`);
    assert.ok(await waitFor(async () => (held = await editor.text(process.env, save)) === text, 10000, 250), JSON.stringify(held));
  });
}

// Editors of other toolkits, each typed into the way Sorvel chooses for it:
// Qt 5 has no text input of the kind sway offers, so it gets the virtual
// keyboard's keys; GTK 3 takes the input method. KWrite (KDE Frameworks)
// drops a character beyond U+FFFF that comes as a key, whatever sends it, so
// its text here has none.
const editors = [
  { name: 'FeatherPad (Qt 5)', Editor: FeatherPadFile, beyondBmp: true },
  { name: 'KWrite (KDE Frameworks, Qt 5)', Editor: KWriteFile, beyondBmp: false },
  { name: 'Mousepad (GTK 3)', Editor: MousepadFile, beyondBmp: true },
];
for (const { name, Editor, beyondBmp } of editors) for (const layout of ['us', 'ru']) {
  const skip = unset || (!Editor.available() && `${name} is not installed`);
  test(`${name} on Wayland gets the text exactly (${layout} layout)`, { skip }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-editor-'));
    const keyboard = await startSeatKeyboard(keeper, layout);
    t.after(() => keyboard.proc.kill());
    const editor = await Editor.start({ dir, env: process.env, wayland: true });
    t.after(() => editor.stop());
    const save = () => saveFrom(keyboard);
    const text = `Hello World, Привет мир! Ünïcödé ${beyondBmp ? '😀 ' : ''}«ça va?» end\nsecond line`;
    // The window takes the keyboard a moment after it shows.
    assert.ok(await waitFor(() => swayViews().some((v) => v.focused && v.name?.includes(editor.name)), 15000),
      `the editor never had the keyboard: ${JSON.stringify(swayViews())}`);
    type(text);
    let held = null;
    assert.ok(await waitFor(async () => (held = await editor.text(process.env, save)) === text, 10000, 250),
      JSON.stringify({ held, text, views: swayViews() }));
  });
}

// An X client under XWayland is typed into through XTest. With a layout
// other than US the X server reads XTest's keys with the keymap of its XTest
// device, not the one the compositor gave the keyboard ("Пhbdtn vbh" for
// "Привет мир" once): the keys must be found in that keymap.
for (const layout of ['us', 'ru']) {
  const skip = unset || !process.env.DISPLAY && 'no XWayland' || (!XtermBytes.available() && 'xterm is not installed');
  test(`an XWayland terminal gets the text exactly (${layout} layout)`, { skip }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-xwayland-'));
    const keyboard = await startSeatKeyboard(keeper, layout);
    t.after(() => keyboard.proc.kill());
    const term = await XtermBytes.start({ dir, env: process.env });
    t.after(() => term.stop());
    assert.ok(await term.takesSeatKeys(keyboard), 'xterm never had the keyboard');
    const seen = term.bytes().length;
    for (const text of ['Hello, Привет мир! ça va\n', 'Ещё раз Hello\n']) {
      const from = term.bytes().length;
      type(text);
      const want = text.replace('\n', '\r');
      assert.ok(await waitFor(() => term.bytes().slice(from) === want, 10000),
        JSON.stringify({ typed: text, got: term.bytes().slice(from), seen }));
    }
  });
}
