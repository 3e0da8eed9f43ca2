// The history: the user's last dictations, newest first, each with its time,
// its text (or why there is none), what became of it and its error, and the
// buttons that type it again, send its kept recording to recognition again or
// copy its text. A refused button says why next to its entry.
//
// The entries hold what the user said and what the native side reported, so
// they are drawn with DOM nodes and textContent, never as markup.

import { bridge, call, errText } from './bridge.js';
import { HISTORY_STATUS } from './messages.js';
import { icon, setBusy } from './parts.js';
import { $, go, view } from './router.js';
import { state } from './state.js';
import { h, t } from './text.js';

const MAX_SHOWN = 50;
// "Type again" and "Try again" type where the keyboard focus is: the window
// hides first and the command waits for the focus to go back to the window
// the user was in.
const REFOCUS_MS = 400;
const DONE_NOTE_MS = 2500;

const hist = {
  /** The entries as history_list answered them; null until it answers (and after a change elsewhere). */
  entries: null,
  /** The note shown at one entry: { id, key, vars }, or null. */
  note: null,
  noteTimer: null,
  /** Counts the loads, so that only the answer of the latest is shown. */
  loads: 0,
};

/** Keeping the history is on unless the payload says it is off. */
export function historyOn() {
  return state.payload?.history !== false;
}

// ---- loading ------------------------------------------------------------------

function cleanEntries(answer) {
  if (!Array.isArray(answer)) return [];
  return answer.filter((e) => e && typeof e === 'object').slice(0, MAX_SHOWN);
}

async function loadHistory() {
  const load = ++hist.loads;
  let entries;
  try {
    entries = cleanEntries(await call('history_list'));
  } catch {
    entries = [];
  }
  if (load !== hist.loads) return;
  hist.entries = entries;
  drawList();
}

/** Listens to a native event; answers the promise of the unlisten function (null when listening failed). */
function on(event, handler) {
  try {
    return Promise.resolve(bridge.listen(event, (e) => handler(e ? e.payload : undefined))).catch(() => null);
  } catch {
    return Promise.resolve(null);
  }
}

// A dictation kept, typed again, or the history cleared: asked again while
// the history shows; otherwise what is known is dropped, and asked for when
// the history is next shown.
on('history-changed', () => {
  if (state.route === 'history' && historyOn() && $('#hist-list')) loadHistory();
  else hist.entries = null;
});

// ---- the entries --------------------------------------------------------------

const pad = (n) => String(n).padStart(2, '0');

/** "09:30" for a time today; the date before it for another day, with the year for another year. */
export function entryTime(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s <= 0) return '';
  const d = new Date(s * 1000);
  const clock = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return clock;
  const options = { day: 'numeric', month: 'short' };
  if (d.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return `${d.toLocaleDateString(state.lang === 'ru' ? 'ru-RU' : 'en-GB', options)}, ${clock}`;
}

const text = (value) => (typeof value === 'string' ? value : '');

