// Where the desktop puts a window's buttons: GTK's gtk-decoration-layout setting,
// e.g. "appmenu:minimize,maximize,close". Names before the colon go on the left,
// names after it on the right, each side in its written order; without a colon
// every name is on the left. Only the two buttons the main window has count:
// its size is its own, so maximize is left out, like "icon", "menu", "appmenu",
// "spacer" and any name not known here.

const BUTTONS = ['close', 'minimize'];

/** Minimise, then close, on the right: what a layout that names neither button gets. */
export const FALLBACK_LAYOUT = Object.freeze({ left: Object.freeze([]), right: Object.freeze(['minimize', 'close']) });

/**
 * The window's buttons per side for `layout` (the setting's text): { left, right },
 * each a list of "close" and "minimize" from left to right. A button named twice
 * stays where it is named first; a button not named is not shown. A value that is
 * no text, or names neither button, gives FALLBACK_LAYOUT.
 */
export function parseDecorationLayout(layout) {
  if (typeof layout !== 'string') return FALLBACK_LAYOUT;
  const colon = layout.indexOf(':');
  const sides = colon < 0 ? [layout, ''] : [layout.slice(0, colon), layout.slice(colon + 1)];
  const placed = new Set();
  const [left, right] = sides.map((side) => {
    const names = [];
    for (const part of side.split(',')) {
      const name = part.trim().toLowerCase();
      if (!BUTTONS.includes(name) || placed.has(name)) continue;
      placed.add(name);
      names.push(name);
    }
    return names;
  });
  return placed.size ? { left, right } : FALLBACK_LAYOUT;
}
