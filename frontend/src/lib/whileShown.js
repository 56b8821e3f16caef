// `everyWhileShown`: a repeating timer of the page that runs only while the window is shown. A
// window closed to the tray stays loaded for hours, and its page would wake for nothing.

// Calls `work` every `ms` while `doc` is visible (always, where there is no document), and
// `onShown` each time it becomes visible again, before the timer starts over. Returns the function
// that stops it for good.
export function everyWhileShown(work, ms, { doc = globalThis.document, onShown = null } = {}) {
  let timer = null;
  const start = () => {
    timer ??= setInterval(work, ms);
  };
  const pause = () => {
    clearInterval(timer);
    timer = null;
  };
  const follow = () => {
    if (doc.hidden) {
      pause();
    } else if (timer === null) {
      onShown?.();
      start();
    }
  };
  doc?.addEventListener('visibilitychange', follow);
  if (!doc?.hidden) start();
  return () => {
    doc?.removeEventListener('visibilitychange', follow);
    pause();
  };
}
