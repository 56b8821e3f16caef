// What a user does from the page, end to end in the real window: the real engine draws it, the
// real back end carries it out in the session's sandbox, and fakes stand in for the outside
// programs. Each test opens a window of its own on a fresh sandbox.

import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';
import { until } from './support/driver.js';
import { TOP_LAYER, arrangeAccounts, clickOn, focusOn, mark, noDialog, pressOn, toCli, waitForDialog } from './support/page.js';
import { startSite } from './support/site.js';
import { BUILD, openWindow } from './support/world.js';

let win = null;
afterEach(async () => {
  await win?.close();
  win = null;
});

const rowNames = (win, list) => win.run('return [...document.querySelectorAll(arguments[0] + " [role=option] .row-name")].map((e) => e.textContent.trim());', list);
const waitForRows = (win, list, names) =>
  until(async () => JSON.stringify(await rowNames(win, list)) === JSON.stringify(names), `the rows ${names.join(', ')}`);
const errorDialog = '.modal[role="alertdialog"]';

// Ctrl+N, the name and Enter: a profile made by the keyboard alone.
async function createByKeys(win, name) {
  await win.session.press(['Control', 'n']);
  await waitForDialog(win, 'Create Desktop profile');
  await win.waitForFocus('#new-name');
  await win.session.type(name);
  await win.session.press('Enter');
  await noDialog(win);
}

// A signed-in account "Research", and a project in the sandbox's home that the folder chooser answers.
function withProject(world) {
  arrangeAccounts({ accounts: [{ name: 'Research', signedIn: true }] })(world);
  world.write('home/code/atlas/README.md', '# Atlas\n');
  world.fake('zenity', { stdout: `${join(world.home, 'code/atlas')}\n` });
}

describe('a Desktop profile', () => {
  it('is created, launched and quit by the keyboard alone at 960 × 640', async () => {
    win = await openWindow({ width: 960, height: 640 });
    const { session } = win;
    await createByKeys(win, 'Work');
    await waitForRows(win, '#list', ['Work']);
    await win.screenshot('desktop-created-960');

    // Ctrl+L launches the selected profile: its launcher starts Claude Desktop on its own data.
    await session.press(['Control', 'l']);
    const [started] = await win.world.waitForCalls('claude-desktop');
    expect(started.args.some((arg) => arg.startsWith('--user-data-dir=') && arg.endsWith('/lumivara/desktop/work'))).toBe(true);
    await win.waitForText('#app-desktop .hero-actions .primary', '■ Quit Desktop');

    // Enter on the selected row quits it.
    await win.run('document.querySelector("#list [role=option][aria-selected=true]").focus();');
    await session.press('Enter');
    await win.waitForText('#app-desktop .hero-actions .primary', '↗ Launch Desktop');
  });

  it('is recoloured and deleted by the pointer at full size', async () => {
    win = await openWindow({ arrange: arrangeAccounts({ profiles: ['Personal', 'Work'] }) });
    await waitForRows(win, '#list', ['Personal', 'Work']);
    // The profile's data folder goes to the desktop's file manager, which the button names.
    await clickOn(win, '#app-desktop .card button', 'Show in File Manager');
    const [revealed] = await win.world.waitForCalls('xdg-open');
    expect(revealed.args).toEqual([join(win.world.dataHome, 'lumivara/desktop/personal')]);
    await clickOn(win, '#app-desktop .advanced-title', 'Advanced details');
    await clickOn(win, '#app-desktop .card button', 'Change…');
    await waitForDialog(win, 'Change accent');
    const swatch = await mark(win, `${TOP_LAYER} .swatch[aria-pressed="false"]`, null);
    const colour = await win.run('return document.querySelector(arguments[0]).getAttribute("aria-label");', swatch);
    // One pick recolours and closes the dialog.
    await win.session.click(swatch);
    await noDialog(win);
    const tint = () => win.world.invoke('list_profiles').find((profile) => profile.name === 'Personal').tint;
    await until(() => tint() !== '#c2714f' && tint(), 'the new tint on disk');
    expect(colour.toLowerCase()).toContain(tint().toLowerCase());

    await clickOn(win, '#app-desktop button', 'Delete profile…');
    await waitForDialog(win, 'Delete "Personal"?');
    await clickOn(win, `${TOP_LAYER} .modal-actions button`, 'Delete profile');
    await noDialog(win);
    await waitForRows(win, '#list', ['Work']);
    expect(win.world.invoke('list_profiles').map((profile) => profile.name)).toEqual(['Work']);
  });
});

