// The HUD page: turns push-to-talk events into the recording commands and
// shows each phase of a dictation through the class of the #hud element.
// While the key is held, the last words recognised so far show above the
// pill. A failed dictation also says why, in words above the pill, in the
// language of the user's interface.
// The native side is reached only through window.__SORVEL__; without it the
// commands are skipped (they answer nothing) and the animation still runs.

import { easeInOutTime } from '../shared/ease.js';

const BAR_COUNT = 14;
const REST_SCALE_KEY = 120; // 0.120, the resting bar scale
const STALE_AUDIO_MS = 650;
const DONE_RETURN_MS = 520;
const ERROR_RETURN_MS = 900;
const NOTICE_MS = 2400;
const LEVEL_GAMMA = 0.62;
const WORDS_MAX = 6; // the most words heard so far shown at once

const hud = document.getElementById('hud');
const bars = Array.from(hud.querySelectorAll('.bars .bar'));
const pill = hud.querySelector('.pill');
const notice = hud.querySelector('.notice');
const heard = hud.querySelector('.words');
const reducedMotion = typeof window.matchMedia === 'function'
  ? window.matchMedia('(prefers-reduced-motion: reduce)')
  : null;

let state = 'idle';
let targetLevel = 0;
let visualLevel = 0;
let lastAudioAt = 0;
let inputSeen = false;
let isHolding = false;
let collapseTimer = null;

// ---- words -----------------------------------------------------------------

// What the notice says, by the reason a dictation failed (the summary's
// "reason"), for a hold without a microphone, and about a text that was typed
// but is worth a look (the summary's "notice"), in both languages.
const WORDS = {
  en: {
    no_audio: 'No microphone',
    service_unreachable: 'Service not running',
    recognition_failed: 'Recognition failed',
    nothing_heard: 'Nothing heard',
    not_allowed: 'Typing not allowed',
    layout: 'Characters not on your keyboard layout',
    not_typed: 'Not typed — kept',
    check_emoji: 'Check the emoji — some apps drop them',
  },
  ru: {
    no_audio: 'Нет микрофона',
    service_unreachable: 'Сервис не запущен',
    recognition_failed: 'Не распознано',
    nothing_heard: 'Ничего не слышно',
    not_allowed: 'Печать не разрешена',
    layout: 'Символов нет в раскладке',
    not_typed: 'Не напечатано — сохранено',
    check_emoji: 'Проверьте эмодзи — некоторые приложения их теряют',
  },
};

// English until ui_language answers; anything but "ru" means English.
let lang = 'en';

function setLang(value) {
  lang = value === 'ru' ? 'ru' : 'en';
  document.documentElement.lang = lang;
  if (noticeKey !== null) notice.textContent = WORDS[lang][noticeKey];
}

/** True when `reason` (or a notice) is one the notice has words for (own keys only). */
function knownReason(reason) {
  return typeof reason === 'string' && Object.hasOwn(WORDS.en, reason);
}

function clamp(value, lo, hi) {
  return value < lo ? lo : value > hi ? hi : value;
}

/** The shell's bridge, or null when the page runs outside the shell. */
function shell() {
  const api = window.__SORVEL__;
  return api && typeof api === 'object' ? api : null;
}

/** Calls a native command; outside the shell it is skipped and answers nothing. */
function call(command) {
  return callWith(command, {});
}

