// Whether the window is at rest: hidden, minimised, or behind another window
// (not focused). The page's decorative loops run only while it is not; at
// rest they show their resting frame, so a window nobody looks at redraws
// nothing. The root element carries the class "at-rest" meanwhile.

const listeners = new Set();
let resting = null;

/** True while the window is hidden or does not have the focus. */
export function atRest() {
  return document.visibilityState === 'hidden' || !document.hasFocus();
}

function update() {
  const now = atRest();
  if (now === resting) return;
  resting = now;
  document.documentElement.classList.toggle('at-rest', now);
  for (const fn of [...listeners]) fn(now);
}

/** Calls `fn(resting)` whenever the window goes to rest or wakes; answers a function that stops it. */
export function onRestChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** Starts following the window's focus and visibility. */
export function watchRest() {
  document.addEventListener('visibilitychange', update);
  window.addEventListener('focus', update);
  window.addEventListener('blur', update);
  update();
}
