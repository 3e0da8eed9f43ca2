// Settings: the profile, preferences, permissions, support tickets and
// signing out.

import { call } from './bridge.js';
import { languagesPillHtml, languagesText, loadRecognitionLanguages } from './languages.js';
import { icon } from './parts.js';
import { PERMS, refreshPerms } from './permissions.js';
import { $, go, setUiLang, startPoll, view } from './router.js';
import { state } from './state.js';
import { esc, h } from './text.js';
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

function settingsHtml() {
  const p = state.payload || {};
  const u = p.user || {};
  const name = String(u.name ?? '').trim();
  const polishOn = p.polish !== false;
  const langSeg = `<div class="seg seg-small">${['ru', 'en'].map((l) =>
    `<button type="button" class="${state.lang === l ? 'on' : ''}" data-lang="${l}">${l.toUpperCase()}</button>`).join('')}</div>`;
  const toggle = `<button type="button" class="toggle${polishOn ? ' on' : ''}" id="polish-toggle" role="switch" aria-checked="${polishOn}" aria-label="${h('setPolish')}"><i></i></button>`;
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
      ${row('setPolish', 'setPolishSub', toggle)}
      ${row('setAutostart', 'setAutostartSub', autostart)}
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
  const pttKey = $('#ptt-key');
  pttKey.addEventListener('change', () => {
    if (state.payload) state.payload.pttKey = pttKey.value;
    call('set_ptt_key', { key: pttKey.value }).catch(() => {});
  });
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
