import { describe, expect, test } from 'vitest';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();
const button = (page, name) => page.getByRole('button', { name, exact: true });
const noCache = f.noCache();

describe('offline', () => {
  test('with cached data: the banner dates it and the installed game plays', async () => {
    const l = await open({
      scenario: f.installedStart('0.9.4', { fetch_remote: { reply: f.fromCache() } }),
    });
    const { page } = l;
    await button(page, 'Play').waitFor();
    expect(await page.locator('.banner').textContent()).toBe('Website unreachable — offline mode. Cached data from 14 March at 14:00.');
    expect(await page.locator('.chip.status').textContent()).toBe('Up to date');
    expect(await page.locator('.card').count()).toBe(4);
  });

  test('without cache and nothing installed: nothing can be done but reconnect', async () => {
    const l = await open({ scenario: f.firstStart({ fetch_remote: { reply: noCache } }), languages: ['fr-FR'] });
    const { page } = l;
    await page.locator('.banner').waitFor();
    expect(await page.locator('.banner').textContent()).toBe(
      'Site injoignable et aucune donnée en cache. Reconnectez-vous pour installer ou mettre à jour le jeu.',
    );
    expect(await page.locator('.chip.status').textContent()).toBe('Hors ligne');
    expect(await page.locator('.versions dd').allTextContents()).toEqual(['Non installée', 'Inconnue']);
    expect(await page.locator('.main-button').textContent()).toBe('Indisponible');
    expect(await page.locator('.main-button').isDisabled()).toBe(true);
    expect(await page.locator('.note').textContent()).toBe('Une connexion est nécessaire pour l\'installation.');
    expect(await page.locator('.news-note').textContent()).toBe('Aucune actualité pour le moment.');
  });

  test('without cache but installed: the game still plays', async () => {
    const l = await open({ scenario: f.installedStart('0.9.4', { fetch_remote: { reply: noCache } }) });
    await button(l.page, 'Play').waitFor();
    expect(await l.page.locator('.chip.status').textContent()).toBe('Offline');
  });

  test('a catalogue that cannot be fetched at all shows the offline state and is logged', async () => {
    const error = 'Command fetch_remote not found';
    const l = await open({ scenario: f.firstStart({ fetch_remote: { error } }) });
    await l.page.locator('.banner').waitFor();
    expect(await l.page.locator('.banner').textContent()).toBe('Website unreachable and no cached data. Reconnect to install or update the game.');
    expect(await l.page.locator('.note').textContent()).toBe('An Internet connection is required to install.');
    expect(await l.logLines()).toEqual([`error|fetchRemote: {"key":"err.internal","detail":"${error}"}`]);
  });

  test('while loading, the screen waits; a failed check keeps what was shown', async () => {
    const l = await open({
      scenario: f.firstStart({
        fetch_remote: [{ hold: true }, { hold: true }],
        detect_installed: [{ reply: f.gameState() }, { error: { key: 'err.internal', detail: 'x' } }],
      }),
    });
    const { page } = l;
    await l.waitPending('fetch_remote');
    expect(await page.locator('.news-note').textContent()).toBe('Loading news…');
    expect(await page.locator('.versions dd').nth(1).textContent()).toBe('…');
    expect(await page.locator('.notes .dim-text').textContent()).toBe('…');
    expect(await page.locator('.main-button').textContent()).toBe('Connecting…');
    const check = page.locator('.check');
    expect(await check.textContent()).toBe('Checking…');
    expect(await check.isDisabled()).toBe(true);

    await l.resolve('fetch_remote', f.catalogue());
    await button(page, 'Install').waitFor();
    expect(await check.textContent()).toBe('Check for updates');
    await check.click();
    await l.waitPending('fetch_remote');
    await l.reject('fetch_remote', f.NO_THREAD);
    await expect.poll(() => check.textContent()).toBe('Check for updates');
    expect(await page.locator('.banner').count()).toBe(0);
    expect(await page.locator('.card').count()).toBe(4);
    expect(await l.logLines()).toEqual([`error|fetchRemote: ${JSON.stringify(f.NO_THREAD)}`]);
  });

  test('a newer detection replaces what launcher_info said', async () => {
    const l = await open({
      scenario: f.firstStart({ detect_installed: { reply: f.gameState({ installed: f.installed('0.9.2') }) } }),
    });
    await button(l.page, 'Update').waitFor();
    expect(await l.page.locator('.versions dd').first().textContent()).toBe('0.9.2');
  });
});

describe('answers that end late', () => {
  const versions = (page) => page.locator('.versions dd').allTextContents();

  test('a check whose detection was asked before a repair ended does not undo it', async () => {
    const l = await open({
      scenario: f.firstStart({
        launcher_info: { reply: f.info({ damaged: true }) },
        detect_installed: { reply: f.gameState({ damaged: true }) },
        fetch_remote: [{ reply: f.catalogue() }, { hold: true }],
        repair_game: { reply: f.installed('0.9.4') },
      }),
    });
    const { page } = l;
    await button(page, 'Repair').waitFor();
    await page.locator('.check').click();
    await l.waitPending('fetch_remote');
    await l.waitForCalls('detect_installed', 2);
    // The repair ends first; the detection, answered before it, still waits for the catalogue.
    await button(page, 'Repair').click();
    await button(page, 'Game repaired: every file matches.').waitFor();
    await l.resolve('fetch_remote', f.catalogue({ manifest: f.manifest({ version: '0.9.5' }) }));
    await expect.poll(() => page.locator('.check').textContent()).toBe('Check for updates');
    expect(await versions(page)).toEqual(['0.9.4', '0.9.5']);
    expect(await page.locator('.status-row .chip').textContent()).toBe('Update available');
  });

  test('of two checks at once, the answer of the later one stays, whatever the order they end in', async () => {
    const l = await open({
      scenario: f.firstStart({ launcher_info: { hold: true }, fetch_remote: { hold: true } }),
    });
    const { page } = l;
    const check = page.locator('.check');
    // A check pressed while the launcher information is still on its way, then the one of start-up.
    await l.waitPending('launcher_info');
    await check.click();
    await l.waitPending('fetch_remote');
    await l.resolve('launcher_info', f.info());
    await l.waitForCalls('fetch_remote', 2);
    await l.resolve('fetch_remote', f.catalogue({ manifest: f.manifest({ version: '0.9.5' }) }), { newest: true });
    await expect.poll(() => versions(page)).toEqual(['Not installed', '0.9.5']);
    await l.resolve('fetch_remote', f.catalogue({ manifest: f.manifest({ version: '0.9.4' }) }));
    await l.waitForCalls('detect_installed', 2);
    await page.waitForTimeout(200);
    expect(await versions(page)).toEqual(['Not installed', '0.9.5']);
    expect(await check.textContent()).toBe('Check for updates');
  });
});
