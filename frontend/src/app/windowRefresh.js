// `useWindowRefresh`: reload what is shown when the window gains focus, and the Desktop list every 6 s
// while the window is shown.

import { everyWhileShown } from '../lib/whileShown.js';

export const FOCUS_THROTTLE_MS = 800;
export const TICK_MS = 6000;

// Each target is an operation that starts a reload and returns its promise, or null while the view
// has nothing to reload. Reloads run in the background: a failure is only written to the console.
export function useWindowRefresh({
  view,
  reloadDesktop = null,
  reloadCli = null,
  checkUpdate = null,
  now = () => Date.now(),
  win = globalThis.window,
  doc = globalThis.document,
}) {
  let lastFocusAt = 0;
  let stopTicking = null;

  const start = (operation, label) => {
    if (!operation) return;
    Promise.resolve()
      .then(operation)
      .catch((error) => console.error(`${label} failed:`, error));
  };

  function handleFocus() {
    const at = now();
    if (at - lastFocusAt < FOCUS_THROTTLE_MS) return;
    lastFocusAt = at;
    if (view() === 'cli') start(reloadCli, 'CLI reload');
    else start(reloadDesktop, 'Desktop reload');
    start(checkUpdate, 'update check');
  }

  function tick() {
    if (view() === 'cli') return;
    start(reloadDesktop, 'Desktop reload');
  }

  return {
    handleFocus,
    tick,
    mount() {
      start(checkUpdate, 'update check');
      win.addEventListener('focus', handleFocus);
      stopTicking = everyWhileShown(tick, TICK_MS, { doc });
    },
    unmount() {
      win.removeEventListener('focus', handleFocus);
      stopTicking?.();
      stopTicking = null;
    },
  };
}
