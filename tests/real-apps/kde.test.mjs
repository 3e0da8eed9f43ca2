// Typing into applications nobody here wrote on a headless KWin, KDE
// Plasma's compositor (tests/integration/wayland/with_kwin.sh), the way Sorvel
// chooses for each: read back from each application itself (a browser's page,
// an editor's accessibility tree, the bytes a terminal sends).
//
// KWin offers no input method and no virtual keyboard to other clients: it
// starts its input method itself. With Sorvel's (sorvel-input-method, as KDE's
// settings choose it; SORVEL_KWIN_INPUT_METHOD here) every native text input
// gets the text exactly. Without it, native windows get the layout's
// characters through the desktop's RemoteDesktop portal, and a text with
// others is refused, not typed in part. XWayland windows are typed into
// through XTest either way.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import readline from 'node:readline';
import {
  ChromiumField, FeatherPadFile, FirefoxField, FootBytes, GnomeTextEditorFile, KWriteFile, MousepadFile, XtermBytes,
} from './apps.mjs';
import { waitFor } from '../app/webdriver.mjs';

const typeText = process.env.SORVEL_TYPE_TEXT;
const readText = process.env.SORVEL_READ_TEXT;
const withInputMethod = Boolean(process.env.SORVEL_KWIN_INPUT_METHOD);
const unset = (!typeText || !readText || process.env.XDG_CURRENT_DESKTOP !== 'KDE' || !process.env.WAYLAND_DISPLAY)
  && 'not inside tests/integration/wayland/with_kwin.sh, or SORVEL_TYPE_TEXT / SORVEL_READ_TEXT not set';
const layouts = ['us', 'ru'];

/** Makes KWin's layout `layout` (an entry of with_kwin.sh's us,ru) the active one. */
function useLayout(layout) {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.kde.keyboard', '--object-path', '/Layouts',
    '--method', 'org.kde.KeyboardLayouts.setLayout', String(layouts.indexOf(layout))], { encoding: 'utf8', timeout: 5000 });
  assert.equal(r.status, 0, `KWin did not switch to the ${layout} layout: ${r.stderr}`);
}

/** Types `text` the way Sorvel chooses; answers { ok, log, error } (the tool logs and fails on standard error). */
function type(text) {
  const r = spawnSync(typeText, [text], { encoding: 'utf8', timeout: 30000 });
  return { ok: r.status === 0, log: r.stderr, error: r.stderr.trim().split('\n').at(-1) };
}

/** The way the log says a text was typed ("the input method", "keystrokes", …). */
const wayOf = (log) => /inserted \d+ chars via (.*) \(no clipboard\)/.exec(log)?.[1];

// Everything through the input method. KDE's portal looks each key up in
// the first layout whatever layout is active: it types the first layout's
// text, and Sorvel refuses a text in the second one (those keys would type
// other characters, or nothing) instead of saying it typed it.
const fullText = 'Hello World, Привет мир! Ünïcödé 😀 «ça va?» end\nsecond line';
const layoutText = { us: 'Hello World, how are you? end\nsecond line', ru: 'Привет, мир! Как дела?\nвторая строка' };
const nativeText = (layout) => (withInputMethod ? fullText : layoutText[layout]);
const nativeWay = withInputMethod ? 'the input method' : 'the RemoteDesktop portal';
const refused = (layout) => !withInputMethod && layout !== layouts[0];
const outcome = (layout) => (refused(layout) ? 'is not typed a text of the second layout, and says so'
  : `gets the text exactly, through ${nativeWay}`);
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Types `text` into the newly shown window, again while its text input has
 * not taken the input method yet (a commit with no text input is refused
 * whole, so nothing doubles); answers the way it went.
 */
async function typeOnceTaken(text) {
  let last = null;
  await waitFor(() => (last = type(text)).ok, 15000, 300);
  assert.ok(last.ok, `the text was never typed: ${last.error}`);
  return wayOf(last.log);
}

/**
 * Types `text`, which must be refused whole with its characters named
 * (`pattern`); `held()` answers what the application holds a moment later,
 * as a list, which must be empty.
 */
async function expectRefused(text, pattern, held) {
  const r = type(text);
  assert.equal(r.ok, false, 'a text the layout lacks was typed');
  assert.match(r.error, pattern);
  await settle(500);
  assert.deepEqual(held(), [], 'part of a refused text was typed');
}

