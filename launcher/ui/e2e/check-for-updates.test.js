import { describe, expect, test } from 'vitest';
import { TEXTS } from '../src/texts.js';
import * as f from './fixtures.js';
import { focusAt, tabTo } from './harness.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();

// The release published after the one on screen.
const newer = f.catalogue({ manifest: f.manifest({ version: '0.9.5' }) });
// The start-up's catalogue at once; the player's check held until the test answers it.
const checkHeld = { fetch_remote: [{ reply: f.catalogue() }, { hold: true }] };
const failedLaunch = f.installedStart('0.9.4', { ...checkHeld, launch_game: { error: { key: 'err.launch', detail: 'exec format error' } } });

// Presses "Check for updates" and waits until the launcher has been asked.
async function check(l) {
  const asked = (await l.calls('fetch_remote')).length;
  await l.page.locator('.check').click();
  await l.waitForCalls('fetch_remote', asked + 1);
}

describe('a check for updates after a failed action', () => {
  // [what failed, scenario, the button that runs it, the failure's title (text keys), then what the
  // check brings: the main button, the small link under it (none, or its installed version), the
  // status, and the command that the main button runs from then on].
  const flows = [
    ['an install that broke off', f.firstStart({ ...checkHeld, install_game: { error: { key: 'err.network', detail: 'connection reset by peer' } } }),
      'action.install', 'err.network', 'action.install', null, 'status.install', 'install_game'],
    ['a launch of a game that cannot start', failedLaunch,
      'action.play', 'err.launch', 'action.update', '0.9.4', 'status.update', 'install_game'],
  ];
  // Where the player is when the check ends: still on the link, or back on Retry (two stops
  // before it: the site's link, then Retry), whose place the new button takes.
  const places = [
    ['on the check link', 0, 'button.link-button', 'links.check'],
    ['back on Retry', 2, 'button.main-button', null],
  ];
  const cases = ['fr', 'en'].flatMap((lang) => flows.flatMap((flow) => places.map((place) => [flow[0], lang, place[0], flow, place])));

  test.each(cases)('%s in %s, the player %s: the newer release takes the error\'s place', async (_, lang, __, flow, place) => {
    const [, scenario, run, failure, main, playAnyway, status, command] = flow;
    const [, back, focusedClass, focusedKey] = place;
    const t = TEXTS[lang];
    const l = await open({ scenario, languages: [lang] });
    const { page } = l;
    const mainButton = page.locator('.main-button');
    await page.getByRole('button', { name: t[run], exact: true }).click();
    await expect.poll(() => page.locator('.alert-title').textContent()).toBe(t[failure]);
    expect(await mainButton.textContent()).toBe(t['action.retry']);

    expect(await tabTo(page, '.check')).toBeGreaterThan(0);
    await page.keyboard.press('Enter');
    await l.waitPending('fetch_remote');
    for (let i = 0; i < back; i += 1) await page.keyboard.press('Shift+Tab');
    expect(await focusAt(page)).toBe(back ? `button.main-button ${t['action.retry']}` : `button.link-button ${t['links.checking']}`);

    await l.resolve('fetch_remote', newer);
    await expect.poll(() => mainButton.textContent()).toBe(t[main]);
    expect(await page.locator('.alert-box').count()).toBe(0);
    expect(await page.locator('.versions dd').nth(1).textContent()).toBe('0.9.5');
    expect(await page.locator('.chip.status').textContent()).toBe(t[status]);
    expect(await page.locator('.play-anyway').allTextContents()).toEqual(
      playAnyway ? [t['action.play_anyway'].replace('{version}', playAnyway)] : [],
    );
    await expect.poll(() => focusAt(page)).toBe(`${focusedClass} ${t[focusedKey ?? main]}`);

    // The button runs what it says, not the action that failed.
    const before = { install_game: (await l.calls('install_game')).length, launch_game: (await l.calls('launch_game')).length };
    await mainButton.click();
    await l.waitForCalls(command, before[command] + 1);
    expect((await l.calls('install_game')).length + (await l.calls('launch_game')).length).toBe(before.install_game + before.launch_game + 1);
  });
});