describe('the words for this desktop at 960 × 640', () => {
  // The window runs on Linux: the folders go to the file manager, and the claude:// callback is
  // delivered by the desktop's URL handler, as the settings say.
  it('name the file manager and the URL handler', async () => {
    win = await openWindow({ width: 960, height: 640, arrange: arrangeAccounts({ profiles: ['Work'], accounts: [{ name: 'Research', signedIn: true }] }) });
    await waitForRows(win, '#list', ['Work']);
    await pressOn(win, '#app-desktop button', '⚙ Settings');
    await waitForDialog(win, 'Settings');
    const note = await mark(win, `${TOP_LAYER} .note`, null);
    expect(await win.text(note)).toContain("claude://, which the desktop's URL handler delivers to whichever profile");
    await win.run('document.querySelector(arguments[0]).scrollIntoView({ block: "center" });', note);
    await win.screenshot('desktop-settings-linux-960');
    await win.session.press('Escape');
    await noDialog(win);

    await toCli(win);
    await clickOn(win, '#cli-view .advanced-title', 'Advanced details');
    const reveal = await mark(win, '#cli-view .card button', 'Show in File Manager');
    await win.run('document.querySelector(arguments[0]).scrollIntoView({ block: "center" });', reveal);
    await win.screenshot('cli-advanced-linux-960');
  });
});

describe('the focus at 960 × 640', () => {
  // A dialog that Ctrl+N opened while the focus was on nothing gives it back to "New profile"; the
  // view switch hands it over to the same switch in the view it shows. Keys alone, then the pointer.
  it('comes back to the control of a shortcut and stays with the view switch', async () => {
    win = await openWindow({ width: 960, height: 640, arrange: arrangeAccounts({ profiles: ['Work'], accounts: [{ name: 'Research', signedIn: true }] }) });
    const { session } = win;
    await waitForRows(win, '#list', ['Work']);
    const newProfile = '#app-desktop .new-entry';
    await session.press(['Control', 'n']);
    await waitForDialog(win, 'Create Desktop profile');
    await win.waitForFocus('#new-name');
    await session.press('Escape');
    await noDialog(win);
    await win.waitForFocus(newProfile);

    await createByKeys(win, 'Teams');
    await waitForRows(win, '#list', ['Teams', 'Work']);
    await win.waitForFocus(newProfile);

    // Back up to the switch a Shift+Tab at a time, through the foot and the list.
    const cliSwitch = '#app-desktop .view-switch button:last-child';
    for (let press = 0; press < 20 && !(await win.focusIs(cliSwitch)); press += 1) await session.press(['Shift', 'Tab']);
    expect(await win.focusIs(cliSwitch), `Shift+Tab reached ${await win.focused()}`).toBe(true);
    await session.press('Enter');
    await session.waitFor('#cli-view:not(.hidden)');
    await win.waitForFocus('#cli-view .view-switch [aria-pressed="true"]');
    await session.press('Tab');
    await win.waitForFocus('#cli-search');
    await win.screenshot('view-switch-focus-960');

    // The pointer: the focus in the view that hides goes over with the switch all the same.
    await clickOn(win, '#cli-view .view-switch button', 'Desktop');
    await session.waitFor('#app-desktop:not(.hidden)');
    await win.waitForFocus('#app-desktop .view-switch [aria-pressed="true"]');
    await session.press('Tab');
    await win.waitForFocus(cliSwitch);
  });
});

