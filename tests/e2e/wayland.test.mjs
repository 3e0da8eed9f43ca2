// One real dictation on a headless sway (run through
// tests/integration/wayland/with_sway.sh) or KWin, KDE's compositor
// (with_kwin.sh): Sorvel on the native Wayland backend, its HUD a layer
// surface on the bottom edge, push-to-talk from `sorvel ptt press` /
// `sorvel ptt release`, a recording played into a PulseAudio microphone,
// sorvel-server recognising it, and the words typed into a native Wayland GTK
// field of another client: through the input method (on KWin Sorvel's own,
// which KWin starts), or on KWin without it through the RemoteDesktop portal,
// whose consent KDE gives at start without a dialog.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { System, missing, now, recordings, sleep, waitFor, wordErrorRate } from './harness.mjs';
import { startSeatKeyboard } from '../real-apps/apps.mjs';

const onSway = Boolean(process.env.SWAYSOCK && process.env.WAYLAND_DISPLAY);
const onKde = Boolean(process.env.XDG_CURRENT_DESKTOP === 'KDE' && process.env.WAYLAND_DISPLAY);
const way = onKde && !process.env.SORVEL_KWIN_INPUT_METHOD ? 'the RemoteDesktop portal' : 'the input method';
const absent = missing().filter((m) => m !== 'xdotool');

/** The next line of `lines`, or '' after `ms`. */
/** Waits for the dictation to end and the field's text to settle; answers the text. */
async function dictatedText(app, field) {
  await waitFor(async () => {
    const looks = await app.hudLooks();
    return looks.includes('done') && looks[looks.length - 1] === 'idle';
  }, 60000, 50);
  let typed = '';
  await waitFor(async () => {
    const before = await field.text();
    await sleep(600);
    typed = await field.text();
    return typed && typed === before;
  }, 20000, 100);
  return typed;
}

/** The output as RGB rows, through grim (binary PPM). */
function screenshot() {
  const file = path.join(os.tmpdir(), `sorvel-e2e-${process.pid}.ppm`);
  const r = spawnSync('grim', ['-t', 'ppm', file]);
  if (r.status !== 0) return null;
  const data = fs.readFileSync(file);
  fs.rmSync(file, { force: true });
  const header = data.subarray(0, 64).toString('latin1').split(/\s+/);
  const [magic, width, height] = [header[0], Number(header[1]), Number(header[2])];
  const offset = data.indexOf('255', 0, 'latin1') + 4;
  if (magic !== 'P6') return null;
  const at = (x, y) => [...data.subarray(offset + (y * width + x) * 3, offset + (y * width + x) * 3 + 3)];
  return { width, height, at };
}

const brightness = ([r, g, b]) => (r + g + b) / 3;

