// The CLI view and each of its dialogs at 960 × 640 and 1120 × 720 in both themes: nothing overlaps,
// reaches outside the window or is cut off, and a screenshot of each is saved.

import { inject } from 'vitest';
import { screenshotScenes } from './support.js';

const url = inject('pageUrl');

const cliView = (page) => page.locator('#cli-view');
const pick = (page, name) => page.locator('#cli-list [role="option"]', { hasText: name }).click();
const dialogShown = (page) => page.getByRole('dialog').waitFor();
const openAdvanced = async (page, button) => {
  await cliView(page).getByText('Advanced details').click();
  await cliView(page).locator('.card', { hasText: 'Provider' }).getByRole('button', { name: button }).click();
};
const openApiKeyProvider = async (page) => {
  await pick(page, 'DeepSeek');
  await openAdvanced(page, 'Change…');
  await page.locator('#provider-key').waitFor();
};

// Each scene starts from the CLI view on the sample back end, Client Work selected.
const scenes = [
  ['main', async () => {}],
  ['api-key-account', async (page) => pick(page, 'DeepSeek')],
  ['signed-out-account', async (page) => pick(page, 'Side Project')],
  ['advanced', async (page) => {
    await cliView(page).getByText('Advanced details').click();
    await page.locator('.cli-detail-body').evaluate((body) => body.scrollTo(0, body.scrollHeight));
  }],
  ['model-picker', async (page) => {
    await cliView(page).locator('.picker-trigger').click();
  }],
  ['long-name', async (page) => {
    await page.keyboard.press('Control+n');
    await page.fill('#cli-new-name', 'Client — Northwind Traders International Holdings, Research Division');
    await page.getByRole('button', { name: 'Use an API key' }).click();
    await page.press('#cli-new-name', 'Enter');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  }],
  ['context-menu', async (page) => {
    await page.locator('#cli-list [role="option"]', { hasText: 'DeepSeek' }).click({ button: 'right' });
  }],
  ['create', async (page) => {
    await page.locator('#cli-new-side').click();
    await page.fill('#cli-new-name', 'Client — Northwind Traders');
  }],
  ['create-api-key', async (page) => {
    await page.locator('#cli-new-side').click();
    await page.fill('#cli-new-name', 'Relay');
    await page.getByRole('button', { name: 'Use an API key' }).click();
    await page.fill('#cli-new-base-url', 'https://api.deepseek.com/v1/chat/completions');
    await page.getByRole('button', { name: 'Test' }).click();
    await page.locator('.probe-result').waitFor();
  }],
  ['edit', async (page) => {
    await cliView(page).getByRole('button', { name: 'Edit account name' }).click();
    await dialogShown(page);
  }],
  ['delete', async (page) => {
    await page.locator('#cli-list [role="option"]', { hasText: 'Side Project' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await dialogShown(page);
  }],
  ['terminal', async (page) => {
    await cliView(page).getByRole('button', { name: 'Launch CLI' }).click();
    await dialogShown(page);
  }],
  ['launch', async (page) => {
    await cliView(page).getByRole('button', { name: 'Launch CLI' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('dialog', { name: 'Launch from…' }).getByRole('radio').first().waitFor();
    await page.getByRole('checkbox', { name: /Skip permissions/ }).check();
  }],
  ['launch-model-picker', async (page) => {
    await cliView(page).getByRole('button', { name: 'Launch CLI' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    const launch = page.getByRole('dialog', { name: 'Launch from…' });
    await launch.locator('.picker-trigger').click();
  }],
  ['browser-profile', async (page) => {
    await pick(page, 'Side Project');
    await cliView(page).getByRole('button', { name: 'Log in account' }).click();
    await dialogShown(page);
  }],
  ['ide', async (page) => {
    await cliView(page).getByRole('button', { name: 'Open project…' }).first().click();
    await dialogShown(page);
    await page.getByRole('button', { name: 'No folder chosen Choose…' }).click();
    await page.getByRole('button', { name: '/home/you/code/new-project Choose…' }).waitFor();
  }],
  ['provider', async (page) => {
    await openAdvanced(page, 'Change…');
    await dialogShown(page);
  }],
  ['provider-api-key', async (page) => {
    await openApiKeyProvider(page);
    await page.fill('#provider-base-url', 'https://api.deepseek.com/v1/chat/completions');
    await page.getByRole('button', { name: 'Test' }).click();
    await page.locator('.probe-result').waitFor();
    await page.getByRole('dialog').getByText('Advanced', { exact: true }).click();
  }],
  ['provider-key-warning', async (page) => {
    await openApiKeyProvider(page);
    await page.fill('#provider-base-url', 'http://relay.example.net:8080');
    await page.getByRole('button', { name: 'Test' }).click();
    await page.getByRole('alert').waitFor();
  }],
  ['models', async (page) => {
    await cliView(page).locator('.picker-trigger').click();
    await page.getByRole('button', { name: 'Add or remove models…' }).click();
    await page.getByRole('dialog').locator('.model-row').first().waitFor();
  }],
  ['models-editing', async (page) => {
    await cliView(page).locator('.picker-trigger').click();
    await page.getByRole('button', { name: 'Add or remove models…' }).click();
    await page.getByRole('dialog').locator('.model-main').nth(1).click();
  }],
  ['copy-session', async (page) => {
    await cliView(page).getByRole('button', { name: 'Copy to account…' }).click();
    await page.getByRole('dialog').getByRole('radio').first().waitFor();
  }],
  ['copy-session-result', async (page) => {
    await cliView(page).getByRole('button', { name: 'Copy to account…' }).click();
    await page.getByRole('dialog').getByRole('radio').first().waitFor();
    await page.getByRole('button', { name: 'Copy session' }).click();
    await page.locator('.copy-session-command').waitFor();
  }],
  ['settings', async (page) => {
    await cliView(page).getByRole('button', { name: '⚙ Settings' }).click();
    await page.getByText('Usage at a glance').waitFor();
  }],
  ['settings-end', async (page) => {
    await cliView(page).getByRole('button', { name: '⚙ Settings' }).click();
    await page.getByText('Usage alerts').waitFor();
    await page.locator('.settings-card .modal-body').evaluate((body) => body.scrollTo(0, body.scrollHeight));
  }],
  ['error', async (page) => {
    await page.keyboard.press('Control+n');
    await page.fill('#cli-new-name', 'Client Work');
    await page.press('#cli-new-name', 'Enter');
    await page.getByRole('alertdialog').waitFor();
  }],
];

// Each scene starts in the CLI view, switched to as a user would.
screenshotScenes(url, 'cli', scenes, async (page) => {
  await page.locator('#app-desktop .view-switch').getByRole('button', { name: 'CLI' }).click();
  await cliView(page).locator('.hero-name').waitFor();
});