describe('a CLI account', () => {
  // The terminal runs what it is given; `claude auth login` then leaves a sign-in behind, as the
  // real tool does once the browser has come back.
  const signInFakes = {
    kitty: { script: '"$@"' },
    claude: { script: 'if [ "$1 $2" = "auth login" ]; then echo \'{"claudeAiOauth":{"accessToken":"t","refreshToken":"r","expiresAt":4102444800000}}\' >"$CLAUDE_CONFIG_DIR/.credentials.json"; fi' },
  };

  it('is created, signed in, renamed and deleted', async () => {
    win = await openWindow({ fakes: signInFakes });
    await toCli(win);
    await pressOn(win, '#cli-new-side');
    await waitForDialog(win, 'Create CLI account');
    await win.waitForFocus('#cli-new-name');
    await win.session.type('Research');
    await win.session.press('Enter');
    await noDialog(win);
    await waitForRows(win, '#cli-list', ['Research']);

    await pressOn(win, '#cli-view .hero-actions button', 'Log in account');
    const [login] = await win.world.waitForCalls('claude');
    expect(login.args).toEqual(['auth', 'login']);
    // The page learns of the sign-in when the window comes back to the front.
    await until(async () => {
      await win.run('window.dispatchEvent(new Event("focus"));');
      return win.run('return !!document.querySelector("#cli-view .hero-actions") && [...document.querySelectorAll("#cli-view .hero-actions button")].some((b) => b.textContent.includes("Launch CLI") && !b.disabled);');
    }, 'the account signed in');
    expect(win.world.invoke('list_cli_profiles')[0].logged_in).toBe(true);

    await pressOn(win, '#cli-view button', 'Edit account name');
    await waitForDialog(win, 'Edit account');
    await win.waitForFocus('#cli-edit-name');
    await win.run('document.querySelector("#cli-edit-name").select();');
    await win.session.type('Deep Research');
    await win.session.press('Enter');
    await noDialog(win);
    await waitForRows(win, '#cli-list', ['Deep Research']);

    // By the keyboard: the toasts of the steps before may still stand over the lower controls.
    await pressOn(win, '#cli-view summary');
    await pressOn(win, '#cli-view button', 'Delete account…');
    await waitForDialog(win, 'Delete "Deep Research"?');
    await pressOn(win, `${TOP_LAYER} .modal-actions button`, 'Delete account');
    await noDialog(win);
    await waitForRows(win, '#cli-list', []);
    expect(win.world.invoke('list_cli_profiles')).toEqual([]);
  });
});

describe('opening a project in an IDE', () => {
  it('says to choose a folder until one is chosen, then opens it with the account', async () => {
    win = await openWindow({ arrange: withProject });
    const project = join(win.world.home, 'code/atlas');
    await toCli(win);
    await pressOn(win, '#cli-view button', 'Open project…');
    await waitForDialog(win, 'Open a project');
    await clickOn(win, `${TOP_LAYER} .modal-actions button`, 'Open');
    await win.waitForText(`${TOP_LAYER} .status-line`, 'Choose a project folder first.');

    await clickOn(win, `${TOP_LAYER} .field-button`);
    await until(async () => (await win.text(`${TOP_LAYER} .field-button .folder-label`)).endsWith('atlas'), 'the chosen folder');
    expect(await win.text(`${TOP_LAYER} .status-line`)).toBe('');

    await clickOn(win, `${TOP_LAYER} .modal-actions button`, 'Open');
    await noDialog(win).catch(async (error) => {
      throw new Error(`${error.message}; the dialog says ${JSON.stringify(await win.text(`${TOP_LAYER} .status-line`))}`);
    });
    const [opened] = await win.world.waitForCalls('code');
    expect(opened.args).toContain(project);
  });
});

describe('the usage overview', () => {
  it('keeps the focus on "Refresh all" while it refreshes and after', async () => {
    win = await openWindow({ arrange: arrangeAccounts({ profiles: ['Personal'], accounts: [{ name: 'Research', signedIn: true }] }) });
    await pressOn(win, '#app-desktop button', 'Usage');
    await waitForDialog(win, 'Usage');
    const refresh = await mark(win, `${TOP_LAYER} .modal-actions button`, 'Refresh all');
    await win.run('document.querySelector(arguments[0]).focus();', refresh);
    // The press returns once the page has handled it, so the refresh has begun by then.
    await win.session.press('Enter');
    await win.waitForText(refresh, 'Refresh all');
    await win.waitForFocus(refresh);
    expect(await win.run('return document.activeElement.matches(":focus-visible");')).toBe(true);
    await win.screenshot('usage-after-refresh');
  });
});

