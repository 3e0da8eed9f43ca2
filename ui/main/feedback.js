// The feedback sheet: a rating, tags for its band, and a comment.

import { call } from './bridge.js';
import { FB_TAGS } from './messages.js';
import { closeModal, openModal } from './modal.js';
import { ICON_PATHS, setBusy } from './parts.js';
import { state } from './state.js';
import { esc, h, t } from './text.js';

/** Offers the feedback sheet once per page lifetime when the payload says it is due. */
export function maybeFeedback() {
  if (!state.payload?.feedbackDue || state.feedbackShown) return;
  state.feedbackShown = true;
  setTimeout(openFeedback, 700);
}

function starSvg() {
  return `<svg viewBox="0 0 24 24" aria-hidden="true">${ICON_PATHS.star}</svg>`;
}

function openFeedback() {
  state.fb = { rating: 0, tags: [] };
  const sheet = openModal(`<div class="fb">
    <h3 class="fb-title">${h('fbTitle')}</h3>
    <p class="sub center">${h('fbSub')}</p>
    <div class="stars">${[1, 2, 3, 4, 5].map((n) => `<button type="button" class="star" data-n="${n}" aria-label="${n}">${starSvg()}</button>`).join('')}</div>
    <div class="fb-detail" id="fb-detail">
      <p class="fb-prompt" id="fb-prompt"></p>
      <div class="tags" id="fb-tags"></div>
      <textarea class="input" id="fb-comment" rows="3" maxlength="500" placeholder="${h('fbCommentPh')}"></textarea>
      <button type="button" class="btn primary" id="fb-send"><span class="lbl">${h('fbSubmit')}</span></button>
    </div>
  </div>`);
  const stars = [...sheet.querySelectorAll('.star')];
  const light = (n) => stars.forEach((s, i) => s.classList.toggle('lit', i < n));
  for (const s of stars) {
    const n = Number(s.dataset.n);
    s.addEventListener('mouseenter', () => light(n));
    s.addEventListener('mouseleave', () => light(state.fb.rating));
    s.addEventListener('click', () => chooseRating(sheet, n, light));
  }
  sheet.querySelector('.sheet-x').addEventListener('click', () => {
    closeModal();
    call('feedback_dismiss').catch(() => {});
  });
  sheet.querySelector('#fb-send').addEventListener('click', (e) => sendFeedback(sheet, e.currentTarget));
}

function chooseRating(sheet, n, light) {
  state.fb.rating = n;
  state.fb.tags = [];
  light(n);
  const band = n >= 4 ? 'high' : n === 3 ? 'mid' : 'low';
  sheet.querySelector('#fb-prompt').textContent = t(band === 'high' ? 'fbPromptHigh' : band === 'mid' ? 'fbPromptMid' : 'fbPromptLow');
  const box = sheet.querySelector('#fb-tags');
  box.innerHTML = FB_TAGS[state.lang][band].map((label) => `<button type="button" class="tag">${esc(label)}</button>`).join('');
  for (const b of box.children) {
    b.addEventListener('click', () => {
      const label = b.textContent;
      const i = state.fb.tags.indexOf(label);
      if (i >= 0) state.fb.tags.splice(i, 1);
      else state.fb.tags.push(label);
      b.classList.toggle('on', i < 0);
    });
  }
  sheet.querySelector('#fb-detail').classList.add('open');
}

async function sendFeedback(sheet, button) {
  const comment = sheet.querySelector('#fb-comment').value;
  setBusy(button, true);
  try {
    await call('submit_feedback', { rating: state.fb.rating, tags: [...state.fb.tags], comment });
  } catch {
    // the user is thanked whatever the reply
  }
  if (!sheet.isConnected) return;
  sheet.querySelector('.fb').innerHTML =
    `<div class="thanks"><div class="party" aria-hidden="true">🎉</div><h3 class="fb-title">${h('fbThanks')}</h3><p class="sub center">${h('fbThanksSub')}</p></div>`;
  setTimeout(() => sheet.isConnected && closeModal(), 1400);
}