function el(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

/** The buttons of an entry: [message key, what it does]. */
function entryActions(entry) {
  const actions = [];
  if (text(entry.text)) actions.push(['histRetype', 'retype'], ['histCopy', 'copy']);
  if (entry.has_recording === true) actions.push(['histRetry', 'retry']);
  return actions;
}

function entryNode(entry) {
  const status = text(entry.status);
  const badgeKey = Object.hasOwn(HISTORY_STATUS, status) ? HISTORY_STATUS[status] : null;
  const good = status === 'checked' || status === 'typed';

  const row = el('div', 'hist');
  const head = el('div', 'hist-head');
  head.append(el('span', 'hist-time', entryTime(entry.time)));
  if (text(entry.app)) head.append(el('span', 'hist-app', text(entry.app)));
  head.append(el('span', `pill hist-status${good ? ' ok' : ' no'}`, badgeKey ? t(badgeKey) : ''));
  row.append(head);

  const said = text(entry.text);
  row.append(el('p', said ? 'hist-text' : 'hist-text none', said || t('histNothing')));
  if (text(entry.error)) row.append(el('p', 'hist-error', text(entry.error)));

  const actions = el('div', 'hist-actions');
  for (const [key, kind] of entryActions(entry)) {
    const button = el('button', 'mini', t(key));
    button.type = 'button';
    button.addEventListener('click', () => act(entry.id, kind, button));
    actions.append(button);
  }
  if (actions.childElementCount) row.append(actions);

  const note = hist.note;
  if (note && note.id === entry.id) {
    const p = el('p', `hist-note${note.done ? ' done' : ''}`, t(note.key).split('{error}').join(note.error || ''));
    p.setAttribute('role', 'status');
    row.append(p);
  }
  return row;
}

/** Draws the list from what is known, when the history is on screen. */
function drawList() {
  const list = $('#hist-list');
  if (!list) return;
  if (hist.entries === null) {
    list.replaceChildren(el('div', 'list-note', '…'));
  } else if (hist.entries.length === 0) {
    const empty = el('div', 'empty');
    empty.insertAdjacentHTML('afterbegin', icon('clock'));
    empty.append(el('p', '', t('histEmpty')));
    list.replaceChildren(empty);
  } else {
    list.replaceChildren(...hist.entries.map(entryNode));
  }
}

// ---- the buttons --------------------------------------------------------------

/** Takes the note away, without redrawing the entries (a button of theirs may be busy). */
function clearNote() {
  if (hist.noteTimer !== null) clearTimeout(hist.noteTimer);
  hist.noteTimer = null;
  hist.note = null;
  for (const note of view.querySelectorAll('.hist-note')) note.remove();
}

/** Shows the note of `key` at entry `id`; a note that tells of a success goes after a while. */
function setNote(id, key, { error = '', done = false } = {}) {
  clearNote();
  const note = { id, key, error, done };
  hist.note = note;
  if (done) {
    hist.noteTimer = setTimeout(() => {
      hist.noteTimer = null;
      if (hist.note === note) clearNote();
    }, DONE_NOTE_MS);
  }
  drawList();
}

// What a refused "Type again" or "Try again" means once its prefix is gone:
// the reason typing failed.
function typingRefusal(reason) {
  if (reason === 'accessibility') return 'histErrNotAllowed';
  if (reason.startsWith('characters outside the keyboard layout')) return 'histErrLayout';
  return 'histErrNotTyped';
}

/** The message key (and the native words, for the catch-all) of a refused button. */
export function refusal(e) {
  const raw = errText(e);
  const low = raw.toLowerCase();
  for (const prefix of ['recognised, not typed (kept in the history): ', 'not typed: ']) {
    if (low.startsWith(prefix)) return { key: typingRefusal(raw.slice(prefix.length)) };
  }
  if (/^dictation \d+ has no text/.test(low)) return { key: 'histErrNoText' };
  if (/^dictation \d+ has no kept recording/.test(low)) return { key: 'histErrNoRecording' };
  if (/^no dictation \d+ in the history/.test(low)) return { key: 'histErrGone' };
  if (low.startsWith('the history is turned off')) return { key: 'histErrOff' };
  if (low.startsWith('the companion service is not running')) return { key: 'histErrService' };
  if (low.startsWith('nothing was recognised')) return { key: 'histErrNothing' };
  if (low.startsWith('no clipboard')) return { key: 'histErrClipboard' };
  return { key: 'histErrOther', error: raw };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The position of entry `id` in the list (1: the newest), as the commands count; 0 when it is gone. */
function positionOf(id) {
  return (hist.entries || []).findIndex((e) => e.id === id) + 1;
}

async function act(id, kind, button) {
  const entry = (hist.entries || []).find((e) => e.id === id);
  if (!entry) return;
  clearNote();
  setBusy(button, true);
  try {
    if (kind === 'copy') {
      await call('copy_text', { text: text(entry.text) });
      setNote(id, 'histCopied', { done: true });
      return;
    }
    call('win_hide').catch(() => {});
    await sleep(REFOCUS_MS);
    const n = positionOf(id);
    if (!n) {
      setNote(id, 'histErrGone');
      return;
    }
    const answer = await call(kind === 'retry' ? 'history_retry' : 'history_retype', { n });
    // A retried entry answers with its new outcome.
    if (kind === 'retry' && answer && typeof answer === 'object' && hist.entries) {
      const at = hist.entries.findIndex((e) => e.id === id);
      if (at >= 0) hist.entries[at] = answer;
    }
    drawList();
  } catch (e) {
    const { key, error } = refusal(e);
    setNote(id, key, { error });
  } finally {
    if (button.isConnected) setBusy(button, false);
  }
}

// ---- the screen ---------------------------------------------------------------

function historyHtml() {
  const head = `<h2 class="title">${h('tabHistory')}</h2>`;
  if (!historyOn()) {
    return `${head}<div class="callout">
      <p class="callout-text">${h('histOff')}</p>
      <p class="callout-hint">${h('histOffHint')}</p>
      <button type="button" class="btn primary" id="hist-settings"><span class="lbl">${h('histOpenSettings')}</span></button>
    </div>`;
  }
  return `${head}<p class="sub hist-hint">${h('histHint')}</p><div class="hist-list" id="hist-list"></div>`;
}

function bindHistory() {
  const settings = $('#hist-settings');
  if (settings) {
    settings.addEventListener('click', () => go('settings'));
    return;
  }
  drawList();
  loadHistory();
}

export const historyScreen = { html: historyHtml, bind: bindHistory };

/** Forgets the entries (the history was cleared or turned off). */
export function forgetHistory() {
  hist.entries = null;
  clearNote();
  drawList();
}
