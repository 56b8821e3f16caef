import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, settle } from './support/fakeShell.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { useUi } = await import('../src/stores/ui.js');
const { CONCURRENT_SIGN_IN_TOAST, LAUNCH_RELOAD_MS, QUIT_RELOAD_MS, filterProfiles, useDesktop } = await import(
  '../src/stores/desktop.js'
);

const profile = (name, slug, fields = {}) => ({
  name,
  slug,
  running: false,
  tint: null,
  session_usage_pct: null,
  weekly_usage_pct: null,
  claude_config_path: null,
  ...fields,
});
const personal = profile('Personal', 'personal', { session_usage_pct: 86, weekly_usage_pct: 41 });
const research = profile('Research', 'research');
const work = profile('Work', 'work');
const three = [personal, research, work];

let desktop;
let ui;
beforeEach(() => {
  shell.reset();
  installStoreRegistry();
  ui = useUi();
  desktop = useDesktop();
  shell.answer('claude_found', true);
  shell.answer('list_profiles', three);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const state = () => get(desktop);
const errorShown = () => get(ui).errorMessage;

describe('reload', () => {
  it('asks whether Claude Desktop is found, then lists, and selects the first profile', async () => {
    expect(state()).toMatchObject({ profiles: [], selected: null, claudeFound: true, initialized: false });
    shell.answer('claude_found', false);
    await desktop.reload();
    expect(shell.calls).toEqual([['claude_found'], ['list_profiles']]);
    expect(state()).toMatchObject({ claudeFound: false, initialized: true, selected: 'personal' });
    expect(state().profiles.map((p) => p.slug)).toEqual(['personal', 'research', 'work']);
    expect(state().current.name).toBe('Personal');
  });

  const keeping = [
    ['keeps a selection the new list still has', true, 'work', three, 'work'],
    ['drops the selection when asked to', false, 'work', three, 'personal'],
    ['moves to the first profile when the selected one is gone', true, 'work', [personal, research], 'personal'],
    ['selects nothing in an empty list', true, 'work', [], null],
  ];
  it.each(keeping)('%s', async (_, keepSelection, before, listed, after) => {
    await desktop.reload();
    desktop.select(before);
    shell.answer('list_profiles', listed);
    await desktop.reload(keepSelection);
    expect(state().selected).toBe(after);
  });

  it('keeps the old list and selection when a command fails, writing only to the console', async () => {
    const console_ = vi.spyOn(console, 'error').mockImplementation(() => {});
    await desktop.reload();
    desktop.select('work');
    shell.reset();
    shell.fail('claude_found', 'bus gone');
    await desktop.reload(false);
    expect(shell.commands()).toEqual(['claude_found']);
    shell.answer('claude_found', true);
    shell.fail('list_profiles', 'bus gone');
    await desktop.reload(false);
    expect(state()).toMatchObject({ selected: 'work', initialized: true });
    expect(state().profiles).toHaveLength(3);
    expect(errorShown()).toBeNull();
    expect(console_).toHaveBeenCalledTimes(2);
  });

  it('is initialized after a first reload that failed', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.fail('claude_found', 'bus gone');
    await desktop.reload();
    expect(state()).toMatchObject({ initialized: true, profiles: [], selected: null });
  });

  // The search's rule sees the new list and the reload's own choice together, never one without the other.
  it('applies the search rule after the list is replaced, and no state between shows a hidden selection', async () => {
    await desktop.reload();
    desktop.setQuery('wo');
    expect(state().selected).toBe('work');
    const seen = [];
    const stop = desktop.subscribe((s) => seen.push([s.selected, s.filtered.map((p) => p.slug)]));
    const world = profile('World', 'world');
    shell.answer('list_profiles', [personal, research, world]);
    await desktop.reload();
    stop();
    expect(state().selected).toBe('world');
    for (const [selected, filtered] of seen) {
      expect(selected === null ? filtered.length === 0 : filtered.includes(selected), `${selected} in ${filtered}`).toBe(true);
    }
  });

  it('lets the last reply win when reloads overlap', async () => {
    const held = shell.hold('list_profiles');
    const first = desktop.reload();
    await settle();
    const second = desktop.reload();
    await settle();
    held[1].resolve([work]);
    await second;
    held[0].resolve(three);
    await first;
    expect(state().profiles.map((p) => p.slug)).toEqual(['personal', 'research', 'work']);
  });
});

describe('search and selection', () => {
  it('searches the name only, in any case, and blanks alone filter nothing', () => {
    const odd = profile('Home', 'work-laptop');
    const list = [personal, odd, work];
    const cases = [
      ['', ['personal', 'work-laptop', 'work']],
      ['   ', ['personal', 'work-laptop', 'work']],
      ['WOR', ['work']],
      [' o ', ['personal', 'work-laptop', 'work']],
      ['laptop', []],
    ];
    for (const [query, slugs] of cases) {
      expect(filterProfiles(list, query).map((p) => p.slug), JSON.stringify(query)).toEqual(slugs);
    }
    expect(filterProfiles(list, '')).toBe(list);
  });

  it('a search that matches nothing clears the selection; clearing it selects the first, not the one before', async () => {
    await desktop.reload();
    desktop.select('research');
    desktop.setQuery('zzz');
    expect(state()).toMatchObject({ selected: null, current: null, filtered: [] });
    expect(state().profiles).toHaveLength(3);
    desktop.setQuery('');
    expect(state().selected).toBe('personal');
  });

  it('keeps a selection that the search still shows', async () => {
    await desktop.reload();
    desktop.select('research');
    desktop.setQuery('r');
    expect(state().selected).toBe('research');
  });

  it('current is looked up in the whole list, not only the filtered one', async () => {
    await desktop.reload();
    desktop.setQuery('work');
    desktop.select('personal');
    expect(state().current.slug).toBe('personal');
  });

  const moves = [
    ['down from the first', 'personal', 1, 'research'],
    ['up from the first stays', 'personal', -1, 'personal'],
    ['down from the last stays', 'work', 1, 'work'],
    ['up from the last', 'work', -1, 'research'],
    ['a selection not shown counts as the first', 'gone', 1, 'research'],
  ];
  it.each(moves)('moveSelection: %s', async (_, from, step, to) => {
    await desktop.reload();
    desktop.select(from);
    desktop.moveSelection(step);
    expect(state().selected).toBe(to);
  });

  it('moveSelection walks the filtered list and does nothing when it is empty', async () => {
    await desktop.reload();
    desktop.setQuery('e');
    expect(state().filtered.map((p) => p.slug)).toEqual(['personal', 'research']);
    desktop.moveSelection(1);
    desktop.moveSelection(1);
    expect(state().selected).toBe('research');
    desktop.setQuery('zzz');
    desktop.moveSelection(1);
    expect(state().selected).toBeNull();
  });
});

describe('usage re-read', () => {
  const cases = [
    ['(null, null) keeps the old numbers', [null, null], [86, 41]],
    ['(null, 7) sets both, the null included', [null, 7], [null, 7]],
    ['(12, 30) sets both', [12, 30], [12, 30]],
  ];
  it.each(cases)('%s', async (_, reply, [session, weekly]) => {
    await desktop.reload();
    shell.answer('fetch_desktop_usage', reply);
    await desktop.refreshUsageLive(personal);
    expect(shell.calls.at(-1)).toEqual(['fetch_desktop_usage', { name: 'Personal' }]);
    expect(state().current).toMatchObject({ session_usage_pct: session, weekly_usage_pct: weekly });
    expect(state().usageRefreshingSlug).toBeNull();
  });

  it('shows a failure in the error dialog, keeps the numbers and clears the marker', async () => {
    await desktop.reload();
    shell.fail('fetch_desktop_usage', 'Usage history unreadable');
    await desktop.refreshUsageLive(personal);
    expect(errorShown()).toBe('Usage history unreadable');
    expect(state().current).toMatchObject({ session_usage_pct: 86, weekly_usage_pct: 41, slug: 'personal' });
    expect(state().usageRefreshingSlug).toBeNull();
  });

  it('a re-read clears only its own marker', async () => {
    await desktop.reload();
    const held = shell.hold('fetch_desktop_usage');
    const first = desktop.refreshUsageLive(personal);
    expect(state().usageRefreshingSlug).toBe('personal');
    const second = desktop.refreshUsageLive(work);
    expect(state().usageRefreshingSlug).toBe('work');
    held[0].resolve([1, 2]);
    await first;
    expect(state().usageRefreshingSlug).toBe('work');
    held[1].resolve([3, 4]);
    await second;
    expect(state().usageRefreshingSlug).toBeNull();
  });

  it('drops the numbers of a profile that left the list meanwhile', async () => {
    await desktop.reload();
    const held = shell.hold('fetch_desktop_usage');
    const reading = desktop.refreshUsageLive(work);
    shell.answer('list_profiles', [personal]);
    await desktop.reload();
    held[0].resolve([5, 6]);
    await reading;
    expect(state().profiles).toEqual([personal]);
  });
});

describe('launch and quit', () => {
  const cases = [
    ['launch', 'launch_profile', LAUNCH_RELOAD_MS],
    ['quit', 'quit_profile', QUIT_RELOAD_MS],
  ];

  it.each(cases)('%s reloads %s ms after success, not before', async (operation, command, delay) => {
    expect([LAUNCH_RELOAD_MS, QUIT_RELOAD_MS]).toEqual([1200, 600]);
    vi.useFakeTimers();
    await desktop.reload();
    desktop.select('work');
    shell.reset();
    shell.answer('list_profiles', three);
    await desktop[operation](work);
    expect(shell.calls).toEqual([[command, { name: 'Work' }]]);
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(shell.commands()).toEqual([command]);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.commands()).toEqual([command, 'claude_found', 'list_profiles']);
    expect(state().selected).toBe('work');
  });

  it.each(cases)('a failed %s shows the error dialog and reloads nothing', async (operation, command) => {
    vi.useFakeTimers();
    await desktop.reload();
    shell.reset();
    shell.fail(command, 'No such profile: Work');
    await desktop[operation](work);
    await vi.advanceTimersByTimeAsync(5000);
    expect(shell.commands()).toEqual([command]);
    expect(errorShown()).toBe('No such profile: Work');
  });
});

