// Settings: the profile, preferences (with the microphone and its level
// meter, and the words shown while speaking), keeping the dictation history,
// permissions, support tickets and signing out.

import { bridge, call, errText } from './bridge.js';
import { forgetHistory, historyOn } from './history.js';
import { languagesPillHtml, languagesText, loadRecognitionLanguages } from './languages.js';
import { closeModal, openModal } from './modal.js';
import { icon, setBusy } from './parts.js';
import { PERMS, refreshPerms } from './permissions.js';
import { $, go, setUiLang, startPoll, view } from './router.js';
import { state } from './state.js';
import { esc, h, t } from './text.js';
import { loadTickets, openTicketForm, ticketsHtml } from './tickets.js';

export const SITE_URL = 'https://sorvel.app';
const SITE_NAME = 'sorvel.app';

/** Avatar letter: the name, else the e-mail, else "?", trimmed; its first character upper-cased. */
export function avatarInitial(user) {
  const source = user?.name ? String(user.name) : user?.email ? String(user.email) : '?';
  const first = [...source.trim()][0];
  return first ? first.toUpperCase() : '?';
}

function row(labelKey, subKey, right) {
  return `<div class="row"><div class="row-main"><div class="row-label">${h(labelKey)}</div>` +
    `${subKey ? `<div class="row-sub">${h(subKey)}</div>` : ''}</div><div class="row-end">${right}</div></div>`;
}

/** The keys a hold of which dictates, as set_ptt_key names them. */
const PTT_KEYS = ['alt', 'right_alt', 'right_ctrl', ...Array.from({ length: 12 }, (_, i) => `f${i + 1}`), 'off'];

function pttKeyLabel(id) {
  if (/^f\d+$/.test(id)) return id.toUpperCase();
  return h({ alt: 'pttKeyAlt', right_alt: 'pttKeyRightAlt', right_ctrl: 'pttKeyRightCtrl', off: 'pttKeyOff' }[id]);
}

// ---- the microphone -------------------------------------------------------

// What the microphone row shows: the sound server's input devices as
// audio_devices listed them (null before the first answer), whether the sound
// server answered at all, the kept choice the native side reported as not
// connected ('' when none) and the message key of a refused change.
const mic = { devices: null, unreachable: false, missing: '', refused: '' };

/** Listens to a native event; answers the promise of the unlisten function (null when listening failed). */
function on(event, handler) {
  try {
    return Promise.resolve(bridge.listen(event, (e) => handler(e ? e.payload : undefined))).catch(() => null);
  } catch {
    return Promise.resolve(null);
  }
}

// The kept choice can go missing whatever screen is shown: the row says so when it is drawn.
on('audio-device-missing', (id) => {
  mic.missing = typeof id === 'string' ? id : '';
  showMic();
});
on('audio-ready', (ready) => {
  if (mic.missing && ready?.device_id === mic.missing) {
    mic.missing = '';
    showMic();
  }
});

/** Only entries with an id are devices; a device without a name goes by its id. */
function cleanDevices(answer) {
  if (!Array.isArray(answer)) return [];
  return answer.filter((d) => typeof d?.id === 'string' && d.id !== '').map((d) => ({
    id: d.id,
    name: typeof d.name === 'string' && d.name.trim() ? d.name.trim() : d.id,
    default: d.default === true,
    selected: d.selected === true,
  }));
}

/** The options: "Default — <the server's default>" (the empty id), then every device; the choice in force selected. */
function micOptionsHtml() {
  const devices = mic.devices || [];
  const fallback = devices.find((d) => d.default);
  const chosen = devices.find((d) => d.selected);
  const label = fallback ? h('micDefaultNamed', { name: esc(fallback.name) }) : h('micDefault');
  return `<option value=""${chosen ? '' : ' selected'}>${label}</option>` + devices.map((d) =>
    `<option value="${esc(d.id)}"${d === chosen ? ' selected' : ''}>${esc(d.name)}</option>`).join('');
}

