// Rules for the web addresses the page sends the user or a key to.

// An address without a scheme is fetched over plain http by the back end's curl.
function parsed(address) {
  const text = String(address ?? '').trim();
  try {
    return new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `http://${text}`);
  } catch {
    return null;
  }
}

function isLoopback(hostname) {
  const host = hostname.toLowerCase();
  return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' || /^127(\.\d{1,3}){3}$/.test(host);
}

// True when a test of this base URL would carry an API key unencrypted over the network: anything but
// https, unless it stays on this machine.
export function keyTravelsInClear(baseUrl) {
  const url = parsed(baseUrl);
  if (url === null) return true;
  if (url.protocol === 'https:') return false;
  return !(url.protocol === 'http:' && isLoopback(url.hostname));
}

// True for an https address under the product's web site (`site` without a trailing slash).
export function isSiteAddress(address, site) {
  const text = String(address ?? '');
  let url;
  let base;
  try {
    url = new URL(text);
    base = new URL(`${site}/`);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' || base.protocol !== 'https:') return false;
  if (url.username !== '' || url.password !== '' || url.origin !== base.origin) return false;
  return url.pathname.startsWith(base.pathname);
}
