// One real dictation from end to end: Alt held in the X server, a recording
// played into a PulseAudio microphone, sorvel-server recognising it, the
// words typed into a GTK text field of another X client, the HUD and the main
// window watched through WebKitWebDriver.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { XtermBytes } from '../real-apps/apps.mjs';
import {
  LIBRIVOX, System, altDown, altUp, missing, now, processTree, programs, recordings, sleep, waitFor, wordErrorRate,
} from './harness.mjs';
import { startNotificationServer } from '../app/webdriver.mjs';

// Without an X server or a session bus (ctest run outside ./test) the test is
// skipped; any other missing piece is a failure.
const absent = missing();
const noDisplay = absent.filter((m) => m === 'DISPLAY' || m === 'D-Bus session');
const clips = absent.length ? [] : recordings();
const clip = (id) => clips.find((c) => c.id.endsWith(id));

/** Polls the field until its text has not changed for `quietMs`; answers the text. */
async function settledText(field, quietMs = 600, ms = 20000) {
  let last = await field.text();
  let since = now();
  const end = now() + ms;
  while (now() < end) {
    await sleep(100);
    const t = await field.text();
    if (t !== last) {
      last = t;
      since = now();
    } else if (t && now() - since >= quietMs) {
      return t;
    }
  }
  return last;
}

/** `looks` holds `expected` in this order (other looks may come between). */
function inOrder(looks, expected) {
  let i = 0;
  for (const l of looks) if (l === expected[i]) i++;
  return i === expected.length;
}

