// The HUD page in Chromium with a scripted bridge: commands are answered by
// the test, events are fired by the test, and the page's clock is paused so
// that timers and display frames advance only through page.clock.runFor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage } from './harness.mjs';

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

const T0 = new Date('2025-03-01T09:00:00Z');
const STATES = ['idle', 'recording', 'command', 'processing', 'done', 'error'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Hud {
  constructor(opened) {
    Object.assign(this, opened);
  }

  /** Answers the commands that every case lets through. */
  async answerDefaults() {
    if (!this.bridge) return;
    await this.answer('start_recording', null);
    await this.answer('cancel_recording', null);
  }

  /** Checks the page so far and loads it afresh (the clock stays paused) for the next case. */
  async reset() {
    this.checkClean();
    this.consoleLines.length = 0;
    await this.page.reload();
    await this.answerDefaults();
  }

  checkClean() {
    assert.deepEqual(this.errors, [], 'no page errors');
    assert.deepEqual(this.consoleLines.filter((l) => /Content Security Policy/i.test(l)), [], 'no CSP violations');
  }

  fire(event, payload = null) {
    return this.page.evaluate(([e, p]) => window.__bridge.fire(e, p), [event, payload]);
  }

  /** Answers every later call of `command` with `value`. */
  answer(command, value) {
    return this.page.evaluate(([c, v]) => {
      window.__bridge.handlers[c] = () => v;
    }, [command, value]);
  }

  /** Rejects every later call of `command` with the error text `text`. */
  refuse(command, text) {
    return this.page.evaluate(([c, t]) => {
      window.__bridge.handlers[c] = () => {
        throw t;
      };
    }, [command, text]);
  }

  resolvePending(command, value) {
    return this.page.evaluate(([c, v]) => window.__bridge.resolvePending(c, v), [command, value]);
  }

  rejectPending(command, text) {
    return this.page.evaluate(([c, t]) => window.__bridge.rejectPending(c, t), [command, text]);
  }

  calls(command) {
    return this.page.evaluate((c) => window.__bridge.calls.filter((x) => x.name === c).length, command);
  }

  state() {
    return this.page.evaluate(() => document.getElementById('hud').className);
  }

  /** Waits (briefly, in real time) until the page has settled its promises into `expected`. */
  async expectState(expected, message) {
    let seen;
    for (let i = 0; i < 40; i++) {
      seen = await this.state();
      if (seen === `hud ${expected}`) return;
      await sleep(10);
    }
    assert.equal(seen, `hud ${expected}`, message);
  }

  /** Advances the page's clock (timers and display frames) by `ms`. */
  run(ms) {
    return this.page.clock.runFor(ms);
  }

  barScales() {
    return this.page.evaluate(() =>
      Array.from(document.querySelectorAll('.bars .bar'), (b) => {
        const m = /scaleY\(([-\d.]+)\)/.exec(b.style.transform);
        return m ? Number(m[1]) : NaN;
      }));
  }

  /** Advances to the next display frame; its time on the page clock and the bar scales it drew. */
  async frame() {
    await this.page.evaluate(() => requestAnimationFrame(() => {
      window.__frameAt = performance.now();
    }));
    await this.run(16);
    return { at: await this.page.evaluate(() => window.__frameAt), scales: await this.barScales() };
  }

  /** Fires "audio-level" every 33 ms for `ms`. */
  async speak(ms, level, inputSeen = true) {
    for (let t = 0; t < ms; t += 33) {
      await this.fire('audio-level', { rms: 0.1, noise_floor: 0.001, snr_db: 30, peak: 0.5, level, input_seen: inputSeen, bars: [] });
      await this.run(33);
    }
  }

  /** Ends every running CSS transition, so computed styles show where a state settles. */
  settleTransitions() {
    return this.page.evaluate(() => {
      for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
    });
  }
}

/** The HUD at its window size, with the scripted bridge (unless `bridge` is false) and a paused clock. */
async function openHud({ bridge = true } = {}) {
  const opened = await openPage(browser, server.url, 'hud/index.html', { bridge, viewport: { width: 200, height: 180 } });
  await opened.page.clock.install({ time: T0 });
  await opened.page.reload();
  await opened.page.clock.pauseAt(new Date(T0.getTime() + 60_000));
  const hud = new Hud({ ...opened, bridge });
  await hud.answerDefaults();
  return hud;
}

async function withHud(fn, options) {
  const hud = await openHud(options);
  try {
    await fn(hud);
    hud.checkClean();
  } finally {
    await hud.context.close();
  }
}

/** Runs `fn(hud, case)` for each case on one page, loaded afresh for every case. */
async function eachCase(cases, fn) {
  await withHud(async (hud) => {
    let first = true;
    for (const c of cases) {
      if (!first) await hud.reset();
      first = false;
      await fn(hud, c);
    }
  });
}

/** Drives the page into `target` with a pending finish_recording where needed. */
async function enter(hud, target) {
  if (target === 'idle') return;
  await hud.fire('ptt-start', target === 'command');
  if (target === 'recording' || target === 'command') return hud.expectState(target);
  await hud.fire('ptt-stop');
  await hud.expectState('processing');
  if (target === 'processing') return;
  const summary = target === 'done' ? { text: 'ok', audio_ms: 900 } : { text: '', audio_ms: 900, asr_error: 'x' };
  await hud.resolvePending('finish_recording', summary);
  await hud.expectState(target);
}

/** The notice above the pill: its text and whether it is shown. */
function notice(hud) {
  return hud.page.evaluate(() => {
    const n = document.querySelector('#hud .notice');
    return { text: n.textContent, shown: n.classList.contains('shown') };
  });
}

// Why nothing was typed (the summary's "reason") and the words said for it, English and Russian.
const REASON_WORDS = {
  no_audio: ['No microphone', 'Нет микрофона'],
  service_unreachable: ['Service not running', 'Сервис не запущен'],
  recognition_failed: ['Recognition failed', 'Не распознано'],
  nothing_heard: ['Nothing heard', 'Ничего не слышно'],
  not_allowed: ['Typing not allowed', 'Печать не разрешена'],
  layout: ['Characters not on your keyboard layout', 'Символов нет в раскладке'],
  not_typed: ['Not typed — kept', 'Не напечатано — сохранено'],
};
const words = (reason, lang) => REASON_WORDS[reason][lang === 'ru' ? 1 : 0];

/** A failed dictation's summary as finish_recording answers it for `reason`. */
function failedSummary(reason) {
  if (reason === 'no_audio') return { duration_ms: 900, audio_ms: 60, text: '', asr_error: 'audio_too_short', reason };
  if (['not_allowed', 'layout', 'not_typed'].includes(reason)) {
    return { duration_ms: 900, audio_ms: 1350, text: 'Привет.', insert_error: 'typing failed', reason, history_id: 7 };
  }
  return { duration_ms: 900, audio_ms: 1350, text: '', asr_error: 'asr failed', reason, history_id: 7 };
}

/** Dictates once and lets it fail for `reason`. */
async function failWith(hud, reason) {
  await enter(hud, 'processing');
  assert.ok(await hud.resolvePending('finish_recording', failedSummary(reason)));
  await hud.expectState('error', reason);
}

test('markup, listeners and the outward names', async () => {
  await withHud(async (hud) => {
    const shape = await hud.page.evaluate(() => {
      const hudEl = document.getElementById('hud');
      return {
        tag: hudEl.tagName,
        cls: hudEl.className,
        label: hudEl.getAttribute('aria-label'),
        hidden: [...hudEl.querySelectorAll(':scope > .halo, :scope > .pill, :scope > .words')].map((e) => e.getAttribute('aria-hidden')),
        bars: document.querySelectorAll('.pill > .bars > *').length,
        dots: document.querySelectorAll('.pill > .think > *').length,
        face: document.querySelector('.pill > span.fail-face').textContent,
        lang: document.documentElement.lang,
        language: window.__bridge.calls.filter((c) => c.name === 'ui_language').map((c) => c.args),
        title: document.title,
        icon: document.querySelector('link[rel="icon"]').getAttribute('href'),
        listeners: Object.fromEntries(
          ['ptt-start', 'ptt-stop', 'ptt-cancel', 'audio-not-ready', 'audio-level', 'asr-partial', 'hud-theme', 'ui-lang', 'insert-blocked',
            'asr-error', 'shortcut-error', 'audio-error', 'audio-ready'].map((e) => [e, window.__bridge.listenerCount(e)])),
      };
    });
    assert.deepEqual(shape, {
      tag: 'MAIN',
      cls: 'hud idle',
      label: 'Sorvel dictation widget',
      hidden: ['true', 'true', 'true'], // the words heard so far are not read out at every change
      bars: 14,
      dots: 3,
      face: ':(',
      lang: 'en', // the words' language until ui_language answers
      language: [{}],
      title: 'Sorvel',
      icon: '../shared/sorvel-mark.svg',
      listeners: {
        'ptt-start': 1, 'ptt-stop': 1, 'ptt-cancel': 1, 'audio-not-ready': 1, 'audio-level': 0, 'asr-partial': 1, 'hud-theme': 1, 'ui-lang': 1,
        'insert-blocked': 1, 'asr-error': 1, 'shortcut-error': 1, 'audio-error': 1, 'audio-ready': 1,
      },
    });
    const mark = await hud.page.evaluate(async () => {
      const r = await fetch('../shared/sorvel-mark.svg');
      return { ok: r.ok, type: r.headers.get('content-type'), svg: (await r.text()).includes('<svg') };
    });
    assert.deepEqual(mark, { ok: true, type: 'image/svg+xml', svg: true });

    await hud.fire('asr-error', 'empty_transcript');
    await hud.fire('insert-blocked', 'accessibility');
    await hud.fire('shortcut-error', 'grab failed');
    await hud.fire('audio-error', 'no input device found');
    await hud.fire('audio-ready', { device_name: 'Mic', channels: 1, sample_rate: 48000, sample_format: 'F32' });
    await sleep(50);
    for (const line of ['asr-error empty_transcript', 'insert-blocked accessibility', 'shortcut-error grab failed',
      'audio-error no input device found']) {
      assert.ok(hud.consoleLines.includes(line), `console shows "${line}"`);
    }
    assert.ok(hud.consoleLines.some((l) => l.startsWith('audio-ready')), 'console shows audio-ready');
    assert.equal(await hud.state(), 'hud idle', 'the console events change no state');
  });
});

test('"ptt-start" enters its variant at once and two of them start one recording', async () => {
  const cases = [
    { payload: false, state: 'recording' },
    { payload: true, state: 'command' },
    { payload: null, state: 'recording' },
    { payload: 'true', state: 'recording' },
  ];
  await eachCase(cases, async (hud, c) => {
    await hud.page.evaluate(() => {
      delete window.__bridge.handlers.start_recording; // stays unanswered
    });
    await hud.fire('ptt-start', c.payload);
    assert.equal(await hud.state(), `hud ${c.state}`, `payload ${JSON.stringify(c.payload)}: the look changes before the answer`);
    await hud.fire('ptt-start', c.payload);
    await hud.fire('ptt-start', !c.payload);
    await hud.resolvePending('start_recording', null);
    await hud.expectState(c.state);
    assert.equal(await hud.calls('start_recording'), 1, 'one recording');
    const args = await hud.page.evaluate(() => window.__bridge.calls.find((x) => x.name === 'start_recording').args);
    assert.deepEqual(args, {}, 'no arguments');
  });
});

test('"ptt-stop" while idle or processing does nothing', async () => {
  await withHud(async (hud) => {
    await hud.fire('ptt-stop');
    await sleep(20);
    assert.equal(await hud.state(), 'hud idle');
    assert.equal(await hud.calls('finish_recording'), 0);

    await enter(hud, 'processing');
    await hud.fire('ptt-stop');
    await hud.fire('ptt-stop');
    await sleep(20);
    assert.equal(await hud.state(), 'hud processing');
    assert.equal(await hud.calls('finish_recording'), 1);
  });
});

test('a hold while the last dictation\'s outcome shows starts a new recording; its notice goes', async () => {
  // A user who holds the key again at once must not lose what they say: the
  // done and error faces only show how the last dictation ended.
  const cases = [
    { name: 'done', summary: { duration_ms: 900, audio_ms: 1350, text: 'ok' }, face: 'done', words: null },
    { name: 'done with a notice', summary: { duration_ms: 900, audio_ms: 1350, text: 'smile 😀', notice: 'check_emoji' }, face: 'done', words: 'check_emoji' },
    { name: 'error with its reason', summary: failedSummary('service_unreachable'), face: 'error', words: 'service_unreachable' },
  ];
  await eachCase(cases, async (hud, c) => {
    assert.ok(await hud.resolvePending('ui_language', 'en'));
    await enter(hud, 'processing');
    assert.ok(await hud.resolvePending('finish_recording', c.summary));
    await hud.expectState(c.face, c.name);
    await hud.run(100);
    await hud.fire('ptt-start', false);
    await hud.expectState('recording', c.name);
    assert.equal(await hud.calls('start_recording'), 2, `${c.name}: the second hold records`);
    assert.equal((await notice(hud)).shown, false, `${c.name}: the last outcome's words give way`);
    await hud.run(3000);
    assert.equal(await hud.state(), 'hud recording', `${c.name}: the last outcome's timer does not end the new hold`);
    await hud.fire('ptt-stop');
    await hud.expectState('processing', c.name);
  });
});

test('a late start_recording failure of a finished hold leaves the next hold alone', async () => {
  await withHud(async (hud) => {
    await hud.page.evaluate(() => {
      delete window.__bridge.handlers.start_recording; // every call stays unanswered
    });
    await hud.fire('ptt-start', false);
    await hud.fire('ptt-stop');
    assert.ok(await hud.resolvePending('finish_recording', { duration_ms: 900, audio_ms: 1350, text: 'ok' }));
    await hud.expectState('done');
    await hud.fire('ptt-start', false);
    await hud.expectState('recording');
    assert.ok(await hud.rejectPending('start_recording', 'audio_not_ready'), 'the first hold\'s call was pending');
    await sleep(20);
    assert.equal(await hud.state(), 'hud recording', 'the second hold still records');
    await hud.fire('ptt-stop');
    await hud.expectState('processing');
    assert.equal(await hud.calls('finish_recording'), 2, 'the second hold is finished');
  });
});

test('a hold released before start_recording answers still finishes', async () => {
  await withHud(async (hud) => {
    await hud.page.evaluate(() => {
      delete window.__bridge.handlers.start_recording;
    });
    await hud.fire('ptt-start', false);
    await hud.fire('ptt-stop');
    await hud.expectState('processing');
    assert.equal(await hud.calls('finish_recording'), 1, 'finish_recording is called without waiting');
    assert.ok(await hud.resolvePending('start_recording', null));
    assert.ok(await hud.resolvePending('finish_recording', { duration_ms: 90, audio_ms: 540, text: 'да' }));
    await hud.expectState('done');
  });
});

test('the summary decides between done (520 ms) and error (900 ms)', async () => {
  const cases = [
    { name: 'empty text, 400 ms of audio', answer: { duration_ms: 400, audio_ms: 400, text: '' }, to: 'done', back: 520 },
    { name: 'empty text, 500 ms of audio', answer: { duration_ms: 500, audio_ms: 500, text: '' }, to: 'done', back: 520 },
    { name: 'empty text, 600 ms of audio', answer: { duration_ms: 600, audio_ms: 600, text: '' }, to: 'error', back: 900 },
    { name: 'text typed', answer: { duration_ms: 1500, audio_ms: 1950, text: 'Привет, мир' }, to: 'done', back: 520 },
    { name: 'asr_error', answer: { duration_ms: 900, audio_ms: 1350, text: '', asr_error: 'asr http 502' }, to: 'error', back: 900 },
    { name: 'insert_error', answer: { duration_ms: 900, audio_ms: 1350, text: 'hello', insert_error: 'accessibility' }, to: 'error', back: 900 },
    { name: 'empty asr_error', answer: { duration_ms: 900, audio_ms: 1350, text: 'hello', asr_error: '' }, to: 'done', back: 520 },
    { name: 'failing call', reject: 'session lock poisoned', to: 'error', back: 900, log: 'finish_recording failed session lock poisoned' },
    { name: 'a reason not known here', answer: { duration_ms: 900, audio_ms: 1350, text: '', asr_error: 'x', reason: 'cosmic_rays' }, to: 'error', back: 900 },
  ];
  await eachCase(cases, async (hud, c) => {
    await hud.resolvePending('ui_language', 'en');
    await enter(hud, 'processing');
    if (c.reject) await hud.rejectPending('finish_recording', c.reject);
    else await hud.resolvePending('finish_recording', c.answer);
    await hud.expectState(c.to, c.name);
    assert.deepEqual(await notice(hud), { text: '', shown: false }, `${c.name}: without a known reason the face says it alone`);
    await hud.run(c.back - 2);
    assert.equal(await hud.state(), `hud ${c.to}`, `${c.name}: still ${c.to} before ${c.back} ms`);
    await hud.run(4);
    assert.equal(await hud.state(), 'hud idle', `${c.name}: idle after ${c.back} ms`);
    if (c.log) assert.ok(hud.consoleLines.includes(c.log), `${c.name}: console shows "${c.log}"`);
  });
});

test('a failed dictation says why above the pill, in the user\'s language, as long as the notice shows', async () => {
  const cases = Object.keys(REASON_WORDS).flatMap((reason) => ['en', 'ru'].map((lang) => ({ reason, lang })));
  await eachCase(cases, async (hud, { reason, lang }) => {
    const what = `${reason} in ${lang}`;
    assert.ok(await hud.resolvePending('ui_language', lang));
    await failWith(hud, reason);
    assert.deepEqual(await notice(hud), { text: words(reason, lang), shown: true }, what);
    await hud.run(2398);
    assert.equal(await hud.state(), 'hud error', `${what}: the face stays while the words show`);
    await hud.run(4);
    assert.equal(await hud.state(), 'hud idle', `${what}: back to rest with the words`);
    assert.equal((await notice(hud)).shown, false, what);
  });
});

test('a typed text to look at says so above the pill with the done face, as long as the words show', async () => {
  const cases = [
    { lang: 'en', notice: 'check_emoji', words: 'Check the emoji — some apps drop them' },
    { lang: 'ru', notice: 'check_emoji', words: 'Проверьте эмодзи — некоторые приложения их теряют' },
    { lang: 'en', notice: 'cosmic_rays', words: null },
  ];
  await eachCase(cases, async (hud, c) => {
    const what = `${c.notice} in ${c.lang}`;
    assert.ok(await hud.resolvePending('ui_language', c.lang));
    await enter(hud, 'processing');
    assert.ok(await hud.resolvePending('finish_recording', { duration_ms: 900, audio_ms: 1350, text: 'smile 😀', notice: c.notice }));
    await hud.expectState('done', what);
    assert.deepEqual(await notice(hud), c.words ? { text: c.words, shown: true } : { text: '', shown: false }, what);
    const back = c.words ? 2400 : 520;
    await hud.run(back - 2);
    assert.equal(await hud.state(), 'hud done', `${what}: the face stays while the words show`);
    await hud.run(4);
    assert.equal(await hud.state(), 'hud idle', what);
    assert.equal((await notice(hud)).shown, false, what);
  });
});

test('the HUD speaks the language asked at start and follows "ui-lang"', async () => {
  const starts = [
    // how ui_language settles, the language of the words and of the page
    [{ answer: 'ru' }, 'ru'],
    [{ answer: 'en' }, 'en'],
    [{ answer: 'de' }, 'en'],
    [{ answer: null }, 'en'],
    [{ reject: 'settings lock poisoned' }, 'en'],
  ];
  await eachCase(starts, async (hud, [how, lang]) => {
    const what = JSON.stringify(how);
    if (how.reject) assert.ok(await hud.rejectPending('ui_language', how.reject));
    else assert.ok(await hud.resolvePending('ui_language', how.answer));
    await failWith(hud, 'nothing_heard');
    assert.equal((await notice(hud)).text, words('nothing_heard', lang), what);
    assert.equal(await hud.page.evaluate(() => document.documentElement.lang), lang, what);
  });

  await withHud(async (hud) => {
    await hud.resolvePending('ui_language', 'en');
    const steps = [
      // "ui-lang" payload (undefined: none fired), what happens, the words
      ['ru', 'no_microphone', 'Нет микрофона'],
      [undefined, 'service_unreachable', 'Сервис не запущен'],
      ['en', 'layout', 'Characters not on your keyboard layout'],
      ['fr', 'no_microphone', 'No microphone'],
      [42, 'not_typed', 'Not typed — kept'],
      ['ru', 'not_allowed', 'Печать не разрешена'],
    ];
    for (const [lang, happening, said] of steps) {
      if (lang !== undefined) await hud.fire('ui-lang', lang);
      if (happening === 'no_microphone') {
        await hud.fire('audio-not-ready', 'no_microphone');
        await hud.expectState('error');
      } else {
        await failWith(hud, happening);
      }
      assert.equal((await notice(hud)).text, said, `${lang} ${happening}`);
      await hud.run(2402);
      await hud.expectState('idle');
    }
  });
});

/** The words heard so far, above the pill: their text and whether they are shown. */
function liveWords(hud) {
  return hud.page.evaluate(() => {
    const w = document.querySelector('#hud .words');
    return { text: w.textContent, shown: w.classList.contains('shown') };
  });
}

/** The parts of the window the shell was last asked to keep (5 numbers each), after a few display frames. */
async function shapeParts(hud) {
  await hud.run(48);
  const rects = await hud.page.evaluate(() => window.__bridge.calls.filter((c) => c.name === 'set_hud_shape').at(-1).args.rects);
  return rects.length / 5;
}

test('once the motion of its changes is over, and not before, the HUD asks once for a fresh drawing', async () => {
  await withHud(async (hud) => {
    const settled = () => hud.page.evaluate(() => window.__bridge.calls.filter((c) => c.name === 'hud_settled').length);
    await hud.run(1000);
    const before = await settled();
    await hud.fire('ptt-start', false);
    await hud.expectState('recording');
    await hud.run(400);
    await hud.fire('ptt-stop');
    await hud.expectState('processing');
    await hud.run(700);
    assert.equal(await settled(), before, 'asked while the pill still moves');
    await hud.run(100);
    assert.equal(await settled(), before + 1, 'one drawing after the last change settled');
    await hud.run(2000);
    assert.equal(await settled(), before + 1, 'nothing more while nothing changes');
  });
});

test('while the key is held the HUD shows the last words heard; odd payloads are ignored, empty text hides them', async () => {
  await withHud(async (hud) => {
    await enter(hud, 'recording');
    assert.deepEqual(await liveWords(hud), { text: '', shown: false }, 'nothing before the first words');
    assert.equal(await shapeParts(hud), 1, 'the window keeps the pill alone');
    const steps = [
      // "asr-partial" payload, the words shown afterwards (null: hidden)
      [{ text: 'hello' }, 'hello'],
      [{ text: '  hello   world \n' }, 'hello world'],
      [{ text: 'a b c d e f g h' }, '…c d e f g h'],
      [{ text: 'раз два три' }, 'раз два три'],
      [null, 'раз два три'],
      ['раз два три четыре', 'раз два три'],
      [{ text: 42 }, 'раз два три'],
      [{}, 'раз два три'],
      [[{ text: 'x' }], 'раз два три'],
      [{ text: ['x'] }, 'раз два три'],
      [{ text: ' \n ' }, null],
      [{ text: '<b>bold</b> & co' }, '<b>bold</b> & co'],
      [{ text: '' }, null],
    ];
    for (const [payload, want] of steps) {
      await hud.fire('asr-partial', payload);
      const seen = await liveWords(hud);
      const what = JSON.stringify(payload);
      assert.equal(seen.shown, want !== null, `${what}: shown`);
      if (want !== null) assert.equal(seen.text, want, what);
      assert.equal(await shapeParts(hud), want === null ? 1 : 2, `${what}: the window keeps the words too while they show`);
    }
    assert.equal(await hud.page.evaluate(() => document.querySelectorAll('#hud .words *').length), 0, 'the words are text only');
    assert.equal(await hud.state(), 'hud recording');
  });
});

test('long speech is cut at the start to the last whole words that fit, at most six', async () => {
  const sentence = 'the quarterly infrastructure review meeting has been moved to thursday afternoon because of the holiday';
  const cases = [
    // what is said, how many of its last words at most (null: part of one word)
    [sentence, 6],
    ['Съешь же ещё этих мягких французских булок, да выпей чаю', 6],
    [`please spell ${'x'.repeat(120)}`, null],
  ];
  await withHud(async (hud) => {
    await enter(hud, 'command');
    for (const [said, most] of cases) {
      await hud.fire('asr-partial', { text: said });
      const seen = await hud.page.evaluate(() => {
        const w = document.querySelector('#hud .words');
        return { text: w.textContent, fits: w.scrollWidth <= w.clientWidth, shown: w.classList.contains('shown') };
      });
      const all = said.split(' ');
      assert.ok(seen.shown && seen.fits, `${seen.text}: shown on one line`);
      assert.ok(seen.text.startsWith('…'), `${seen.text}: cut at the start`);
      const kept = seen.text.slice(1);
      assert.ok(said.endsWith(kept), `${seen.text}: the end of what was said`);
      if (most === null) {
        assert.ok(kept.length > 3 && !kept.includes(' '), `${seen.text}: the end of the last word`);
        continue;
      }
      const n = kept.split(' ').length;
      assert.deepEqual(kept.split(' '), all.slice(-n), `${seen.text}: whole words`);
      assert.ok(n >= 1 && n <= most, `${seen.text}: ${n} words`);
      if (n < most) {
        // One more word would not have fitted.
        const longer = '…' + all.slice(-n - 1).join(' ');
        const fits = await hud.page.evaluate((text) => {
          const w = document.querySelector('#hud .words');
          const was = w.textContent;
          w.textContent = text;
          const ok = w.scrollWidth <= w.clientWidth;
          w.textContent = was;
          return ok;
        }, longer);
        assert.equal(fits, false, `${longer} would not fit`);
      }
    }
  });
});

test('the words go away when the recording ends, the failure notice still speaks, and late words are ignored', async () => {
  const cases = [
    // how the hold starts (true: command), how it ends, the states that follow, the notice shown in the error state
    [false, 'ptt-stop', ['processing', 'done', 'idle'], null],
    [false, 'ptt-stop', ['processing', 'error', 'idle'], 'Nothing heard'],
    [true, 'Escape', ['idle'], null],
    [false, 'ptt-cancel', ['idle'], null],
    [true, 'audio-not-ready', ['error', 'idle'], null],
    [false, 'no_microphone', ['error', 'idle'], 'No microphone'],
  ];
  await eachCase(cases, async (hud, [command, end, states, said]) => {
    const what = `${end} → ${states.join(' → ')}`;
    await hud.resolvePending('ui_language', 'en');
    await enter(hud, command ? 'command' : 'recording');
    await hud.fire('asr-partial', { text: 'so far so good' });
    assert.deepEqual(await liveWords(hud), { text: 'so far so good', shown: true }, what);
    if (end === 'Escape') await hud.page.keyboard.press('Escape');
    else if (end === 'no_microphone') await hud.fire('audio-not-ready', 'no_microphone');
    else await hud.fire(end);
    for (const state of states) {
      if (state === 'done') await hud.resolvePending('finish_recording', { text: 'so far so good', audio_ms: 900 });
      if (state === 'error' && end === 'ptt-stop') await hud.resolvePending('finish_recording', failedSummary('nothing_heard'));
      if (state === 'idle' && states.length > 1) await hud.run(2400);
      await hud.expectState(state, what);
      assert.equal((await liveWords(hud)).shown, false, `${what}: gone in ${state}`);
      if (state === 'error') assert.deepEqual(await notice(hud), said ? { text: said, shown: true } : { text: '', shown: false }, what);
      await hud.fire('asr-partial', { text: 'too late' });
      assert.equal((await liveWords(hud)).shown, false, `${what}: late words in ${state}`);
    }
  });
});

test('the words fade in softly as they change, and stand still under reduced motion', async () => {
  /** The running animations of the words and their transition, once the words read `text`. */
  const motion = (hud) => hud.page.evaluate(() => {
    const w = document.querySelector('#hud .words');
    return {
      running: w.getAnimations().filter((a) => a.playState === 'running').length,
      transition: getComputedStyle(w).transitionDuration,
    };
  });
  await withHud(async (hud) => {
    await enter(hud, 'recording');
    for (const text of ['one', 'one two', 'one two three']) {
      await hud.fire('asr-partial', { text });
      assert.ok((await motion(hud)).running > 0, `${text}: fading in`);
      await sleep(450); // the fade runs in real time
      assert.equal((await motion(hud)).running, 0, `${text}: settled`);
    }
    await hud.fire('asr-partial', { text: 'one two three' });
    assert.equal((await motion(hud)).running, 0, 'the same words again do not fade');

    await hud.page.emulateMedia({ reducedMotion: 'reduce' });
    for (const text of ['four', 'four five', '']) {
      await hud.fire('asr-partial', { text });
      assert.deepEqual(await motion(hud), { running: 0, transition: '0s' }, `reduced motion: ${text || 'hidden'}`);
    }
  });
});

test('start_recording failing: "audio_not_ready" shows the error, any other error returns at once', async () => {
  const cases = [
    { error: 'audio_not_ready', variant: false, to: 'error' },
    { error: 'audio_not_ready', variant: true, to: 'error' },
    { error: 'session lock poisoned', variant: false, to: 'idle' },
    { error: 'audio lock poisoned', variant: true, to: 'idle' },
  ];
  await eachCase(cases, async (hud, c) => {
    await hud.refuse('start_recording', c.error);
    await hud.fire('ptt-start', c.variant);
    await hud.expectState(c.to, c.error);
    assert.ok(hud.consoleLines.includes(`start_recording failed ${c.error}`), 'the failure is logged');
    await hud.fire('ptt-stop');
    await sleep(20);
    assert.equal(await hud.calls('finish_recording'), 0, 'the hold is over');
    if (c.to === 'error') {
      await hud.run(898);
      assert.equal(await hud.state(), 'hud error', 'the red face stays until 900 ms');
      await hud.run(4);
    }
    assert.equal(await hud.state(), 'hud idle');
  });
});

test('"audio-not-ready" acts only while recording', async () => {
  await eachCase(STATES, async (hud, from) => {
    await enter(hud, from);
    await hud.fire('audio-not-ready');
    await sleep(20);
    const acts = from === 'recording' || from === 'command';
    assert.equal(await hud.state(), acts ? 'hud error' : `hud ${from}`, `from ${from}`);
    if (!acts) return;
    await hud.fire('ptt-stop');
    await hud.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await sleep(20);
    assert.equal(await hud.calls('finish_recording'), 0, 'the hold ended');
    await hud.run(898);
    assert.equal(await hud.state(), 'hud error');
    await hud.run(4);
    assert.equal(await hud.state(), 'hud idle');
  });
});

test('a hold without a microphone says so in words, once, then rests; capture still warming shows nothing', async () => {
  await withHud(async (hud) => {
    const notice = () => hud.page.evaluate(() => {
      const n = document.querySelector('#hud .notice');
      return n ? { text: n.textContent, shown: getComputedStyle(n).opacity !== '0' } : null;
    });
    await hud.resolvePending('ui_language', 'en');
    assert.deepEqual(await notice(), { text: '', shown: false });
    await hud.fire('audio-not-ready', 'not_ready');
    await sleep(20);
    assert.equal(await hud.state(), 'hud idle', 'the key source waits for capture');
    assert.deepEqual(await notice(), { text: '', shown: false });

    await hud.fire('audio-not-ready', 'no_microphone');
    await hud.expectState('error');
    assert.equal((await notice()).text, 'No microphone');
    await sleep(300);  // the fade runs in real time
    assert.equal((await notice()).shown, true);
    await hud.run(2400);
    await hud.expectState('idle');
    await sleep(300);
    assert.equal((await notice()).shown, false);
    assert.equal(await hud.calls('start_recording'), 0);
  });
});

test('the waveform follows the level only when input has been seen; bars keep their layout height', async () => {
  const cases = [
    { inputSeen: false, live: false },
    { inputSeen: true, live: true },
  ];
  await eachCase(cases, async (hud, c) => {
    await enter(hud, 'recording');
    await hud.speak(400, 1, c.inputSeen);
    const scales = [];
    for (let i = 0; i < 10; i++) {
      await hud.fire('audio-level', { level: 1, input_seen: c.inputSeen });
      await hud.run(16);
      scales.push(...(await hud.barScales()));
    }
    if (c.live) {
      assert.ok(Math.max(...scales) > 0.5, `loud input raises the bars (peak ${Math.max(...scales)})`);
    } else {
      assert.ok(scales.every((s) => s === 0.1), `bars rest at 0.1 while no input is seen: ${[...new Set(scales)]}`);
    }
    const heights = await hud.page.evaluate(() => [...document.querySelectorAll('.bar')].map((b) => b.offsetHeight));
    assert.deepEqual(new Set(heights), new Set([16]));
  });
});

/** The bar scales the waveform should draw at `atMs` on the page clock for the smoothed level `v`. */
function expectedBars(v, atMs) {
  const t = atMs / 1000;
  return Array.from({ length: 14 }, (_, i) => {
    const centre = 1 - Math.abs((2 * i) / 13 - 1);
    const weight = 0.4 + 0.6 * centre;
    const osc = 0.5 + 0.5 * Math.sin(8 * t + 0.7 * i) * Math.sin(3.3 * t + 1.27 * i);
    return Math.min(1, Math.max(0.08, 0.1 + v * weight * osc * 1.9));
  });
}

test('the waveform draws the lifted level until 650 ms after the last one, then settles; idle rests it at 0.12', async () => {
  await withHud(async (hud) => {
    await enter(hud, 'recording');
    const level = 0.5;
    await hud.speak(400, level); // long enough for the smoothing to reach the level
    const lastAt = await hud.page.evaluate((l) => {
      window.__bridge.fire('audio-level', { level: l, input_seen: true });
      return performance.now();
    }, level);

    let v = Math.pow(level, 0.62);
    let frames = 0;
    let staleFrames = 0;
    for (;;) {
      const { at, scales } = await hud.frame();
      const fresh = at - lastAt < 650;
      if (!fresh) {
        v *= 0.84;
        if (v < 0.0008) v = 0;
        staleFrames++;
      }
      const want = expectedBars(v, at);
      scales.forEach((s, i) =>
        assert.ok(Math.abs(s - want[i]) < 0.002, `${Math.round(at - lastAt)} ms after the last level, bar ${i}: ${s}, expected ${want[i].toFixed(4)}`));
      frames++;
      if (staleFrames >= 6) break;
    }
    assert.ok(frames > 38, 'frames were drawn through the live span');

    await hud.run(800);
    assert.deepEqual(new Set(await hud.barScales()), new Set([0.1]), 'settled at 0.1');

    await hud.page.keyboard.press('Escape');
    await hud.expectState('idle');
    await hud.run(16);
    assert.deepEqual(new Set(await hud.barScales()), new Set([0.12]));
  });
});

test('Escape during processing returns to idle at once; the late summary still shows and returns', async () => {
  const cases = [
    { answer: { duration_ms: 1000, audio_ms: 1450, text: 'hello' }, to: 'done', back: 520 },
    { answer: { duration_ms: 1000, audio_ms: 1450, text: '', asr_error: 'empty_transcript' }, to: 'error', back: 900 },
  ];
  await eachCase(cases, async (hud, c) => {
    await enter(hud, 'processing');
    await hud.page.keyboard.press('Escape');
    assert.equal(await hud.state(), 'hud idle');
    assert.equal(await hud.calls('cancel_recording'), 1);
    await hud.resolvePending('finish_recording', c.answer);
    await hud.expectState(c.to);
    await hud.run(c.back + 10);
    assert.equal(await hud.state(), 'hud idle');
  });
});

test('cancel from every state, and a failing cancel_recording is only logged', async () => {
  await eachCase(STATES, async (hud, from) => {
    await enter(hud, from);
    if (from === 'idle') await hud.refuse('cancel_recording', 'session lock poisoned');
    const how = from === 'command' ? 'touchcancel' : 'Escape';
    if (how === 'Escape') await hud.page.keyboard.press('Escape');
    else await hud.page.evaluate(() => window.dispatchEvent(new Event('touchcancel')));
    await hud.expectState('idle', `${how} from ${from}`);
    assert.equal(await hud.calls('cancel_recording'), 1);
    if (from === 'idle') {
      await sleep(20);
      assert.ok(hud.consoleLines.includes('cancel_recording failed session lock poisoned'));
    }
  });
});

test('a hold that became a key chord (ptt-cancel) drops the recording without an error; at rest it changes nothing', async () => {
  await eachCase(STATES, async (hud, from) => {
    await enter(hud, from);
    await hud.fire('ptt-cancel');
    const dictating = from === 'recording' || from === 'command';
    await hud.expectState(dictating ? 'idle' : from, `ptt-cancel from ${from}`);
    assert.equal(await hud.calls('cancel_recording'), dictating ? 1 : 0, from);
    assert.equal(await hud.calls('finish_recording'), from === 'idle' || dictating ? 0 : 1, from);
  });
});

test('local input: Space holds, and release, touch end or focus loss finish only while holding', async () => {
  await withHud(async (hud) => {
    await hud.page.evaluate(() => {
      window.__seen = [];
      window.addEventListener('keydown', (e) => window.__seen.push([e.type, e.repeat, e.defaultPrevented]));
      window.addEventListener('keyup', (e) => window.__seen.push([e.type, e.repeat, e.defaultPrevented]));
    });
    await hud.page.keyboard.down('Space');
    await hud.page.keyboard.down('Space'); // auto-repeat
    await hud.expectState('recording');
    assert.equal(await hud.calls('start_recording'), 1);
    await hud.page.keyboard.up('Space');
    await hud.expectState('processing');
    assert.deepEqual(await hud.page.evaluate(() => window.__seen), [
      ['keydown', false, true],
      ['keydown', true, false],
      ['keyup', false, true],
    ]);
  });

  // Each release ends a ptt hold; when nothing is held it passes through untouched.
  const releases = {
    'mouse button released': () => {
      const e = new MouseEvent('mouseup', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    },
    'touch ended': () => {
      const e = new Event('touchend', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    },
    'focus lost': () => {
      window.dispatchEvent(new Event('blur'));
      return null;
    },
  };
  await eachCase(Object.entries(releases), async (hud, [name, release]) => {
    await hud.page.evaluate(() => {
      window.__reached = 0;
      document.body.addEventListener('mouseup', () => window.__reached++);
      document.body.addEventListener('touchend', () => window.__reached++);
    });
    const idle = await hud.page.evaluate(release);
    assert.equal(await hud.state(), 'hud idle', `${name} while idle`);
    assert.equal(await hud.calls('start_recording'), 0, `${name} while idle starts nothing`);
    if (idle !== null) assert.equal(idle, false, `${name} while idle keeps its default`);

    await enter(hud, 'recording');
    const held = await hud.page.evaluate(release);
    await hud.expectState('processing', `${name} while holding`);
    assert.equal(await hud.calls('finish_recording'), 1);
    if (held !== null) {
      assert.equal(held, true, `${name}: default suppressed`);
      assert.equal(await hud.page.evaluate(() => window.__reached), 1, `${name}: only the idle one propagated`);
    }
  });

  await withHud(async (hud) => {
    await hud.page.mouse.click(100, 160);
    await sleep(20);
    assert.equal(await hud.state(), 'hud idle', 'a press on the HUD never starts a hold');
    assert.equal(await hud.calls('start_recording'), 0);
  });
});

test('"hud-theme" keeps only "light" and "dark", and the look stays the same', async () => {
  await withHud(async (hud) => {
    const theme = () => hud.page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    const look = () => hud.page.evaluate(() => {
      const pill = getComputedStyle(document.querySelector('.pill'));
      const body = getComputedStyle(document.body);
      return [pill.backgroundImage, pill.boxShadow, body.backgroundColor, getComputedStyle(document.querySelector('.bar')).backgroundImage];
    });
    const base = await look();
    assert.equal(await theme(), null);
    const steps = [
      ['light', 'light'],
      ['sepia', 'light'],
      ['dark', 'dark'],
      ['Light', 'dark'],
      ['', 'dark'],
      [null, 'dark'],
      [1, 'dark'],
      ['light', 'light'],
    ];
    for (const [payload, expected] of steps) {
      await hud.fire('hud-theme', payload);
      assert.equal(await theme(), expected, `after ${JSON.stringify(payload)}`);
      assert.deepEqual(await look(), base, `look unchanged after ${JSON.stringify(payload)}`);
    }
    for (const colorScheme of ['light', 'dark']) {
      await hud.page.emulateMedia({ colorScheme });
      assert.deepEqual(await look(), base, `look unchanged in the system ${colorScheme} setting`);
    }
  });
});

test('each state settles on its geometry, halo and content', async () => {
  // width, pill offset, halo opacity (null: pulsing), halo offset, shown content
  const table = {
    idle: [64, 24, 0, 4, null],
    recording: [104, -40, 0.82, -22, 'bars'],
    command: [104, -40, 0.82, -22, 'bars'],
    processing: [54, -40, null, -22, 'think'],
    done: [64, 24, 0, 6, null],
    error: [38, -40, 0.9, -22, 'fail-face'],
  };
  await eachCase(Object.entries(table), async (hud, [state, [width, offset, haloOpacity, haloOffset, content]]) => {
    await enter(hud, state);
    await sleep(450); // past the delayed fade-in of the waveform
    await hud.settleTransitions();
    const seen = await hud.page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      const pill = css('.pill');
      const halo = css('.halo');
      const shown = ['bars', 'think', 'fail-face'].filter((c) => css(`.${c}`).opacity === '1');
      return {
        width: parseFloat(pill.width),
        offset: parseFloat(pill.translate.split(' ')[1] || '0'),
        haloOpacity: halo.animationName === 'none' ? Number(halo.opacity) : null,
        haloOffset: parseFloat(halo.translate.split(' ')[1] || '0'),
        shown: shown.length ? shown : [null],
      };
    });
    assert.deepEqual(seen, { width, offset, haloOpacity, haloOffset, shown: [content] }, state);
  });
});

test('the page listens to audio levels only while a recording is shown', async () => {
  await withHud(async (hud) => {
    const count = () => hud.page.evaluate(() => window.__bridge.listenerCount('audio-level'));
    assert.equal(await count(), 0, 'idle');
    for (const variant of ['recording', 'command']) {
      await enter(hud, variant);
      assert.equal(await count(), 1, variant);
      await hud.fire('ptt-stop');
      await hud.expectState('processing');
      assert.equal(await count(), 0, 'processing');
      await hud.resolvePending('finish_recording', { text: 'ok', audio_ms: 900 });
      await hud.expectState('done');
      await hud.run(530);
      await hud.expectState('idle');
    }
    await enter(hud, 'recording');
    await hud.page.keyboard.press('Escape');
    await hud.expectState('idle');
    assert.equal(await count(), 0, 'cancelled');
  });
});

/** The idle tab's rise in px, read from the pill's own transform. */
function pillRise(hud) {
  return hud.page.evaluate(() => {
    const m = /translateY\((-?[\d.]+)px\)/.exec(document.querySelector('.pill').style.transform);
    return m ? -Number(m[1]) : 0;
  });
}

/** The pill's rise every 100 ms over one breathing cycle. */
async function riseOverACycle(hud) {
  const rises = [await pillRise(hud)];
  for (let t = 0; t < 4600; t += 100) {
    await hud.run(100);
    rises.push(await pillRise(hud));
  }
  return rises;
}

function breathingCalls(hud) {
  return hud.page.evaluate(() => window.__bridge.calls.filter((x) => x.name === 'set_hud_breathing').map((x) => x.args));
}

/** The last breathing call once it has `steps` steps; a media change reaches the page a little later. */
async function lastBreathingCall(hud, steps) {
  let last;
  for (let i = 0; i < 50; i++) {
    last = (await breathingCalls(hud)).at(-1);
    if (last.rises.length === steps) break;
    await sleep(10);
    await hud.run(16);
  }
  return last;
}

test('at rest the shell is handed the breath once: up 1.5 px and back in half-pixel steps every 4.6 s, still outside idle', async () => {
  await withHud(async (hud) => {
    await hud.resolvePending('set_hud_breathing', null);
    const [plan] = await breathingCalls(hud);
    assert.equal(plan.period_ms, 4600);
    assert.deepEqual(plan.rises, [0, 0.5, 1, 1.5, 1, 0.5, 0]);
    assert.equal(plan.starts[0], 0);
    assert.ok(plan.starts.every((s, i) => i === 0 || (s > plan.starts[i - 1] && s < 1)), `increasing starts: ${plan.starts}`);
    // ease-in-out: the steps up are quick around a quarter of the cycle, the top is held longest
    assert.ok(plan.starts[3] - plan.starts[2] < plan.starts[4] - plan.starts[3], `${plan.starts}`);
    assert.ok(Math.abs(plan.starts[2] - 0.25) < 0.01 && Math.abs(plan.starts[5] - 0.75) < 0.01, `${plan.starts}`);
    assert.deepEqual(new Set(await riseOverACycle(hud)), new Set([0]), 'the page itself stays still');
    await hud.answer('set_hud_breathing', null);
    for (const state of ['recording', 'processing']) {
      await enter(hud, state);
      assert.deepEqual((await breathingCalls(hud)).at(-1), { period_ms: 4600, starts: [], rises: [] }, state);
      await hud.page.keyboard.press('Escape');
      await hud.expectState('idle');
      assert.deepEqual((await breathingCalls(hud)).at(-1), plan, 'idle again');
    }
    await hud.page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await lastBreathingCall(hud, 0), { period_ms: 4600, starts: [], rises: [] }, 'reduced motion');
    await hud.page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await lastBreathingCall(hud, 7), plan);
    assert.equal((await breathingCalls(hud)).length, 7, 'once per change');
  });
});

