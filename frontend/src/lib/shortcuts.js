// The page's keys: which action a key press asks for in the shown view, and whether its default goes.
//
// press:   { key, ctrl (Control or Meta held), focus: 'typing' | 'control' | 'other' }
// context: { view, modalOpen, cliAvailable, desktopCurrent: { running } | null, cliCurrent: { logged_in } | null }
// Returns null when the key keeps its default and asks for nothing, else { action, preventDefault };
// action is null when the key is taken but there is nothing to do (Ctrl+L on a running profile).

const take = (action, preventDefault = true) => ({ action, preventDefault });

export function focusKind(element) {
  if (!element) return 'other';
  const tag = element.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA') return 'typing';
  // A section's summary opens with Enter like a button does, and so is one.
  if (tag === 'BUTTON' || tag === 'SELECT' || tag === 'SUMMARY' || element.getAttribute?.('role') === 'button') return 'control';
  return 'other';
}

export function resolveShortcut({ key, ctrl, focus }, context) {
  if (key === 'Escape') return context.modalOpen ? take({ type: 'closeAllModals' }, false) : null;
  if (context.modalOpen) return null;

  const letter = key.length === 1 ? key.toLowerCase() : '';
  const typing = focus === 'typing';
  const free = focus === 'other';
  const step = key === 'ArrowDown' ? 1 : key === 'ArrowUp' ? -1 : 0;

  if (context.view === 'cli') {
    if (ctrl && letter === 'n') {
      return take(context.cliAvailable ? { type: 'openModal', key: 'cliCreate' } : null);
    }
    if (key === '/' && !typing) return take({ type: 'focus', id: 'cli-search' });
    if (!free) return null;
    if (step) return take({ type: 'moveCliSelection', step });
    if (key === 'Enter') {
      const current = context.cliCurrent;
      return current ? take({ type: current.logged_in ? 'cliLaunch' : 'cliLogin' }, false) : null;
    }
    return null;
  }

  if (ctrl && letter === 'n') return take({ type: 'openModal', key: 'create' });
  if (ctrl && letter === 'l') {
    const current = context.desktopCurrent;
    return take(current && !current.running ? { type: 'launch' } : null);
  }
  if (ctrl && letter === 'r') return take({ type: 'repair' });
  if (key === '/' && !typing) return take({ type: 'focus', id: 'search' });
  if (!free) return null;
  if (key === 'Enter') {
    const current = context.desktopCurrent;
    return current ? take({ type: current.running ? 'quit' : 'launch' }, false) : null;
  }
  if (step) return take({ type: 'moveSelection', step });
  if (key === 'Backspace' || key === 'Delete') return take({ type: 'openModal', key: 'del' });
  return null;
}