const browsers = [
  { name: 'Firefox', Field: FirefoxField },
  { name: 'Chromium', Field: ChromiumField },
];
for (const { name, Field } of browsers) for (const layout of layouts) {
  const skip = unset || (!Field.available() && `${name} is not installed`);
  test(`${name} on KDE ${outcome(layout)} (${layout} layout)`, { skip }, async (t) => {
    useLayout(layout);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-kde-browser-'));
    const browser = await Field.start({ dir, env: { ...process.env, HOME: dir }, wayland: true });
    t.after(() => browser.stop());
    assert.ok(await browser.hasKeyboard(), `the window never had the keyboard: ${JSON.stringify(browser.ordered())}`);
    const text = nativeText(layout);
    if (refused(layout)) {
      await expectRefused(text, /outside the keyboard layout: "П"/, () => [browser.value()].filter((x) => x));
      return;
    }
    assert.equal(await typeOnceTaken(text), nativeWay);
    assert.ok(await waitFor(() => browser.value() === text, 10000), JSON.stringify({ value: browser.value(), text }));
    assert.ok(browser.ordered().at(-1).focused, 'the textarea lost the focus');
    if (withInputMethod) {
      // Committed as text: no key at all, so nothing a page reads as Enter or Tab.
      assert.deepEqual(browser.keydowns().map((k) => k.code).filter((c) => c), []);
      const more = '\tsecond tab, third line\nend';
      assert.ok(type(more).ok);
      assert.ok(await waitFor(() => browser.value() === text + more, 10000), JSON.stringify({ value: browser.value() }));
      assert.ok(browser.ordered().at(-1).focused, 'a dictated tab moved the focus');
    } else {
      // A line break is Shift+Return: it breaks the line where Return sends.
      const breaks = browser.keydowns().filter((k) => k.key === 'Enter');
      assert.deepEqual(breaks.map((k) => [k.code, k.shift]), [['Enter', true]]);
    }
  });
}

const editors = [
  { name: 'GNOME Text Editor (GTK 4)', Editor: GnomeTextEditorFile },
  { name: 'Mousepad (GTK 3)', Editor: MousepadFile },
  { name: 'KWrite (KDE Frameworks, Qt 5)', Editor: KWriteFile },
  { name: 'FeatherPad (Qt 5)', Editor: FeatherPadFile },
];
for (const { name, Editor } of editors) for (const layout of layouts) {
  const skip = unset || (!Editor.available() && `${name} is not installed`);
  test(`${name} on KDE ${outcome(layout)} (${layout} layout)`, { skip }, async (t) => {
    useLayout(layout);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-kde-editor-'));
    const shows = (editor) => editor.accessibleText(readText, process.env).active;
    const editor = await Editor.start({ dir, env: process.env, wayland: true, shows });
    t.after(() => editor.stop());
    const text = nativeText(layout);
    if (refused(layout)) {
      await expectRefused(text, /outside the keyboard layout: "П"/, () => editor.accessibleText(readText, process.env).texts.filter((x) => x));
      return;
    }
    assert.equal(await typeOnceTaken(text), nativeWay);
    let held = null;
    assert.ok(await waitFor(() => (held = editor.accessibleText(readText, process.env)).texts.includes(text), 10000, 200),
      JSON.stringify({ held, text }));
  });
}

if (!withInputMethod) {
  test('without Sorvel\'s input method a text with characters outside the layout is refused whole, with them named',
    { skip: unset || (!MousepadFile.available() && 'mousepad is not installed') }, async (t) => {
      useLayout(layouts[0]);
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-kde-refused-'));
      const editor = await MousepadFile.start({ dir, env: process.env, wayland: true,
        shows: (e) => e.accessibleText(readText, process.env).active });
      t.after(() => editor.stop());
      await expectRefused('Hello, Привет 😀', /outside the keyboard layout: "П".*"😀"/,
        () => editor.accessibleText(readText, process.env).texts.filter((x) => x));
    });
}