test('where the shell cannot move the window, the page breathes itself, only while idle', async () => {
  await withHud(async (hud) => {
    assert.deepEqual(new Set(await riseOverACycle(hud)), new Set([0]), 'still until the shell answers');
    await hud.rejectPending('set_hud_breathing', "the hud's content cannot be moved here");
    const rises = await riseOverACycle(hud);
    assert.equal(Math.max(...rises), 1.5);
    assert.equal(Math.min(...rises), 0);
    assert.ok(rises.every((r) => Number.isInteger(r * 2)), `0.5 px steps: ${rises}`);
    const changes = rises.slice(1).filter((r, i) => r !== rises[i]);
    assert.ok(rises.slice(1).every((r, i) => Math.abs(r - rises[i]) <= 0.5), `one step at a time: ${rises}`);
    assert.equal(changes.length, 6, `3 steps up and 3 down in one cycle: ${rises}`);
    for (const state of ['recording', 'processing']) {
      await enter(hud, state);
      await hud.run(2300);
      assert.equal(await pillRise(hud), 0, state);
      await hud.page.keyboard.press('Escape');
      await hud.expectState('idle');
    }
    assert.equal((await breathingCalls(hud)).length, 1, 'the shell is not asked again');
  });
});

test('reduced motion stops the endless animations', async () => {
  await withHud(async (hud) => {
    await hud.rejectPending('set_hud_breathing', 'not here');
    await hud.page.emulateMedia({ reducedMotion: 'reduce' });
    for (let t = 0; t < 4600; t += 575) {
      await hud.run(575);
      assert.equal(await pillRise(hud), 0, `no breathing at ${t + 575} ms`);
    }
    const motion = () => hud.page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      return [css('.pill').animationName, css('.halo').animationName, css('.dot').animationName, css('.pill').transitionDuration];
    });
    assert.deepEqual(await motion(), ['none', 'none', 'none', '0.2s, 0.2s']);
    await enter(hud, 'processing');
    assert.deepEqual(await motion(), ['none', 'none', 'none', '0.2s, 0.2s']);
    await hud.page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await motion(), ['none', 'hud-halo-pulse', 'hud-bounce', '0.26s, 0.3s']);
  });
});

test('outside the shell the commands are skipped and the animation still runs', async () => {
  await withHud(async (hud) => {
    assert.equal(await hud.page.evaluate(() => typeof window.__SORVEL__), 'undefined');
    await hud.page.keyboard.down('Space');
    await hud.expectState('recording');
    await hud.run(50);
    assert.deepEqual(new Set(await hud.barScales()), new Set([0.1]), 'frames draw the silent recording');
    await hud.page.keyboard.up('Space');
    await hud.expectState('done', 'a finish that answers nothing is a quiet success');
    await hud.run(530);
    assert.equal(await hud.state(), 'hud idle');
    await hud.run(16);
    assert.deepEqual(new Set(await hud.barScales()), new Set([0.12]));
  }, { bridge: false });
});
