// The provider and models dialogs of the CLI view in Chromium: on the sample back end the modes, the
// protocol test's reactions and the saved models with their cap; inside a fake shell the exact
// configuration sent, the port's validation, a key that never reaches another account, and the
// warning before a key is tested over plain http.

import { describe, expect, inject, it } from 'vitest';
import { nextTurn, openPage, sampleAccount, scannedScreenshot } from './support.js';

const url = inject('pageUrl');

const view = (page) => page.locator('#cli-view');
const dialog = (page, name) => page.getByRole('dialog', { name });
const provider = (page) => dialog(page, 'Provider');
const models = (page) => dialog(page, 'Models');
const errorDialog = (page) => page.getByRole('alertdialog', { name: 'Something went wrong' });
const row = (page, name) => page.locator('#cli-list [role="option"]', { hasText: name });
const calls = (page, command) =>
  page.evaluate((c) => window.__fake.calls.filter((call) => call.command === c).map((call) => call.args), command);

async function openCli(options = {}) {
  const session = await openPage(url, { ...options, ready: (page) => page.locator('#app-desktop .view-switch').waitFor() });
  await session.page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
  await view(session.page).locator('.hero-name').waitFor();
  return session;
}

async function openProvider(page, account) {
  await row(page, account).click();
  const advanced = view(page).locator('details.advanced');
  if (!(await advanced.evaluate((e) => e.open))) await advanced.locator('summary').click();
  await view(page).locator('.card', { hasText: 'Provider' }).getByRole('button', { name: 'Change…' }).click();
  await provider(page).waitFor();
}

async function openModels(page, account) {
  await row(page, account).click();
  await view(page).locator('.picker-trigger').click();
  await page.getByRole('button', { name: 'Add or remove models…' }).click();
  await models(page).waitFor();
}

