// Settings fixed when the page is built (frontend/.env, or the same names in the build's environment).

export const FEEDBACK_ADDRESS = import.meta.env.VITE_FEEDBACK_ADDRESS;
export const FEEDBACK_URL = `mailto:${FEEDBACK_ADDRESS}?subject=Lumivara%20feedback`;
export const SIGN_IN_DOMAIN = import.meta.env.VITE_SIGN_IN_DOMAIN;
