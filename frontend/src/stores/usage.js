// Store `usage`: the page's copy of the usage board, replaced whole by every push and reply, and the
// clock that moves its countdowns on while the window is shown (and at once when it is shown again).

import { asList } from '../lib/asList.js';
import { invokeBackend, listenBackend } from '../lib/bridge.js';
import { errorText } from '../lib/errorText.js';
import { nowSeconds } from '../lib/format.js';
import { everyWhileShown } from '../lib/whileShown.js';
import { recordStore } from './recordStore.js';
import { defineStore } from './registry.js';
import { useUi } from './ui.js';

export const CLOCK_MS = 60_000;

export const useUsage = defineStore('usage', () => {
  const ui = useUi();
  const state = recordStore({ board: [], refreshing: false, now: nowSeconds() });
  const update = (change) => state.change(change);
  let started = false;

  async function load() {
    const board = asList(await invokeBackend('get_usage_board'));
    update({ board, now: nowSeconds() });
  }

  return {
    subscribe: state.subscribe,
    load,

    // Once per page; the subscription and the clock stay even when the first read fails.
    async start() {
      if (started) return;
      started = true;
      listenBackend('usage-board-changed', (board) => update({ board: asList(board) })).catch((error) =>
        console.error('listening to usage-board-changed failed:', errorText(error)),
      );
      const tick = () => update({ now: nowSeconds() });
      everyWhileShown(tick, CLOCK_MS, { onShown: tick });
      await load();
    },

    async refreshAll() {
      update({ refreshing: true });
      try {
        const board = asList(await invokeBackend('refresh_all_usage'));
        update({ board, now: nowSeconds() });
      } catch (error) {
        ui.showToast(errorText(error), 'error');
      } finally {
        update({ refreshing: false });
      }
    },

    entry(kind, slug) {
      return state.get().board.find((row) => row.kind === kind && row.slug === slug);
    },
  };
});
