// Store `tooltip`: the page's one tooltip, in place of the `title` attribute's. The window's toolkit
// draws a title tooltip itself and keeps it until the pointer moves, so after a click that opens a
// dialog under a still pointer it stays drawn over the dialog. This one shows on hover and on
// keyboard focus, and is gone at any press of a pointer button or a key and whenever a dialog opens.
// The elements that have a tooltip are given to it by the `tooltip` action (app/tooltip.js).

import { derived, get, writable } from 'svelte/store';
import { defineStore } from './registry.js';
import { useUi } from './ui.js';

export const TOOLTIP_ID = 'app-tooltip';
export const HOVER_DELAY_MS = 450;

const anchors = new WeakMap();
// What takes the focus as a control; a text inside one (or inside a label) is read through it.
export const CONTROL_ELEMENTS = 'button, a[href], input, select, textarea, summary, [role="option"], [role="menuitem"]';
export const CONTROLS = `${CONTROL_ELEMENTS}, [tabindex="0"]`;

export function isCut(element) {
  return [element, ...element.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth + 1);
}

function activeText(element) {
  const entry = anchors.get(element);
  if (!entry || !entry.text) return null;
  return entry.cut && !isCut(element) ? null : entry.text;
}

// The nearest element around `target` whose tooltip applies now, as a title is inherited.
function anchorAround(target) {
  for (let e = target instanceof Element ? target : null; e; e = e.parentElement) {
    if (activeText(e) !== null) return e;
  }
  return null;
}

// What a focused control shows: its own tooltip, then the cut texts inside it (or in its labels).
function focusTexts(control) {
  const texts = [];
  const own = anchorAround(control);
  if (own) texts.push(activeText(own));
  if (!control.matches(CONTROLS)) return texts;
  const holders = [control, ...(control.labels ?? [])];
  for (const holder of holders) {
    for (const inner of holder.querySelectorAll('[data-tip="cut"]')) {
      const text = activeText(inner);
      if (text !== null && !texts.includes(text)) texts.push(text);
    }
  }
  return texts;
}

export const useTooltip = defineStore('tooltip', () => {
  const ui = useUi();
  const state = writable({ text: '', anchor: null });
  let timer = null;
  let hovered = null;
  // The anchor a press dismissed: it stays quiet until the pointer has left it.
  let dismissed = null;

  function hide() {
    clearTimeout(timer);
    timer = null;
    if (get(state).anchor) state.set({ text: '', anchor: null });
  }

  function show(anchor, text) {
    clearTimeout(timer);
    timer = null;
    state.set({ text, anchor });
  }

  function dismiss() {
    hide();
    dismissed = hovered;
  }

  // Followed on every move, so a pointer that rests where a scroll or a closing dialog left it
  // starts afresh with its next move.
  let lastTarget = null;
  const onPointerMove = (event) => {
    if (event.target === lastTarget) return;
    lastTarget = event.target;
    const anchor = anchorAround(event.target);
    if (anchor === hovered) return;
    hovered = anchor;
    if (anchor !== dismissed) dismissed = null;
    if (get(state).anchor && get(state).anchor !== document.activeElement) hide();
    if (!anchor || anchor === dismissed) return;
    clearTimeout(timer);
    timer = setTimeout(() => {
      const text = anchor.isConnected ? activeText(anchor) : null;
      if (text !== null && hovered === anchor) show(anchor, text);
    }, HOVER_DELAY_MS);
  };

  const onPointerLeavePage = (event) => {
    if (event.relatedTarget) return;
    lastTarget = null;
    hovered = null;
    dismissed = null;
    hide();
  };

  const onScroll = () => {
    hide();
    lastTarget = null;
    hovered = null;
  };

  const onFocusIn = (event) => {
    const control = event.target;
    if (!(control instanceof Element) || !control.matches(':focus-visible')) return;
    const texts = focusTexts(control);
    if (texts.length > 0) show(control, texts.join('\n'));
  };

  const onFocusOut = (event) => {
    if (get(state).anchor === event.target) hide();
  };

  // Every listener of the document (in its capture phase, before the page's own) and the window.
  const listeners = [
    [document, 'pointerover', onPointerMove],
    [document, 'pointermove', onPointerMove],
    [document, 'pointerout', onPointerLeavePage],
    [document, 'pointerdown', dismiss],
    [document, 'keydown', dismiss],
    [document, 'focusin', onFocusIn],
    [document, 'focusout', onFocusOut],
    [document, 'scroll', onScroll],
    [window, 'blur', hide],
    [window, 'resize', hide],
  ];
  let stopWatchingDialogs = null;

  return {
    subscribe: state.subscribe,

    // Listens from the mount of the one tooltip until it goes.
    start() {
      if (stopWatchingDialogs) return;
      for (const [target, type, handler] of listeners) target.addEventListener(type, handler, true);
      const dialogs = derived(ui, (s) => [s.errorMessage !== null, ...Object.values(s.modals)].join());
      let first = true;
      stopWatchingDialogs = dialogs.subscribe(() => {
        if (first) first = false;
        else dismiss();
      });
    },

    stop() {
      if (!stopWatchingDialogs) return;
      for (const [target, type, handler] of listeners) target.removeEventListener(type, handler, true);
      stopWatchingDialogs();
      stopWatchingDialogs = null;
      hide();
    },

    // What the element's tooltip says, or null when it has none (any more).
    setEntry(anchor, entry) {
      if (entry) anchors.set(anchor, entry);
      else anchors.delete(anchor);
    },

    // An anchor whose text changed while its tooltip shows shows the new text; one that lost its
    // tooltip or left the page takes it along.
    changed(anchor) {
      if (get(state).anchor !== anchor && hovered !== anchor) return;
      const text = anchor.isConnected ? activeText(anchor) : null;
      if (get(state).anchor === anchor) {
        if (text === null) hide();
        else show(anchor, text);
      }
      if (!anchor.isConnected && hovered === anchor) hovered = null;
    },
  };
});
