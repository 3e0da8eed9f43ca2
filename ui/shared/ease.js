// The ease-in-out timing curve, cubic-bezier(0.42, 0, 0.58, 1), for motion
// that the pages step with timers instead of animating at every frame.

// One coordinate of the curve at parameter s, between control values a and b.
const bezier = (a, b, s) => 3 * (1 - s) * (1 - s) * s * a + 3 * (1 - s) * s * s * b + s * s * s;

// The parameter in 0..1 at which the increasing coordinate `f` reaches `target`.
function parameterAt(f, target) {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const mid = (lo + hi) / 2;
    if (f(mid) < target) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2;
}

/** Progress (0..1) on the curve at the time fraction x (0..1). */
export function easeInOut(x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  return bezier(0, 1, parameterAt((s) => bezier(0.42, 0.58, s), x));
}

/** The time fraction (0..1) at which the curve reaches the progress y (0..1). */
export function easeInOutTime(y) {
  if (y <= 0) return 0;
  if (y >= 1) return 1;
  return bezier(0.42, 0.58, parameterAt((s) => bezier(0, 1, s), y));
}
