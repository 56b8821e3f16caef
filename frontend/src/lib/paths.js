// The short names the page shows for folders and programs.

function lastPart(path, separators) {
  const text = String(path ?? '');
  let cut = -1;
  for (const separator of separators) cut = Math.max(cut, text.lastIndexOf(separator));
  const part = text.slice(cut + 1);
  return part === '' ? text : part;
}

// A start folder of the launch dialog, which may come from either kind of system.
export function folderName(path) {
  const text = String(path ?? '');
  const trimmed = text.replace(/[/\\]+$/, '');
  const part = lastPart(trimmed, ['/', '\\']);
  return part === '' ? text : part;
}

// A workspace's project folder, as the back end stores it on this system.
export function workspaceFolderName(path) {
  const text = String(path ?? '');
  const part = lastPart(text.replace(/\/+$/, ''), ['/']);
  return part === '' ? text : part;
}

// A custom terminal or browser program; a path that ends in a separator is shown whole.
export function programLabel(path) {
  if (path == null || path === '') return 'Custom program…';
  return `Custom: ${lastPart(path, ['/', '\\'])}`;
}