describe('dead ends say why', () => {
  // The data folder made unwritable: for root, whom permissions do not stop, immutable.
  const lock = (path, locked) => {
    if (process.getuid() === 0) execFileSync('chattr', [locked ? '+i' : '-i', path]);
    else chmodSync(path, locked ? 0o500 : 0o700);
  };

  it('a profile the data folder refuses says why', async () => {
    win = await openWindow({
      arrange: (world) => {
        world.write('data/lumivara/desktop/.keep', '');
        lock(join(world.dataHome, 'lumivara/desktop'), true);
      },
    });
    const desktopData = join(win.world.dataHome, 'lumivara/desktop');
    try {
      await win.session.press(['Control', 'n']);
      await win.waitForFocus('#new-name');
      await win.session.type('Work');
      await win.session.press('Enter');
      await win.session.waitFor(errorDialog);
      expect(await win.text(`${errorDialog} .hint`)).toMatch(/Permission denied|Operation not permitted/);
    } finally {
      lock(desktopData, false);
    }
    await win.screenshot('dead-end-permission');
  });

  it('a Desktop launch whose program is gone shows the error and the notice', async () => {
    win = await openWindow({ arrange: arrangeAccounts({ profiles: ['Work'] }) });
    await waitForRows(win, '#list', ['Work']);
    rmSync(join(win.world.bin, 'claude-desktop'));
    await clickOn(win, '#app-desktop .hero-actions button', 'Launch Desktop');
    await win.session.waitFor(errorDialog);
    expect(await win.text(`${errorDialog} .hint`)).toBe('Claude Desktop not found.');
    await clickOn(win, `${errorDialog} button`, 'OK');
    await win.waitForText('#app-desktop .warn:not(.update-banner)', '⚠️ Claude Desktop not found. Install it, or set its location in ⚙ Settings.');
    await win.screenshot('dead-end-missing-desktop');
  });

  it('without the CLI tool the CLI view says what to install', async () => {
    win = await openWindow({ fakes: { claude: null } });
    await toCli(win);
    await until(() => win.run('return document.querySelector("#cli-view .detail-body").textContent.includes("Install the claude CLI to create isolated accounts.");'), 'the notice to install the CLI');
    await win.screenshot('dead-end-missing-cli');
  });
});

describe('a CLI session', () => {
  it('is copied to another account, keyboard alone', async () => {
    const id = '0b3a8c5e-3f1d-4c2e-9a57-6d2f1e8b4c10';
    const accounts = arrangeAccounts({ accounts: [{ name: 'Research', signedIn: true }, { name: 'Teams', signedIn: true }] });
    win = await openWindow({
      arrange: (world) => {
        accounts(world);
        const [research] = world.invoke('list_cli_profiles').filter((account) => account.name === 'Research');
        const lines = [
          { type: 'user', cwd: '/home/you/code/atlas', sessionId: id, message: { role: 'user', content: 'Map the atlas tiles' } },
          { type: 'assistant', cwd: '/home/you/code/atlas', sessionId: id, message: { role: 'assistant', content: [{ type: 'text', text: 'Done.' }] } },
        ];
        world.write(`${research.config_dir.slice(world.root.length + 1)}/projects/-home-you-code-atlas/${id}.jsonl`, `${lines.map((line) => JSON.stringify(line)).join('\n')}\n`);
      },
    });
    await toCli(win);
    await pressOn(win, '#cli-view button', 'Copy to account…');
    await waitForDialog(win, 'Continue in another account');
    await win.waitForFocus('#cliCopySession-target');
    await until(() => win.run('return !!document.querySelector(".modal:not([inert]) input[type=radio]");'), 'the session in the list');
    // Tab to the session, Space to choose it, Enter on the primary button.
    await win.session.press('Tab', ' ');
    await pressOn(win, `${TOP_LAYER} .modal-actions .primary`, 'Copy session');
    await waitForDialog(win, 'Copied to Teams');
    const copied = win.world.invoke('list_cli_sessions', { name: 'Teams' });
    expect(copied).toHaveLength(1);
    expect(copied[0].id).not.toBe(id);
    expect(await win.text(`${TOP_LAYER} .copy-session-command`)).toBe(`claude --resume ${copied[0].id} --model default`);
  });
});

