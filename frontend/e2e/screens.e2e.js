// The Desktop view, each of its dialogs and the usage overview at 960 × 640 and 1120 × 720 in both
// themes: nothing overlaps, reaches outside the window or is cut off, and a screenshot of each is saved.

import { inject } from 'vitest';
import { screenshotScenes } from './support.js';

const url = inject('pageUrl');

// Each scene starts from the Desktop view on the sample back end, Personal selected.
const scenes = [
  ['main', async () => {}],
  ['main-work-advanced', async (page) => {
    await page.locator('#list [role="option"]', { hasText: 'Work' }).click();
    await page.getByText('Advanced details').click();
    await page.locator('.desktop-detail-body').evaluate((body) => body.scrollTo(0, body.scrollHeight));
  }],
  ['long-name', async (page) => {
    await page.keyboard.press('Control+n');
    await page.fill('#new-name', 'Client — Northwind Traders International Holdings, Research Division');
    await page.press('#new-name', 'Enter');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  }],
  ['empty', async (page) => {
    await page.fill('#search', 'nothing like this');
  }],
  ['context-menu', async (page) => {
    await page.locator('#list [role="option"]', { hasText: 'Research' }).click({ button: 'right' });
  }],
  ['create', async (page) => {
    await page.getByRole('button', { name: 'New profile' }).click();
    await page.fill('#new-name', 'Client — Northwind Traders');
    await page.getByRole('button', { name: 'Accent #6366F1' }).click();
  }],
  // The focus ring on one swatch while another is selected: the two never look alike.
  ['create-keyboard', async (page) => {
    await page.keyboard.press('Control+n');
    await page.keyboard.type('Client');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
  }],
  ['edit', async (page) => {
    await page.getByText('Advanced details').click();
    await page.getByRole('button', { name: 'Change…' }).click();
  }],
  ['delete', async (page) => {
    await page.keyboard.press('Delete');
    await page.getByRole('dialog').getByRole('checkbox').check();
  }],
  ['settings', async (page) => {
    await page.getByRole('button', { name: '⚙ Settings' }).click();
    await page.getByText('Usage at a glance').waitFor();
  }],
  ['settings-end', async (page) => {
    await page.getByRole('button', { name: '⚙ Settings' }).click();
    await page.getByText('Usage alerts').waitFor();
    await page.locator('.settings-card .modal-body').evaluate((body) => body.scrollTo(0, body.scrollHeight));
  }],
  ['copy-session', async (page) => {
    await page.getByRole('button', { name: 'Copy to profile…' }).click();
    await page.getByRole('dialog').getByRole('radio').first().waitFor();
  }],
  ['usage', async (page) => {
    await page.getByRole('button', { name: 'Usage', exact: true }).click();
    await page.locator('.usage-row').first().waitFor();
  }],
  ['error', async (page) => {
    await page.keyboard.press('Control+n');
    await page.fill('#new-name', 'Work');
    await page.press('#new-name', 'Enter');
    await page.getByRole('alertdialog').waitFor();
  }],
];

screenshotScenes(url, 'desktop', scenes, async () => {});
