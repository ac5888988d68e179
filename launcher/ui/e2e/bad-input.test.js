import { describe, expect, test } from 'vitest';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();

const long = 'Nebula '.repeat(800);
const oddNews = [
  null,
  7,
  'text',
  [],
  {},
  { tag: 'rumour', title: null, body: { fr: 5 }, date: null },
  { id: 1, tag: 'UPDATE', title: { en: long }, body: { en: `**${long}** [x](https://x.test/${'a'.repeat(2000)})` }, date: 'someday', image: '', link: {} },
  { title: 'flat text', body: ['fr', 'en'], link: { fr: null, en: 42 }, image: { url: 'x' } },
];

// Replies that the shell should never send, but that the page must survive.
const SCENARIOS = [
  ['every reply null', { launcher_info: { reply: null }, fetch_remote: { reply: null }, detect_installed: { reply: null } }],
  ['every reply empty', { launcher_info: { reply: {} }, fetch_remote: { reply: {} }, detect_installed: { reply: {} } }],
  ['replies of the wrong kinds', { launcher_info: { reply: [] }, fetch_remote: { reply: 'offline' }, detect_installed: { reply: 42 } }],
  [
    'information with wrong member types',
    {
      launcher_info: {
        reply: f.info({ settings: 'x', installed: '0.9.4', legacy: 5, installDir: null, logPath: 7, version: null, testMode: 'yes', baseUrl: null, damaged: 'no' }),
      },
      fetch_remote: { reply: f.catalogue() },
      detect_installed: { reply: { installed: [], damaged: null, legacy: 'x' } },
    },
  ],
  [
    'a catalogue with odd members',
    {
      launcher_info: { reply: f.info({ installed: { version: 12, path: null } }) },
      fetch_remote: {
        reply: {
          manifest: { channel: 42, latest: { version: 7, notes: null, downloads: null, date: {} }, launcher: { version: null } },
          news: oddNews,
          offline: 1,
          updatedAt: 'yesterday',
          error: 'x',
        },
      },
      detect_installed: { reply: f.gameState() },
    },
  ],
  [
    'a manifest without latest, news not a list',
    { launcher_info: { reply: f.info() }, fetch_remote: { reply: { manifest: { latest: null }, news: { items: [] }, offline: true, updatedAt: 1e30 } } },
  ],
  [
    'long texts everywhere',
    {
      launcher_info: { reply: f.info({ installed: f.installed(`1.0.0-${'x'.repeat(300)}`), installDir: `/${'deep/'.repeat(200)}`, legacy: { version: '1', path: `/${'p'.repeat(600)}` } }) },
      fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ version: `2.0.0-${'y'.repeat(300)}`, channel: 'c'.repeat(400), notes: { en: long, fr: '' } }), news: oddNews }) },
    },
  ],
  ['an unsupported platform', { launcher_info: { reply: f.info({ platform: 'linux' }) }, fetch_remote: { reply: f.catalogue() } }],
];

describe('odd replies render without a script error', () => {
  test.each(SCENARIOS)('%s', async (_, scenario) => {
    const l = await open({ scenario });
    const { page } = l;
    await page.locator('.panel .main-button').waitFor();
    await expect.poll(() => l.calls('fetch_remote').then((c) => c.length)).toBe(1);
    // Open whatever can be opened: every card, the settings.
    const cards = await page.locator('.card').count();
    for (let i = 0; i < cards; i++) {
      await page.locator('.card').nth(i).click();
      await page.getByRole('dialog').waitFor();
      await page.keyboard.press('Escape');
    }
    await page.locator('.gear').click();
    await page.keyboard.press('Escape');
    const lines = await l.logLines();
    expect(lines.filter((x) => / @ |unhandled rejection/.test(x))).toEqual([]);
    expect(await page.locator('.shell').count()).toBe(1);
  });

  test('eight odd news items: the objects are shown, the rest skipped', async () => {
    const l = await open({ scenario: f.firstStart({ fetch_remote: { reply: f.catalogue({ news: oddNews }) } }) });
    await l.page.locator('.card').first().waitFor();
    expect(await l.page.locator('.card').count()).toBe(4);
    // An unknown tag shows as a devlog entry.
    expect(await l.page.locator('.card .tag').first().textContent()).toBe('Devlog');
  });

  test.each([
    ['a launch reply without problems', { launch_game: { reply: { launched: false, problems: null } } }, '.alert-box'],
    ['problems of odd shapes', { launch_game: { reply: { launched: false, problems: [null, 'x', { kind: 'vanished', path: null }, { kind: 'missing' }] } } }, '.alert-box'],
    ['an empty launch reply', { launch_game: { reply: null } }, '.alert-box'],
    ['an error without detail', { launch_game: { error: { key: 'err.new_kind' } } }, '.alert-box'],
    ['an error with an object detail', { launch_game: { error: { key: null, detail: { nested: true } } } }, '.alert-box'],
    ['a long plain-text error', { launch_game: { error: 'x'.repeat(5000) } }, '.alert-detail'],
  ])('%s', async (_, overrides, shown) => {
    const l = await open({ scenario: f.installedStart('0.9.4', overrides) });
    await l.page.getByRole('button', { name: 'Play', exact: true }).click();
    await l.page.locator(shown).waitFor();
  });

  test('odd progress records keep the progress view alive', async () => {
    const l = await open({ scenario: f.firstStart({ install_game: { hold: true } }) });
    const { page } = l;
    await page.getByRole('button', { name: 'Install', exact: true }).click();
    await l.waitPending('install_game');
    for (const record of ['text', null, 12, { phase: 'warp' }, { phase: 'download', received: 'a', total: -5, bytesPerSec: null, etaSecs: 'soon' }]) {
      await l.progress('install_game', record);
    }
    await l.progress('install_game', f.download(5, 10, 1, 5));
    await expect.poll(() => page.locator('.progress-percent').textContent()).toBe('50 %');
    await l.resolve('install_game', null);
    await page.getByRole('button', { name: 'Install', exact: true }).waitFor();
  });
});
