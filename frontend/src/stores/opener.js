// Store `opener`: a folder shown in the file manager, an address opened in the program that handles
// it. The desktop shows what happens, so nothing waits for the answer and a failure is only written
// to the console.

import { invokeBackend } from '../lib/bridge.js';
import { errorText } from '../lib/errorText.js';
import { defineStore } from './registry.js';

export const useOpener = defineStore('opener', () => {
  function send(command, args) {
    invokeBackend(command, args).catch((error) => console.error(`${command} failed:`, errorText(error)));
  }

  return {
    reveal: (path) => send('reveal_path', { path }),
    openUrl: (url) => send('open_url', { url }),
  };
});