function callWith(command, args) {
  const api = shell();
  if (!api || typeof api.invoke !== 'function') return Promise.resolve(undefined);
  try {
    return Promise.resolve(api.invoke(command, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Moves to `next`; the stylesheet draws the look from the class of #hud. */
function setState(next) {
  if (next === state) return;
  state = next;
  hud.className = 'hud ' + next;
  if (!recordingShown()) hideHeard();
  wakeFrames();
  updateBreathing();
  followLevels(next === 'recording' || next === 'command');
}

/** Schedules the return to idle. The handle is replaced, an earlier timer is not cancelled. */
function collapseLater(ms) {
  collapseTimer = setTimeout(() => setState('idle'), ms);
}

function cancelCollapse() {
  if (collapseTimer !== null) clearTimeout(collapseTimer);
  collapseTimer = null;
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Counts the holds begun, so that a late answer of an earlier one leaves a later one alone.
let holds = 0;

/** Hides the notice at once (a new hold makes the last outcome's words stale). */
function unsay() {
  if (noticeTimer !== null) clearTimeout(noticeTimer);
  noticeTimer = null;
  noticeKey = null;
  notice.classList.remove('shown');
}

async function begin(commandVariant) {
  // A second "ptt-start" of the same gesture is dropped while a hold or its
  // processing is under way. The done and error faces only show how the
  // last dictation ended: a new hold then starts at once, or its words would
  // be lost.
  if (state !== 'idle' && state !== 'done' && state !== 'error') return;
  cancelCollapse();
  if (state !== 'idle') unsay();
  const hold = ++holds;
  isHolding = true;
  setState(commandVariant ? 'command' : 'recording');
  try {
    await call('start_recording');
  } catch (err) {
    console.error('start_recording failed', err);
    // A later hold owns the face by now: this one's failure is only logged.
    if (hold !== holds) return;
    isHolding = false;
    if (errorText(err).includes('audio_not_ready')) {
      setState('error');
      collapseLater(ERROR_RETURN_MS);
    } else {
      setState('idle');
    }
  }
}

function nonEmpty(value) {
  return typeof value === 'string' ? value.length > 0 : Boolean(value);
}

/** True when a RecordingSummary reports a failed dictation. */
function summaryFailed(summary) {
  const s = summary && typeof summary === 'object' ? summary : {};
  if (nonEmpty(s.asr_error) || nonEmpty(s.insert_error)) return true;
  const text = typeof s.text === 'string' ? s.text : '';
  const audioMs = Number(s.audio_ms);
  return text.length === 0 && audioMs > 500;
}

async function finish() {
  if (state !== 'recording' && state !== 'command') return;
  isHolding = false;
  setState('processing');
  let failed = false;
  let summary;
  try {
    summary = await call('finish_recording');
  } catch (err) {
    console.error('finish_recording failed', err);
    failed = true;
  }
  if (failed || summaryFailed(summary)) {
    setState('error');
    const reason = failed ? null : summary?.reason;
    if (knownReason(reason)) {
      // The face stays as long as the words show.
      say(reason);
      collapseLater(NOTICE_MS);
    } else {
      collapseLater(ERROR_RETURN_MS);
    }
  } else {
    setState('done');
    if (knownReason(summary?.notice)) {
      say(summary.notice);
      collapseLater(NOTICE_MS);
    } else {
      collapseLater(DONE_RETURN_MS);
    }
  }
}

function cancel() {
  cancelCollapse();
  isHolding = false;
  call('cancel_recording').catch((err) => console.error('cancel_recording failed', err));
  setState('idle');
}

/** The hold became a key chord (Alt+Tab): its recording is dropped, without an error. */
function onPttCancel() {
  if (state !== 'recording' && state !== 'command') return;
  cancel();
}

let noticeTimer = null;
// The key in WORDS of what the notice says while it shows, null otherwise.
let noticeKey = null;

/** Says the words of `key` above the pill for a while (the error face alone says too little). */
function say(key) {
  if (noticeTimer !== null) clearTimeout(noticeTimer);
  noticeKey = key;
  notice.textContent = WORDS[lang][key];
  notice.classList.add('shown');
  noticeTimer = setTimeout(unsay, NOTICE_MS);
}

/**
 * Capture could not start. During a hold that has begun it ends in the
 * error face. A hold refused because there is no microphone at all (the key
 * never started a recording) is said in words; capture that is only warming
 * up shows nothing, the key source starts the recording once it is ready.
 */
function onAudioNotReady(reason) {
  const noMicrophone = reason === 'no_microphone';
  if (state === 'recording' || state === 'command') {
    isHolding = false;
  } else if (!(noMicrophone && state === 'idle')) {
    return;
  }
  cancelCollapse();
  setState('error');
  if (noMicrophone) {
    say('no_audio');
    collapseLater(NOTICE_MS);
  } else {
    collapseLater(ERROR_RETURN_MS);
  }
}

function recordingShown() {
  return state === 'recording' || state === 'command';
}

// ---- the words heard so far -------------------------------------------------

// The text shown above the pill ('' while hidden); the element's own text is
// kept after hiding so that it fades out with its words.
let heardText = '';

/** Whether `text` fits the words' line, tried on the element itself. */
function heardFits(text) {
  heard.textContent = text;
  return heard.scrollWidth <= heard.clientWidth;
}

/** The characters of `word` as the reader sees them (a letter with its marks is one). */
function characters(word) {
  if (typeof Intl === 'object' && typeof Intl.Segmenter === 'function') {
    return Array.from(new Intl.Segmenter().segment(word), (s) => s.segment);
  }
  return Array.from(word);
}

/**
 * The end of `text` that fits one line: its last whole words, at most
 * WORDS_MAX, after "…" when some are left out. A last word wider than the
 * line alone keeps its end.
 */
function heardTail(text) {
  const all = text.trim().split(/\s+/);
  const tail = (n) => (n < all.length ? '…' : '') + all.slice(-n).join(' ');
  if (heard.clientWidth === 0) return tail(Math.min(all.length, WORDS_MAX)); // not laid out: nothing to measure
  for (let n = Math.min(all.length, WORDS_MAX); n >= 1; n--) {
    if (heardFits(tail(n))) return tail(n);
  }
  // The fewest characters to drop from the start of the last word (fewer left is narrower).
  const chars = characters(all[all.length - 1]);
  if (chars.length < 2) return chars.join('');
  let lo = 1;
  let hi = chars.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (heardFits('…' + chars.slice(mid).join(''))) hi = mid;
    else lo = mid + 1;
  }
  return '…' + chars.slice(lo).join('');
}

/** "asr-partial": the words recognised so far, shown only while the key is held. */
function onPartial(payload) {
  if (!recordingShown()) return; // late, after the recording
  if (!payload || typeof payload !== 'object' || typeof payload.text !== 'string') return;
  if (payload.text.trim() === '') {
    hideHeard();
    return;
  }
  const text = heardTail(payload.text);
  heard.textContent = text;
  if (text === heardText) return;
  heardText = text;
  // Each change fades in anew: the animation's name alternates, which restarts it.
  heard.classList.toggle('again');
  heard.classList.add('shown');
}

function hideHeard() {
  heardText = '';
  heard.classList.remove('shown');
}

function onAudioLevel(payload) {
  if (payload === null || payload === undefined || payload === '') return;
  let raw = Number(payload.level);
  if (!Number.isFinite(raw)) raw = 0;
  raw = clamp(raw, 0, 1);
  targetLevel = clamp(Math.pow(raw, LEVEL_GAMMA), 0, 1);
  inputSeen = Boolean(payload.input_seen);
  lastAudioAt = performance.now();
}

function onTheme(payload) {
  if (payload === 'light' || payload === 'dark') document.documentElement.setAttribute('data-theme', payload);
}

// ---- waveform ------------------------------------------------------------

// Every scale a bar can show (three decimals), built once so that a frame
// only picks a ready string: the loop allocates nothing.
const SCALE_TEXT = [];
for (let k = 0; k <= 1000; k++) SCALE_TEXT.push('scaleY(' + (k / 1000).toFixed(3) + ')');

const barWeight = new Float64Array(BAR_COUNT);
for (let i = 0; i < BAR_COUNT; i++) {
  const centre = 1 - Math.abs((2 * i) / (BAR_COUNT - 1) - 1);
  barWeight[i] = 0.4 + 0.6 * centre;
}
const barShown = new Int16Array(BAR_COUNT).fill(-1);
let barsAtRest = false;
let frameRequested = false;

/**
 * Runs the frame loop from a state change until the bars have settled at
 * rest; at rest no frame is requested, so an idle HUD costs no display
 * frames.
 */
function wakeFrames() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(frame);
}

function writeBar(i, key) {
  if (barShown[i] === key) return;
  barShown[i] = key;
  bars[i].style.transform = SCALE_TEXT[key];
}

function frame() {
  frameRequested = false;
  const now = performance.now();
  const active = state === 'recording' || state === 'command';
  const fresh = now - lastAudioAt < STALE_AUDIO_MS && inputSeen;
  const live = active && fresh;
  const target = live ? targetLevel : 0;
  const ease = live ? 0.3 : 0.16;
  visualLevel += (target - visualLevel) * ease;
  if (visualLevel < 0.0008) visualLevel = 0;

  if (active) {
    barsAtRest = false;
    const t = now / 1000;
    for (let i = 0; i < BAR_COUNT; i++) {
      const osc = 0.5 + 0.5 * Math.sin(8 * t + 0.7 * i) * Math.sin(3.3 * t + 1.27 * i);
      const h = clamp(0.1 + visualLevel * barWeight[i] * osc * 1.9, 0.08, 1);
      writeBar(i, Math.round(h * 1000));
    }
  } else if (!barsAtRest) {
    barsAtRest = true;
    for (let i = 0; i < BAR_COUNT; i++) writeBar(i, REST_SCALE_KEY);
  }
  if (active || visualLevel > 0) wakeFrames();
}

// ---- idle breathing ------------------------------------------------------

// At rest the tab rises 1.5 px at mid-cycle and sinks back over 4.6 s on the
// ease-in-out curve, endlessly. It moves in half-pixel steps, each at the
// moment the curve crosses half a step: six redraws per cycle instead of one
// per display frame. In the shell the steps are handed to the window once and
// the shell redraws it at each step, so the page sleeps all day; a redraw of
// the page costs milliseconds of processor time where it is drawn in
// software. Outside the shell, or where it cannot move the window's content,
// the page's own timer moves the tab.
const BREATHE_MS = 4600;
const BREATHE_RISE_PX = 1.5;
const BREATHE_STEP_PX = 0.5;
// [start of the step as a fraction of the cycle, rise in px]: up over the
// first half, down over the second.
const BREATHE_STEPS = (() => {
  const n = BREATHE_RISE_PX / BREATHE_STEP_PX;
  const steps = [[0, 0]];
  for (let k = 1; k <= n; k++) steps.push([easeInOutTime((k - 0.5) / n) / 2, k * BREATHE_STEP_PX]);
  for (let k = n - 1; k >= 0; k--) steps.push([1 - easeInOutTime((k + 0.5) / n) / 2, k * BREATHE_STEP_PX]);
  return steps;
})();
const BREATHE_TEXT = BREATHE_STEPS.map(([, rise]) => (rise === 0 ? '' : 'translateY(-' + rise + 'px)'));
const BREATHE_PLAN = {
  period_ms: BREATHE_MS,
  starts: BREATHE_STEPS.map(([start]) => start),
  rises: BREATHE_STEPS.map(([, rise]) => rise),
};
const BREATHE_STILL = { period_ms: BREATHE_MS, starts: [], rises: [] };
let breathing = false;
// Whether the shell draws the breath: null until it has answered.
let shellBreathes = null;
let breatheTimer = null;
let breatheFrom = 0;
let breatheShown = -1; // index of the step on screen, -1: none

function breatheStep() {
  // The media query's change event can come a frame late: each breath asks
  // the query itself, so reduced motion stops it at the next step.
  if (reducedMotion && reducedMotion.matches) {
    breathing = false;
    breatheTimer = null;
    restPill();
    return;
  }
  const phase = ((performance.now() - breatheFrom) % BREATHE_MS) / BREATHE_MS;
  let i = BREATHE_STEPS.length - 1;
  while (i > 0 && BREATHE_STEPS[i][0] > phase) i--;
  if (breatheShown !== i) {
    breatheShown = i;
    pill.style.transform = BREATHE_TEXT[i];
  }
  const next = i + 1 < BREATHE_STEPS.length ? BREATHE_STEPS[i + 1][0] : 1;
  breatheTimer = setTimeout(breatheStep, Math.ceil((next - phase) * BREATHE_MS) + 1);
}

/** The page's own breath, while `breathing`. */
function breatheHere() {
  if (breathing && breatheTimer === null) {
    breatheFrom = performance.now();
    breatheStep();
  } else if (!breathing && breatheTimer !== null) {
    clearTimeout(breatheTimer);
    breatheTimer = null;
    restPill();
  }
}

/** Breathes while idle unless the system asks for reduced motion. */
function updateBreathing() {
  const on = state === 'idle' && !(reducedMotion && reducedMotion.matches);
  if (on === breathing) return;
  breathing = on;
  const api = shell();
  if (shellBreathes === false || !api || typeof api.invoke !== 'function') {
    breatheHere();
    return;
  }
  callWith('set_hud_breathing', on ? BREATHE_PLAN : BREATHE_STILL).then(
    () => {
      shellBreathes = true;
    },
    () => {
      shellBreathes = false;
      breatheHere();
    },
  );
}

function restPill() {
  breatheShown = -1;
  pill.style.transform = '';
}

// ---- the window's outline --------------------------------------------------

// Where the screen cannot blend the transparent window with what lies below
// it (an X screen without a compositing manager), the shell cuts the window
// to the parts the page reports: the pill, with room for its breath, and the
// words heard and the notice while they show. Each change of the HUD's
// classes, of the words or of the notice is reported, and followed frame by frame while the parts move; where the shell
// answers that it leaves the window whole, one report per change is enough.
const SHAPE_PAD_PX = 2;
const NOTICE_PAD_PX = 6; // the text's shadow
const SHAPE_FOLLOW_MS = 700; // the longest motion of a change: the rise (300 ms), the shake (400 ms)
let shapeSent = '';
let shapeCut = true;
let shapeUntil = 0;
let shapeFrame = false;

/** x, y, width, height and corner radius of `rect` grown by `pad`, in whole pixels; nothing when empty. */
function shapePart(rect, radius, pad) {
  if (!(rect.width > 0 && rect.height > 0)) return [];
  const left = Math.floor(rect.left - pad);
  const top = Math.floor(rect.top - pad);
  return [left, top, Math.ceil(rect.right + pad) - left, Math.ceil(rect.bottom + pad) - top, radius + pad];
}

function shapeParts() {
  const radius = parseFloat(getComputedStyle(pill).borderTopLeftRadius) || 0;
  const parts = shapePart(pill.getBoundingClientRect(), radius, SHAPE_PAD_PX);
  for (const words of [heard, notice]) {
    if (words.classList.contains('shown') && words.textContent.trim() !== '') {
      const text = document.createRange();
      text.selectNodeContents(words);
      parts.push(...shapePart(text.getBoundingClientRect(), 0, NOTICE_PAD_PX));
    }
  }
  return parts;
}

function sendShape() {
  const rects = shapeParts();
  const key = rects.join(',');
  if (key === shapeSent) return;
  shapeSent = key;
  callWith('set_hud_shape', { rects }).then(
    (cut) => {
      shapeCut = cut === true;
    },
    () => {
      shapeCut = false;
    },
  );
}

function shapeStep() {
  shapeFrame = false;
  sendShape();
  if (shapeCut && performance.now() < shapeUntil) {
    shapeFrame = true;
    requestAnimationFrame(shapeStep);
  }
}

// Where the window is drawn without GPU compositing, the parts that moved leave a trail of their
// earlier frames; once the motion of a change is over, the shell draws the page afresh.
let settleTimer = 0;

function followShape() {
  clearTimeout(settleTimer);
  settleTimer = setTimeout(() => call('hud_settled').catch(() => {}), SHAPE_FOLLOW_MS + 50);
  shapeUntil = performance.now() + SHAPE_FOLLOW_MS;
  if (shapeFrame) return;
  shapeFrame = true;
  requestAnimationFrame(shapeStep);
}

// ---- wiring --------------------------------------------------------------

/** Listens to a native event; answers the promise of the unlisten function. */
function on(event, handler) {
  const api = shell();
  if (!api || typeof api.listen !== 'function') return Promise.resolve(null);
  try {
    return Promise.resolve(api.listen(event, (e) => handler(e ? e.payload : undefined))).catch((err) => {
      console.error('listen failed', event, err);
      return null;
    });
  } catch (err) {
    console.error('listen failed', event, err);
    return Promise.resolve(null);
  }
}

// The levels are read only while a recording is shown, so the page listens
// to "audio-level" only then: at rest the shell does not wake the page
// thirty times a second for events it would ignore.
let levelListener = null; // promise of the unlisten function

function followLevels(wanted) {
  if (wanted && !levelListener) {
    levelListener = on('audio-level', onAudioLevel);
  } else if (!wanted && levelListener) {
    const listener = levelListener;
    levelListener = null;
    listener.then((unlisten) => {
      if (typeof unlisten === 'function') unlisten();
    });
  }
}

function listenAll() {
  on('ptt-start', (payload) => begin(payload === true));
  on('ptt-stop', () => finish());
  on('ptt-cancel', () => onPttCancel());
  on('audio-not-ready', onAudioNotReady);
  on('asr-partial', onPartial);
  on('hud-theme', onTheme);
  on('ui-lang', setLang);
  for (const name of ['insert-blocked', 'asr-error', 'shortcut-error', 'audio-error']) {
    on(name, (payload) => console.error(name, payload));
  }
  on('audio-ready', (payload) => console.info('audio-ready', payload));
}

function isSpace(e) {
  return e.code === 'Space' || e.key === ' ';
}

window.addEventListener('keydown', (e) => {
  if (isSpace(e)) {
    if (e.repeat) return;
    e.preventDefault();
    begin(false);
  } else if (e.key === 'Escape') {
    e.preventDefault();
    cancel();
  }
});

window.addEventListener('keyup', (e) => {
  if (!isSpace(e)) return;
  e.preventDefault();
  finish();
});

function onRelease(e) {
  if (!isHolding) return;
  e.preventDefault();
  e.stopPropagation();
  finish();
}

for (const target of [window, document]) {
  target.addEventListener('mouseup', onRelease, { capture: true, passive: false });
  target.addEventListener('touchend', onRelease, { capture: true, passive: false });
}
window.addEventListener('touchcancel', () => cancel(), { capture: true });
window.addEventListener('blur', () => {
  if (isHolding) finish();
});

listenAll();
call('ui_language').then(setLang, (err) => {
  console.error('ui_language failed', err);
  setLang('en');
});
new MutationObserver(followShape).observe(hud, { attributes: true, attributeFilter: ['class'] });
for (const words of [heard, notice]) {
  new MutationObserver(followShape).observe(words, {
    attributes: true,
    attributeFilter: ['class'],
    childList: true,
    characterData: true,
    subtree: true,
  });
}
window.addEventListener('resize', followShape);
followShape();
wakeFrames();
updateBreathing();
if (reducedMotion && typeof reducedMotion.addEventListener === 'function') {
  reducedMotion.addEventListener('change', updateBreathing);
}
