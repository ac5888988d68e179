import { describe, expect, test } from 'vitest';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();

describe('install', () => {
  test('streamed progress, cancel, then retry to the end', async () => {
    const l = await open({ scenario: f.firstStart({ install_game: { hold: true } }) });
    const { page } = l;
    await page.getByRole('button', { name: 'Install', exact: true }).click();
    await l.waitPending('install_game');
    const [call] = await l.calls('install_game');
    expect(Object.keys(call.args)).toEqual(['onProgress']);

    // Before the first record: the download heading and a sliding bar.
    expect(await page.locator('.progress-phase').textContent()).toBe('Downloading');
    expect(await page.locator('.bar').getAttribute('class')).toBe('bar indeterminate');
    expect(await page.locator('.check').isDisabled()).toBe(true);

    // A download of unknown size: the received size alone, still sliding.
    await l.progress('install_game', f.download(524_288, 0, 131_072, null));
    await expect.poll(() => page.locator('.progress-line').textContent()).toBe('512 KB · 128 KB/s');
    expect(await page.locator('.bar').getAttribute('class')).toBe('bar indeterminate');
    expect(await page.locator('.progress-percent').count()).toBe(0);

    await l.progress('install_game', f.download(1_073_741_824, 2_684_354_560, 48_234_496, 512));
    await expect.poll(() => page.locator('.progress-percent').textContent()).toBe('40 %');
    expect(await page.locator('.progress-line').textContent()).toBe('1.00 GB of 2.50 GB · 46.0 MB/s · 8 min 32 s left');
    expect(await page.locator('.bar').getAttribute('class')).toBe('bar');
    expect(await page.locator('.bar-fill').getAttribute('style')).toBe('width: 40%;');

    const cancel = page.getByRole('button', { name: 'Cancel' });
    await cancel.click();
    await l.waitForCalls('cancel_install');
    expect(await cancel.isDisabled()).toBe(true);
    // Still busy until the command itself ends.
    expect(await page.locator('.progress').count()).toBe(1);

    await l.reject('install_game', { key: 'err.cancelled', detail: 'cancelled by the user' });
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    expect(await page.locator('.alert-title').textContent()).toBe('Download cancelled. It will resume where it stopped.');
    expect(await page.locator('.alert-detail').textContent()).toBe('cancelled by the user');
    expect(await page.locator('.alert-hint').textContent()).toBe('Details in the launcher log (Settings).');
    expect(await l.calls('cancel_install')).toHaveLength(1);

    await page.getByRole('button', { name: 'Retry' }).click();
    await l.waitPending('install_game');
    await l.progress('install_game', { phase: 'verify', received: 0, total: 0, bytesPerSec: 0, etaSecs: null });
    await expect.poll(() => page.locator('.progress-phase').textContent()).toBe('Verifying the archive (SHA-256, signature)');
    expect(await page.getByRole('button', { name: 'Cancel' }).count()).toBe(0);
    await l.progress('install_game', { phase: 'integrity', received: 1500, total: 2000, bytesPerSec: 0, etaSecs: null });
    await expect.poll(() => page.locator('.progress-line').textContent()).toBe('1500 / 2000 files');
    expect(await page.locator('.progress-percent').textContent()).toBe('75 %');

    await l.resolve('install_game', f.installed('0.9.4'));
    await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
    expect(await page.locator('.chip.status').textContent()).toBe('Up to date');
    expect(await page.locator('.versions dd').first().textContent()).toBe('0.9.4');
    expect(await page.locator('.check').isDisabled()).toBe(false);
  });

  test('French figures while downloading', async () => {
    const l = await open({ scenario: f.firstStart({ install_game: { hold: true } }), languages: ['fr-FR'] });
    await l.page.getByRole('button', { name: 'Installer' }).click();
    await l.waitPending('install_game');
    await l.progress('install_game', f.download(1_572_864, 3_145_728, 1536, 3725));
    await expect.poll(() => l.page.locator('.progress-line').textContent()).toBe('1,5 Mo sur 3,0 Mo · 2 Ko/s · 1 h 02 min restantes');
    expect(await l.page.locator('.progress-phase').textContent()).toBe('Téléchargement');
  });

  test('an update keeps the installed game playable meanwhile', async () => {
    const scenario = f.installedStart('0.9.2', { install_game: { progress: [f.download(10, 10, 1, 0)], reply: f.installed('0.9.4') } });
    const l = await open({ scenario });
    const { page } = l;
    await page.getByRole('button', { name: 'Update', exact: true }).waitFor();
    expect(await page.locator('.chip.status').textContent()).toBe('Update available');
    expect(await page.locator('.play-anyway').textContent()).toBe('Play version 0.9.2');
    await page.getByRole('button', { name: 'Update', exact: true }).click();
    await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
    expect(await page.locator('.chip.status').textContent()).toBe('Up to date');
  });

  // The link's words are drawn in capitals; a version keeps its letters' case, which is part of it.
  test.each([
    ['en', 'PLAY VERSION 1.0.0-rc.20261217'],
    ['fr', 'JOUER À LA VERSION 1.0.0-rc.20261217'],
  ])('in %s the play-anyway link shows the installed version as it is written', async (lang, shown) => {
    const l = await open({ scenario: f.installedStart('1.0.0-rc.20261217', { fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ version: '1.0.0' }) }) } }), languages: [lang] });
    const link = l.page.locator('.play-anyway');
    await link.waitFor();
    expect(await link.innerText()).toBe(shown);
  });

  test('an install failing the integrity check offers Retry, not Repair', async () => {
    const l = await open({ scenario: f.firstStart({ install_game: { error: { key: 'err.integrity', detail: 'missing a.bin' } } }) });
    await l.page.getByRole('button', { name: 'Install', exact: true }).click();
    await l.page.getByRole('button', { name: 'Retry' }).waitFor();
    expect(await l.page.locator('.alert-title').textContent()).toBe('The files do not match the signed release: installation refused.');
    expect(await l.page.getByRole('button', { name: 'Repair' }).count()).toBe(0);
  });

  test('progress that arrives after the command ended is dropped', async () => {
    const l = await open({ scenario: f.firstStart({ install_game: { hold: true } }) });
    await l.page.getByRole('button', { name: 'Install', exact: true }).click();
    await l.waitPending('install_game');
    expect(await l.page.evaluate(() => window.__fake.channelOpen('install_game'))).toBe(true);
    const channels = await l.page.evaluate(() => Object.keys(window.__NORVA_IPC__.channels).length);
    expect(channels).toBe(1);
    await l.resolve('install_game', f.installed('0.9.4'));
    await l.page.getByRole('button', { name: 'Play', exact: true }).waitFor();
    expect(await l.page.evaluate(() => Object.keys(window.__NORVA_IPC__.channels).length)).toBe(0);
  });
});
