// The languages the recognition service really recognises, as it says
// (recognition_languages): shown in Settings and on the dashboard.

import { call, errText } from './bridge.js';
import { state } from './state.js';
import { esc, t } from './text.js';

const NAMES = {
  en: { en: 'English', ru: 'Russian', de: 'German', fr: 'French', es: 'Spanish', it: 'Italian', uk: 'Ukrainian', pl: 'Polish', pt: 'Portuguese' },
  ru: { en: 'Английский', ru: 'Русский', de: 'Немецкий', fr: 'Французский', es: 'Испанский', it: 'Итальянский', uk: 'Украинский', pl: 'Польский', pt: 'Португальский' },
};

/** The short form: "EN", "RU + EN", "AUTO", or "…" while unknown, "—" when the service did not say. */
export function languagesPill() {
  const r = state.recognition;
  if (!r) return '…';
  if (!r.languages) return '—';
  if (r.languages.length === 0) return t('langAuto');
  return r.languages.map((code) => code.toUpperCase()).join(' + ');
}

/** The words: "English", "Detected by the service", or why nothing is known. */
export function languagesText() {
  const r = state.recognition;
  if (!r) return '…';
  if (!r.languages) return t('langUnknown');
  if (r.languages.length === 0) return t('langDetected');
  const names = NAMES[state.lang] || NAMES.en;
  return r.languages.map((code) => names[code.toLowerCase()] || code.toUpperCase()).join(', ');
}

/** Asks the service (again) and shows the answer wherever it is on screen. */
export async function loadRecognitionLanguages() {
  try {
    const answer = await call('recognition_languages');
    state.recognition = { languages: Array.isArray(answer?.languages) ? answer.languages.map(String) : null };
  } catch (e) {
    // Not reachable: the companion service is not running.
    state.recognition = { languages: null, down: /not reachable/i.test(errText(e)) };
  }
  for (const el of document.querySelectorAll('[data-langs="pill"]')) el.textContent = languagesPill();
  for (const el of document.querySelectorAll('[data-langs="text"]')) el.textContent = languagesText();
}

export const languagesPillHtml = () => `<span class="pill ok" data-langs="pill">${esc(languagesPill())}</span>`;
