// Injected into Sorvel's own pages before their scripts run: the one global
// through which a page calls native commands and listens to native events.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.sorvel || window.__SORVEL__) return;
  const channel = handlers.sorvel;
  const listeners = new Map();

  // A string holding half of a surrogate pair is no Unicode text: the shell
  // could not read the call at all, so the argument is named here instead.
  const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  const illFormed = (v) => typeof v === 'string' && loneSurrogate.test(v);

  function invoke(command, args) {
    let message;
    try {
      const name = String(command);
      const value = args === undefined ? {} : args;
      if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
        for (const [key, v] of Object.entries(value)) {
          if (illFormed(v) || (Array.isArray(v) && v.some(illFormed)))
            return Promise.reject(`command ${name}: argument \`${key}\` is not valid Unicode text`);
        }
      }
      message = JSON.stringify({ command: name, args: value });
    } catch (e) {
      // Cyclic objects, BigInt values, throwing getters: the promise carries it.
      return Promise.reject(`command ${typeof command === 'string' ? command : '?'}: arguments cannot be sent: ${e && e.message ? e.message : e}`);
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  // The shell delivers an event only to pages that listen to it, so the page
  // tells it when a name gains its first listener and loses its last one.
  // listen() resolves once the shell knows: every event emitted after that
  // reaches the handler.
  const subscribed = new Map();  // name -> promise of the shell's acknowledgement

  function tell(name, on) {
    const channel = handlers.sorvelListen;
    if (!channel) return Promise.resolve();
    return channel.postMessage(JSON.stringify({ event: name, on })).then(() => undefined, () => undefined);
  }

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const set = listeners.get(name);
    const entry = { handler };
    set.add(entry);
    if (!subscribed.has(name)) subscribed.set(name, tell(name, true));
    return subscribed.get(name).then(() => () => {
      if (!set.delete(entry) || set.size > 0) return;
      listeners.delete(name);
      subscribed.delete(name);
      tell(name, false);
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
