// The native side, reached through window.__SORVEL__ (invoke / listen); outside
// the shell the preview's data set answers instead.

import { previewBridge } from './preview.js';

export const bridge = window.__SORVEL__ || previewBridge();

export function call(command, args = {}) {
  return bridge.invoke(command, args);
}

export function errText(e) {
  if (typeof e === 'string') return e;
  return (e && e.message) || '';
}
