// The HUD page: turns push-to-talk events into the recording commands and
// shows each phase of a dictation through the class of the #hud element.
// The native side is reached only through window.__SORVEL__; without it the
// commands are skipped (they answer nothing) and the animation still runs.

const BAR_COUNT = 14;
const REST_SCALE_KEY = 120; // 0.120, the resting bar scale
const STALE_AUDIO_MS = 650;
const DONE_RETURN_MS = 520;
const ERROR_RETURN_MS = 900;
const LEVEL_GAMMA = 0.62;

const hud = document.getElementById('hud');
const bars = Array.from(hud.querySelectorAll('.bars .bar'));

let state = 'idle';
let targetLevel = 0;
let visualLevel = 0;
let lastAudioAt = 0;
let inputSeen = false;
let isHolding = false;
let collapseTimer = null;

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
  const api = shell();
  if (!api || typeof api.invoke !== 'function') return Promise.resolve(undefined);
  try {
    return Promise.resolve(api.invoke(command, {}));
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Moves to `next`; the stylesheet draws the look from the class of #hud. */
function setState(next) {
  if (next === state) return;
  state = next;
  hud.className = 'hud ' + next;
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

async function begin(commandVariant) {
  if (state !== 'idle') return;
  cancelCollapse();
  isHolding = true;
  setState(commandVariant ? 'command' : 'recording');
  try {
    await call('start_recording');
  } catch (err) {
    console.error('start_recording failed', err);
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
    collapseLater(ERROR_RETURN_MS);
  } else {
    setState('done');
    collapseLater(DONE_RETURN_MS);
  }
}

function cancel() {
  cancelCollapse();
  isHolding = false;
  call('cancel_recording').catch((err) => console.error('cancel_recording failed', err));
  setState('idle');
}

function onAudioNotReady() {
  if (state !== 'recording' && state !== 'command') return;
  isHolding = false;
  setState('error');
  collapseLater(ERROR_RETURN_MS);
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

function writeBar(i, key) {
  if (barShown[i] === key) return;
  barShown[i] = key;
  bars[i].style.transform = SCALE_TEXT[key];
}

function frame() {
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
  requestAnimationFrame(frame);
}

// ---- wiring --------------------------------------------------------------

function listenAll() {
  const api = shell();
  if (!api || typeof api.listen !== 'function') return;
  const on = (event, handler) => {
    try {
      Promise.resolve(api.listen(event, (e) => handler(e ? e.payload : undefined))).catch((err) =>
        console.error('listen failed', event, err));
    } catch (err) {
      console.error('listen failed', event, err);
    }
  };
  on('ptt-start', (payload) => begin(payload === true));
  on('ptt-stop', () => finish());
  on('audio-not-ready', onAudioNotReady);
  on('audio-level', onAudioLevel);
  on('hud-theme', onTheme);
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
requestAnimationFrame(frame);
