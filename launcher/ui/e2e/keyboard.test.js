import { describe, expect, test } from 'vitest';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();
const button = (page, name) => page.getByRole('button', { name, exact: true });

// Where the focus is: inside the open dialog, on a named control outside it, or elsewhere.
function focusPlace(page) {
  return page.evaluate(() => {
    const at = document.activeElement;
    const dialog = document.querySelector('[role="dialog"]');
    if (dialog && dialog.contains(at)) return 'dialog';
    if (!at || at === document.body) return 'body';
    return at.getAttribute('aria-label') || at.className || at.tagName;
  });
}

// The dialog's ways to open, from the keyboard, and what must have the focus back once it closes.
const dialogs = [
  ['settings', '.gear', 'Settings', 'Settings'],
  ['article', '.card', f.NEWS[0].title.en, 'card'],
];

describe('dialogs and the keyboard', () => {
  test.each(dialogs)('the %s dialog takes the focus, keeps Tab inside and gives the focus back', async (_, opener, title, back) => {
    const l = await open({ scenario: f.firstStart() });
    const { page } = l;
    await button(page, 'Install').waitFor();
    await page.locator(opener).first().focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: title });
    await dialog.waitFor();
    expect(await focusPlace(page)).toBe('dialog');

    const controls = await dialog.evaluate(
      (d) => d.querySelectorAll('button:not(:disabled), select, a[href]').length,
    );
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < controls + 2; i += 1) {
        await page.keyboard.press(key);
        expect(await focusPlace(page), `${key} × ${i + 1}`).toBe('dialog');
      }
    }

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await focusPlace(page)).toBe(back);
  });

  test('Tab goes round every control of the settings dialog, both ways', async () => {
    const l = await open({ scenario: f.firstStart() });
    const { page } = l;
    await button(page, 'Install').waitFor();
    await button(page, 'Settings').click();
    await page.getByRole('dialog').waitFor();
    const seen = async (key, n) => {
      const out = [];
      for (let i = 0; i < n; i += 1) {
        await page.keyboard.press(key);
        out.push(await page.evaluate(() => document.activeElement.getAttribute('name') ?? document.activeElement.dataset.reveal ?? (document.activeElement.hasAttribute('data-close') ? 'close' : document.activeElement.className)));
      }
      return out;
    };
    const round = ['dialog-close', 'language', 'afterLaunch', 'install', 'logs', 'close'];
    expect(await seen('Tab', 7)).toEqual([...round, round[0]]);
    expect(await seen('Shift+Tab', 2)).toEqual(['close', 'logs']);
  });

  test('a click on the close button gives the focus back to the card that opened the article', async () => {
    const l = await open({ scenario: f.firstStart() });
    const { page } = l;
    await page.locator('.card').nth(1).click();
    await page.getByRole('dialog', { name: f.NEWS[1].title.en }).waitFor();
    await button(page, 'Close').click();
    expect(await page.evaluate(() => document.activeElement === document.querySelectorAll('.card')[1])).toBe(true);
  });

  test.each([
    ['from inside the dialog to the backdrop', '.dialog-title', 'backdrop', 1],
    ['from the backdrop into the dialog', 'backdrop', '.dialog-title', 1],
    ['from the backdrop to the backdrop', 'backdrop', 'backdrop', 0],
  ])('a drag %s leaves %i dialog open', async (_, from, to, left) => {
    const l = await open({ scenario: f.firstStart() });
    const { page } = l;
    await button(page, 'Install').waitFor();
    await button(page, 'Settings').click();
    await page.getByRole('dialog').waitFor();
    const point = async (where) => {
      if (where === 'backdrop') return { x: 6, y: 300 };
      const box = await page.locator(where).boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const a = await point(from);
    const b = await point(to);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2);
    await page.mouse.move(b.x, b.y);
    await page.mouse.up();
    expect(await page.getByRole('dialog').count()).toBe(left);
  });
});

describe('assistive technology', () => {
  test('the progress bar is a progress bar with its value, the busy box an alert', async () => {
    const l = await open({ scenario: f.firstStart({ install_game: { hold: true } }) });
    const { page } = l;
    await button(page, 'Install').click();
    await l.waitPending('install_game');
    const bar = page.getByRole('progressbar', { name: 'Downloading' });
    await bar.waitFor();
    expect(await bar.getAttribute('aria-valuenow')).toBe(null);
    expect(await page.getByRole('alert').textContent()).toBe('Downloading');

    await l.progress('install_game', f.download(1_073_741_824, 2_684_354_560, 48_234_496, 512));
    await expect.poll(() => bar.getAttribute('aria-valuenow')).toBe('40');
    expect([await bar.getAttribute('aria-valuemin'), await bar.getAttribute('aria-valuemax')]).toEqual(['0', '100']);
    expect(await bar.getAttribute('aria-valuetext')).toBe('40 %, 1.00 GB of 2.50 GB · 46.0 MB/s · 8 min 32 s left');
  });

  test.each([
    ['an error', f.installedStart('0.9.4', { launch_game: { error: { key: 'err.launch', detail: 'exec failed' } } }), 'Cannot start the game.'],
    ['problems found by a launch', f.installedStart('0.9.4', { launch_game: { reply: { launched: false, problems: f.twelveProblems() } } }), 'Game files modified or missing'],
  ])('%s is shown in an alert', async (_, scenario, title) => {
    const l = await open({ scenario });
    const { page } = l;
    await button(page, 'Play').click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.locator('.alert-title').textContent()).toBe(title);
  });
});

describe('actions', () => {
  test.each([
    ['two clicks in one moment', (page) => page.locator('.main-button').evaluate((b) => { b.click(); b.click(); })],
    ['a double click', (page) => button(page, 'Install').dblclick()],
  ])('%s start one install, whose progress stays on screen', async (_, clickTwice) => {
    // The shell refuses a second install while one runs; the page must not even ask.
    const l = await open({
      scenario: f.firstStart({ install_game: [{ hold: true }, { error: { key: 'err.busy', detail: '' } }] }),
    });
    const { page } = l;
    await button(page, 'Install').waitFor();
    await clickTwice(page);
    await l.waitPending('install_game');
    await l.progress('install_game', f.download(524_288, 1_048_576, 131_072, 4));
    await expect.poll(() => page.locator('.progress-percent').textContent()).toBe('50 %');
    expect(await l.calls('install_game')).toHaveLength(1);
    expect(await page.locator('.alert-box').count()).toBe(0);

    await l.resolve('install_game', f.installed('0.9.4'));
    await button(page, 'Play').waitFor();
    // Once the install has ended, the next action runs again.
    expect(await l.calls('install_game')).toHaveLength(1);
  });
});