/** The row's second line and whether it warns: a refused change, no sound server, a kept choice not connected, else what the row is for. */
function micNote() {
  if (mic.refused) return [t(mic.refused), true];
  if (mic.unreachable) return [t('micNoServer'), true];
  if (mic.missing) return [t('micMissing').split('{id}').join(mic.missing), true];
  return [t('setMicDeviceSub'), false];
}

function micRowHtml() {
  const [note, warn] = micNote();
  return `<div class="row mic-row"><div class="row-main"><div class="row-label">${h('setMicDevice')}</div>` +
    `<div class="row-sub${warn ? ' warn' : ''}" id="mic-note">${esc(note)}</div>` +
    `<div class="meter" id="mic-meter" role="meter" aria-label="${h('micLevel')}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"><i></i></div></div>` +
    `<div class="row-end"><select id="mic-device" class="select" aria-label="${h('setMicDevice')}">${micOptionsHtml()}</select></div></div>`;
}

/** Redraws the row's choices and its note, when Settings is on screen. */
function showMic() {
  const select = $('#mic-device');
  const note = $('#mic-note');
  if (!select || !note) return;
  select.innerHTML = micOptionsHtml();
  const [text, warn] = micNote();
  note.textContent = text;
  note.classList.toggle('warn', warn);
}

async function loadDevices() {
  try {
    mic.devices = cleanDevices(await call('audio_devices'));
    mic.unreachable = false;
  } catch {
    mic.devices = [];
    mic.unreachable = true;
  }
  showMic();
}

/** The message key of a refused set_audio_device. */
function refusalKey(e) {
  const text = errText(e).toLowerCase();
  if (text.startsWith('no such input device')) return 'micGone';
  if (text.startsWith('not an input device')) return 'micNotInput';
  if (text.startsWith('no sound server')) return 'micNoServer';
  return 'micSetErr';
}

function bindMicrophone() {
  const select = $('#mic-device');
  select.addEventListener('change', async () => {
    const id = select.value;
    select.disabled = true;
    try {
      await call('set_audio_device', { id });
      for (const d of mic.devices || []) d.selected = d.id === id;
      mic.refused = '';
      mic.missing = '';
      showMic();
    } catch (e) {
      // The list may have changed under the choice: read it again.
      mic.refused = refusalKey(e);
      await loadDevices();
    } finally {
      select.disabled = false;
    }
  });
  mic.refused = '';
  loadDevices();
  followLevels();
}

// The levels come about thirty times a second while a page listens, so the
// page listens only while the meter is on screen: Settings shown in a visible
// window. Every redraw of the view and every change of visibility re-checks.
let levelListener = null; // promise of the unlisten function

function followLevels() {
  const wanted = !!$('#mic-meter') && document.visibilityState !== 'hidden';
  if (wanted && !levelListener) {
    levelListener = on('audio-level', showLevel);
  } else if (!wanted && levelListener) {
    const listener = levelListener;
    levelListener = null;
    listener.then((unlisten) => {
      if (typeof unlisten === 'function') unlisten();
    });
  }
}

new MutationObserver(followLevels).observe(view, { childList: true });
document.addEventListener('visibilitychange', followLevels);

/** Draws a level (0..1) on the meter. */
function showLevel(payload) {
  const meter = $('#mic-meter');
  if (!meter) return;
  const raw = payload?.level;
  const level = typeof raw === 'number' && Number.isFinite(raw) ? Math.min(Math.max(raw, 0), 1) : 0;
  meter.firstElementChild.style.transform = `scaleX(${level})`;
  meter.setAttribute('aria-valuenow', String(Math.round(level * 100)));
}

// ---- the screen -------------------------------------------------------------

