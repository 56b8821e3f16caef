// Names as the back end checks and shortens them, for the sample back end's own records.

export function slugify(name) {
  let slug = '';
  let lastWasSeparator = false;
  for (const ch of String(name).toLowerCase()) {
    if (ch === ' ' || ch === '-' || ch === '_') {
      if (!lastWasSeparator) slug += '-';
      lastWasSeparator = true;
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      slug += ch;
      lastWasSeparator = false;
    }
  }
  return slug.replace(/^-+|-+$/g, '');
}

export function hasControlCharacter(name) {
  return /[\u0000-\u001f\u007f-\u009f]/.test(String(name));
}
