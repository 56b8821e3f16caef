// The `tooltip` action: `use:tooltip={text}` gives an element a tooltip; `use:tooltip={{ text, cut:
// true }}` gives one only while the element's own text is cut off, and makes an element that no
// control holds focusable while it is cut, so its whole text can be reached from the keyboard too. A
// focused control shows its own tooltip (or the nearest one around it, as a title would) together
// with those of the cut texts inside it. The store `tooltip` shows them.

import { CONTROL_ELEMENTS, CONTROLS, isCut, useTooltip } from '../stores/tooltip.js';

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
    tips.setEntry(node, entry);
    description?.remove();
    description = null;
    observer?.disconnect();
    observer = null;
    if (!entry) {
      node.removeAttribute('data-tip');
    } else {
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
