// Onboarding: six steps from the welcome to the first dictation, with the
// permission steps watching their status.

import { call } from './bridge.js';
import { icon, tipBox } from './parts.js';
import { fixPerm, permStatus } from './permissions.js';
import { $, go, render, startPoll, stopPoll } from './router.js';
import { state } from './state.js';
import { esc, h, t } from './text.js';

const OB_TOTAL = 6;

// How the companion service runs here, as companion_service answered
// ({ system_unit, start }); null until it answers, and after a refusal.
let companion = null;

const OB_STEPS = [
  { head: 'obWelcome', sub: 'obWelcomeSub', body: () => `<div class="card">${tipBox()}</div>` },
  {
    head: 'obTrustTitle', sub: 'obTrustSub',
    // On Linux each command is how its item is done; on macOS it is a step of its own.
    body: () => (state.platform?.os === 'linux'
      ? `<ol class="ob-list"><li>${h('obTrust1')}</li><li id="ob-service">${serviceItemHtml()}</li>${sessionItemHtml()}</ol>`
      : `<ol class="ob-list"><li>${h('obTrust1')}</li><li>${h('obTrust2')}</li><li><code>${h('obTrustCode')}</code></li></ol>`),
  },
  { head: 'obAccTitle', sub: 'obAccSub', body: () => permStep('obAccHint', 'shield', 'accessibility_status', 'open_accessibility_settings') },
  { head: 'obMicTitle', sub: 'obMicSub', body: () => permStep('obMicHint', 'mic', 'microphone_status', 'open_microphone_settings') },
  {
    head: 'obTryTitle', sub: 'obTrySub',
    body: () => `<textarea class="input try" rows="4" placeholder="${h('obTryPh')}"></textarea>`,
  },
  { head: 'obDoneTitle', sub: 'obDoneSub', body: () => `<div class="card done">${icon('check')}<span>${h('obReady')}</span></div>` },
];

/**
 * The companion service item: the package's system service and the command
 * that starts it, or, run from the source folder, ./run and the service
 * program to start on its own. Without an answer the package's words stand.
 */
function serviceItemHtml() {
  const start = typeof companion?.start === 'string' ? companion.start.trim() : '';
  if (!start) return `${h('obTrust2')}<br><code>${h('obTrustCode')}</code>`;
  return `${h(companion.system_unit === false ? 'obTrustSource' : 'obTrust2')}<br><code>${esc(start)}</code>`;
}

/** What the desktop session itself needs done once, if anything. */
function sessionItemHtml() {
  return t('obTrustSession') ? `<li>${h('obTrustSession')}<br><code>${h('obTrustSessionCode')}</code></li>` : '';
}

async function loadCompanion() {
  try {
    const answer = await call('companion_service');
    companion = answer && typeof answer === 'object' ? answer : null;
  } catch {
    companion = null;
  }
  const item = $('#ob-service');
  if (item) item.innerHTML = serviceItemHtml();
}

function permStep(hintKey, ic, status, open) {
  return `<p class="hint">${h(hintKey)}</p>
    <div class="status" id="ob-status" data-status="${status}">${icon(ic)}<span>…</span></div>
    <button type="button" class="btn ghost" id="ob-open" data-open="${open}"><span class="lbl">${h('obOpenSettings')}</span></button>`;
}

function onboardingHtml() {
  const n = Math.min(Math.max(state.onboardingStep, 0), OB_TOTAL - 1);
  const step = OB_STEPS[n];
  const dots = OB_STEPS.map((_, i) => `<i class="${i === n ? 'on' : ''}"></i>`).join('');
  const back = n >= 1 && n <= 4
    ? `<button type="button" class="btn ghost" id="ob-back"><span class="lbl">${state.lang === 'ru' ? 'Назад' : 'Back'}</span></button>` : '';
  return `<div class="onboarding">
    <div class="ob-dots" aria-hidden="true">${dots}</div>
    <div class="ob-step">
      <div class="kicker">${h('obStep', { n: n + 1, total: OB_TOTAL })}</div>
      <h2 class="ob-title">${h(step.head)}</h2>
      <p class="sub">${h(step.sub)}</p>
      ${step.body()}
    </div>
    <div class="ob-actions">${back}<button type="button" class="btn primary" id="ob-next"><span class="lbl">${h(n === OB_TOTAL - 1 ? 'obStart' : 'obNext')}</span></button></div>
  </div>`;
}

function bindOnboarding() {
  stopPoll();
  const n = state.onboardingStep;
  $('#ob-back')?.addEventListener('click', () => {
    state.onboardingStep = Math.max(0, state.onboardingStep - 1);
    render();
  });
  $('#ob-next').addEventListener('click', onboardingNext);
  const open = $('#ob-open');
  if (open) open.addEventListener('click', () => fixPerm(open.dataset.open));
  if (n === 1 && state.platform?.os === 'linux') {
    loadCompanion();
  } else if (n === 2) {
    call('request_accessibility_trust').catch(() => {});
    startPoll(() => checkPerm('accessibility_status'));
  } else if (n === 3) {
    requestAnimationFrame(() => call('prepare_microphone_access').catch(() => {}));
    startPoll(() => checkPerm('microphone_status'));
  }
}

export async function checkPerm(command) {
  const ok = await permStatus(command);
  const mic = command === 'microphone_status' && state.platform?.os === 'linux';
  const found = ok && mic ? await microphoneName() : '';
  const box = $('#ob-status');
  if (!box || box.dataset.status !== command) return;
  box.classList.toggle('ok', ok);
  box.classList.toggle('no', !ok);
  // On Linux nothing grants a microphone: without one, there is none to find;
  // with one, the step names the one Sorvel listens to.
  box.lastElementChild.textContent = found
    ? t('obMicFound').split('{name}').join(found)
    : t(ok ? 'obGranted' : command === 'microphone_status' ? 'obNeedMic' : 'obNeed');
}

/** The name of the microphone in use: the kept choice, else the sound server's default; '' when unknown. */
async function microphoneName() {
  try {
    const devices = await call('audio_devices');
    if (!Array.isArray(devices)) return '';
    const device = devices.find((d) => d?.selected === true) || devices.find((d) => d?.default === true);
    return typeof device?.name === 'string' ? device.name.trim() : '';
  } catch {
    return '';
  }
}

async function onboardingNext() {
  if (state.onboardingStep < OB_TOTAL - 1) {
    state.onboardingStep += 1;
    render();
    return;
  }
  stopPoll();
  try {
    state.payload = await call('complete_onboarding');
  } catch {
    // keep the payload; onboarding shows again on the next start
  }
  go('dashboard');
}

export const onboardingScreen = { html: onboardingHtml, bind: bindOnboarding };
