// The modal layer: one sheet at a time over the window, with its close button.

import { icon } from './parts.js';

const modal = document.getElementById('modal');

export function openModal(html) {
  modal.innerHTML = `<div class="sheet" role="dialog" aria-modal="true">` +
    `<button type="button" class="sheet-x" aria-label="close">${icon('x')}</button>${html}</div>`;
  modal.hidden = false;
  return modal.firstElementChild;
}

export function closeModal() {
  modal.hidden = true;
  modal.innerHTML = '';
}
