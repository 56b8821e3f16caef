// The open dialog layers and the keyboard: the topmost one holds the focus and everything else on the
// page is inert, so neither Tab nor the pointer reaches what lies behind it. A layer that closes gives
// the focus back to the control that opened it, or to the layer beneath when one stays open.
//
// Layers are ordered as the page draws them, later in the document above earlier, not by the order in
// which they opened: the error dialog stays on top of a dialog that opens after it.

import { keyName } from '../lib/keys.js';

const layers = [];
const madeInert = new Set();
let opened = 0;
// The openers of the layers that closed during the current update of the page, most recent first.
let closedOpeners = [];
let settling = false;

const FIELDS = 'input:not([type="hidden"]):not([type="checkbox"]), select, textarea';
const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]';

const isDrawn = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
const isUsable = (element) => !element.disabled && !element.closest('[inert]') && isDrawn(element);

// A radio group is one stop of the Tab order: its checked button, else its first.
function groupStop(element, within) {
  if (element.type !== 'radio' || !element.name) return element;
  const group = [...within.querySelectorAll('input[type="radio"]')].filter((radio) => radio.name === element.name && isUsable(radio));
  return group.find((radio) => radio.checked) ?? group[0] ?? element;
}

// The Tab order inside a card, in document order (the page gives no positive tabindex).
function tabStops(card) {
  const stops = [];
  for (const element of card.querySelectorAll(FOCUSABLE)) {
    if (element.tabIndex < 0 || !isUsable(element)) continue;
    const stop = groupStop(element, card);
    if (!stops.includes(stop)) stops.push(stop);
  }
  return stops;
}

// Where a dialog's focus starts: its first field, else its primary button, else the first button of
// its button row (Cancel, where the only other one destroys), else the card itself.
function startingPoint(card) {
  const field = [...card.querySelectorAll(FIELDS)].find(isUsable);
  if (field) return groupStop(field, card);
  const actions = card.querySelector('.modal-actions');
  const primary = actions?.querySelector('.primary');
  if (primary && isUsable(primary)) return primary;
  return [...(actions?.querySelectorAll('button') ?? [])].find(isUsable) ?? card;
}

const cardOf = (layer) => layer.querySelector('.modal-card') ?? layer;
const activeElement = () => (document.activeElement === document.body ? null : document.activeElement);
const topLayer = () => layers.at(-1) ?? null;

// Everything beside the top layer goes inert; announcements stay outside, or their message would be
// lost while a dialog is open.
function syncInert() {
  const top = topLayer();
  const inertNow = new Set();
  if (top) {
    for (const sibling of top.element.parentElement?.children ?? []) {
      if (sibling === top.element || sibling.hasAttribute('aria-live')) continue;
      inertNow.add(sibling);
      if (!sibling.inert) {
        sibling.inert = true;
        madeInert.add(sibling);
      }
    }
  }
  for (const element of madeInert) {
    if (inertNow.has(element)) continue;
    element.inert = false;
    madeInert.delete(element);
  }
}

function focusStart(layer) {
  const target = startingPoint(cardOf(layer.element));
  target.focus();
  layer.placed = target;
}

// The opener of a layer, or of the layers it was opened from when those have gone with it.
function openerChain(layer) {
  const chain = [];
  for (let at = layer; at; at = at.beneath) if (at.opener) chain.push(at.opener);
  return chain;
}

// Once the page has drawn the update in which layers closed or opened, the focus goes where it
// belongs: back into the top layer, or to the control that opened the last one.
function settle() {
  settling = false;
  const openers = closedOpeners;
  closedOpeners = [];
  syncInert();
  const top = topLayer();
  const focused = activeElement();
  if (top) {
    if (focused && top.element.contains(focused)) return;
    const back = openers.find((element) => element.isConnected && top.element.contains(element));
    if (back) back.focus();
    else focusStart(top);
    return;
  }
  if (focused && focused.isConnected && !focused.closest('[inert]')) return;
  openers.find((element) => element.isConnected)?.focus();
}

function settleSoon() {
  if (settling) return;
  settling = true;
  queueMicrotask(settle);
}

// A dialog whose fields arrive with its opening read gets the focus on them when they come, as long
// as the user has not moved it meanwhile.
function followLateFields(layer) {
  const observer = new MutationObserver(() => {
    if (topLayer() !== layer || document.activeElement !== layer.placed) return;
    const target = startingPoint(cardOf(layer.element));
    if (target !== layer.placed) focusStart(layer);
  });
  observer.observe(layer.element, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
  const stop = () => observer.disconnect();
  layer.element.addEventListener('keydown', stop, { once: true });
  layer.element.addEventListener('pointerdown', stop, { once: true });
  return stop;
}

// Tab and Shift+Tab go round inside the layer.
function cycle(event) {
  if (keyName(event) !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = tabStops(cardOf(event.currentTarget));
  if (stops.length === 0) {
    event.preventDefault();
    return;
  }
  const focused = document.activeElement;
  const at = stops.findIndex((stop) => stop === focused || (focused?.type === 'radio' && stop.type === 'radio' && stop.name === focused.name));
  if (event.shiftKey && at <= 0) {
    event.preventDefault();
    stops.at(-1).focus();
  } else if (!event.shiftKey && (at === -1 || at === stops.length - 1)) {
    event.preventDefault();
    stops[0].focus();
  }
}

// Attaches a dialog's layer while it is in the page: `holdFocus` on the element with the layer.
export function holdFocus(element) {
  const focused = activeElement();
  const layer = {
    element,
    // With the focus gone with a layer that closed in this same update, this one replaces it and
    // goes back where it would have.
    opener: focused ?? closedOpeners.find((opener) => opener.isConnected) ?? null,
    beneath: layers.find((open) => focused && open.element.contains(focused)) ?? null,
    placed: null,
    order: (opened += 1),
  };
  layers.push(layer);
  layers.sort((a, b) => (a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
  element.addEventListener('keydown', cycle);
  syncInert();
  // The focus moves in once the key press that opened the dialog is over, so that an Enter which
  // opened it does not also press the button that gets the focus; the dialog's own opening steps may
  // have placed it by then.
  const stopFollowing = followLateFields(layer);
  setTimeout(() => {
    if (topLayer() === layer && element.isConnected && !element.contains(document.activeElement)) focusStart(layer);
  });

  return () => {
    stopFollowing();
    element.removeEventListener('keydown', cycle);
    layers.splice(layers.indexOf(layer), 1);
    // A layer that opened after this one and found no focus to come back to (one dialog replacing
    // another in the same update) goes back where this one would have.
    for (const open of layers) {
      if (open.order > layer.order && !open.opener && !open.beneath) open.beneath = layer;
    }
    closedOpeners = [...openerChain(layer), ...closedOpeners];
    settleSoon();
  };
}

// A dialog body that scrolls is a stop of the Tab order while it holds more than it shows, so the
// keyboard can scroll what no field inside it would bring into view (the usage overview's rows).
export function scrollsByKeyboard(body) {
  const sync = () => {
    const scrolls = body.scrollHeight > body.clientHeight + 1;
    if (scrolls && body.tabIndex < 0) body.tabIndex = 0;
    if (!scrolls && body.hasAttribute('tabindex')) body.removeAttribute('tabindex');
  };
  const resized = new ResizeObserver(sync);
  resized.observe(body);
  const changed = new MutationObserver(sync);
  changed.observe(body, { childList: true, subtree: true });
  sync();
  return () => {
    resized.disconnect();
    changed.disconnect();
  };
}
