import { describe, expect, test } from 'vitest';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();
const button = (page, name) => page.getByRole('button', { name, exact: true });
const saved = async (l) => (await l.calls('save_settings')).map((c) => c.args.settings);

// The shell saves what it is given, correcting values it does not know.
function echoSettings(count) {
  return Array.from({ length: count }, () => ({ hold: true }));
}

describe('settings dialog', () => {
  test('shows the folders and saves every change at once', async () => {
    const l = await open({
      scenario: f.installedStart('0.9.4', {
        launcher_info: { reply: f.info({ installed: f.installed('0.9.4'), testMode: true, baseUrl: 'http://127.0.0.1:8443/' }) },
        save_settings: echoSettings(3),
        reveal: [{ reply: null }, { error: { key: 'err.open', detail: 'no file manager' } }],
      }),
      languages: ['fr-FR'],
    });
    const { page } = l;
    await button(page, 'Jouer').waitFor();
    expect(await page.locator('.topbar-chip').textContent()).toBe('MODE TEST — http://127.0.0.1:8443/');
    await button(page, 'Paramètres').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    expect(await dialog.getAttribute('aria-modal')).toBe('true');
    expect(await page.locator('[data-path="install"]').textContent()).toBe(f.INSTALL_DIR);
    expect(await page.locator('[data-path="logs"]').textContent()).toBe(f.LOG_PATH);
    expect(await page.locator('.about').textContent()).toBe('Lanceur v0.3.0');
    expect(await page.locator('.settings-foot .chip.warn').textContent()).toBe('MODE TEST — http://127.0.0.1:8443/');
    expect(await page.locator('select[name="language"]').inputValue()).toBe('auto');
    expect(await page.locator('select[name="afterLaunch"]').inputValue()).toBe('minimize');

    await page.locator('select[name="language"]').selectOption('en');
    await l.waitPending('save_settings');
    // Until the launcher has saved it, the list still shows the saved value.
    expect(await page.locator('select[name="language"]').inputValue()).toBe('auto');
    await l.resolve('save_settings', { language: 'en', afterLaunch: 'minimize' });
    await expect.poll(() => page.locator('.dialog-title').textContent()).toBe('Settings');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await page.locator('select[name="language"]').inputValue()).toBe('en');

    await page.locator('select[name="afterLaunch"]').selectOption('close');
    await l.waitPending('save_settings');
    // The shell corrects what it does not accept; the page shows what was saved.
    await l.resolve('save_settings', { language: null, afterLaunch: 'close' });
    await expect.poll(() => page.locator('select[name="afterLaunch"]').inputValue()).toBe('close');
    expect(await page.locator('select[name="language"]').inputValue()).toBe('auto');
    expect(await page.locator('html').getAttribute('lang')).toBe('fr');

    await page.locator('select[name="language"]').selectOption('auto');
    await l.waitPending('save_settings');
    await l.resolve('save_settings', { language: null, afterLaunch: 'close' });
    expect(await saved(l)).toEqual([
      { language: 'en', afterLaunch: 'minimize' },
      { language: 'en', afterLaunch: 'close' },
      { language: null, afterLaunch: 'close' },
    ]);

    await page.locator('[data-reveal="install"]').click();
    await page.locator('[data-reveal="logs"]').click();
    await l.waitForCalls('reveal', 2);
    expect((await l.calls('reveal')).map((c) => c.args)).toEqual([{ what: 'install' }, { what: 'logs' }]);
    // A failed reveal leaves no trace.
    expect(await l.logLines()).toEqual([]);

    await page.locator('[data-close]').click();
    expect(await dialog.count()).toBe(0);
  });

  test('a failed save is logged and changes nothing', async () => {
    const error = { key: 'err.permission', detail: 'settings.json: permission denied' };
    const l = await open({ scenario: f.firstStart({ save_settings: { error } }), languages: ['en-GB'] });
    const { page } = l;
    await button(page, 'Install').waitFor();
    await button(page, 'Settings').click();
    await page.locator('select[name="afterLaunch"]').selectOption('keep');
    await l.waitForCalls('frontend_log');
    expect(await l.logLines()).toEqual([`error|saveSettings: ${JSON.stringify(error)}`]);
    expect(await page.locator('select[name="afterLaunch"]').inputValue()).toBe('minimize');
  });

  test('the language buttons save the language', async () => {
    const l = await open({ scenario: f.firstStart({ save_settings: { reply: { language: 'fr', afterLaunch: 'minimize' } } }) });
    const { page } = l;
    await button(page, 'Install').waitFor();
    await button(page, 'FR').click();
    await button(page, 'Installer').waitFor();
    expect(await saved(l)).toEqual([{ language: 'fr', afterLaunch: 'minimize' }]);
    expect(await page.locator('.segment .on').textContent()).toBe('FR');
  });

  test.each([
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['the close button', (page) => page.getByRole('button', { name: 'Close', exact: true }).first().click()],
    ['a click on the backdrop', (page) => page.locator('.backdrop').click({ position: { x: 5, y: 5 } })],
  ])('closes with %s, not with a click inside', async (_, close) => {
    const l = await open({ scenario: f.firstStart() });
    const { page } = l;
    await button(page, 'Install').waitFor();
    await button(page, 'Settings').click();
    await page.locator('.dialog-title').click();
    expect(await page.getByRole('dialog').count()).toBe(1);
    await close(page);
    expect(await page.getByRole('dialog').count()).toBe(0);
  });
});

