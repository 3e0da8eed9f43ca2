// The dictionary: the user's own words, added and removed as chips.

import { call } from './bridge.js';
import { icon } from './parts.js';
import { $, go, view } from './router.js';
import { state } from './state.js';
import { esc, h, wordsWord } from './text.js';

function dictionaryHtml() {
  const head = `<h2 class="title">${h('dictTitle')}</h2><p class="sub">${h('dictSub')}</p>`;
  if (state.payload?.polish === false) {
    return `${head}<div class="callout">
      <p class="callout-text">${h('dictLocked')}</p>
      <p class="callout-hint">${h('dictEnableHint')}</p>
      <button type="button" class="btn primary" id="dict-enable"><span class="lbl">${h('dictEnable')}</span></button>
    </div>`;
  }
  return `${head}<form class="dict-add" id="dict-form" novalidate>
      <input class="input" id="dict-in" type="text" maxlength="60" placeholder="${h('dictPh')}" spellcheck="false" autocomplete="off" autocapitalize="off" autocorrect="off">
      <button type="submit" class="btn primary btn-add" aria-label="add">${icon('plus')}</button>
    </form>
    <div id="dict-body">${dictBodyHtml()}</div>`;
}

function dictWords() {
  return Array.isArray(state.payload?.dictionary) ? state.payload.dictionary : [];
}

function dictBodyHtml() {
  const words = dictWords();
  if (!words.length) return `<div class="empty">${icon('book')}<p>${h('dictEmpty')}</p></div>`;
  const chips = words.map((w, i) =>
    `<span class="chip"><span class="chip-word">${esc(w)}</span><button type="button" class="chip-x" data-i="${i}" aria-label="remove">${icon('x')}</button></span>`,
  ).join('');
  return `<div class="chips">${chips}</div>
    <div class="dict-foot"><span class="dict-note">${h('dictNote')}</span><span class="dict-count">${words.length} ${esc(wordsWord(words.length))}</span></div>`;
}

function bindDictionary() {
  const enable = $('#dict-enable');
  if (enable) {
    enable.addEventListener('click', () => go('settings'));
    return;
  }
  const input = $('#dict-in');
  $('#dict-form').addEventListener('submit', (e) => {
    e.preventDefault();
    addWord(input);
  });
  bindChips();
  setTimeout(() => input.isConnected && input.focus(), 90);
}

function bindChips() {
  for (const b of view.querySelectorAll('.chip-x')) {
    b.addEventListener('click', () => {
      const word = dictWords()[Number(b.dataset.i)];
      saveDict(dictWords().filter((w) => w !== word));
    });
  }
}

function addWord(input) {
  const w = input.value.trim();
  if (!w) return;
  const low = w.toLowerCase();
  if (!dictWords().some((x) => String(x).toLowerCase() === low)) saveDict([w, ...dictWords()]);
  input.value = '';
  input.focus();
}

async function saveDict(words) {
  let kept;
  try {
    kept = await call('dict_set', { words });
  } catch {
    kept = words;
  }
  if (state.payload) state.payload.dictionary = Array.isArray(kept) ? kept : words;
  const body = $('#dict-body');
  if (body) {
    body.innerHTML = dictBodyHtml();
    bindChips();
  }
}

export const dictionaryScreen = { html: dictionaryHtml, bind: bindDictionary };
