// The dashboard: a greeting, the number of transcriptions, and the tip.

import { languagesPill, loadRecognitionLanguages } from './languages.js';
import { icon, tipBox } from './parts.js';
import { state } from './state.js';
import { esc, h, transWord } from './text.js';

/** First run of non-space characters of the user's trimmed name ('' when none). */
function firstName(payload) {
  const name = String(payload?.user?.name ?? '').trim();
  return name ? name.split(/\s+/)[0] : '';
}

function dashboardHtml() {
  const p = state.payload || {};
  const first = firstName(p);
  const total = Number(p.usageTotal) || 0;
  const stats = total === 0
    ? `<div class="stat-empty">${icon('mic')}<p>${h('statEmpty')}</p></div>`
    : `<div class="stat"><span class="stat-num">${esc(total)}</span> <span class="stat-word">${esc(transWord(total))}</span></div>`;
  return `<h2 class="greet">${first ? h('greet', { name: esc(first) }) : h('greetNoName')} <span class="wave" aria-hidden="true">👋</span></h2>
    <div class="sec"><h3>${h('statsTitle')}</h3><span class="badge" data-langs="pill">${esc(languagesPill())}</span></div>
    <div class="card stats">${stats}</div>
    ${tipBox()}`;
}

// The languages rarely change: asked once, and again after a failed answer
// (the service may start later). Settings asks each time it is shown.
export const dashboardScreen = {
  html: dashboardHtml,
  bind: () => { if (!state.recognition?.languages) loadRecognitionLanguages(); },
};
