// The frame of the main window: which screen shows, its redrawing, the tab
// bar, the interface language and the timer that re-checks a screen's status.
// The screens come in through setScreens (main.js): a screen module imports
// go and render from here, so this module imports none of them.

import { call } from './bridge.js';
import { icon } from './parts.js';
import { state } from './state.js';
import { h } from './text.js';

const POLL_MS = 1500;

export const view = document.getElementById('view');
export const tabbar = document.getElementById('tabbar');
export const $ = (sel) => view.querySelector(sel);

// Route name to { html, bind }: the markup of the screen and what wires it up.
const SCREENS = {};

/** Sets the screens by route; `table` maps a route to { html, bind }. */
export function setScreens(table) {
  Object.assign(SCREENS, table);
}

/** Shows `route`, with the tab bar only for a signed-in user outside sign-in and onboarding. */
export function go(route) {
  state.route = route;
  tabbar.hidden = !(state.payload?.authed && route !== 'auth' && route !== 'onboarding');
  render();
}

/** Redraws the current screen from the page state. */
export function render() {
  stopPoll();
  const name = Object.hasOwn(SCREENS, state.route) ? state.route : 'auth';
  const screen = SCREENS[name];
  view.innerHTML = `<div class="screen screen-${name}">${screen.html()}</div>`;
  view.scrollTop = 0;
  screen.bind();
  renderTabbar();
}

const TABS = [
  ['dashboard', 'home', 'tabDashboard'],
  ['history', 'clock', 'tabHistory'],
  ['dictionary', 'book', 'tabDictionary'],
  ['settings', 'sliders', 'tabSettings'],
];

function renderTabbar() {
  if (tabbar.hidden) return;
  tabbar.innerHTML = TABS.map(([route, ic, key]) =>
    `<button type="button" class="tab${state.route === route ? ' on' : ''}" data-route="${route}">${icon(ic)}<span>${h(key)}</span></button>`,
  ).join('');
}

/** Switches the interface language, stores it when `persist`, and re-renders. */
export function setUiLang(lang, persist = true) {
  state.lang = lang === 'ru' ? 'ru' : 'en';
  document.documentElement.lang = state.lang;
  if (persist) call('set_ui_lang', { lang: state.lang }).catch(() => {});
  render();
}

export function startPoll(check) {
  stopPoll();
  check();
  state.pollTimer = setInterval(check, POLL_MS);
}

export function stopPoll() {
  if (state.pollTimer) clearInterval(state.pollTimer);
  state.pollTimer = null;
}
