// Settings fixed when the page is built (frontend/.env, or the same names in the build's environment;
// the version and the web site come from the whole build's settings, see site.config.js).

export const FEEDBACK_ADDRESS = import.meta.env.VITE_FEEDBACK_ADDRESS;
export const FEEDBACK_URL = `mailto:${FEEDBACK_ADDRESS}?subject=Lumivara%20feedback`;
export const SIGN_IN_DOMAIN = import.meta.env.VITE_SIGN_IN_DOMAIN;
// The product's web site, without a trailing slash: the only place the update banner sends the user.
export const SITE_BASE_URL = String(import.meta.env.VITE_SITE_BASE_URL).replace(/\/+$/, '');
// The application's version, as the back end reports it.
export const APP_VERSION = import.meta.env.VITE_APP_VERSION;