/** The typist as the program types a dictation (the leading-space rule first): one reply per text. */
function typist() {
  const proc = spawn(typeText, ['--serve'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const replies = [];
  let waiting = null;
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    const reply = JSON.parse(line);
    if (waiting) { const w = waiting; waiting = null; w(reply); } else replies.push(reply);
  });
  return {
    type: (text) => new Promise((resolve) => {
      if (replies.length) resolve(replies.shift()); else waiting = resolve;
      proc.stdin.write(`${JSON.stringify(text)}\n`);
    }),
    stop: () => proc.stdin.end(),
  };
}

// Dictations one after another: the second starts with a space after the
// first one's full stop. The input method hears the text around the caret
// from the field; without it the accessibility bus tells the caret.
test(`two dictations in a row on KDE are not glued together, through ${nativeWay}`,
  { skip: unset || (!MousepadFile.available() && 'mousepad is not installed') }, async (t) => {
    useLayout(layouts[0]);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-kde-twice-'));
    const editor = await MousepadFile.start({ dir, env: process.env, wayland: true,
      shows: (e) => e.accessibleText(readText, process.env).active });
    t.after(() => editor.stop());
    const typing = typist();
    t.after(() => typing.stop());
    for (const text of ['First sentence.', 'Second one.']) {
      const reply = await typing.type(text);
      assert.ok(reply.ok, reply.error);
    }
    let held = null;
    assert.ok(await waitFor(() => (held = editor.accessibleText(readText, process.env)).texts.includes('First sentence. Second one.'),
      10000, 200), JSON.stringify(held));
  });

// foot takes the input method (text-input-v3); without Sorvel's it gets the
// portal's keys, which a terminal reads as the keys themselves. foot divides
// by the output's physical size, which KWin's virtual output leaves at 0 mm:
// there it dies at once (SIGFPE), on a real screen it runs.
const footDies = !unset && FootBytes.available()
  && spawnSync('foot', ['sh', '-c', 'true'], { timeout: 10000 }).signal === 'SIGFPE';
for (const layout of layouts) {
  const skip = unset || (!FootBytes.available() && 'foot is not installed')
    || (footDies && "foot dies on KWin's virtual output (a physical size of 0 mm)");
  test(`a Wayland terminal on KDE gets the text and its line breaks (${layout} layout)`, { skip }, async (t) => {
    useLayout(layout);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-kde-foot-'));
    const term = await FootBytes.start({ dir, env: process.env });
    t.after(() => term.stop());
    const text = withInputMethod ? `${fullText}\tthird\n` : `${layoutText[layout]}\n`;
    if (refused(layout)) {
      await expectRefused(text, /outside the keyboard layout/, () => [term.bytes()].filter((x) => x));
      return;
    }
    assert.equal(await typeOnceTaken(text), nativeWay);
    // Through the portal a line break is Shift+Return, which foot sends as a carriage return.
    const want = withInputMethod ? text : text.replaceAll('\n', '\r');
    assert.ok(await waitFor(() => term.bytes() === want, 10000), JSON.stringify({ want, got: term.bytes() }));
  });
}

// An XWayland window: XTest, with the keys found in the keymap KWin's
// XWayland has for the layout in use. KWin keeps the X focus on a hidden
// window of its own while a native window is active; an active X window has
// the X focus itself.
for (const layout of layouts) {
  const skip = unset || !process.env.DISPLAY && 'no XWayland' || (!XtermBytes.available() && 'xterm is not installed');
  test(`an XWayland terminal on KDE gets the text exactly through XTest (${layout} layout)`, { skip }, async (t) => {
    useLayout(layout);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-kde-xterm-'));
    const term = await XtermBytes.start({ dir, env: process.env });
    t.after(() => term.stop());
    assert.ok(await waitFor(() => spawnSync('xdotool', ['getwindowfocus', 'getwindowname'], { encoding: 'utf8' })
      .stdout.trim() === term.title, 10000), 'xterm never had the X focus');
    for (const text of ['Hello, Привет мир! ça va\n', 'Ещё раз Hello 😀\n']) {
      const from = term.bytes().length;
      const r = type(text);
      assert.ok(r.ok, r.error);
      assert.equal(wayOf(r.log), 'keystrokes');
      const want = text.replace('\n', '\r');
      assert.ok(await waitFor(() => term.bytes().slice(from) === want, 10000), JSON.stringify({ want, got: term.bytes().slice(from) }));
    }
  });
}