test('a dictation on Wayland', { skip: !onSway && !onKde && 'not on a sway or KWin (with_sway.sh, with_kwin.sh)', timeout: 300000 }, async (t) => {
  assert.deepEqual(absent, [], `missing: ${absent.join(', ')}`);
  const clip = recordings().find((c) => c.id.endsWith('0890'));
  assert.ok(clip, 'the PocketSphinx test recordings are missing');
  // sway's seat has no keyboard until a client makes one; KWin's has its own.
  const keyboard = onSway ? await startSeatKeyboard(process.env.SORVEL_KEYBOARD_KEEPER) : null;
  t.after(() => keyboard?.proc.kill());
  const sys = await System.start({ store: { polish: false }, fieldEnv: { GDK_BACKEND: 'wayland' } });
  t.after(() => sys.stop());
  const { app, field } = sys;

  assert.ok(await app.waitLog(/display backend: wayland/, 0, 1000), 'Sorvel did not choose the Wayland backend');
  assert.ok(await sys.audioReady(), 'the audio monitor did not start');

  await t.test('the HUD rests on the bottom edge, centred, above the other windows', {
    skip: !onSway && 'the screenshot comes through grim, which needs wlroots\' screencopy',
  }, async () => {
    // With the main window hidden, the field's window fills the output; only
    // the HUD's resting tab is dark, the rest of its area transparent.
    await app.in('main/main.html');
    assert.deepEqual(await app.driver.invoke('win_hide', {}), { ok: true, value: null });
    const shot = await waitFor(async () => {
      const s = screenshot();
      return s && brightness(s.at(s.width / 2, s.height - 3)) < 90 ? s : null;
    }, 10000, 200);
    assert.ok(shot, 'no dark HUD tab at the bottom centre of the screen');
    assert.ok(brightness(shot.at(40, shot.height - 3)) > 150, 'the field is not under the HUD');
    assert.ok(brightness(shot.at(shot.width / 2 + 95, shot.height - 3)) > 150, 'the HUD is not transparent around its tab');
  });

  await t.test('sorvel ptt press and release type the words into the native field', async () => {
    await field.clear();
    assert.ok(await field.focus(sys.env), 'the text field did not get the keyboard focus');
    await app.recordHud();
    const ptt = (action) => {
      const r = spawnSync(process.env.SORVEL_BINARY, ['ptt', action], { env: sys.env, timeout: 10000 });
      assert.equal(r.status, 0, `sorvel ptt ${action}: ${r.stderr}`);
      return now();
    };
    const heard = sys.recognisedTexts().length;
    const { up } = await sys.dictate(clip.wav, { keys: { down: () => ptt('press'), up: () => ptt('release') } });
    const typed = await dictatedText(app, field);
    assert.equal(typed, await sys.nextRecognised(heard), 'the field does not hold what was recognised');
    const wer = wordErrorRate(clip.reference, typed);
    t.diagnostic(`typed "${typed}" (reference "${clip.reference}", WER ${(wer * 100).toFixed(0)} %)`);
    assert.ok(wer <= 0.5, `word error rate ${wer} for "${typed}" (${app.handovers(up)})`);
    assert.ok(await app.waitLog(new RegExp(`via ${way}`), up, 5000), `the text did not go through ${way}`);
    assert.equal(sys.store().usage_total, 1);
  });

  await t.test("KDE's shortcuts portal: the log says which shortcuts the desktop bound, and a binding of none is a failure", {
    skip: !onKde && 'not on KDE',
  }, async () => {
    assert.ok(await app.waitLog(/push-to-talk shortcuts/, 0, 10000), 'nothing was said of the shortcuts');
    const said = app.lines.map((l) => l.text).filter((l) => /push-to-talk shortcuts/.test(l));
    // Debian 12's KDE portal answers BindShortcuts with no shortcut at all.
    for (const line of said) {
      assert.match(line, /bound by the desktop: \S+ \(.+\)|failed to register push-to-talk shortcuts: the desktop bound none of the shortcuts/, line);
    }
  });

  await t.test('sway key bindings drive it: a held F9 is one dictation', {
    skip: (!onSway && 'not on a sway')
      || (!process.env.SORVEL_SWAY_SAME_USER && 'sway runs as another user here: its bindings cannot reach this session bus'),
  }, async () => {
    // The bindings as the README gives them; the script only hands the
    // command this test's session bus, which a desktop session's sway has.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-bindsym-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const script = path.join(dir, 'ptt');
    fs.writeFileSync(script, `#!/bin/sh
export DBUS_SESSION_BUS_ADDRESS='${process.env.DBUS_SESSION_BUS_ADDRESS}'
'${process.env.SORVEL_BINARY}' ptt "$1" 2>>'${dir}/errors'
echo "$1 $?" >> '${dir}/status'
`, { mode: 0o755 });
    const swaymsg = (command) => spawnSync('swaymsg', [command], { encoding: 'utf8' });
    for (const binding of [`bindsym --no-repeat F9 exec ${script} press`, `bindsym --release F9 exec ${script} release`]) {
      const r = swaymsg(binding);
      assert.equal(r.status, 0, `${binding}: ${r.stdout}${r.stderr}`);
    }
    t.after(() => { swaymsg('unbindsym F9'); swaymsg('unbindsym --release F9'); });

    await field.clear();
    assert.ok(await field.focus(sys.env), 'the text field did not get the keyboard focus');
    await app.recordHud();
    const key = async (line) => {
      assert.ok(await keyboard.send(line), `the virtual keyboard did not take "${line}"`);
      return now();
    };
    const { down } = await sys.dictate(clip.wav, { keys: { down: () => key('down F9'), up: () => key('up F9') } });
    assert.ok(await app.waitLog(/ptt-start via command line/, down, 5000), 'the press binding did not start a dictation');
    const typed = await dictatedText(app, field);
    const status = () => (fs.existsSync(`${dir}/status`) ? fs.readFileSync(`${dir}/status`, 'utf8') : '');
    await waitFor(() => status().includes('release'), 5000, 50);
    assert.equal(status(), 'press 0\nrelease 0\n', `the bindings ran: ${status()} ${fs.existsSync(`${dir}/errors`) ? fs.readFileSync(`${dir}/errors`, 'utf8') : ''}`);
    const wer = wordErrorRate(clip.reference, typed);
    t.diagnostic(`typed "${typed}" (WER ${(wer * 100).toFixed(0)} %)`);
    assert.ok(wer <= 0.5, `word error rate ${wer} for "${typed}" (${app.handovers(down)})`);
    assert.equal(sys.store().usage_total, 2);
  });
});