describe('the launch location', () => {
  it('is remembered: a folder browsed for comes back as a recent folder', async () => {
    win = await openWindow({ arrange: withProject });
    await toCli(win);
    await pressOn(win, '#cli-view button', 'Launch CLI');
    await waitForDialog(win, 'Launch from…');
    expect(await win.text(`${TOP_LAYER} .modal-body`)).toContain('No recent folders yet for this account.');
    await pressOn(win, `${TOP_LAYER} .field-button`);
    await until(async () => (await win.text(`${TOP_LAYER} .field-button .folder-label`)).endsWith('atlas'), 'the browsed folder');
    await pressOn(win, `${TOP_LAYER} .modal-actions .primary`);
    await noDialog(win);
    const [terminal] = await win.world.waitForCalls('kitty');
    expect(terminal.cwd).toBe(join(win.world.home, 'code/atlas'));

    await pressOn(win, '#cli-view button', 'Launch CLI');
    await waitForDialog(win, 'Launch from…');
    await win.waitForFocus(`${TOP_LAYER} input[type="radio"]:checked`);
    expect(await win.run('return document.activeElement.value;')).toBe(join(win.world.home, 'code/atlas'));
  });
});

describe('the update banner', () => {
  // The site this build reads its update manifest from.
  const siteBase = readFileSync(join(BUILD, 'CMakeCache.txt'), 'utf8').match(/^SITE_BASE_URL:STRING=(.*)$/m)?.[1] ?? 'https://lumivara.app';
  const trusting = join(dirname(fileURLToPath(import.meta.url)), 'support/trusting-site');

  it('offers a newer version that the site names, and opens its download', async () => {
    const dir = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'lumivara-site-'));
    const download = `${siteBase}/dl/Lumivara-99.0.0.deb`;
    const site = await startSite(dir, {
      host: new URL(siteBase).host,
      files: { '/dl/latest.json': { version: '99.0.0', platforms: { 'linux-x86_64-deb': { url: download } } } },
    });
    try {
      // The driver reaches the program on loopback, which the proxy is not for.
      win = await openWindow({ wrap: trusting, env: { https_proxy: site.proxy, no_proxy: '127.0.0.1,localhost', LUMIVARA_SITE_CA: site.ca } });
      await until(async () => /^Lumivara 99\.0\.0 is available — you're on \d/.test((await win.text('#app-desktop .update-text')) ?? ''), 'the banner');
      expect(site.asked).toContain('/dl/latest.json');
      await win.screenshot('update-banner');
      await clickOn(win, '#app-desktop .update-banner button', 'Download');
      const [opened] = await win.world.waitForCalls('xdg-open');
      expect(opened.args).toEqual([download]);
    } finally {
      await win?.close();
      win = null;
      await site.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("an account's provider and saved models", () => {
  it('are edited and kept', async () => {
    win = await openWindow({ arrange: arrangeAccounts({ accounts: [{ name: 'Research', signedIn: true }] }) });
    await toCli(win);
    await pressOn(win, '#cli-view summary');
    await pressOn(win, '#cli-view .card button', 'Change…');
    await waitForDialog(win, 'Provider');
    await pressOn(win, `${TOP_LAYER} .mode-switch button`, 'Use an API key');
    await win.waitForFocus(`${TOP_LAYER} .mode-switch button[aria-pressed="true"]`);
    await focusOn(win, '#provider-key');
    await win.session.type('sk-test-key');
    await focusOn(win, '#provider-base-url');
    await win.session.type('https://relay.example.net/v1');
    await focusOn(win, '#provider-model');
    await win.session.type('deepseek-chat');
    await win.session.press('Enter');
    await noDialog(win);
    const config = () => win.world.invoke('get_cli_provider_config', { name: 'Research' });
    await until(() => config().auth_mode === 'api_key', 'the provider saved');
    expect(config()).toMatchObject({ base_url: 'https://relay.example.net/v1', api_key: 'sk-test-key', model: 'deepseek-chat' });

    await pressOn(win, '#cli-view .picker-trigger');
    await pressOn(win, '#cli-view .picker-panel button', 'Add or remove models…');
    await waitForDialog(win, 'Models');
    await win.waitForFocus(`${TOP_LAYER} input[placeholder="Model id, e.g. vql/gpt-5.6-sol"]`);
    await win.session.type('vql/gpt-5.6-sol');
    await win.session.press('Enter');
    await until(() => win.world.invoke('list_cli_provider_models', { name: 'Research' }).some((model) => model.id === 'vql/gpt-5.6-sol'), 'the model saved');
    await pressOn(win, `${TOP_LAYER} .modal-actions .primary`, 'Done');
    await noDialog(win);
  });
});
