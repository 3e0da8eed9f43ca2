// The main window's background bloom: a soft mint glow that drifts and
// breathes over 22 s. A timer moves it five times a second instead of at
// every display frame: the glow has no edge, so a step of a few pixels is
// invisible, while each redraw of the window is paid for in full by a
// renderer without a GPU. It rests at its first frame while the window is at
// rest (hidden, minimised or not focused) and when the system asks for
// reduced motion.

import { easeInOut } from './ease.js';
import { atRest, onRestChange } from './rest.js';

const CYCLE_MS = 22000;
const STEP_MS = 200;
// x px, y px, scale, opacity at 0, 25, 50 and 75 % of the cycle; it returns to the first.
const KEYS = [
  [0, 0, 1, 0.55],
  [-60, 70, 1.18, 0.85],
  [40, 150, 0.92, 0.6],
  [70, 40, 1.12, 0.8],
];

/** The bloom's transform and opacity at `ms` into the cycle. */
export function bloomAt(ms) {
  const phase = ((ms % CYCLE_MS) + CYCLE_MS) % CYCLE_MS;
  const quarter = CYCLE_MS / KEYS.length;
  const i = Math.floor(phase / quarter);
  const from = KEYS[i];
  const to = KEYS[(i + 1) % KEYS.length];
  const t = easeInOut((phase - i * quarter) / quarter);
  // Rounded first, so that a value a hair below zero is not written as "-0.0".
  const mix = (k, digits) => {
    const f = 10 ** digits;
    return (Math.round((from[k] + (to[k] - from[k]) * t) * f) / f + 0).toFixed(digits);
  };
  return {
    transform: `translate(${mix(0, 1)}px, ${mix(1, 1)}px) scale(${mix(2, 3)})`,
    opacity: mix(3, 2),
  };
}

/** Starts the drift of `el`; `reducedMotion` is a MediaQueryList or null. */
export function startBloom(el, reducedMotion) {
  const startedAt = performance.now();
  let timer = null;

  let shown = { transform: '', opacity: '' };
  const place = (look) => {
    if (look.transform !== shown.transform) el.style.transform = look.transform;
    if (look.opacity !== shown.opacity) el.style.opacity = look.opacity;
    shown = look;
  };
  const still = () => atRest() || Boolean(reducedMotion && reducedMotion.matches);
  const tick = () => {
    timer = null;
    if (still()) {
      place(bloomAt(0));
      return;
    }
    place(bloomAt(performance.now() - startedAt));
    timer = setTimeout(tick, STEP_MS);
  };
  // A change of rest or of the motion setting takes effect at once.
  const wake = () => {
    clearTimeout(timer);
    tick();
  };
  onRestChange(wake);
  if (reducedMotion && typeof reducedMotion.addEventListener === 'function') reducedMotion.addEventListener('change', wake);
  tick();
}
