// The dashboard: a greeting, the companion service's card while it is not
// running, the number of transcriptions, and the tip.

import { call } from './bridge.js';
import { languagesPill, loadRecognitionLanguages } from './languages.js';
import { icon, setBusy, tipBox } from './parts.js';
import { $ } from './router.js';
import { state } from './state.js';
import { esc, h, t, transWord } from './text.js';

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
    <div id="service-slot"></div>
    <div class="sec"><h3>${h('statsTitle')}</h3><span class="badge" data-langs="pill">${esc(languagesPill())}</span></div>
    <div class="card stats">${stats}</div>
    ${tipBox()}`;
}

// ---- the companion service --------------------------------------------------

// How the companion service runs here, as companion_service answered
// ({ system_unit, start }): undefined until asked, null when it was refused.
// It does not change while the program runs, so it is asked once.
let companion;
let companionAsked = null; // the promise of the answer

function askCompanion() {
  companionAsked ??= call('companion_service').then(
    (answer) => {
      companion = answer && typeof answer === 'object' ? answer : null;
    },
    () => {
      companion = null;
    },
  );
  return companionAsked;
}

/** The command that starts the service here; '' while unknown. */
function startCommand() {
  return typeof companion?.start === 'string' ? companion.start.trim() : '';
}

/** The card's node: what is wrong, the command that starts the service, and a button that checks again. */
function serviceCard() {
  const card = document.createElement('div');
  card.className = 'card service-card';
  card.id = 'service-card';
  card.setAttribute('role', 'status');
  const title = document.createElement('p');
  title.className = 'service-title';
  title.textContent = t('svcTitle');
  const command = startCommand();
  const sub = document.createElement('p');
  sub.className = 'service-sub';
  sub.textContent = t(command ? 'svcSub' : 'svcSubNoCommand');
  card.append(title, sub);
  if (command) {
    const code = document.createElement('code');
    code.textContent = command;
    card.append(code);
  }
  const check = document.createElement('button');
  check.type = 'button';
  check.className = 'mini';
  check.id = 'service-check';
  check.textContent = t('svcCheck');
  check.addEventListener('click', async () => {
    setBusy(check, true);
    await loadRecognitionLanguages();
    showServiceCard();
  });
  card.append(check);
  return card;
}

/** Shows the card while the recognition service is not reachable, and takes it away once it answers. */
function showServiceCard() {
  const slot = $('#service-slot');
  if (!slot) return;
  if (!state.recognition?.down) {
    slot.replaceChildren();
    return;
  }
  slot.replaceChildren(serviceCard());
  if (companion === undefined) askCompanion().then(showServiceCard);
}

// The languages rarely change: asked once, and again after a failed answer
// (the service may start later). Settings asks each time it is shown.
function bindDashboard() {
  showServiceCard();
  if (!state.recognition?.languages) loadRecognitionLanguages().then(showServiceCard);
}

export const dashboardScreen = { html: dashboardHtml, bind: bindDashboard };
