// The desktop permissions the program needs: their status, shown in settings
// and onboarding, and how a user grants each one.

import { call } from './bridge.js';
import { closeModal, openModal } from './modal.js';
import { $ } from './router.js';
import { state } from './state.js';
import { esc, h, t } from './text.js';

// Cell id, label key, status command, "open" command, key of the command a user runs (Linux).
export const PERMS = [
  ['perm-acc', 'setAccessibility', 'accessibility_status', 'open_accessibility_settings', 'cmdAccessibility'],
  ['perm-mic', 'setMicrophone', 'microphone_status', 'open_microphone_settings', 'cmdMicrophone'],
  ['perm-inp', 'setInputMon', 'input_monitoring_status', 'open_input_monitoring_settings', 'cmdInputMon'],
];

export async function permStatus(command) {
  try {
    return (await call(command)) === true;
  } catch {
    return false;
  }
}

export async function refreshPerms() {
  const results = [];
  for (const [, , status] of PERMS) results.push(await permStatus(status));
  PERMS.forEach(([id, , , open], i) => {
    const cell = $(`#${id}`);
    if (!cell) return;
    if (results[i]) {
      cell.innerHTML = `<span class="pill ok">${h('granted')}</span>`;
    } else {
      cell.innerHTML = `<button type="button" class="mini">${h('fix')}</button>`;
      cell.firstChild.addEventListener('click', () => fixPerm(open));
    }
  });
}

/**
 * Opens the desktop's settings for a permission. On Linux a permission that is
 * granted by a command (the session's table names it) shows a help sheet with
 * that command instead, and so does a desktop without a settings program.
 */
export async function fixPerm(open) {
  const perm = PERMS.find((p) => p[3] === open);
  if (state.platform?.os !== 'linux' || !perm) {
    call(open).catch(() => {});
    return;
  }
  if (!t(perm[4])) {
    try {
      await call(open);
      return;
    } catch {
      // no settings program here: the help sheet says what grants it
    }
  }
  openPermHelp(perm);
}

function openPermHelp([, key, , , cmdKey]) {
  const command = t(cmdKey);
  const sheet = openModal(`<div class="help"><h3 class="sheet-title">${h(key)}</h3><p class="hint">${h(`${key}Sub`)}</p>` +
    `${command ? `<p class="hint">${h('helpRun')}</p><code>${esc(command)}</code>` : ''}</div>`);
  sheet.querySelector('.sheet-x').addEventListener('click', closeModal);
}