function settingsHtml() {
  const p = state.payload || {};
  const u = p.user || {};
  const name = String(u.name ?? '').trim();
  const polishOn = p.polish !== false;
  const langSeg = `<div class="seg seg-small">${['ru', 'en'].map((l) =>
    `<button type="button" class="${state.lang === l ? 'on' : ''}" data-lang="${l}">${l.toUpperCase()}</button>`).join('')}</div>`;
  const toggle = `<button type="button" class="toggle${polishOn ? ' on' : ''}" id="polish-toggle" role="switch" aria-checked="${polishOn}" aria-label="${h('setPolish')}"><i></i></button>`;
  const live = liveWordsOn();
  const liveWords = `<button type="button" class="toggle${live ? ' on' : ''}" id="live-words-toggle" role="switch" aria-checked="${live}" aria-label="${h('setLiveWords')}"><i></i></button>`;
  const keep = historyOn();
  const historyToggle = `<button type="button" class="toggle${keep ? ' on' : ''}" id="history-toggle" role="switch" aria-checked="${keep}" aria-label="${h('setHistory')}"><i></i></button>`;
  const autostart = `<button type="button" class="toggle" id="autostart-toggle" role="switch" aria-checked="false" aria-label="${h('setAutostart')}"><i></i></button>`;
  const chosen = PTT_KEYS.includes(p.pttKey) ? p.pttKey : 'alt';
  const pttKey = `<select id="ptt-key" class="select" aria-label="${h('setPttKey')}">${PTT_KEYS.map((id) =>
    `<option value="${id}"${id === chosen ? ' selected' : ''}>${esc(pttKeyLabel(id))}</option>`).join('')}</select>`;
  return `<div class="profile">
      <div class="avatar">${esc(avatarInitial(u))}</div>
      <div class="profile-text"><div class="profile-name">${name ? esc(name) : '—'}</div><div class="profile-email">${esc(u.email)}</div></div>
    </div>
    <div class="sec"><h3>${h('setPrefs')}</h3></div>
    <div class="list">
      ${row('setUiLang', null, langSeg)}
      <div class="row"><div class="row-main"><div class="row-label">${h('setDictModel')}</div><div class="row-sub" data-langs="text">${esc(languagesText())}</div></div><div class="row-end">${languagesPillHtml()}</div></div>
      ${row('setPttKey', 'setPttKeySub', pttKey)}
      ${row('setLiveWords', 'setLiveWordsSub', liveWords)}
      ${micRowHtml()}
      ${row('setPolish', 'setPolishSub', toggle)}
      ${row('setAutostart', 'setAutostartSub', autostart)}
    </div>
    <div class="sec"><h3>${h('tabHistory')}</h3><button type="button" class="mini" id="history-clear"><span>${h('histClear')}</span></button></div>
    <div class="list">
      ${row('setHistory', 'setHistorySub', historyToggle)}
    </div>
    <div class="sec"><h3>${h('setAccess')}</h3></div>
    <div class="list">
      ${PERMS.map(([id, key]) => row(key, `${key}Sub`, `<span class="cell" id="${id}"><span class="pill no">…</span></span>`)).join('')}
    </div>
    <div class="sec"><h3>${h('setSupport')}</h3><button type="button" class="mini" id="ticket-new">${icon('plus')}<span>${h('ticketNew')}</span></button></div>
    <div class="list tickets" id="tickets">${ticketsHtml()}</div>
    <button type="button" class="btn ghost logout" id="logout">${icon('logout')}<span class="lbl">${h('logout')}</span></button>
    <p class="about"><a href="${SITE_URL}" class="site" data-act="site">${SITE_NAME}</a> · Sorvel v${esc(p.version)}</p>`;
}