describe('the provider dialog on the sample back end', () => {
  it('opens an API-key account masked, closed and without a result, and reacts to each protocol test', async () => {
    const { page, context, errors } = await openCli();
    await openProvider(page, 'DeepSeek');
    const d = provider(page);
    await expect.poll(() => page.inputValue('#provider-key')).toBe('sk-sample-0000');
    expect(await page.getAttribute('#provider-key', 'type')).toBe('password');
    expect(await page.inputValue('#provider-base-url')).toBe('https://api.deepseek.example/anthropic');
    expect(await page.inputValue('#provider-model')).toBe('deepseek-chat');
    expect(await d.locator('.probe-result').count()).toBe(0);
    expect(await d.locator('details').evaluate((e) => e.open)).toBe(false);
    expect(await d.locator('.advanced-line').textContent()).toBe('Small / fast model');
    expect(await d.getByRole('button', { name: 'Use an API key' }).getAttribute('aria-pressed')).toBe('true');

    await d.getByRole('button', { name: 'Show' }).click();
    expect(await page.getAttribute('#provider-key', 'type')).toBe('text');
    expect(await d.getByRole('button', { name: 'Hide' }).count()).toBe(1);

    // Each test: the URL typed, what the switch was, what the test leaves it at, the mark and the URL shown after.
    const bridge = d.getByRole('checkbox');
    const cases = [
      ['https://api.openai.example/v1/chat/completions', false, true, '✓', 'https://api.openai.example'],
      ['https://api.anthropic.example/', true, false, '✓', 'https://api.anthropic.example'],
      ['https://mystery.example', true, true, '!', 'https://mystery.example'],
      ['https://mystery.example', false, false, '!', 'https://mystery.example'],
    ];
    for (const [typed, before, after, mark, shown] of cases) {
      if ((await bridge.isChecked()) !== before) await bridge.click();
      await page.fill('#provider-base-url', typed);
      await d.getByRole('button', { name: 'Test' }).click();
      await d.locator('.probe-result').waitFor();
      expect(await d.locator('.probe-mark').textContent()).toBe(mark);
      expect(await bridge.isChecked()).toBe(after);
      expect(await page.inputValue('#provider-base-url')).toBe(shown);
    }
    // Typing after a test takes the result away; blanks alone cannot be tested.
    await page.type('#provider-base-url', '/');
    expect(await d.locator('.probe-result').count()).toBe(0);
    await page.fill('#provider-base-url', '   ');
    expect(await d.getByRole('button', { name: 'Test' }).isDisabled()).toBe(true);

    // Closing forgets everything shown: the next opening reads the account again, key hidden.
    await d.getByRole('button', { name: 'Cancel' }).click();
    await view(page).locator('.card', { hasText: 'Provider' }).getByRole('button', { name: 'Change…' }).click();
    await expect.poll(() => page.inputValue('#provider-base-url')).toBe('https://api.deepseek.example/anthropic');
    expect(await page.getAttribute('#provider-key', 'type')).toBe('password');
    expect(errors).toEqual([]);
    await context.close();
  });

  it('shows the bridge address with its port and the port under Advanced while the bridge is on', async () => {
    const { page, context } = await openCli();
    await openProvider(page, 'DeepSeek');
    const d = provider(page);
    await expect.poll(() => page.inputValue('#provider-key')).not.toBe('');
    await d.getByRole('checkbox').click();
    expect(await d.locator('.switch-text').textContent()).toBe(
      "Running on 127.0.0.1:8787. Claude Code speaks Anthropic's API; this converts for a provider that doesn't.",
    );
    expect(await d.locator('.switch-text code').textContent()).toBe('127.0.0.1:8787');
    expect(await d.locator('.advanced-line').textContent()).toBe('Bridge port, small / fast model');
    await d.getByText('Advanced').click();
    await page.fill('#provider-bridge-port', '9001');
    expect(await d.locator('.switch-text code').textContent()).toBe('127.0.0.1:9001');
    await context.close();
  });

  it('signs in with the outside service: only a hint, and Save starts the sign-in', async () => {
    const { page, context, errors } = await openCli();
    const signIns = [];
    page.on('console', async (message) => {
      const [who, what, name] = await Promise.all(message.args().map((arg) => arg.jsonValue()));
      if (who === '[sample back end]' && what === 'sign in') signIns.push(name);
    });
    await openProvider(page, 'Client Work');
    const d = provider(page);
    expect(await d.locator('.note').textContent()).toMatch(/normal sign-in flow with claude\.ai\. No key is\s+stored here\./);
    expect(await d.locator('input').count()).toBe(0);
    await d.getByRole('button', { name: 'Save' }).click();
    await d.waitFor({ state: 'detached' });
    // Two browser profiles and none bound: the sign-in asks which one first.
    await dialog(page, 'Choose a browser profile').getByRole('button', { name: 'Continue' }).click();
    await expect.poll(() => signIns).toEqual(['Client Work']);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('the provider dialog inside the shell', () => {
  const work = sampleAccount('Work', 'work', { auth_mode: 'api_key', provider_model: 'relay-large' });
  const home = sampleAccount('Home', 'home');
  const workConfig = {
    auth_mode: 'api_key',
    base_url: 'https://relay.example/anthropic',
    api_key: 'sk-work-secret',
    model: 'relay-large',
    small_fast_model: null,
    bridge: false,
    bridge_port: null,
  };
  const homeConfig = { auth_mode: 'oauth', base_url: null, api_key: null, model: null, small_fast_model: null, bridge: false, bridge_port: null };
  const answers = {
    cli_available: true,
    list_cli_profiles: [home, work],
    list_workspaces: [],
    list_cli_provider_models: [],
    list_browser_profiles: [],
    get_usage_board: [],
    'get_cli_provider_config {"name":"Work"}': workConfig,
    'get_cli_provider_config {"name":"Home"}': homeConfig,
  };
  const openShell = (shell) => openCli({ shell: { answers, ...shell } });

  it('keeps Save off until the account is read, and never fills one account with another\u2019s key', async () => {
    const { page, context } = await openShell({ held: ['get_cli_provider_config'] });
    await openProvider(page, 'Work');
    expect(await provider(page).getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');

    await openProvider(page, 'Home');
    // The first opening's reply arrives while the second opening waits for its own.
    await page.evaluate(() => window.__fake.release('get_cli_provider_config', { name: 'Work' }));
    await nextTurn(page);
    expect(await provider(page).getByRole('button', { name: 'Use an API key' }).getAttribute('aria-pressed')).toBe('false');
    await provider(page).getByRole('button', { name: 'Use an API key' }).click();
    expect(await page.inputValue('#provider-key')).toBe('');
    expect(await provider(page).getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await page.press('#provider-key', 'Enter');
    expect(await calls(page, 'set_cli_provider_config')).toEqual([]);

    await page.evaluate(() => window.__fake.release('get_cli_provider_config', { name: 'Home' }));
    await expect.poll(() => provider(page).getByRole('button', { name: 'Save' }).isDisabled()).toBe(false);
    await provider(page).getByRole('button', { name: 'Save' }).click();
    await provider(page).waitFor({ state: 'detached' });
    expect(await calls(page, 'set_cli_provider_config')).toEqual([{ name: 'Home', config: homeConfig }]);
    await context.close();
  });

  it('sends the hidden fields unchanged in the oauth mode, then starts a sign-in', async () => {
    const { page, context } = await openShell();
    await openProvider(page, 'Work');
    await expect.poll(() => page.inputValue('#provider-key')).toBe('sk-work-secret');
    await page.fill('#provider-base-url', '  ');
    await provider(page).getByRole('button', { name: 'Sign in with claude.ai' }).click();
    await provider(page).getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => calls(page, 'login_cli_profile')).toEqual([{ name: 'Work' }]);
    expect(await calls(page, 'set_cli_provider_config')).toEqual([
      { name: 'Work', config: { ...workConfig, auth_mode: 'oauth', base_url: '  ' } },
    ]);
    await context.close();
  });

  // How the back end on Linux answers for an OpenAI endpoint.
  const openAiProbe = {
    protocol: 'openai',
    bridge: false,
    base_url: 'https://api.deepseek.example',
    message: "https://api.deepseek.example speaks the OpenAI API — it needs a translation bridge, which isn't available on Linux yet.",
  };

  it('on Linux never says a bridge runs: the test says one is needed, the switch stays off, and Save goes through', async () => {
    // Each case: the dialog, how it is reached, the probe's answer, and the command Save sends.
    const cases = [
      ['Provider', async (page) => {
        await openProvider(page, 'Work');
        await expect.poll(() => page.inputValue('#provider-key')).toBe('sk-work-secret');
      }, openAiProbe, 'set_cli_provider_config'],
      // The switch stays off even if a back end asked for it.
      ['Create CLI account', async (page) => {
        await page.locator('#cli-new-side').click();
        await page.fill('#cli-new-name', 'Relay');
        await dialog(page, 'Create CLI account').getByRole('button', { name: 'Use an API key' }).click();
      }, { ...openAiProbe, bridge: true }, 'create_cli_profile'],
    ];
    for (const [title, reach, probe, saved] of cases) {
      const { page, context, errors } = await openShell({ answers: { ...answers, probe_cli_provider: probe } });
      await reach(page);
      const d = dialog(page, title);
      const prefix = title === 'Provider' ? 'provider' : 'cli-new';
      await page.fill(`#${prefix}-base-url`, 'https://api.deepseek.example/v1/chat/completions');
      await d.getByRole('button', { name: 'Test' }).click();
      await d.locator('.probe-result').waitFor();
      expect(await d.locator('.probe-message').textContent(), title).toBe(openAiProbe.message);
      expect(await d.locator('.probe-mark').textContent(), title).toBe('!');
      const translate = d.getByRole('checkbox', { name: /Translate for an OpenAI provider/ });
      expect(await translate.isChecked(), title).toBe(false);
      expect(await translate.isDisabled(), title).toBe(true);
      expect(await d.locator('.switch-text').textContent(), title).toBe(
        'There is no translation bridge on Linux yet: use an Anthropic-compatible endpoint.',
      );
      expect(await d.textContent(), title).not.toMatch(/Running on|127\.0\.0\.1|Bridge port/);
      await scannedScreenshot(page, `provider-no-bridge-${prefix}`, 'dark');
      await d.getByRole('button', { name: title === 'Provider' ? 'Save' : 'Create account' }).click();
      await d.waitFor({ state: 'detached' });
      expect((await calls(page, saved)).length, title).toBe(1);
      const [written] = await calls(page, 'set_cli_provider_config');
      expect(written.config, title).toMatchObject({ auth_mode: 'api_key', base_url: 'https://api.deepseek.example', bridge: false });
      expect(errors, title).toEqual([]);
      await context.close();
    }
  });

  // A bridge and its port exist only where the back end has one, which is not Linux.
  it('sends a valid bridge port as a number, an empty one as null, and holds an invalid one back', async () => {
    const { page, context } = await openShell({ answers: { ...answers, host_os: 'macos' } });
    // Each case: the port typed, and the port sent, or undefined when Save does not submit.
    const cases = [
      ['80', undefined],
      ['70000', undefined],
      ['8787.5', undefined],
      ['8788', 8788],
      ['', null],
    ];
    for (const [typed, sent] of cases) {
      await openProvider(page, 'Work');
      await expect.poll(() => page.inputValue('#provider-key')).toBe('sk-work-secret');
      await provider(page).getByRole('checkbox').click();
      await provider(page).getByText('Advanced').click();
      await page.fill('#provider-bridge-port', typed);
      const before = (await calls(page, 'set_cli_provider_config')).length;
      await provider(page).getByRole('button', { name: 'Save' }).click();
      await nextTurn(page);
      const saves = await calls(page, 'set_cli_provider_config');
      if (sent === undefined) {
        expect(saves.length, typed).toBe(before);
        await page.keyboard.press('Escape');
      } else {
        expect(saves.at(-1).config, typed).toMatchObject({ bridge: true, bridge_port: sent });
      }
      await provider(page).waitFor({ state: 'detached' });
    }
    await context.close();
  });

  it('shows a refused save and keeps what was typed', async () => {
    const refusal = "The provider bridge isn't available on Linux yet — turn Bridge off to save.";
    const { page, context } = await openShell({ failures: { set_cli_provider_config: refusal } });
    await openProvider(page, 'Work');
    await expect.poll(() => page.inputValue('#provider-key')).toBe('sk-work-secret');
    await page.fill('#provider-model', 'relay-xl');
    await provider(page).getByRole('button', { name: 'Save' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe(refusal);
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await page.inputValue('#provider-model')).toBe('relay-xl');
    await context.close();
  });

  it('says why when an account\u2019s stored settings or saved models cannot be read', async () => {
    const unreadable = 'Could not read /home/me/.local/share/lumivara/cli/work/settings.json: Permission denied';
    let { page, context } = await openShell({ failures: { get_cli_provider_config: unreadable } });
    await openProvider(page, 'Work');
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe(unreadable);
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await provider(page).getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await context.close();

    const badList = 'models.json is not valid JSON at line 1, column 2';
    ({ page, context } = await openShell({ failures: { list_cli_provider_models: badList } }));
    await openModels(page, 'Work');
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe(badList);
    await context.close();
  });

  it('asks before a test sends the key over plain http to another machine', async () => {
    const probe = { protocol: 'anthropic', bridge: false, base_url: 'http://relay.example', message: 'Speaks Anthropic.' };
    const { page, context } = await openShell({ answers: { ...answers, probe_cli_provider: probe } });
    await openProvider(page, 'Work');
    await expect.poll(() => page.inputValue('#provider-key')).toBe('sk-work-secret');
    const d = provider(page);
    const warning = d.getByRole('alert');

    await page.fill('#provider-base-url', 'http://relay.example');
    await d.getByRole('button', { name: 'Test' }).click();
    await warning.waitFor();
    expect(await warning.textContent()).toContain('not https');
    expect(await calls(page, 'probe_cli_provider')).toEqual([]);
    // An edit withdraws the question; asked again, the user's word sends it.
    await page.type('#provider-base-url', ' ');
    expect(await warning.count()).toBe(0);
    await d.getByRole('button', { name: 'Test' }).click();
    await d.getByRole('button', { name: 'Send anyway' }).click();
    await d.locator('.probe-result').waitFor();

    // Loopback and https go without a question, and so does a test without a key.
    for (const [address, key] of [['http://127.0.0.1:4000', 'sk-work-secret'], ['https://relay.example', 'sk-work-secret'], ['http://relay.example', '']]) {
      await page.fill('#provider-key', key);
      await page.fill('#provider-base-url', address);
      await d.getByRole('button', { name: 'Test' }).click();
      await d.locator('.probe-result').waitFor();
    }
    expect(await calls(page, 'probe_cli_provider')).toEqual([
      { baseUrl: 'http://relay.example', apiKey: 'sk-work-secret' },
      { baseUrl: 'http://127.0.0.1:4000', apiKey: 'sk-work-secret' },
      { baseUrl: 'https://relay.example', apiKey: 'sk-work-secret' },
      { baseUrl: 'http://relay.example', apiKey: null },
    ]);
    await context.close();
  });

  it('shows a failed test in the error dialog with no result', async () => {
    const { page, context } = await openShell({ failures: { probe_cli_provider: 'Could not reach https://relay.example: timed out' } });
    await openProvider(page, 'Work');
    await expect.poll(() => page.inputValue('#provider-key')).toBe('sk-work-secret');
    await provider(page).getByRole('button', { name: 'Test' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('Could not reach https://relay.example: timed out');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await provider(page).locator('.probe-result').count()).toBe(0);
    expect(await provider(page).getByRole('button', { name: 'Test' }).isDisabled()).toBe(false);
    await context.close();
  });
});

describe('the models dialog', () => {
  const labels = (page) => models(page).locator('.model-label').allTextContents();
  const edit = (page, text) => models(page).locator('.model-main', { hasText: text }).click();

  it('adds, relabels, renames and removes saved models, and refuses the 21st', async () => {
    const { page, context, errors } = await openCli();
    await openModels(page, 'Client Work');
    const d = models(page);
    expect(await d.locator('.hint').first().textContent()).toBe("Add or remove the models offered in Client Work's model picker.");
    await expect.poll(() => labels(page)).toEqual(['Claude Opus 5', 'Claude Sonnet 5']);
    const id = d.getByPlaceholder('Model id, e.g. vql/gpt-5.6-sol');
    const label = d.getByPlaceholder('Label (optional)');
    expect(await d.getByRole('button', { name: 'Add' }).isDisabled()).toBe(true);

    await id.fill('  vql/gpt-5.6-sol ');
    await d.getByRole('button', { name: 'Add' }).click();
    await expect.poll(() => labels(page)).toEqual(['Claude Opus 5', 'Claude Sonnet 5', 'vql/gpt-5.6-sol']);
    expect(await id.inputValue()).toBe('');

    // Editing, then Cancel, changes nothing.
    await edit(page, 'Claude Sonnet 5');
    expect([await id.inputValue(), await label.inputValue()]).toEqual(['claude-sonnet-5', 'Claude Sonnet 5']);
    await d.getByRole('button', { name: 'Cancel' }).click();
    expect(await d.getByRole('button', { name: 'Add' }).count()).toBe(1);
    expect(await id.inputValue()).toBe('');

    // Renaming onto another saved id is refused and keeps the entry row.
    await edit(page, 'vql/gpt-5.6-sol');
    await id.fill('claude-opus-5');
    await d.getByRole('button', { name: 'Update' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('A model "claude-opus-5" already exists for this account.');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await id.inputValue()).toBe('claude-opus-5');
    await id.fill('vql/gpt-6');
    await label.fill('GPT 6');
    await d.getByRole('button', { name: 'Update' }).click();
    await expect.poll(() => labels(page)).toEqual(['Claude Opus 5', 'Claude Sonnet 5', 'GPT 6']);

    // Removing the model being edited clears the entry row.
    await edit(page, 'GPT 6');
    await d.getByRole('button', { name: 'Remove GPT 6' }).click();
    await expect.poll(() => labels(page)).toEqual(['Claude Opus 5', 'Claude Sonnet 5']);
    expect(await id.inputValue()).toBe('');
    expect(await d.getByRole('button', { name: 'Add' }).count()).toBe(1);

    // Twenty at most: the back end's refusal is shown and the typed id stays.
    for (let n = 3; n <= 20; n += 1) {
      await id.fill(`model-${n}`);
      await id.press('Enter');
      await expect.poll(() => d.locator('.model-row').count()).toBe(n);
    }
    await id.fill('model-21');
    await d.getByRole('button', { name: 'Add' }).click();
    await errorDialog(page).waitFor();
    expect(await errorDialog(page).locator('p').textContent()).toBe('This account already has 20 saved models — remove one first.');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await id.inputValue()).toBe('model-21');
    expect(await d.locator('.model-row').count()).toBe(20);

    // Done; the account's picker offers the new list.
    await d.getByRole('button', { name: 'Done' }).click();
    await view(page).locator('.picker-trigger').click();
    await expect.poll(() => page.getByRole('option', { name: /model-20/ }).count()).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('fetches the model directory for an account signed in with the service, and offers it to no other', async () => {
    const { page, context } = await openCli();
    await openModels(page, 'Client Work');
    const d = models(page);
    await d.getByRole('button', { name: 'Fetch models from Anthropic' }).click();
    await expect.poll(() => labels(page)).toEqual(['Claude Opus 5', 'Claude Sonnet 5', 'Claude Haiku 5']);
    await d.getByRole('button', { name: 'Done' }).click();

    await openModels(page, 'DeepSeek');
    await expect.poll(() => labels(page)).toEqual(['deepseek-chat']);
    expect(await d.getByRole('button', { name: /Fetch models/ }).count()).toBe(0);
    await context.close();
  });

  it('inside the shell names an expired sign-in and shows the other failures as they come', async () => {
    const account = sampleAccount('Work', 'work');
    const base = { cli_available: true, list_cli_profiles: [account], list_workspaces: [], list_cli_provider_models: [], get_usage_board: [] };
    const cases = [
      ['AUTH_EXPIRED', 'Session expired for "Work" — please sign in again.'],
      ['Model list fetch failed (HTTP 500): <b>oops</b>', 'Model list fetch failed (HTTP 500): <b>oops</b>'],
    ];
    for (const [failure, shown] of cases) {
      const { page, context } = await openCli({ shell: { answers: base, failures: { refresh_cli_provider_models: failure } } });
      await openModels(page, 'Work');
      expect(await models(page).getByText('No saved models yet for this account.').count()).toBe(1);
      await models(page).getByRole('button', { name: 'Fetch models from Anthropic' }).click();
      await errorDialog(page).waitFor();
      expect(await errorDialog(page).locator('p').textContent()).toBe(shown);
      await page.getByRole('button', { name: 'OK' }).click();
      expect(await models(page).getByRole('button', { name: 'Fetch models from Anthropic' }).isDisabled()).toBe(false);
      // The account's sign-in state elsewhere is left alone.
      expect(await view(page).getByRole('button', { name: 'Sign in again' }).count()).toBe(0);
      await context.close();
    }
  });
});