test('a dictation from key to text', { skip: noDisplay.length > 0 && `no ${noDisplay.join(' or ')}`, timeout: 540000 }, async (t) => {
  assert.deepEqual(absent, [], `missing: ${absent.join(', ')}`);
  assert.equal(clips.length >= 3, true, `the PocketSphinx test recordings are missing from ${LIBRIVOX}`);
  const sys = await System.start({ store: { polish: false } });
  t.after(() => sys.stop());
  const { app, field, server } = sys;
  assert.ok(await sys.audioReady(), 'the audio monitor did not start although onboarding is complete');
  assert.equal(await app.listenMain('usage-updated'), true);

  await t.test('events reach the page with their members in the documented order', async () => {
    await app.in('hud/index.html');
    const keys = await app.driver.execAsync(`
      const done = arguments[arguments.length - 1];
      window.__SORVEL__.listen('audio-level', (e) => done(Object.keys(e.payload))).then(null, (err) => done(String(err)));`);
    assert.deepEqual(keys, ['rms', 'noise_floor', 'snr_db', 'peak', 'level', 'input_seen', 'bars']);
  });

  await t.test('holding Alt while speaking types the words and counts the dictation', async () => {
    const c = clip('0890');
    await field.clear();
    assert.ok(await field.focus(sys.env), 'the text field did not get the keyboard focus');
    await app.recordHud();
    const heard = sys.recognisedTexts().length;
    const { up } = await sys.dictate(c.wav);

    const looks = await app.hudBackToRest('done');
    assert.ok(inOrder(looks, ['recording', 'processing', 'done', 'idle']), `HUD looks: ${looks}`);
    assert.ok(!looks.includes('error'), `HUD looks: ${looks}`);

    const typed = await settledText(field);
    const wer = wordErrorRate(c.reference, typed);
    t.diagnostic(`typed "${typed}" (reference "${c.reference}", WER ${(wer * 100).toFixed(0)} %)`);
    assert.ok(wer <= 0.5, `word error rate ${wer} for "${typed}" (${app.handovers(up)})`);

    // Polishing is off: exactly what the recogniser answered is typed.
    const result = await app.waitLog(/remote asr \(.*\) result: \d+ chars/, up);
    assert.ok(result, 'no recognition result on standard error');
    assert.ok(!app.lines.some((l) => l.text.includes(JSON.stringify(typed))), 'the words reached standard error');
    assert.equal(await sys.nextRecognised(heard), typed);
    // Recognised while the key was held: the release only ended the stream.
    assert.deepEqual(server.recognitions().map((r) => [r.path, r.status]), [['/transcribe/stream/{id}/end', 200]]);
    assert.ok(server.requests().filter((r) => r.path === '/transcribe/stream/{id}' && r.status === 200).length >= 3,
      'the recording did not go to the service while it was made');
    assert.ok(await app.waitLog(/remote asr \(.*, streamed\) result: \d+ chars/, up));
    assert.ok(!server.requests().some((r) => r.path === '/enhance'), 'polishing was asked although it is off');

    assert.equal(sys.store().usage_total, 1);
    const events = await waitFor(async () => {
      const e = await app.mainEvents('usage-updated');
      return e.length ? e : null;
    });
    assert.ok(events, '"usage-updated" did not reach the main page');
    assert.equal(events.length, 1);
    assert.equal(events[0].usageTotal, 1);
  });

  await t.test('with polishing on the polished form is typed', async () => {
    // A clip PocketSphinx hears the same way however much quiet comes first:
    // on 0930 the words changed with the pre-roll's length (37 to 62 % WER).
    const c = clip('0890');
    await app.in('main/main.html');
    assert.deepEqual(await app.driver.invoke('set_polish', { enabled: true }), { ok: true, value: null });
    assert.equal(sys.store().polish, true);
    await field.clear();
    await field.focus(sys.env);
    await app.recordHud();
    const heard = sys.recognisedTexts().length;
    const { up } = await sys.dictate(c.wav);
    assert.ok(inOrder(await app.hudBackToRest('done'), ['recording', 'processing', 'done']));

    const typed = await settledText(field);
    const raw = await sys.nextRecognised(heard);
    const polished = await server.polish(raw, 'en', []);
    t.diagnostic(`recognised "${raw}", typed "${typed}"`);
    assert.notEqual(polished, raw, 'the polisher left this transcript as it was; the check would prove nothing');
    assert.equal(typed, polished);
    assert.ok(await app.waitLog(/polish ok \[en\]/, up, 1000));
    assert.ok(wordErrorRate(c.reference, typed) <= 0.5, `"${typed}" (${app.handovers(up)})`);
    assert.equal(sys.store().usage_total, 2);
    assert.equal((await app.mainEvents('usage-updated')).length, 2);
  });

  await t.test('Escape during a hold cancels the dictation', async () => {
    const c = clip('0880');
    await field.clear();
    await field.focus(sys.env);
    await app.recordHud();
    const asked = server.recognitions().length;
    const down = now();
    altDown(sys.env);
    try {
      assert.ok(await app.waitLog(/start_recording/, down, 5000), 'the hold did not start a recording');
      assert.ok(await waitFor(async () => (await app.hudLooks()).includes('recording')));
      const playing = sys.mic.feed(c.wav);
      await sleep(1000);
      await app.in('hud/index.html');
      await app.pressKey('\uE00C');  // Escape
      assert.ok(await app.waitLog(/cancel_recording/, down, 5000), 'Escape did not cancel the recording');
      await playing;
    } finally {
      altUp(sys.env);
    }
    await sleep(1500);
    const looks = await app.hudLooks();
    assert.equal(looks[looks.length - 1], 'idle');
    assert.ok(!looks.includes('processing') && !looks.includes('done'), `HUD looks: ${looks}`);
    assert.equal(await field.text(), '');
    assert.equal(server.recognitions().length, asked, 'the cancelled recording was recognised');
    assert.ok(await waitFor(() => server.requests().some((r) => r.at >= down && r.method === 'DELETE' && r.path === '/transcribe/stream/{id}'), 3000),
      'the stream of the cancelled recording was not let go at the service');
    assert.equal(sys.store().usage_total, 2);
  });

  await t.test('`sorvel ptt press` and `sorvel ptt release` from another process dictate like the key', async () => {
    const c = clip('0890');
    await field.clear();
    assert.ok(await field.focus(sys.env), 'the text field did not get the keyboard focus');
    await app.recordHud();
    const ptt = (action) => {
      const r = spawnSync(programs().sorvel, ['ptt', action], { env: sys.env, encoding: 'utf8', timeout: 5000 });
      assert.equal(r.status, 0, `sorvel ptt ${action}: ${r.stderr}`);
      return now();
    };
    const { down } = await sys.dictate(c.wav, { keys: { down: () => ptt('press'), up: () => ptt('release') } });
    assert.ok(await app.waitLog(/ptt-start via command line/, down, 1000));
    assert.ok(await app.waitLog(/ptt-stop via command line/, down, 5000));
    assert.ok(inOrder(await app.hudBackToRest('done'), ['recording', 'processing', 'done']));
    const typed = await settledText(field);
    assert.ok(wordErrorRate(c.reference, typed) <= 0.5, `"${typed}" (${app.handovers(down)})`);
    assert.equal(sys.store().usage_total, 3);
  });

  // The desktop's notification server, played by the test; the notification
  // of the stopped service, whose button a later step presses.
  assert.ok(process.env.SORVEL_NOTIFICATIONS, 'SORVEL_NOTIFICATIONS (the fake notification server) not set');
  const notifier = await startNotificationServer(process.env.SORVEL_NOTIFICATIONS, sys.env);
  t.after(() => notifier.stop());
  let serviceNotice = null;

  await t.test('with the recogniser stopped the HUD shows its error, a notification says how to start it, and nothing is typed', async () => {
    const c = clip('0880');
    await server.stop();
    await field.clear();
    await field.focus(sys.env);
    await app.recordHud();
    const { up } = await sys.dictate(c.wav);
    const looks = await app.hudBackToRest('error');
    assert.ok(inOrder(looks, ['recording', 'processing', 'error', 'idle']), `HUD looks: ${looks}`);
    assert.ok(!looks.includes('done'), `HUD looks: ${looks}`);
    assert.equal(await app.hudWords(), 'Service not running');
    assert.ok(await app.waitLog(/finish_recording ASR failed/, up, 1000));
    await sleep(500);
    assert.equal(await field.text(), '');
    assert.equal(sys.store().usage_total, 3);
    assert.equal((await app.mainEvents('usage-updated')).length, 3);
    serviceNotice = await waitFor(async () => (await notifier.shown())
      .find((n) => n.summary === 'The Sorvel companion service is not running'), 5000);
    assert.ok(serviceNotice, JSON.stringify(await notifier.shown()));
    assert.match(serviceNotice.body, /^Your words were kept\. Start the service: .+ — then press Try again \(or run: sorvel retry\)$/);
    assert.deepEqual(serviceNotice.actions, ['history_retry', 'Try again']);
  });

  await t.test('every dictation is kept: `sorvel retry` recognises the failed one, `sorvel retype` types one again', async () => {
    const cli = (...args) => spawnSync(programs().sorvel, args, { env: sys.env, encoding: 'utf8', timeout: 120000 });
    const history = () => {
      const r = cli('history', '--json');
      assert.equal(r.status, 0, r.stderr);
      return JSON.parse(r.stdout);
    };
    const before = history();
    assert.equal(before[0].status, 'recognition_failed', JSON.stringify(before[0]));
    assert.equal(before[0].has_recording, true);
    assert.equal(before[0].text, '');
    // Typed into a field that could be read back: checked.
    assert.equal(before.filter((e) => e.status === 'checked' && e.text).length, 3, JSON.stringify(before));
    assert.ok(before.every((e) => typeof e.time === 'number' && e.time > 1.7e9));

    // The service is back: the notification's "Try again" recognises the
    // kept recording and types it.
    await server.launch();
    await field.clear();
    assert.ok(await field.focus(sys.env));
    assert.ok(serviceNotice, 'no notification of the stopped service');
    assert.ok(await notifier.invoke(serviceNotice.id, 'history_retry'));
    const text = await settledText(field);
    assert.ok(wordErrorRate(clip('0880').reference, text) <= 0.5, `"${text}"`);
    const retried = history();
    assert.equal(retried.length, before.length);
    assert.equal(retried[0].status, 'checked');
    assert.equal(retried[0].has_recording, false);
    assert.equal(retried[0].text.trim(), text.trim());
    assert.equal(sys.store().usage_total, 4);

    // Once more from the command line: a dictation the stopped service could
    // not take, then `sorvel retry` with the service back.
    await server.stop();
    await app.recordHud();
    await sys.dictate(clip('0880').wav);
    await app.hudBackToRest('error');
    await server.launch();
    await field.clear();
    assert.ok(await field.focus(sys.env));
    const again = cli('retry');
    assert.equal(again.status, 0, again.stderr);
    const text2 = await settledText(field);
    assert.ok(wordErrorRate(clip('0880').reference, text2) <= 0.5, `"${text2}"`);
    const after = history();
    assert.equal(after.length, before.length + 1);
    assert.equal(after[0].status, 'checked');
    assert.equal(after[0].text.trim(), text2.trim());
    assert.equal(sys.store().usage_total, 5);

    // Typed again: the dictation before it, into the focused field.
    await field.clear();
    assert.ok(await field.focus(sys.env));
    const retyped = cli('retype', '2');
    assert.equal(retyped.status, 0, retyped.stderr);
    assert.equal((await settledText(field)).trim(), after[1].text.trim());

    // The tray's "Type last dictation again", clicked as the desktop's tray host does it.
    await field.clear();
    assert.ok(await field.focus(sys.env));
    const menu = ['--session', '--dest', 'app.sorvel.desktop', '--object-path',
      '/org/ayatana/NotificationItem/app_sorvel_desktop/Menu'];
    const layout = spawnSync('gdbus', ['call', ...menu, '--method', 'com.canonical.dbusmenu.GetLayout', '0', '10', '["label"]'],
      { env: sys.env, encoding: 'utf8', timeout: 5000 }).stdout;
    const item = /\((\d+), \{'label': <'Type last dictation again'>/.exec(layout);
    assert.ok(item, layout);
    const clicked = spawnSync('gdbus', ['call', ...menu, '--method', 'com.canonical.dbusmenu.Event', item[1], 'clicked', '<""> ', '0'],
      { env: sys.env, encoding: 'utf8', timeout: 5000 });
    assert.equal(clicked.status, 0, clicked.stderr);
    assert.equal((await settledText(field)).trim(), after[0].text.trim());

    const plain = cli('history');
    assert.equal(plain.status, 0, plain.stderr);
    assert.match(plain.stdout.split('\n')[0], /^1 {2}\d{4}-\d\d-\d\d \d\d:\d\d {2}checked/);
    assert.equal(cli('retype', 'x').status, 2);
    const none = cli('retype', '99');
    assert.equal(none.status, 1);
    assert.match(none.stderr, /no dictation 99 in the history/);
  });

  await t.test('dictations one after another into a terminal, whose caret cannot be read, are not glued together', async (st) => {
    const cli = (...args) => spawnSync(programs().sorvel, args, { env: sys.env, encoding: 'utf8', timeout: 120000 });
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-e2e-xterm-'));
    const term = await XtermBytes.start({ dir, env: sys.env });
    st.after(() => term.stop());
    assert.ok(term.focus(sys.env), 'xterm did not get the keyboard focus');
    const retype = () => {
      const r = cli('retype');
      assert.equal(r.status, 0, r.stderr);
    };
    retype();
    assert.ok(await waitFor(() => term.bytes().length > 0, 10000), 'nothing reached the terminal');
    const first = await waitFor(async () => {
      const b = term.bytes();
      await sleep(300);
      return term.bytes() === b ? b : null;
    }, 10000);
    assert.ok(first && !/^\s/.test(first), JSON.stringify(first));

    // Nothing can have moved the caret since: it follows what was typed last.
    retype();
    assert.ok(await waitFor(() => term.bytes() === `${first} ${first}`, 10000), JSON.stringify(term.bytes()));

    // A key of the user's: the caret may be anywhere now, so no space is assumed.
    spawnSync('xdotool', ['key', 'Right'], { env: sys.env });
    const moved = await waitFor(() => (term.bytes().length > 2 * first.length + 1 ? term.bytes() : null), 5000);
    assert.ok(moved, 'the key did not reach the terminal');
    retype();
    assert.ok(await waitFor(() => term.bytes() === `${moved}${first}`, 10000), JSON.stringify(term.bytes()));
  });

  await t.test('a dictation while no window has the keyboard is kept, not typed, and `sorvel retype` types it once one has',
    { skip: !process.env.SORVEL_XCLOSE && 'SORVEL_XCLOSE not set' }, async () => {
      const c = clip('0890');
      await field.clear();
      const none = spawnSync(process.env.SORVEL_XCLOSE, ['--focus-none'], { env: sys.env, encoding: 'utf8' });
      assert.equal(none.status, 0, none.stderr);
      await app.recordHud();
      const counted = sys.store().usage_total;
      const { up } = await sys.dictate(c.wav);
      const looks = await app.hudBackToRest('error');
      assert.ok(inOrder(looks, ['recording', 'processing', 'error']), `HUD looks: ${looks}`);
      assert.ok(await app.waitLog(/insert failed: no window has the keyboard focus/, up, 1000));
      assert.equal(await app.hudWords(), 'Not typed — kept');
      const r = spawnSync(programs().sorvel, ['history', '--json'], { env: sys.env, encoding: 'utf8', timeout: 10000 });
      const newest = JSON.parse(r.stdout)[0];
      assert.equal(newest.status, 'not_typed', JSON.stringify(newest));
      assert.ok(wordErrorRate(c.reference, newest.text) <= 0.5, JSON.stringify(newest));
      assert.equal(sys.store().usage_total, counted);

      assert.ok(await field.focus(sys.env));
      const retyped = spawnSync(programs().sorvel, ['retype'], { env: sys.env, encoding: 'utf8', timeout: 60000 });
      assert.equal(retyped.status, 0, retyped.stderr);
      assert.equal((await settledText(field)).trim(), newest.text.trim());
    });

  await t.test('a field that takes only part of the text: the HUD says so and the words are kept, not counted', async () => {
    const c = clip('0890');
    await field.clear();
    await field.maxLength(10);
    t.after(() => field.maxLength(0));
    assert.ok(await field.focus(sys.env));
    await app.recordHud();
    const counted = sys.store().usage_total;
    await sys.dictate(c.wav);
    const looks = await app.hudBackToRest('error');
    assert.ok(inOrder(looks, ['recording', 'processing', 'error']), `HUD looks: ${looks}`);
    const r = spawnSync(programs().sorvel, ['history', '--json'], { env: sys.env, encoding: 'utf8', timeout: 10000 });
    const newest = JSON.parse(r.stdout)[0];
    assert.equal(newest.status, 'not_typed', JSON.stringify(newest));
    assert.ok(newest.text.length > 10, JSON.stringify(newest));
    assert.equal((await field.text()).length, 10);
    assert.equal(sys.store().usage_total, counted);
  });

  // Last: the pages are loaded again afterwards, and the driver's windows with them.
  await t.test('the pages\' web process ending during a hold loses nothing: the words are typed, one microphone stream stays', async () => {
    const c = clip('0890');
    await field.maxLength(0);
    await field.clear();
    assert.ok(await field.focus(sys.env));
    const web = processTree(app.driver.proc.pid).filter((pid) => {
      // The kernel keeps 15 characters of the name.
      try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces'); } catch { return false; }
    });
    assert.ok(web.length > 0, 'no web process found');
    const down = now();
    altDown(sys.env);
    try {
      assert.ok(await app.waitLog(/start_recording/, down, 5000), 'the hold did not start a recording');
      await sys.mic.feed(c.wav);
      for (const pid of web) process.kill(pid, 'SIGKILL');
      assert.ok(await app.waitLog(/web process of the \S+ page .*; reloading it/, down, 5000));
      assert.ok(await app.waitLog(/the dictation under way when the HUD page's process ended was finished/, down, 30000));
    } finally {
      altUp(sys.env);
    }
    const typed = await settledText(field);
    assert.ok(wordErrorRate(c.reference, typed) <= 0.5, `"${typed}" (${app.handovers(down)})`);
    const newest = JSON.parse(spawnSync(programs().sorvel, ['history', '--json'], { env: sys.env, encoding: 'utf8', timeout: 10000 }).stdout)[0];
    assert.equal(newest.text.trim(), typed.trim(), JSON.stringify(newest));
    // The live stream of the recording closed with it: the resting one is left.
    await sleep(5000);
    const streams = spawnSync('pactl', ['list', 'short', 'source-outputs'], { env: sys.env, encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean);
    assert.equal(streams.length, 1, streams.join('\n'));
  });
});

test('`sorvel ptt press` with no Sorvel running says so and fails', { skip: !programs().sorvel && 'no sorvel binary' }, () => {
  // A session bus of its own, where nothing owns Sorvel's name.
  const r = spawnSync('dbus-run-session', ['--', programs().sorvel, 'ptt', 'press'], { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /Sorvel is not running in this session/);
  const usage = spawnSync(programs().sorvel, ['ptt', 'hold'], { encoding: 'utf8', timeout: 5000 });
  assert.equal(usage.status, 2);
  assert.match(usage.stderr, /usage: sorvel ptt press\|release/);
});
