// Typing into applications nobody here wrote on the X server the tests run on
// (XTest): Firefox ESR and Chromium, read back through their page (the
// textarea and every key it saw), xterm, read back from the bytes it sent, and
// editors of GTK 4, GTK 3, Qt 5 and KDE Frameworks, read back from their file.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { ChromiumField, FeatherPadFile, FirefoxField, GnomeTextEditorFile, KWriteFile, MousepadFile, XtermBytes } from './apps.mjs';
import { waitFor } from '../app/webdriver.mjs';

const typeText = process.env.SORVEL_TYPE_TEXT;
const unset = (!typeText || !process.env.DISPLAY) && 'SORVEL_TYPE_TEXT or DISPLAY not set';
const env = { ...process.env, WAYLAND_DISPLAY: '' };

function type(text) {
  const r = spawnSync(typeText, [text], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, `typing failed: ${r.stderr}`);
}

for (const [name, Field] of [['Firefox', FirefoxField], ['Chromium', ChromiumField]]) {
  test(`${name} keeps the focus through a dictated tab and line break, which break the line without sending`,
    { skip: unset || (!Field.available() && `${name} is not installed`) }, async (t) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-x11-'));
      const browser = await Field.start({ dir, env: { ...env, HOME: dir } });
      t.after(() => browser.stop());
      assert.ok(await browser.focus(env), `no key reached the textarea: ${JSON.stringify(browser.ordered())}`);

      type('one\ttwo\nthree Ж');
      // A Tab key would have moved the focus and sent the rest elsewhere; a
      // plain Return sends chat messages and forms.
      assert.ok(await waitFor(() => browser.value() === 'one two\nthree Ж', 10000),
        JSON.stringify({ value: browser.value(), keys: browser.keydowns().map((k) => `${k.key}/${k.shift}`) }));
      assert.deepEqual(browser.keydowns().filter((k) => k.key === 'Tab'), []);
      const breaks = browser.keydowns().filter((k) => k.key === 'Enter');
      assert.deepEqual(breaks.map((k) => k.shift), [true], JSON.stringify(breaks));
      assert.ok(browser.ordered().at(-1).focused, 'the textarea lost the focus');
    });
}

test('a terminal gets a line break as plain Return', { skip: unset || (!XtermBytes.available() && 'xterm is not installed') }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-xterm-'));
  const term = await XtermBytes.start({ dir, env });
  t.after(() => term.stop());
  assert.ok(term.focus(env), 'xterm did not get the keyboard focus');

  type('ls -l\necho\tok\n');
  // Shift+Return would arrive as ESC [27;2;13~ here, which no shell takes for Enter.
  assert.ok(await waitFor(() => term.bytes() === 'ls -l\recho ok\r', 10000), JSON.stringify(term.bytes()));
});

// Editors of several toolkits, read back from the file each saves. KWrite
// drops a character beyond U+FFFF that comes as a key, whatever sends it (as
// on Wayland), so its text here has none.
const editors = [
  ['a GTK 4 editor (GNOME Text Editor)', GnomeTextEditorFile, true],
  ['a GTK 3 editor (Mousepad)', MousepadFile, true],
  ['a Qt 5 editor (FeatherPad)', FeatherPadFile, true],
  ['a KDE Frameworks editor (KWrite)', KWriteFile, false],
];
for (const [name, Editor, beyondBmp] of editors) {
  test(`${name} gets the text exactly, its line break a line break`, { skip: unset || (!Editor.available() && `${name} is not installed`) }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-editor-'));
    const editor = await Editor.start({ dir, env });
    t.after(() => editor.stop());
    assert.ok(await waitFor(() => editor.focus(env), 10000, 250), 'the editor did not get the keyboard focus');
    // The editor loads its file after its window shows, and then puts the caret
    // at the start: a character typed over everything must be what it saves
    // before the text goes (typed over it, selected).
    assert.ok(await waitFor(async () => {
      spawnSync('xdotool', ['key', 'ctrl+a', 'x'], { env });
      return (await editor.text(env)) === 'x';
    }, 15000, 500), 'the editor never saved what was typed');
    spawnSync('xdotool', ['key', 'ctrl+a'], { env });
    const text = `Hello World, Привет мир! Ünïcödé ${beyondBmp ? '😀 ' : ''}«ça va?» end\nsecond line`;
    type(text);
    let held = '';
    assert.ok(await waitFor(async () => (held = await editor.text(env)) === text, 10000, 250), JSON.stringify(held));
  });
}