function bindSettings() {
  for (const b of view.querySelectorAll('[data-lang]')) {
    b.addEventListener('click', () => {
      if (b.dataset.lang !== state.lang) setUiLang(b.dataset.lang);
    });
  }
  const toggle = $('#polish-toggle');
  toggle.addEventListener('click', () => {
    const enabled = state.payload?.polish === false;
    if (state.payload) state.payload.polish = enabled;
    showSwitch(toggle, enabled);
    call('set_polish', { enabled }).catch(() => {});
  });
  bindAutostart($('#autostart-toggle'));
  // Turning the history off deletes its entries.
  bindSwitch($('#history-toggle'), 'history', historyOn, 'set_history_enabled', (on) => { if (!on) forgetHistory(); });
  bindSwitch($('#live-words-toggle'), 'liveWords', liveWordsOn, 'set_live_words');
  $('#history-clear').addEventListener('click', openClearHistory);
  const pttKey = $('#ptt-key');
  pttKey.addEventListener('change', () => {
    if (state.payload) state.payload.pttKey = pttKey.value;
    call('set_ptt_key', { key: pttKey.value }).catch(() => {});
  });
  bindMicrophone();
  $('#logout').addEventListener('click', signOut);
  $('#ticket-new').addEventListener('click', openTicketForm);
  loadTickets();
  refreshPerms();
  startPoll(refreshPerms);
  loadRecognitionLanguages();
}

/** Draws a switch on or off. */
function showSwitch(toggle, on) {
  toggle.classList.toggle('on', on);
  toggle.setAttribute('aria-checked', String(on));
}

/** The start-at-login switch: shows whether the autostart entry exists, and writes or removes it. */
function bindAutostart(toggle) {
  const read = () => call('autostart_status').then((on) => toggle.isConnected && showSwitch(toggle, on === true), () => {});
  toggle.addEventListener('click', async () => {
    const enabled = toggle.getAttribute('aria-checked') !== 'true';
    showSwitch(toggle, enabled);
    await call('set_autostart', { enabled }).catch(() => {});
    read();
  });
  read();
}

/**
 * A switch kept in the payload under `key` and stored by `command`: shows the
 * change at once and asks for it; a refused change shows the setting in force
 * again. `changed` follows a change that was stored.
 */
function bindSwitch(toggle, key, isOn, command, changed = () => {}) {
  toggle.addEventListener('click', async () => {
    const was = isOn();
    const enabled = !was;
    if (state.payload) state.payload[key] = enabled;
    showSwitch(toggle, enabled);
    try {
      await call(command, { enabled });
      changed(enabled);
    } catch {
      if (state.payload) state.payload[key] = was;
      if (toggle.isConnected) showSwitch(toggle, was);
    }
  });
}

/** The words heard so far show above the pill unless the payload says they do not. */
function liveWordsOn() {
  return state.payload?.liveWords !== false;
}

/** Asks before clearing the history; a failure keeps the sheet open and says so. */
function openClearHistory() {
  const sheet = openModal(`<h3 class="sheet-title">${h('histClearTitle')}</h3>
    <p class="hint">${h('histClearSub')}</p>
    <div class="sheet-actions">
      <button type="button" class="btn ghost" id="clear-no"><span class="lbl">${h('histClearNo')}</span></button>
      <button type="button" class="btn primary danger" id="clear-yes"><span class="lbl">${h('histClearYes')}</span></button>
    </div>
    <p class="form-err" id="clear-err" hidden>${h('histClearErr')}</p>`);
  sheet.querySelector('.sheet-x').addEventListener('click', closeModal);
  sheet.querySelector('#clear-no').addEventListener('click', closeModal);
  const yes = sheet.querySelector('#clear-yes');
  const err = sheet.querySelector('#clear-err');
  yes.addEventListener('click', async () => {
    err.hidden = true;
    setBusy(yes, true);
    try {
      await call('history_clear');
    } catch {
      setBusy(yes, false);
      err.hidden = false;
      return;
    }
    forgetHistory();
    if (sheet.isConnected) closeModal();
  });
}

async function signOut() {
  try {
    state.payload = await call('auth_logout');
  } catch {
    // keep the payload; the screen still goes to sign-in
  }
  state.feedbackShown = false;
  state.tickets = null;
  state.authMode = 'login';
  go('auth');
}

export const settingsScreen = { html: settingsHtml, bind: bindSettings };
