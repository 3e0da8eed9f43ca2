// Sorvel main window: sign-in, onboarding, dashboard, history, dictionary, settings,
// the feedback sheet and support tickets. Every screen is rebuilt as one
// markup string on render; all data and work live on the native side, reached
// through window.__SORVEL__ (invoke / listen). This module wires the screens
// into the frame and starts the page. Its exports let the page tests and the
// screenshot script reach the state and the pure helpers.

import { startBloom } from '../shared/bloom.js';
import { onRestChange, watchRest } from '../shared/rest.js';
import { authScreen, wakeHero } from './auth.js';
import { bridge, call } from './bridge.js';
import { dashboardScreen } from './dashboard.js';
import { parseDecorationLayout } from './decoration-layout.js';
import { dictionaryScreen } from './dictionary.js';
import { historyScreen } from './history.js';
import { maybeFeedback } from './feedback.js';
import { checkPerm, onboardingScreen } from './onboarding.js';
import { refreshPerms } from './permissions.js';
import { go, render, setScreens, setUiLang, tabbar, view } from './router.js';
import { SITE_URL, settingsScreen } from './settings.js';
import { state } from './state.js';
import { navLang, setPlatform, t } from './text.js';

export { MESSAGES } from './messages.js';
export { state } from './state.js';
export { esc, t, transWord, wordsWord, setPlatform } from './text.js';
export { go, render, setUiLang } from './router.js';
export { avatarInitial } from './settings.js';

setScreens({
  auth: authScreen,
  onboarding: onboardingScreen,
  dashboard: dashboardScreen,
  history: historyScreen,
  dictionary: dictionaryScreen,
  settings: settingsScreen,
});

function onSessionChanged(payload) {
  state.payload = payload;
  if (!payload?.authed) {
    state.authMode = 'login';
    go('auth');
  } else if (state.route === 'auth') {
    if (!payload.onboardingComplete) {
      state.onboardingStep = 0;
      go('onboarding');
    } else {
      go('dashboard');
    }
  } else {
    render();
  }
}

function onUsageUpdated(payload) {
  state.payload = payload;
  if (state.route === 'dashboard') render();
}

function onVisible() {
  if (document.visibilityState !== 'visible') return;
  if (state.route === 'settings') refreshPerms();
  else if (state.route === 'onboarding' && state.onboardingStep === 2) checkPerm('accessibility_status');
  else if (state.route === 'onboarding' && state.onboardingStep === 3) checkPerm('microphone_status');
}

// The title bar's window controls by layout name: the button and its label's key.
const CONTROLS = {
  close: { button: document.getElementById('btn-close'), label: 'winClose' },
  minimize: { button: document.getElementById('btn-min'), label: 'winMinimize' },
};

/**
 * Puts the window controls where the platform has them (`info` is the
 * platform_info answer): on macOS the two dots at the left; otherwise the
 * buttons the desktop's decoration layout names, on its side and in its order.
 * A control the layout leaves out is taken off the page.
 */
function placeControls(info) {
  const bar = document.querySelector('header.titlebar');
  const dots = info?.os === 'macos';
  const layout = dots ? { left: ['close', 'minimize'], right: [] } : parseDecorationLayout(info?.decoration_layout);
  for (const side of ['left', 'right']) {
    bar.querySelector(`.wc-${side}`).replaceChildren(...layout[side].map((name) => CONTROLS[name].button));
  }
  bar.dataset.controls = dots ? 'dots' : 'linux';
}

function labelControls() {
  for (const { button, label } of Object.values(CONTROLS)) {
    const text = t(label);
    button.setAttribute('aria-label', text);
    button.title = text;
  }
}

function wireChrome() {
  CONTROLS.close.button.addEventListener('click', () => call('win_hide').catch(() => {}));
  CONTROLS.minimize.button.addEventListener('click', () => call('win_minimize').catch(() => {}));
  // setUiLang marks every language switch on <html>: the labels follow it.
  new MutationObserver(labelControls).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
  view.addEventListener('click', (e) => {
    const el = e.target.closest('[data-act]');
    if (!el) return;
    e.preventDefault();
    if (el.dataset.act === 'site') call('open_url', { url: SITE_URL }).catch(() => {});
  });
  tabbar.addEventListener('click', (e) => {
    const b = e.target.closest('[data-route]');
    if (b) go(b.dataset.route);
  });
  document.body.insertAdjacentHTML('beforeend',
    '<svg class="defs" width="0" height="0" aria-hidden="true"><defs><linearGradient id="fb-star-grad" x1="0" y1="0" x2="0" y2="1">' +
    '<stop offset="0" stop-color="#ffe3a0"/><stop offset="1" stop-color="#ffce6a"/></linearGradient></defs></svg>');
  document.addEventListener('visibilitychange', onVisible);
}

async function start() {
  wireChrome();
  watchRest();
  onRestChange(wakeHero);
  const bloom = document.querySelector('#win > .bloom');
  if (bloom) startBloom(bloom, typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null);
  await Promise.all([
    bridge.listen('session-changed', (e) => onSessionChanged(e.payload)),
    bridge.listen('usage-updated', (e) => onUsageUpdated(e.payload)),
  ]);
  const [payload, platform] = await Promise.allSettled([call('app_state'), call('platform_info')]);
  state.payload = payload.status === 'fulfilled' ? payload.value : null;
  setPlatform(platform.status === 'fulfilled' ? platform.value : null);
  placeControls(platform.status === 'fulfilled' ? platform.value : null);
  if (!state.payload || typeof state.payload !== 'object') state.payload = { authed: false };
  const p = state.payload;
  if (p.uiLang) setUiLang(p.uiLang, false);
  else setUiLang(navLang(), true);
  labelControls();
  if (!p.authed) {
    state.authMode = 'register';
    go('auth');
  } else if (!p.onboardingComplete) {
    state.onboardingStep = 0;
    go('onboarding');
  } else {
    go('dashboard');
    maybeFeedback();
    call('refresh_me').then((fresh) => {
      if (!fresh || typeof fresh !== 'object') return;
      state.payload = fresh;
      if (!fresh.authed) {
        state.authMode = 'login';
        go('auth');
      } else if (state.route === 'dashboard') {
        render();
      }
    }).catch(() => {});
  }
}

start();
