import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, settle } from './support/fakeShell.js';

const shell = fakeShell();
globalThis.__LUMIVARA__ = shell.bridge;

const { installStoreRegistry } = await import('../src/stores/registry.js');
const { CHECK_INTERVAL_MS, useUpdate } = await import('../src/stores/update.js');
const { SITE_BASE_URL } = await import('../src/lib/buildSettings.js');

const offer = (version) => ({ current: '0.4.0', update: { version, url: `${SITE_BASE_URL}/dl/${version}` } });

let update;
beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2026-05-01T10:00:00Z'), toFake: ['Date'] });
  shell.reset();
  installStoreRegistry();
  update = useUpdate();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// Starts a check `after` ms later; `checkAfter` also waits for it.
function startCheck(after) {
  vi.setSystemTime(Date.now() + after);
  return update.check();
}
async function checkAfter(after) {
  await startCheck(after);
  await settle();
}

describe('check', () => {
  it('asks at most every 6 hours, failed attempts included, and a check in flight holds the next back', async () => {
    shell.fail('check_update', 'offline');
    await checkAfter(0);
    await checkAfter(CHECK_INTERVAL_MS - 1);
    expect(shell.commands()).toEqual(['check_update']);

    const held = shell.hold('check_update');
    const running = startCheck(1);
    await update.check();
    expect(shell.commands()).toEqual(['check_update', 'check_update']);
    held[0].resolve({ current: '0.4.0', update: null });
    await running;
    expect(get(update)).toMatchObject({ current: '0.4.0', available: null, ready: null });
  });

  // Each row: what prepare_update answers for a manifest offering 0.5.0, and the store after it.
  const cases = [
    { name: 'staged exactly that version', prepare: () => '0.5.0', ready: '0.5.0' },
    { name: 'not an application image', prepare: () => null, ready: null },
    { name: 'another version staged', prepare: () => '0.4.9', ready: '0.4.9' },
    {
      name: 'the download failed',
      prepare: () => {
        throw 'signature check failed';
      },
      ready: null,
    },
  ];
  it.each(cases)('shows the offer only once prepare_update answered: $name', async ({ prepare, ready }) => {
    shell.answer('check_update', offer('0.5.0'));
    const held = shell.hold('prepare_update');
    const running = startCheck(CHECK_INTERVAL_MS);
    await settle();
    expect(get(update).available).toBeNull();
    try {
      held[0].resolve(prepare());
    } catch (error) {
      held[0].reject(error);
    }
    await running;
    expect(get(update)).toMatchObject({ available: offer('0.5.0').update, ready, dismissed: false });
  });

  it('does not stage a version again, keeps an offer that a later check no longer names, and takes a new one', async () => {
    shell.answer('check_update', offer('0.5.0'));
    shell.answer('prepare_update', '0.5.0');
    await checkAfter(CHECK_INTERVAL_MS);
    await checkAfter(CHECK_INTERVAL_MS);
    expect(shell.commands()).toEqual(['check_update', 'prepare_update', 'check_update']);

    shell.answer('check_update', { current: '0.4.0', update: null });
    await checkAfter(CHECK_INTERVAL_MS);
    expect(get(update).available.version).toBe('0.5.0');

    shell.answer('check_update', offer('0.6.0'));
    shell.answer('prepare_update', null);
    await checkAfter(CHECK_INTERVAL_MS);
    expect(get(update)).toMatchObject({ available: { version: '0.6.0' }, ready: null });
  });
});

describe('the user\u2019s choices', () => {
  it('"Later" hides that version only', async () => {
    shell.answer('check_update', offer('0.5.0'));
    await checkAfter(CHECK_INTERVAL_MS);
    update.dismiss();
    expect(get(update)).toMatchObject({ dismissedVersion: '0.5.0', dismissed: true });
    await checkAfter(CHECK_INTERVAL_MS);
    expect(get(update).dismissed).toBe(true);
    shell.answer('check_update', offer('0.5.1'));
    await checkAfter(CHECK_INTERVAL_MS);
    expect(get(update).dismissed).toBe(false);
  });

  const addresses = [
    [`${SITE_BASE_URL}/dl/lumivara_0.5.0_amd64.deb`, true],
    [`${SITE_BASE_URL}/`, true],
    [SITE_BASE_URL.replace('https:', 'http:') + '/dl/x.deb', false],
    [`${SITE_BASE_URL}.example.net/dl/x.deb`, false],
    [`${SITE_BASE_URL.replace('https://', 'https://user@')}/dl/x.deb`, false],
    ['https://example.net/lumivara.deb', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
  ];
  it.each(addresses)('downloads %s in the browser: %s', async (url, opened) => {
    shell.answer('check_update', { current: '0.4.0', update: { version: '0.5.0', url } });
    await checkAfter(CHECK_INTERVAL_MS);
    const done = update.download();
    if (opened) await done;
    else await expect(done).rejects.toMatch(/^Not opening/);
    expect(shell.calls.filter(([command]) => command === 'open_url')).toEqual(opened ? [['open_url', { url }]] : []);
  });

  it('restarts through the back end and passes its refusal on', async () => {
    shell.fail('restart_to_update', 'No update has been downloaded');
    await expect(update.restart()).rejects.toBe('No update has been downloaded');
    expect(shell.commands()).toEqual(['restart_to_update']);
  });
});
