import { describe, expect, test } from 'vitest';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();
const button = (page, name) => page.getByRole('button', { name, exact: true });

describe('launch and repair', () => {
  test('a launch refused with twelve problems lists five, then repair restores the game', async () => {
    const problems = f.twelveProblems();
    const l = await open({ scenario: f.installedStart('0.9.4', { launch_game: { hold: true }, repair_game: { hold: true } }) });
    const { page } = l;
    await button(page, 'Play').click();
    await l.waitPending('launch_game');
    expect(await page.locator('.progress-phase').textContent()).toBe('Checking integrity…');
    await l.progress('launch_game', { phase: 'integrity', received: 3, total: 12, bytesPerSec: 0, etaSecs: null });
    await expect.poll(() => page.locator('.progress-line').textContent()).toBe('3 / 12 files');
    expect(await page.locator('.progress-percent').textContent()).toBe('25 %');
    expect(await page.getByRole('button', { name: 'Cancel' }).count()).toBe(0);

    await l.resolve('launch_game', { launched: false, problems });
    await page.locator('.problems').waitFor();
    expect(await page.locator('.alert-title').textContent()).toBe('Game files modified or missing');
    expect(await page.locator('.alert-text').textContent()).toBe(
      'The game was not started: 12 file(s) do not match the signed release. “Repair” restores the original files.',
    );
    expect(await page.locator('.problems li').allTextContents()).toEqual([
      ...problems.slice(0, 5).map((p) => `${p.kind} ${p.path}`),
      '… +7',
    ]);

    await button(page, 'Repair').click();
    await l.waitPending('repair_game');
    expect(await page.locator('.progress-phase').textContent()).toBe('Verifying the archive (SHA-256, signature)');
    await l.progress('repair_game', { phase: 'integrity', received: 12, total: 12, bytesPerSec: 0, etaSecs: null });
    await expect.poll(() => page.locator('.progress-percent').textContent()).toBe('100 %');
    await l.resolve('repair_game', f.installed('0.9.4'));
    await button(page, 'Game repaired: every file matches.').waitFor();
    expect(await button(page, 'Game repaired: every file matches.').isDisabled()).toBe(true);
  });

  test('after a launch the farewell shows for five seconds, then Play returns', async () => {
    const l = await open({ isolated: true, scenario: f.installedStart('0.9.4', { launch_game: { reply: { launched: true, problems: [] } } }) });
    const { page } = l;
    await button(page, 'Play').waitFor();
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    await button(page, 'Play').click();
    const farewell = button(page, 'Safe travels, Commander.');
    await farewell.waitFor();
    expect(await farewell.isDisabled()).toBe(true);
    await page.clock.runFor(4_900);
    expect(await farewell.count()).toBe(1);
    await page.clock.runFor(200);
    await button(page, 'Play').waitFor();
  });

  test('a launch failing with a broken integrity manifest offers Repair; its failure offers Retry of the repair', async () => {
    const l = await open({
      scenario: f.installedStart('0.9.4', {
        launch_game: { error: { key: 'err.integrity_manifest', detail: 'bad signature' } },
        repair_game: { error: { key: 'err.need_network', detail: 'connection refused' } },
      }),
    });
    const { page } = l;
    await button(page, 'Play').click();
    await button(page, 'Repair').waitFor();
    expect(await page.locator('.alert-detail').textContent()).toBe('bad signature');
    await button(page, 'Repair').click();
    await button(page, 'Retry').waitFor();
    expect(await page.locator('.alert-title').textContent()).toBe('A connection is needed to repair the game.');
    await button(page, 'Retry').click();
    await l.waitForCalls('repair_game', 2);
  });

  test('a damaged install offers repair, which brings the game back', async () => {
    const l = await open({
      scenario: f.firstStart({
        launcher_info: { reply: f.info({ damaged: true }) },
        detect_installed: { reply: f.gameState({ damaged: true }) },
        repair_game: { hold: true },
      }),
    });
    const { page } = l;
    await button(page, 'Repair').waitFor();
    expect(await page.locator('.chip.status').textContent()).toBe('Damaged installation');
    expect(await page.locator('.note').textContent()).toBe(
      'The game’s integrity information is missing or modified. “Repair” downloads it again and checks every file.',
    );
    await button(page, 'Repair').click();
    await l.waitPending('repair_game');
    await l.progress('repair_game', f.download(100, 400, 50, 6));
    await expect.poll(() => page.locator('.progress-line').textContent()).toBe('100 B of 400 B · 50 B/s · 6 s left');
    await l.resolve('repair_game', f.installed('0.9.4'));
    await button(page, 'Game repaired: every file matches.').waitFor();
    expect(await page.locator('.chip.status').textContent()).toBe('Up to date');
    expect(await page.locator('.versions dd').first().textContent()).toBe('0.9.4');
  });

  test('a legacy install is removed on request, or shown when it cannot be', async () => {
    const legacy = { version: '0.7.0', path: '/Applications/NORVA 7316.app' };
    const scenario = f.installedStart('0.9.4', {
      launcher_info: { reply: f.info({ installed: f.installed('0.9.4'), legacy }) },
      detect_installed: { reply: f.gameState({ installed: f.installed('0.9.4'), legacy }) },
      cleanup_legacy: [{ reply: false }, { error: { key: 'err.internal', detail: 'not a legacy install: x' } }, { reply: true }],
    });
    const l = await open({ scenario });
    const { page } = l;
    const clean = button(page, 'Remove the old installation');
    await clean.waitFor();
    expect(await page.locator('.notice.legacy p').first().textContent()).toContain('is in /Applications/NORVA 7316.app.');
    await clean.click();
    await expect.poll(() => page.locator('.legacy-message').textContent()).toBe(
      'Could not remove it automatically: the folder is shown, drag the application to the Trash.',
    );
    await clean.click();
    await expect.poll(() => page.locator('.legacy-message').textContent()).toBe('Internal launcher error. not a legacy install: x');
    await clean.click();
    await expect.poll(() => page.locator('.legacy-message').textContent()).toBe('Old installation removed.');
    expect(await clean.count()).toBe(0);
  });
});
