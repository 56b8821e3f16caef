// The list both view stores keep, under the same names: the entries as the back end listed them
// (`profiles`), the sidebar's search text (`query`), the selected entry's slug (`selected`) and whether
// the first load has ended (`initialized`). Subscribers also get `filtered`, the entries the search
// shows, and `current`, the selected entry, shown or not. An entry is selected by its slug.

export const EMPTY_LIST = { profiles: [], selected: null, query: '', initialized: false };

// `searched`: the fields of an entry that the search looks in. `noMatchKeepsSelection`: a search that
// shows nothing keeps the selection (the detail goes on showing the entry) instead of clearing it.
export function selectableList({ searched, noMatchKeepsSelection = false }) {
  // Blanks alone filter nothing.
  function filter(entries, query) {
    const needle = String(query ?? '').trim().toLowerCase();
    if (needle === '') return entries;
    return entries.filter((entry) => searched.some((field) => String(entry[field] ?? '').toLowerCase().includes(needle)));
  }

  const current = (s) => s.profiles.find((entry) => entry.slug === s.selected) ?? null;

  return {
    filter,
    current,
    withDerived: (s) => ({ ...s, filtered: filter(s.profiles, s.query), current: current(s) }),

    // After the entries or the search changed: a selection the search hides gives way to the first
    // entry it shows.
    inView(s) {
      const shown = filter(s.profiles, s.query);
      if (shown.some((entry) => entry.slug === s.selected)) return s;
      if (shown.length === 0 && noMatchKeepsSelection) return s;
      return { ...s, selected: shown[0]?.slug ?? null };
    },

    // The slug a step through the shown entries reaches, stopping at either end; a selection the
    // search hides counts as the first entry.
    stepped(s, step) {
      const shown = filter(s.profiles, s.query);
      if (shown.length === 0) return s.selected;
      const at = Math.max(0, shown.findIndex((entry) => entry.slug === s.selected));
      return shown[Math.min(shown.length - 1, Math.max(0, at + step))].slug;
    },
  };
}
