// The page's only way to the back end: commands with JSON replies, and pushed events.
//
// Inside the application window the native shell defines this object before the page's script runs:
//
//   window.__LUMIVARA__ = {
//     invoke(command, args) -> Promise
//       command: the snake_case command name; args: one object of camelCase keys, or undefined for a
//       command without arguments. Resolves with the reply as JSON (null for no result); rejects with
//       the error text itself, a plain string.
//     listen(event, handler) -> Promise<unsubscribe>
//       Calls handler({ event, payload }) for each emission of the event; the promise resolves to a
//       function that ends the subscription.
//   }
//
// Anywhere else (a browser during development, the tests) the page answers from the sample back end,
// which it loads only then: the window's script does not carry it, and the program does not embed it.
//
// Elements with the attribute `data-drag-region` are the window's drag strips: the shell's own script
// toggles maximise on a double press there.

import { errorText } from './errorText.js';

const bridge = globalThis.__LUMIVARA__;

// Decided once, when the page's script is first evaluated: a bridge injected later is not used.
export const inShell = typeof bridge?.invoke === 'function';

let mock = null;
function sampleBackend() {
  mock ??= import('./mockBackend.js').then(({ createMockBackend }) => createMockBackend());
  return mock;
}

export function invokeBackend(command, args) {
  if (!inShell) return sampleBackend().then((backend) => backend.invoke(command, args));
  try {
    return Promise.resolve(bridge.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listenBackend(event, handler) {
  if (!inShell) return Promise.resolve(() => {});
  try {
    return Promise.resolve(bridge.listen(event, (record) => handler(record?.payload)));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function refreshTrayQuietly() {
  invokeBackend('refresh_tray').catch((error) => {
    console.error('refresh_tray failed:', errorText(error));
  });
}
