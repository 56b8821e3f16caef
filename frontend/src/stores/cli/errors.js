// The back end's CLI failures that the page answers in its own way, named here once: a sign-in the
// service no longer takes, and an account that is gone.

import { errorText } from '../../lib/errorText.js';

const AUTH_EXPIRED = 'AUTH_EXPIRED';
const GONE = 'No such CLI account:';

export const isSessionExpired = (error) => error === AUTH_EXPIRED;
export const isAccountGone = (error) => typeof error === 'string' && error.startsWith(GONE);

export const sessionExpiredText = (name) => `Session expired for "${name}" — please sign in again.`;

// What a failed call made for the account `name` tells the user.
export const failureText = (error, name) => (isSessionExpired(error) ? sessionExpiredText(name) : errorText(error));
