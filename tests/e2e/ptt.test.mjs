// Push-to-talk as users press it, with the real program under Xvfb, a real
// microphone feed and sorvel-server: an Alt chord is not a dictation, a bare
// Alt hold is one and its words reach Firefox and a Qt editor (whose menu
// bars take the keyboard on a lone Alt), one program per session, the
// recording limit, the command line's own press and release, and the
// command's usage.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import {
  DirectApp, System, altDown, altUp, missing, now, programs, recordings, sleep, waitFor,
} from './harness.mjs';
import { FeatherPadFile, FirefoxField } from '../real-apps/apps.mjs';

const absent = missing();
const noDisplay = absent.filter((m) => m === 'DISPLAY' || m === 'D-Bus session');
const skip = noDisplay.length > 0 && `no ${noDisplay.join(' or ')}`;
const clips = absent.length ? [] : recordings();
const clip = (id) => clips.find((c) => c.id.endsWith(id));


function xdotool(env, ...args) {
  const r = spawnSync('xdotool', args, { env });
  assert.equal(r.status, 0, `xdotool ${args.join(' ')}`);
}

test('push-to-talk in the real program', { skip, timeout: 600000 }, async (t) => {
  assert.deepEqual(absent, [], `missing: ${absent.join(', ')}`);
  const speech = clip('0890');
  assert.ok(speech, 'the PocketSphinx test recordings are missing');
  // A recording limit longer than each clip played below, shorter than two.
  const sys = await System.start({ store: { polish: false }, env: { SORVEL_HOLD_LIMIT_MS: '8000' } });
  t.after(() => sys.stop());
  const { app, field, server, env } = sys;
  assert.ok(await sys.audioReady(), 'the audio monitor did not start');
  // The pointer rests where no window is, so that a click lands on the desktop.
  xdotool(env, 'mousemove', '1', '1');

  const chords = [
    { name: 'Alt+Tab', keys: ['key', 'Tab'] },
    { name: 'Alt+F4', keys: ['key', 'F4'] },
    { name: 'Alt+left button', keys: ['click', '1'] },
  ];
  for (const chord of chords) {
    await t.test(`${chord.name} while speech plays: nothing sent, typed or shown as an error`, async () => {
      await field.clear();
      assert.ok(await field.focus(env));
      await app.recordHud();
      const start = now();
      altDown(env);
      assert.ok(await app.waitLog(/start_recording/, start, 5000), 'the hold did not start a recording');
      const playing = sys.mic.feed(speech.wav);
      await sleep(800);
      xdotool(env, ...chord.keys);
      const said = new RegExp(`ptt cancelled: ${chord.name.replace(/[+]/g, '\\+')} is a key chord`);
      assert.ok(await app.waitLog(said, start, 5000), `no line ${said}`);
      await playing;
      altUp(env);
      const looks = await app.hudBackToRest('recording');
      await sleep(1500);  // what a release would have caused has had its time
      assert.deepEqual(server.recognitions(start), [], 'the recording was sent');
      assert.equal(await field.text(), '', 'text was typed');
      assert.ok(!looks.includes('error') && !looks.includes('processing'), `HUD looks: ${looks}`);
      assert.ok(await app.waitLog(/cancel_recording/, start, 1000), 'the recording was not cancelled');
    });
  }

  await t.test('a bare Alt hold still dictates', async () => {
    await field.clear();
    assert.ok(await field.focus(env));
    const heard = sys.recognisedTexts().length;
    await sys.dictate(speech.wav);
    const text = await sys.nextRecognised(heard);
    assert.ok(text, 'nothing recognised');
    assert.ok(await waitFor(async () => (await field.text()) === text, 10000), `field: "${await field.text()}", recognised "${text}"`);
  });

  for (const App of [FirefoxField, FeatherPadFile]) {
    await t.test(`${App.name}: a bare Alt hold types the words although a lone Alt opens its menu bar`, async (tt) => {
      assert.ok(App.available(), `${App.name} is not installed (scripts/test-packages.txt)`);
      const target = await App.start({ dir: sys.dir, env });
      tt.after(() => target.stop());
      assert.ok(await target.focus(env), 'the application did not get the keyboard focus');
      const heard = sys.recognisedTexts().length;
      const { up } = await sys.dictate(speech.wav);
      const text = await sys.nextRecognised(heard);
      assert.ok(text, 'nothing recognised');
      assert.ok(await app.waitLog(/inserted \d+ chars/, up, 10000));
      const held = await waitFor(async () => {
        const v = App === FirefoxField ? target.value() : await target.text(env);
        return v === text ? v : null;
      }, 10000, 300);
      const shown = App === FirefoxField ? target.value() : await target.text(env);
      assert.equal(held, text, `the application holds "${shown}"`);
    });
  }

  await t.test('a second launch shows the running program and leaves one: each dictation is typed once', async () => {
    const since = now();
    const second = DirectApp.start({ binary: programs().sorvel, env });
    const code = await waitFor(() => second.proc.exitCode, 20000, 50);
    assert.equal(code, 0, second.lines.map((l) => l.text).join('\n'));
    assert.ok(second.lines.some((l) => /already runs in this session/.test(l.text)), 'the second launch did not say why it ended');
    assert.ok(await app.waitLog(/another launch asked for the main window/, since, 5000));
    await field.clear();
    assert.ok(await field.focus(env));
    const heard = sys.recognisedTexts().length;
    await sys.dictate(speech.wav);
    const text = await sys.nextRecognised(heard);
    await sleep(1500);
    assert.equal(await field.text(), text, 'typed other than once');
  });

  await t.test('the command line: a press the limit ended is not ended again by its release', async () => {
    await field.clear();
    assert.ok(await field.focus(env));
    const start = now();
    const heard = sys.recognisedTexts().length;
    assert.equal(sys.sorvel(['ptt', 'press']).status, 0);
    // Twice the clip: longer than the 8 s limit.
    const playing = sys.mic.feed(speech.wav).then(() => sys.mic.feed(speech.wav));
    assert.ok(await app.waitLog(/ptt-stop: the hold via command line reached the recording limit \(8\.0 s\)/, start, 15000));
    const text = await sys.nextRecognised(heard);
    assert.ok(text, 'the recording the limit ended was not recognised');
    await playing;
    assert.equal(sys.sorvel(['ptt', 'release']).status, 0);
    await sleep(1500);
    assert.equal(server.recognitions(start).length, 1, 'the late release sent the recording again');
    assert.ok(await waitFor(async () => (await field.text()) === text, 5000));
  });

  await t.test("the command line's press and release pair up whatever Alt does meanwhile", async () => {
    const start = now();
    assert.equal(sys.sorvel(['ptt', 'press']).status, 0);
    await app.waitLog(/start_recording/, start, 5000);
    altDown(env);
    await sleep(300);
    altUp(env);
    await sleep(300);
    assert.equal(server.recognitions(start).length, 0, 'Alt ended the command line\'s dictation');
    assert.equal(sys.sorvel(['ptt', 'release']).status, 0);
    assert.ok(await app.waitLog(/ptt-stop via command line/, start, 5000));
    const again = now();
    assert.equal(sys.sorvel(['ptt', 'press']).status, 0);
    assert.ok(await app.waitLog(/ptt-start via command line$/, again, 5000), 'the next press was ignored');
    assert.equal(sys.sorvel(['ptt', 'release']).status, 0);
    assert.ok(await app.waitLog(/ptt-stop via command line/, again, 5000));
  });
});