describe('create', () => {
  const status = (enabled) => ({ supported: true, enabled, broker_installed: enabled, current_handler: null, active: enabled });

  it('reads the routing, creates, refreshes the tray, reloads, selects the new profile and reads the routing again', async () => {
    await desktop.reload();
    desktop.select('work');
    shell.reset();
    const fresh = profile('Fresh start', 'fresh-start');
    shell.answer('claude_found', true);
    shell.answer('list_profiles', [fresh, ...three]);
    shell.answer('get_deeplink_status', status(false));
    await desktop.create('Fresh start', '3B82F6');
    await settle();
    expect(shell.calls).toEqual([
      ['get_deeplink_status'],
      ['create_profile', { name: 'Fresh start', color: '3B82F6', isolation: 'flag' }],
      ['refresh_tray'],
      ['claude_found'],
      ['list_profiles'],
      ['get_deeplink_status'],
    ]);
    expect(state().selected).toBe('fresh-start');
  });

  it('without a listed profile of exactly that name, the first profile is selected', async () => {
    await desktop.reload();
    desktop.select('work');
    shell.answer('list_profiles', [profile('fresh', 'fresh'), ...three]);
    await desktop.create('Fresh', 'C2714F');
    expect(state().selected).toBe('fresh');
    shell.answer('list_profiles', three);
    await desktop.create('Gone', 'C2714F');
    expect(state().selected).toBe('personal');
  });

  // [before, after, toast]; null stands for a failed read.
  const routings = [
    [false, true, true],
    [false, false, false],
    [true, true, false],
    [null, true, false],
    [false, null, false],
  ];
  it.each(routings)('routing %j before and %j after: toast %j', async (before, after, toast) => {
    const reads = [before, after];
    shell.answer('get_deeplink_status', () => {
      const next = reads.shift();
      if (next === null) throw 'status unreadable';
      return status(next);
    });
    await desktop.create('Work', 'C2714F');
    const { toast: shown } = get(ui);
    expect(shown.visible).toBe(toast);
    if (toast) expect(shown).toMatchObject({ message: CONCURRENT_SIGN_IN_TOAST, tone: 'info' });
  });

  it('a refusal ends it with the back end text: no tray refresh, no reload', async () => {
    shell.fail('create_profile', 'Profile already exists: Work');
    await expect(desktop.create('Work', 'C2714F')).rejects.toBe('Profile already exists: Work');
    await settle();
    expect(shell.commands()).toEqual(['get_deeplink_status', 'create_profile']);
    expect(errorShown()).toBeNull();
  });
});

