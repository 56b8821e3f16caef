// The bridge the window's shell defines before the page's script runs: window.__LUMIVARA__ with
// invoke(command, args) and listen(event, handler), and the double press on a drag region.
// Replies come as JSON text of {"ok":true,"value":…} or {"ok":false,"error":…}, so a rejection
// carries the error value itself. Events arrive through window.__lumivara_deliver.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.lumivara) return;
  const calls = handlers.lumivara;
  const windowCalls = handlers.lumivara_window;
  const listeners = new Map();
  let nextListener = 1;

  const answer = (text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  const invoke = (command, args) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    let text;
    try {
      text = raw || args === undefined ? undefined : JSON.stringify(args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return calls.postMessage({ cmd: String(command), args: text, bytes: raw }).then(answer);
  };
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  };
  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const handler of [...set.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__LUMIVARA__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__lumivara_deliver', { value: deliver });

  // A double press on a drag region maximises or restores the window.
  window.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button === 0 && event.detail === 2 && target instanceof Element && target.hasAttribute('data-drag-region'))
      windowCalls.postMessage('toggle-maximize');
  }, true);
})();
