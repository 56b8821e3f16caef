// The page's one tooltip, in place of the `title` attribute's. The window's toolkit draws a title
// tooltip itself and keeps it until the pointer moves, so after a click that opens a dialog under a
// still pointer it stays drawn over the dialog. This one shows on hover and on keyboard focus, and
// is gone at any press of a pointer button or a key and whenever a dialog opens.
//
// `use:tooltip={text}` gives an element a tooltip; `use:tooltip={{ text, cut: true }}` gives one
// only while the element's own text is cut off, and makes an element that no control holds
// focusable while it is cut, so its whole text can be reached from the keyboard too. A focused
// control shows its own tooltip (or the nearest one around it, as a title would) together with
// those of the cut texts inside it.

import { derived, get, writable } from 'svelte/store';
import { defineStore } from '../stores/registry.js';
import { useUi } from '../stores/ui.js';

export const TOOLTIP_ID = 'app-tooltip';
export const HOVER_DELAY_MS = 450;

const anchors = new WeakMap();
// What takes the focus as a control; a text inside one (or inside a label) is read through it.
const CONTROL_ELEMENTS = 'button, a[href], input, select, textarea, summary, [role="option"], [role="menuitem"]';
const CONTROLS = `${CONTROL_ELEMENTS}, [tabindex="0"]`;

function isCut(element) {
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

// A fixed tooltip keeps a description for assistive technology at all times, as its title did; a
// cut text needs none, since the whole text is the element's own.
let descriptions = null;
let nextDescription = 1;

function describe(node, text) {
  const target = node instanceof HTMLLabelElement && node.control ? node.control : node;
  if (target.getAttribute('aria-hidden') === 'true' || target.getAttribute('aria-label') === text) return null;
  if (!descriptions?.isConnected) {
    descriptions = document.createElement('div');
    descriptions.id = 'tooltip-descriptions';
    descriptions.hidden = true;
    (document.getElementById('app') ?? document.body).append(descriptions);
  }
  const element = document.createElement('span');
  element.id = `tooltip-description-${nextDescription++}`;
  element.textContent = text;
  descriptions.append(element);
  const ids = (target.getAttribute('aria-describedby') ?? '').split(/\s+/).filter(Boolean);
  target.setAttribute('aria-describedby', [...ids, element.id].join(' '));
  return {
    remove() {
      const kept = (target.getAttribute('aria-describedby') ?? '').split(/\s+/).filter((id) => id && id !== element.id);
      if (kept.length > 0) target.setAttribute('aria-describedby', kept.join(' '));
      else target.removeAttribute('aria-describedby');
      element.remove();
    },
  };
}

function entryOf(value) {
  if (value == null || value === '') return null;
  if (typeof value === 'string') return { text: value, cut: false };
  return value.text ? { text: String(value.text), cut: Boolean(value.cut) } : null;
}

export function tooltip(node, value) {
  const tips = useTooltip();
  let entry = null;
  let description = null;
  let observer = null;

  // A cut text outside every control takes the focus itself, but only while it is cut.
  const standalone = () => !node.matches(CONTROL_ELEMENTS) && !node.parentElement?.closest(`${CONTROLS}, label`);
  let madeFocusable = false;
  function followCut() {
    const wanted = entry?.cut && isCut(node);
    if (wanted && !madeFocusable) {
      node.tabIndex = 0;
      madeFocusable = true;
    } else if (!wanted && madeFocusable) {
      node.removeAttribute('tabindex');
      madeFocusable = false;
    }
  }

  function apply(next) {
    entry = entryOf(next);
    description?.remove();
    description = null;
    observer?.disconnect();
    observer = null;
    if (!entry) {
      anchors.delete(node);
      node.removeAttribute('data-tip');
    } else {
      anchors.set(node, entry);
      node.setAttribute('data-tip', entry.cut ? 'cut' : 'text');
      if (!entry.cut) description = describe(node, entry.text);
      else if (standalone()) {
        observer = new ResizeObserver(followCut);
        observer.observe(node);
      }
    }
    if (!entry?.cut || !observer) {
      if (madeFocusable) node.removeAttribute('tabindex');
      madeFocusable = false;
    } else {
      requestAnimationFrame(followCut);
    }
    tips.changed(node);
  }

  apply(value);
  return {
    update: apply,
    // Once the element has left the page, a pointer that rested on it rests on nothing.
    destroy() {
      apply(null);
      queueMicrotask(() => tips.changed(node));
    },
  };
}
