// Sign-in and registration.

import { atRest } from '../shared/rest.js';
import { call, errText } from './bridge.js';
import { maybeFeedback } from './feedback.js';
import { setBusy } from './parts.js';
import { $, go, render, view } from './router.js';
import { state } from './state.js';
import { h, mapErr, t } from './text.js';

function heroBars() {
  let bars = '';
  for (let i = 0; i < 15; i++) {
    const c = 1 - Math.abs((2 * i) / 14 - 1);
    const peak = (0.3 + 0.7 * c + (Math.random() * 0.16 - 0.08)).toFixed(2);
    const dur = (0.6 + Math.random() * 0.5).toFixed(2);
    const delay = (Math.random() * 0.8).toFixed(2);
    bars += `<i style="--peak:${peak};animation-duration:${dur}s;animation-delay:-${delay}s;opacity:${(0.5 + 0.5 * c).toFixed(2)}"></i>`;
  }
  return bars;
}

function field(id, labelKey, attrs) {
  return `<label class="field"><span class="field-label">${h(labelKey)}</span>` +
    `<input id="${id}" ${attrs} spellcheck="false" autocapitalize="off" autocorrect="off"></label>`;
}

function authHtml() {
  const reg = state.authMode !== 'login';
  return `<div class="auth">
    <div class="hero" aria-hidden="true">
      <div class="hero-glow"><span class="g-rec"></span><span class="g-think"></span></div>
      <div class="hero-pill"><div class="hero-bars">${heroBars()}</div><div class="hero-dots"><i></i><i></i><i></i></div></div>
    </div>
    <h1 class="auth-title">${h(reg ? 'authTitleRegister' : 'authTitleLogin')}</h1>
    ${reg ? '' : `<p class="auth-sub">${h('authSubLogin')}</p>`}
    <div class="card auth-card">
      <div class="seg seg-full" role="tablist">
        <button type="button" class="${reg ? '' : 'on'}" data-mode="login">${h('signIn')}</button>
        <button type="button" class="${reg ? 'on' : ''}" data-mode="register">${h('signUp')}</button>
      </div>
      <form id="auth-form" novalidate>
        ${reg ? field('f-name', 'name', `type="text" autocomplete="name" placeholder="${h('namePh')}"`) : ''}
        ${field('f-email', 'email', 'type="email" autocomplete="email" placeholder="you@example.com"')}
        ${field('f-pass', 'password', `type="password" autocomplete="${reg ? 'new-password' : 'current-password'}" placeholder="${h(reg ? 'passwordPhReg' : 'passwordPhLogin')}"`)}
        <p class="form-err" id="auth-err" role="alert"></p>
        <button type="submit" class="btn primary" id="auth-submit"><span class="lbl">${h(reg ? 'ctaRegister' : 'ctaLogin')}</span></button>
      </form>
    </div>
    <p class="switch">${reg
      ? `${h('haveAccount')} <button type="button" class="link" data-mode="login">${h('switchToLogin')}</button>`
      : `${h('noAccount')} <button type="button" class="link" data-mode="register">${h('switchToRegister')}</button>`}</p>
  </div>`;
}

function bindAuth() {
  for (const b of view.querySelectorAll('[data-mode]')) {
    b.addEventListener('click', () => {
      state.authMode = b.dataset.mode;
      render();
    });
  }
  $('#auth-form').addEventListener('submit', (e) => {
    e.preventDefault();
    submitAuth();
  });
  const first = $(state.authMode === 'login' ? '#f-email' : '#f-name');
  setTimeout(() => first.isConnected && first.focus(), 90);
  startHero();
}

// The hero pill alternates between recording and thinking while the window
// is in use; at rest it holds its recording look (the CSS stills its bars).
function startHero() {
  clearTimeout(state.heroTimer);
  const hero = $('.hero');
  const step = (thinking) => {
    state.heroTimer = null;
    if (!hero.isConnected) return;
    if (atRest()) {
      hero.classList.remove('thinking');
      return;
    }
    hero.classList.toggle('thinking', thinking);
    state.heroTimer = setTimeout(() => step(!thinking), thinking ? 1200 : 2200);
  };
  step(false);
}

export function wakeHero() {
  if ($('.hero')) startHero();
}

const EMAIL_SHAPE = /.+@.+\..+/s;

/** Checks the sign-in fields; answers the message key of the first problem, or null. */
function authProblem(mode, name, email, password) {
  if ((mode === 'register' && !name) || !email || !password) return 'errFields';
  if (!EMAIL_SHAPE.test(email)) return 'errEmail';
  if (mode === 'register' && password.length < 6) return 'errShortPass';
  return null;
}

async function submitAuth() {
  const errEl = $('#auth-err');
  const button = $('#auth-submit');
  errEl.textContent = '';
  const mode = state.authMode === 'login' ? 'login' : 'register';
  const name = mode === 'register' ? $('#f-name').value.trim() : '';
  const email = $('#f-email').value.trim();
  const password = $('#f-pass').value;
  const problem = authProblem(mode, name, email, password);
  if (problem) {
    errEl.textContent = t(problem);
    return;
  }
  setBusy(button, true);
  try {
    state.payload = mode === 'register'
      ? await call('auth_register', { name, email, password })
      : await call('auth_login', { email, password });
  } catch (e) {
    setBusy(button, false);
    errEl.textContent = mapErr(errText(e));
    return;
  }
  if (!state.payload?.onboardingComplete) {
    state.onboardingStep = 0;
    go('onboarding');
  } else {
    go('dashboard');
  }
  maybeFeedback();
}

export const authScreen = { html: authHtml, bind: bindAuth };
