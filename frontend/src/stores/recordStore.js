// A store of one record that changes member by member. A member given a value equal to the one it
// holds keeps the held one, and an edit that changes nothing notifies nobody: a refresh that brings
// the same list again redraws nothing and leaves no copy behind.

import { writable } from 'svelte/store';
import { sameJson } from '../lib/sameJson.js';

export function recordStore(initial) {
  let held = initial;
  const { subscribe, set } = writable(initial);

  return {
    subscribe,
    get: () => held,

    // `edit` is the members to change, or a function of the held record that gives them.
    change(edit) {
      const members = typeof edit === 'function' ? edit(held) : edit;
      let next = null;
      for (const key in members) {
        if (sameJson(members[key], held[key])) continue;
        next ??= { ...held };
        next[key] = members[key];
      }
      if (next) {
        held = next;
        set(next);
      }
      return held;
    },
  };
}
