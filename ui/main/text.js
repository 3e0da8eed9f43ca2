// Texts for the page: lookup in the platform's tables and the message table,
// escaping, plurals, and the words shown for a native error.

import { platformTables } from '../shared/platform-text.js';
import { MESSAGES } from './messages.js';
import { state } from './state.js';

// The platform tables in force (platform-text.js), set from platform_info at start.
let platformWords = platformTables(null);

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** HTML-escapes a value; null and undefined give the empty text. */
export function esc(value) {
  return value == null ? '' : String(value).replace(/[&<>"']/g, (c) => ESC[c]);
}

// Only a table's own entries count: a key or language named like a built-in
// ("constructor", "__proto__") finds nothing.
const own = (table, k) => (table && Object.hasOwn(table, k) ? table[k] : undefined);

function lookup(lang, key) {
  for (const table of platformWords) {
    const text = own(own(table, lang), key);
    if (text !== undefined) return text;
  }
  return own(own(MESSAGES, lang), key);
}

// The push-to-talk key as texts name it; without a key the shortcut dictates.
const PTT_KEY_NAMES = {
  alt: { en: 'Alt', ru: 'Alt' },
  right_alt: { en: 'Right Alt', ru: 'правый Alt' },
  right_ctrl: { en: 'Right Ctrl', ru: 'правый Ctrl' },
  off: { en: 'Alt+Space', ru: 'Alt+Space' },
};

/** The push-to-talk key the user chose (state.payload.pttKey), as the texts name it. */
export function pttKeyName() {
  const id = state.payload?.pttKey;
  if (typeof id === 'string' && /^f([1-9]|1[0-2])$/.test(id)) return id.toUpperCase();
  const names = own(PTT_KEY_NAMES, id) || PTT_KEY_NAMES.alt;
  return state.lang === 'ru' ? names.ru : names.en;
}

/**
 * Text of `key` in the current language, else English, else the key; fills {name} placeholders
 * from `vars`, and {pttKey} with the push-to-talk key. The platform's own words
 * (platform-text.js) come before the message table's.
 */
export function t(key, vars) {
  let text = lookup(state.lang, key) ?? lookup('en', key) ?? key;
  if (vars) for (const [name, value] of Object.entries(vars)) text = text.split(`{${name}}`).join(String(value));
  if (text.includes('{pttKey}')) text = text.split('{pttKey}').join(pttKeyName());
  return text;
}

/** Escaped message for markup; `vars` hold markup that is already safe (escaped text or our own tags). */
export function h(key, vars = {}) {
  return esc(t(key)).replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
}

function plural(n, en, ru) {
  if (state.lang !== 'ru') return n === 1 ? en[0] : en[1];
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return ru[0];
  if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return ru[1];
  return ru[2];
}

/** "word" in the current language for the count `n`. */
export function wordsWord(n) {
  return plural(n, ['word', 'words'], ['слово', 'слова', 'слов']);
}

/** "transcription" in the current language for the count `n`. */
export function transWord(n) {
  return plural(n, ['transcription', 'transcriptions'], ['транскрипция', 'транскрипции', 'транскрипций']);
}

/** Turns a native error text into the message shown to the user. */
export function mapErr(text) {
  const raw = text == null ? '' : String(text);
  const low = raw.toLowerCase();
  if (low.includes('invalid email or password')) return t('errBadcreds');
  if (low.includes('network')) return t('errNetwork');
  if (low.includes('taken') || low.includes('already')) return t('errEmailTaken');
  return raw || t('errNetwork');
}

/** "ru" when the browser's language starts with "ru", otherwise "en". */
export function navLang() {
  const l = (navigator.language || '').slice(0, 2).toLowerCase();
  return l === 'ru' ? 'ru' : 'en';
}

/** Takes the platform_info answer ({ os, session, desktop? }); anything else keeps the message table's words. */
export function setPlatform(info) {
  state.platform = info && typeof info === 'object'
    ? { os: String(info.os), session: String(info.session), desktop: typeof info.desktop === 'string' ? info.desktop : '' }
    : null;
  platformWords = platformTables(state.platform);
}