describe('news', () => {
  test('an article opens its links only through the launcher', async () => {
    const l = await open({ scenario: f.firstStart() });
    const { page } = l;
    const url = page.url();
    await page.locator('.card').first().click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    expect(await dialog.locator('.tag').textContent()).toBe('Update');
    expect(await dialog.locator('.article-date').textContent()).toBe('14 March 2025');
    expect(await dialog.locator('.article-title').textContent()).toBe(f.NEWS[0].title.en);
    expect(await dialog.locator('.article-body p').count()).toBe(2);
    expect(await dialog.locator('.article-body strong').textContent()).toBe('Three new hull modules');
    const link = dialog.locator('.article-body a');
    expect(await link.getAttribute('title')).toBe('https://updates.norva7316.com/news/alpha-094');
    await link.click();
    await button(page, 'Read on the website ↗').click();
    await l.waitForCalls('open_external', 2);
    expect((await l.calls('open_external')).map((c) => c.args.url)).toEqual([
      'https://updates.norva7316.com/news/alpha-094',
      f.NEWS[0].link.en,
    ]);
    expect(page.url()).toBe(url);
    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(0);
  });

  test.each([
    ['no link', 1, 'en', null],
    ['only an English link, on the French page', 2, 'fr', f.NEWS[2].link.en],
    ['only an English link, on the English page', 2, 'en', f.NEWS[2].link.en],
  ])('%s', async (_, index, lang, expected) => {
    const l = await open({ scenario: f.firstStart(), languages: [lang] });
    const { page } = l;
    await page.locator('.card').nth(index).click();
    await page.getByRole('dialog').waitFor();
    const foot = page.locator('.article-foot button');
    expect(await foot.count()).toBe(expected ? 1 : 0);
    if (expected) {
      await foot.click();
      await l.waitForCalls('open_external');
      expect((await l.calls('open_external'))[0].args.url).toBe(expected);
    }
  });

  test('plain HTTP links stay text, and a failed open is logged', async () => {
    const item = {
      id: 'x',
      date: '2025-01-01',
      tag: 'event',
      title: { fr: 'T', en: 'T' },
      body: { fr: '', en: 'See [old](http://x.test/a) and [new](https://x.test/b).' },
      image: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=',
      link: null,
    };
    const error = { key: 'err.url_rejected', detail: 'https://x.test/b' };
    const l = await open({ scenario: f.firstStart({ fetch_remote: { reply: f.catalogue({ news: [item] }) }, open_external: { error } }) });
    const { page } = l;
    await page.locator('.card').click();
    const body = page.locator('.article-body');
    await body.waitFor();
    expect(await body.textContent()).toBe('See [old](http://x.test/a) and new.');
    expect(await page.locator('.article-image').getAttribute('alt')).toBe('');
    await body.locator('a').click();
    await l.waitForCalls('frontend_log');
    expect(await l.logLines()).toEqual([`error|open https://x.test/b: ${JSON.stringify(error)}`]);
  });

  test('no link anywhere navigates the page', async () => {
    const l = await open({ scenario: f.installedStart() });
    const { page } = l;
    await button(page, 'Play').waitFor();
    const url = page.url();
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = 'https://example.org/elsewhere';
      a.id = 'stray';
      a.innerHTML = '<span>stray link</span>';
      document.querySelector('.tagline').append(a);
    });
    await page.locator('#stray span').click();
    await page.locator('.notes-body a').click();
    await l.waitForCalls('open_external');
    expect(page.url()).toBe(url);
    expect((await l.calls('open_external')).map((c) => c.args.url)).toEqual(['https://updates.norva7316.com/notes/0.9.4']);
  });

  test('the site link opens the official site, or the test server in test mode', async () => {
    const l = await open({
      scenario: f.installedStart('0.9.4', {
        launcher_info: [{ reply: f.info({ installed: f.installed('0.9.4'), testMode: true, baseUrl: 'http://127.0.0.1:8443/' }) }],
      }),
    });
    await button(l.page, 'Open website ↗').click();
    await l.waitForCalls('open_external');
    expect((await l.calls('open_external'))[0].args.url).toBe('http://127.0.0.1:8443/');
    const l2 = await open({ scenario: f.installedStart() });
    await button(l2.page, 'Open website ↗').click();
    await l2.waitForCalls('open_external');
    expect((await l2.calls('open_external'))[0].args.url).toBe(f.SERVER);
  });

  test('a newer launcher is announced with its own download link', async () => {
    const release = { version: '0.4.0', downloads: { macos: { url: `${f.SERVER}l/0.4.0.dmg`, sha256: 'c'.repeat(64), size: 1 }, windows: null } };
    const l = await open({ scenario: f.installedStart('0.9.4', { fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ launcher: release }) }) } }) });
    const notice = l.page.locator('.accent-notice');
    await notice.waitFor();
    expect(await notice.locator('p').textContent()).toBe('A new launcher version is available (0.4.0). Download ↗');
    await notice.locator('button').click();
    await l.waitForCalls('open_external');
    expect((await l.calls('open_external'))[0].args.url).toBe(`${f.SERVER}l/0.4.0.dmg`);
  });
});
