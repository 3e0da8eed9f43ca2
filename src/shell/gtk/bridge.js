// Injected into Sorvel's own pages before their scripts run: the one global
// through which a page calls native commands and listens to native events.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.sorvel || window.__SORVEL__) return;
  const channel = handlers.sorvel;
  const listeners = new Map();

  function invoke(command, args) {
    const message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { handler };
    listeners.get(name).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }

  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__SORVEL__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, '__SORVEL_DISPATCH__', {
    value: dispatch,
    enumerable: false,
    configurable: false,
    writable: false,
  });

  // Frameless windows: a primary-button press inside [data-drag-region]
  // (not on a control) asks the shell to start moving the window.
  if (handlers.sorvelDrag) {
    window.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      if (!e.target.closest('[data-drag-region]')) return;
      if (e.target.closest('button, a, input, textarea, select, [contenteditable], [data-no-drag]')) return;
      handlers.sorvelDrag.postMessage(JSON.stringify({ x: e.screenX, y: e.screenY }));
    }, true);
  }
})();
