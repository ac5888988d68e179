import { describe, expect, test } from 'vitest';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();

const legacy = { version: '0.7.0', path: '/Applications/NORVA 7316.app' };
const launcherRelease = { version: '0.4.0', downloads: { macos: null, windows: null } };
// The busiest screen: an update, a legacy install and a newer launcher at once.
const busiest = f.firstStart({
  launcher_info: { reply: f.info({ installed: f.installed('0.9.2'), legacy, testMode: true, baseUrl: 'http://127.0.0.1:8443/' }) },
  detect_installed: { reply: f.gameState({ installed: f.installed('0.9.2'), legacy }) },
  fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ launcher: launcherRelease }) }) },
});

// Whether the element's centre is really on screen and not covered or scrolled away.
function reachable(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return `${sel}: missing`;
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit && (hit === el || el.contains(hit)) ? true : `${sel}: covered or off screen`;
  }, selector);
}

describe('layout', () => {
  test.each([
    [1100, 680],
    [960, 600],
  ])('at %i × %i the busiest screen fits: nothing scrolls, every control is in reach', async (width, height) => {
    const l = await open({ scenario: busiest, size: { width, height } });
    const { page } = l;
    await page.locator('.accent-notice').waitFor();
    const doc = await page.evaluate(() => ({
      scrollW: document.documentElement.scrollWidth,
      scrollH: document.documentElement.scrollHeight,
      w: innerWidth,
      h: innerHeight,
      panelBody: (() => {
        const b = document.querySelector('.panel-body');
        return b.scrollHeight - b.clientHeight;
      })(),
    }));
    expect([doc.scrollW, doc.scrollH]).toEqual([doc.w, doc.h]);
    expect(doc.panelBody).toBe(0);
    for (const sel of ['.main-button', '.play-anyway', '.notice.legacy .small-button', '.accent-notice .link-button', '.links .check', '.gear', '.card', '.topbar-chip']) {
      expect(await reachable(page, sel)).toBe(true);
    }
    const panel = await page.locator('.panel').boundingBox();
    expect(panel.width).toBe(360);
    expect([Math.round(panel.y), Math.round(width - panel.x - panel.width), Math.round(height - panel.y - panel.height)]).toEqual([18, 18, 18]);
    const cards = await page.locator('.card').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
    expect(new Set(cards)).toEqual(new Set([176]));
  });

  test.each([
    ['twelve problems', { launch_game: { reply: { launched: false, problems: f.twelveProblems() } } }, '.problems'],
    ['a long error', { launch_game: { error: { key: 'err.integrity_manifest', detail: 'x'.repeat(3000) } } }, '.alert-detail'],
  ])('at 960 × 600 the action zone with %s stays in reach', async (_, overrides, shown) => {
    const l = await open({ scenario: f.installedStart('0.9.4', overrides), size: { width: 960, height: 600 } });
    const { page } = l;
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await page.locator(shown).waitFor();
    for (const sel of ['.alert-box .main-button', '.alert-title', '.links .check']) {
      expect(await reachable(page, sel)).toBe(true);
    }
    const height = await page.locator('.alert-box .main-button').evaluate((b) => b.getBoundingClientRect().height);
    expect(height).toBe(54);
  });

  test.each([
    ['reduce', 'none'],
    ['no-preference', 'drift'],
  ])('with reduced motion %s the background animation is %s', async (reducedMotion, expected) => {
    const l = await open({ scenario: f.firstStart({ install_game: { hold: true }, fetch_remote: { reply: f.catalogue({ offline: true }) } }), reducedMotion });
    const { page } = l;
    await page.getByRole('button', { name: 'Install', exact: true }).click();
    await l.waitPending('install_game');
    await l.progress('install_game', f.download(1, 2));
    await page.locator('.bar-fill').waitFor();
    const names = await page.evaluate(() => ({
      art: getComputedStyle(document.querySelector('.art')).animationName,
      sheen: getComputedStyle(document.querySelector('.bar-fill'), '::after').animationName,
      pulse: getComputedStyle(document.querySelector('.pulse')).animationName,
    }));
    const still = expected === 'none';
    expect(names).toEqual(still ? { art: 'none', sheen: 'none', pulse: 'none' } : { art: 'drift', sheen: 'sheen', pulse: 'pulse' });
  });

  test('the document never scrolls and only texts meant to be copied can be selected', async () => {
    const l = await open({ scenario: f.installedStart() });
    const { page } = l;
    await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
    const select = await page.evaluate(() =>
      ['.title', '.card', '.notes-body p', '.main-button'].map((s) => getComputedStyle(document.querySelector(s)).userSelect),
    );
    expect(select).toEqual(['none', 'none', 'text', 'none']);
    expect(await page.evaluate(() => getComputedStyle(document.body).overflow)).toBe('hidden');
  });
});
