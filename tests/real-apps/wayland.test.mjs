// Typing into applications nobody here wrote on a headless sway: Firefox ESR
// as a native Wayland window, read back through its page (the textarea and
// every key it saw). Run inside tests/integration/wayland/with_sway.sh.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { FirefoxField, startSeatKeyboard } from './apps.mjs';
import { waitFor } from '../app/webdriver.mjs';

const typeText = process.env.SORVEL_TYPE_TEXT;
const keeper = process.env.SORVEL_KEYBOARD_KEEPER;
const skip = (!typeText || !keeper || !process.env.WAYLAND_DISPLAY) ? 'SORVEL_TYPE_TEXT, SORVEL_KEYBOARD_KEEPER or WAYLAND_DISPLAY not set'
  : !FirefoxField.available() && 'firefox-esr is not installed';

function type(text, mechanism) {
  const r = spawnSync(typeText, [text], { env: { ...process.env, SORVEL_TYPING: mechanism }, encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, `typing through the ${mechanism} failed: ${r.stderr}`);
}

// Keys whose position a reader takes for a control key (a web page's `code`),
// as "character as code".
const controls = new Set(['Escape', 'Backspace', 'Tab', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'CapsLock', 'NumLock', 'ScrollLock', 'Pause',
  'PrintScreen', 'ContextMenu', 'Power', 'Sleep', 'WakeUp', 'Undo', 'Redo', 'Find', 'Help', 'Cancel']);
function misplaced(keydowns) {
  return keydowns.filter((k) => controls.has(k.code) || /^F\d+$|^Numpad|^(Control|Shift|Alt|Meta)/.test(k.code)
    || (k.code === 'Enter' && k.key !== 'Enter') || (k.code === 'Space' && k.key !== ' ')).map((k) => `${k.key} as ${k.code}`);
}

for (const layout of ['us', 'ru']) {
  test(`Firefox on Wayland gets the text exactly, and a line break as its own key (${layout} layout)`, { skip }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-real-wayland-'));
    const keyboard = await startSeatKeyboard(keeper, layout);
    t.after(() => keyboard.proc.kill());
    const firefox = await FirefoxField.start({ dir, env: { ...process.env, HOME: dir }, wayland: true });
    t.after(() => firefox.stop());
    // A new window on sway takes the focus; the page reports when its textarea has it.
    assert.ok(firefox.ordered().some((r) => r.focused), 'the textarea never had the focus');

    // Through the virtual keyboard each character is a key: a reader of `code`
    // must see a line break as Enter (not as the key it was remapped onto).
    const text = 'Hello World, Привет мир! Ünïcödé 😀 «ça va?»\nsecond line';
    type(text, 'virtual-keyboard');
    assert.ok(await waitFor(() => firefox.value() === text, 10000), JSON.stringify({ value: firefox.value(), text }));
    assert.deepEqual(misplaced(firefox.keydowns()), []);
    const breaks = firefox.keydowns().filter((k) => k.key === 'Enter');
    assert.equal(breaks.length, 1, JSON.stringify(firefox.keydowns()));
    assert.equal(breaks[0].code, 'Enter');
    assert.ok(firefox.ordered().at(-1).focused, 'the textarea lost the focus');

    // More characters outside the layout than its free keys hold go on keymaps
    // of their own; none of them may sit where a reader sees a control key.
    const many = Array.from({ length: 200 }, (_, i) => String.fromCodePoint(0x4E00 + i)).join('');
    type(`${many}\nend`, 'virtual-keyboard');
    const all = `${text}${many}\nend`;
    assert.ok(await waitFor(() => firefox.value() === all, 20000), JSON.stringify({ value: firefox.value().slice(-60) }));
    assert.deepEqual(misplaced(firefox.keydowns()), []);
    assert.ok(firefox.ordered().at(-1).focused, 'the textarea lost the focus');

    // Through the input method the text is committed as text, not keys.
    const committed = ' Ещё «ça va?» 😀\nthird line';
    type(committed, 'input-method');
    assert.ok(await waitFor(() => firefox.value() === all + committed, 10000), JSON.stringify({ value: firefox.value().slice(-60) }));
    assert.ok(firefox.ordered().at(-1).focused, 'the textarea lost the focus');
  });
}