test('without a microphone the command line says so and exits 1', { skip, timeout: 120000 }, async (t) => {
  assert.deepEqual(absent, [], `missing: ${absent.join(', ')}`);
  const sys = await System.start({ store: { polish: false }, launch: false });
  const env = { ...sys.env, PULSE_SERVER: `unix:${path.join(sys.dir, 'no-sound-server')}` };
  const app = DirectApp.start({ binary: programs().sorvel, env });
  // The program first: it writes in the system's folder until it has ended.
  t.after(async () => {
    await app.stop();
    await sys.stop();
  });
  assert.ok(await app.waitLog(/audio monitor stopped/, 0, 30000), 'the audio monitor did not give up on the input');
  const r = spawnSync(programs().sorvel, ['ptt', 'press'], { env, encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /no dictation started: no microphone/);
  // Said once, not at every retry: the program's own lines arrive after the command has ended.
  const refusals = () => app.lines.filter((l) => /refused: no microphone/.test(l.text)).length;
  assert.ok(await waitFor(() => refusals() > 0, 5000), 'the refusal was not logged');
  await sleep(1000);
  assert.equal(refusals(), 1);
});

test('sorvel --help and a wrong option, without a display', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const help = spawnSync(programs().sorvel, ['--help'], { env, encoding: 'utf8', timeout: 10000 });
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /usage: sorvel/i);
  assert.match(help.stdout, /ptt press\|release/);
  const wrong = spawnSync(programs().sorvel, ['--frobnicate'], { env, encoding: 'utf8', timeout: 10000 });
  assert.equal(wrong.status, 2);
  assert.match(wrong.stderr, /unknown option --frobnicate/);
  assert.match(wrong.stderr, /usage: sorvel/i);
});