describe('what a check for updates leaves in place', () => {
  const play = (l) => l.page.getByRole('button', { name: 'Play', exact: true }).click();
  // [what is on screen, scenario, what happens before the check ends, how it ends].
  const cases = [
    // No failed action: what the launch found is still true of the installed files.
    ['the problems that a launch found', f.installedStart('0.9.4', { ...checkHeld, launch_game: { reply: { launched: false, problems: f.twelveProblems() } } }),
      async (l) => {
        await play(l);
        await l.page.locator('.problems').waitFor();
        await check(l);
      },
      (l) => l.resolve('fetch_remote', newer)],
    // The player saw the error after they asked: the answer does not hide it at once.
    ['an error that came while the check ran', failedLaunch,
      async (l) => {
        await check(l);
        await play(l);
        await l.page.locator('.alert-box').waitFor();
      },
      (l) => l.resolve('fetch_remote', newer)],
    // The player asked with one failure on screen, then pressed Retry, which failed again: the
    // failure on screen now is not the one they asked about.
    ['an error that came again when Retry was pressed while the check ran',
      f.installedStart('0.9.4', { ...checkHeld, launch_game: [{ error: { key: 'err.launch', detail: 'exec format error' } }, { error: { key: 'err.launch', detail: 'permission denied' } }] }),
      async (l) => {
        await play(l);
        await l.page.locator('.alert-box').waitFor();
        await check(l);
        await l.page.getByRole('button', { name: 'Retry', exact: true }).click();
        await expect.poll(() => l.page.locator('.alert-detail').textContent()).toBe('permission denied');
      },
      (l) => l.resolve('fetch_remote', newer)],
  ];

  test.each(cases)('%s stays', async (_, scenario, before, end) => {
    const l = await open({ scenario });
    const { page } = l;
    await page.locator('.main-button:not(:disabled)').waitFor();
    await before(l);
    await l.waitPending('fetch_remote');
    const shown = await page.locator('.alert-box').innerText();
    await end(l);
    await expect.poll(() => page.locator('.check').textContent()).toBe('Check for updates');
    expect(await page.locator('.alert-box').allInnerTexts()).toEqual([shown]);
  });
});

describe('a check for updates without an answer, after a failed action', () => {
  // [what failed, scenario, the button that runs it, the command it runs].
  const flows = [
    ['an install that broke off', f.firstStart({ ...checkHeld, install_game: { error: { key: 'err.network', detail: 'connection reset by peer' } } }),
      'Install', 'install_game'],
    ['a launch of a game that cannot start', failedLaunch, 'Play', 'launch_game'],
  ];
  // [what the launcher answered, how the check ends, the offline banner (none when the catalogue
  // on screen stays), the latest version shown then].
  const answers = [
    ['its cached catalogue, the server unreachable', (l) => l.resolve('fetch_remote', f.fromCache()),
      'Website unreachable — offline mode. Cached data from 14 March at 14:00.', '0.9.4'],
    ['nothing, the server unreachable and nothing cached', (l) => l.resolve('fetch_remote', f.noCache()),
      'Website unreachable and no cached data. Reconnect to install or update the game.', 'Unknown'],
    ['a refusal, no thread to run the check', (l) => l.reject('fetch_remote', f.NO_THREAD), null, '0.9.4'],
  ];
  const cases = flows.flatMap((flow) => answers.map((answer) => [flow[0], answer[0], flow, answer]));

  test.each(cases)('%s, the launcher answering %s: the error stays with its Retry', async (_, __, flow, answer) => {
    const [, scenario, run, command] = flow;
    const [, end, banner, latest] = answer;
    const l = await open({ scenario });
    const { page } = l;
    await page.getByRole('button', { name: run, exact: true }).click();
    await page.locator('.alert-box').waitFor();
    const shown = await page.locator('.alert-box').innerText();
    await check(l);
    await l.waitPending('fetch_remote');
    await end(l);
    await expect.poll(() => page.locator('.check').textContent()).toBe('Check for updates');
    expect(await page.locator('.banner').allTextContents()).toEqual(banner ? [banner] : []);
    expect(await page.locator('.versions dd').nth(1).textContent()).toBe(latest);
    expect(await page.locator('.alert-box').allInnerTexts()).toEqual([shown]);

    // Its button runs the failed action again.
    const before = (await l.calls(command)).length;
    await page.getByRole('button', { name: 'Retry', exact: true }).click();
    await l.waitForCalls(command, before + 1);
  });
});