describe('recolour, isolation, repair and delete', () => {
  it('recolours, then reloads keeping the selection; a refusal rejects before any reload', async () => {
    await desktop.reload();
    desktop.select('work');
    shell.reset();
    shell.answer('list_profiles', three);
    await desktop.setColor('Work', 'EC4899');
    expect(shell.calls).toEqual([['set_profile_color', { name: 'Work', color: 'EC4899' }], ['claude_found'], ['list_profiles']]);
    expect(state().selected).toBe('work');

    shell.reset();
    shell.fail('set_profile_color', "Unrecognized color 'EC4899'.");
    await expect(desktop.setColor('Work', 'EC4899')).rejects.toBe("Unrecognized color 'EC4899'.");
    expect(shell.commands()).toEqual(['set_profile_color']);
  });

  it('switches Code-tab isolation and reloads; a refusal shows the error dialog and reloads nothing', async () => {
    shell.answer('list_profiles', three);
    await desktop.setClaudeCodeIsolation(work, true);
    expect(shell.calls).toEqual([['set_desktop_claude_code_isolation', { name: 'Work', on: true }], ['claude_found'], ['list_profiles']]);

    shell.reset();
    shell.fail('set_desktop_claude_code_isolation', 'Claude Desktop not found.');
    await desktop.setClaudeCodeIsolation(work, false);
    expect(shell.commands()).toEqual(['set_desktop_claude_code_isolation']);
    expect(errorShown()).toBe('Claude Desktop not found.');
  });

  it('repairs then reloads; a refusal rejects without a reload and shows nothing', async () => {
    shell.answer('repair_profiles', 3);
    await desktop.repair();
    expect(shell.commands()).toEqual(['repair_profiles', 'claude_found', 'list_profiles']);
    shell.reset();
    shell.fail('repair_profiles', 'Claude Desktop not found.');
    await expect(desktop.repair()).rejects.toBe('Claude Desktop not found.');
    expect(shell.commands()).toEqual(['repair_profiles']);
    expect(errorShown()).toBeNull();
  });

  it('looks for the program again and reloads, also when none is found, which the notice then tells', async () => {
    shell.answer('claude_found', false);
    await desktop.reload();
    expect(state().claudeFound).toBe(false);
    shell.reset();
    shell.answer('repair_profiles', 3);
    shell.answer('claude_found', true);
    shell.answer('list_profiles', three);
    await desktop.findProgramAgain();
    expect(shell.commands()).toEqual(['repair_profiles', 'claude_found', 'list_profiles']);
    expect(state().claudeFound).toBe(true);

    vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.fail('repair_profiles', 'Claude Desktop not found.');
    shell.answer('claude_found', false);
    await desktop.findProgramAgain();
    expect(state().claudeFound).toBe(false);
    expect(errorShown()).toBeNull();
  });

  it('deletes, refreshes the tray and reloads selecting the first profile', async () => {
    await desktop.reload();
    desktop.select('work');
    shell.reset();
    shell.answer('list_profiles', [personal, research]);
    await desktop.remove('Work', false);
    expect(shell.calls).toEqual([['delete_profile', { name: 'Work', purge: false }], ['refresh_tray'], ['claude_found'], ['list_profiles']]);
    expect(state().selected).toBe('personal');
  });

  it('a refused deletion still refreshes the tray and reloads, then rejects with the text', async () => {
    await desktop.reload();
    desktop.select('work');
    shell.reset();
    shell.answer('list_profiles', three);
    shell.fail('delete_profile', 'Quit Work before erasing its data.');
    await expect(desktop.remove('Work', true)).rejects.toBe('Quit Work before erasing its data.');
    expect(shell.calls).toEqual([['delete_profile', { name: 'Work', purge: true }], ['refresh_tray'], ['claude_found'], ['list_profiles']]);
    expect(state().selected).toBe('personal');
    expect(state().profiles).toHaveLength(3);
  });
});
