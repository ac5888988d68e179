import { describe, expect, test } from 'vitest';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();

describe('start-up', () => {
  test('outside the launcher the page shows only its refusal', async () => {
    const l = await open({ bridge: false });
    const app = l.page.locator('#app');
    await expect.poll(() => app.textContent()).toBe('Error: NORVA 7316 Launcher must run inside its desktop application');
    expect(await l.page.locator('#app *').count()).toBe(0);
    expect(await l.page.title()).toBe('NORVA 7316 Launcher');
  });

  test('first load: information, then catalogue and detection, drawn in the browser language', async () => {
    const l = await open({ scenario: f.firstStart(), languages: ['de-DE', 'en-GB'] });
    const { page } = l;
    await page.getByRole('button', { name: 'Install', exact: true }).waitFor();
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect((await l.calls()).map((c) => c.cmd).slice(0, 3)).toEqual(['launcher_info', 'fetch_remote', 'detect_installed']);
    expect(await page.locator('.chip.status').textContent()).toBe('Ready to install');
    expect(await page.locator('.release-date').textContent()).toBe('14 March 2025');
    expect(await page.locator('.versions dd').allTextContents()).toEqual(['Not installed', '0.9.4']);
    expect(await page.locator('.channel').textContent()).toBe('alpha channel');
    expect(await page.locator('.card-title').allTextContents()).toEqual(f.NEWS.map((n) => n.title.en));
    expect(await page.locator('.card').first().locator('.card-summary').textContent()).toBe(
      'The orbital docks of Orbis welcome fleets again. Three new hull modules, faster jumps and a long list of fixes. Details are on the website.',
    );
    expect(await page.locator('.notes-body strong').first().textContent()).toBe('Orbis Shipyards');
    expect(await page.locator('.banner').count()).toBe(0);
    expect(await page.locator('.segment .on').textContent()).toBe('EN');
  });

  test.each([
    [['de-DE', 'fr-CA'], null, 'fr', 'Installer'],
    [['de-DE'], null, 'en', 'Install'],
    [['fr-FR', 'fr'], 'en', 'en', 'Install'],
    [['en-GB'], 'fr', 'fr', 'Installer'],
  ])('browser %j with saved language %j: page in %s', async (languages, saved, lang, install) => {
    const scenario = f.firstStart({ launcher_info: { reply: f.info({ settings: { language: saved, afterLaunch: 'minimize' } }) } });
    const l = await open({ scenario, languages });
    await l.page.getByRole('button', { name: install, exact: true }).waitFor();
    expect(await l.page.locator('html').getAttribute('lang')).toBe(lang);
  });

  test('a failed launcher_info is logged; the page stays French, keeps connecting and still loads the catalogue', async () => {
    const error = { key: 'err.internal', detail: 'task 7 panicked' };
    const l = await open({ scenario: f.firstStart({ launcher_info: { error } }), languages: ['en-GB'] });
    await l.page.locator('.card').first().waitFor();
    expect(await l.page.locator('html').getAttribute('lang')).toBe('fr');
    expect(await l.page.locator('.main-button').textContent()).toBe('Connexion…');
    expect(await l.page.locator('.main-button').isDisabled()).toBe(true);
    expect(await l.logLines()).toEqual([`error|info: ${JSON.stringify(error)}`]);
    // Without information the language buttons and the settings stay inert.
    await l.page.getByRole('button', { name: 'EN', exact: true }).click();
    await l.page.getByRole('button', { name: 'Paramètres' }).click();
    expect(await l.page.getByRole('dialog').count()).toBe(0);
    expect(await l.calls('save_settings')).toEqual([]);
  });

  test('a refusal of the shell itself reaches the log as an internal error', async () => {
    const refusal = 'invalid args `settings` for command `launcher_info`: boom';
    const l = await open({ scenario: f.firstStart({ launcher_info: { error: refusal } }) });
    await l.page.locator('.card').first().waitFor();
    expect(await l.logLines()).toEqual([`error|info: {"key":"err.internal","detail":${JSON.stringify(refusal)}}`]);
  });

  test('script errors and unhandled rejections are logged and do not stop the page', async () => {
    const l = await open({ scenario: f.firstStart() });
    l.expected.push(/boom/, /nope/);
    await l.page.getByRole('button', { name: 'Install', exact: true }).waitFor();
    await l.page.evaluate(() => {
      setTimeout(() => {
        throw new Error('boom');
      });
      Promise.reject('nope');
    });
    const lines = await l.waitForCalls('frontend_log', 2);
    const messages = lines.map((c) => `${c.args.level}|${c.args.message}`).sort();
    expect(messages[0]).toMatch(/^error\|Uncaught Error: boom @ .*:\d+$/);
    expect(messages[1]).toBe('error|unhandled rejection: nope');
    await l.page.getByRole('button', { name: 'Install', exact: true }).click();
    await l.waitForCalls('install_game');
  });

  test('nothing can be dropped onto the page', async () => {
    const l = await open({ scenario: f.firstStart() });
    await l.page.getByRole('button', { name: 'Install', exact: true }).waitFor();
    const prevented = await l.page.evaluate(() =>
      ['dragover', 'drop'].map((type) => {
        const e = new DragEvent(type, { bubbles: true, cancelable: true });
        document.querySelector('.panel').dispatchEvent(e);
        return e.defaultPrevented;
      }),
    );
    expect(prevented).toEqual([true, true]);
  });
});
