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

  test('an error detail breaks between words, and inside a word only when it cannot fit', async () => {
    const address = `https://updates.norva7316.com/launch/files/${'0123456789abcdef'.repeat(8)}.tar.gz`;
    const detail = `download interrupted after reading most of the package from ${address} (connection reset by peer)`;
    const l = await open({ scenario: f.installedStart('0.9.4', { launch_game: { error: { key: 'err.network', detail } } }) });
    const { page } = l;
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    const box = page.locator('.alert-detail');
    await box.waitFor();
    // The lines each word of the detail is drawn on, and whether the box is wide enough for them.
    const laid = await box.evaluate((e) => {
      const text = document.createTreeWalker(e, NodeFilter.SHOW_TEXT).nextNode();
      const words = [];
      for (const m of text.data.matchAll(/\S+/g)) {
        const r = document.createRange();
        r.setStart(text, m.index);
        r.setEnd(text, m.index + m[0].length);
        words.push([m[0], new Set([...r.getClientRects()].map((q) => Math.round(q.top))).size]);
      }
      return { words, fits: e.scrollWidth <= e.clientWidth };
    });
    expect(laid.fits).toBe(true);
    const lines = Object.fromEntries(laid.words);
    expect(lines[address]).toBeGreaterThan(1);
    expect(laid.words.filter(([w, n]) => w !== address && n !== 1)).toEqual([]);
  });

  // Every notice the panel can hold at once beside an update, under each action zone that takes
  // room: whatever does not fit is reached by scrolling, never pushed out of reach.
  const crowded = (overrides) => ({
    launcher_info: { reply: f.info({ installed: f.installed('0.9.2'), legacy, webview2Missing: true }) },
    detect_installed: { reply: f.gameState({ installed: f.installed('0.9.2'), legacy }) },
    fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ launcher: launcherRelease }) }) },
    ...overrides,
  });
  const zones = [
    ['the update', {}, null, '.play-anyway'],
    ['twelve problems', { launch_game: { reply: { launched: false, problems: f.twelveProblems() } } }, '.play-anyway', '.problems'],
    ['a long error', { launch_game: { error: { key: 'err.integrity_manifest', detail: 'x'.repeat(3000) } } }, '.play-anyway', '.alert-detail'],
    ['a download', { install_game: { hold: true } }, '.main-button', '.cancel'],
  ];
  const crowdedCases = ['fr', 'en'].flatMap((lang) => zones.map((zone) => [lang, ...zone]));
  test.each(crowdedCases)('at 960 × 600 in %s with every notice and %s, every button of the panel can be reached', async (lang, _, overrides, click, shown) => {
    const l = await open({ scenario: crowded(overrides), languages: [lang], size: { width: 960, height: 600 } });
    const { page } = l;
    await page.locator('.accent-notice').waitFor();
    if (click) await page.locator(click).click();
    if (shown === '.cancel') {
      await l.waitPending('install_game');
      await l.progress('install_game', f.download(1, 2, 1, 1));
    }
    await page.locator(shown).waitFor();
    // As drawn here, then with the action zone 260 px taller, as a face that wraps more or rises
    // higher than this machine's may make it.
    for (const taller of [false, true]) {
      const unreachable = await page.evaluate((grow) => {
        if (grow) document.querySelector('.panel-foot').firstElementChild.style.paddingBottom = '260px';
        return [...document.querySelectorAll('.panel button')].flatMap((b) => {
          b.scrollIntoView({ block: 'nearest' });
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          const inView = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
          return inView && hit && (hit === b || b.contains(hit)) ? [] : [`${b.className} "${b.textContent}"`];
        });
      }, taller);
      expect(unreachable, taller ? 'with a taller action zone' : 'as drawn').toEqual([]);
    }
    expect(await page.locator('.panel button').count()).toBeGreaterThanOrEqual(6);
  });

  test.each([
    ['reduce', 'none'],
    ['no-preference', 'drift'],
  ])('with reduced motion %s the background animation is %s', async (reducedMotion, expected) => {
    const l = await open({ scenario: f.firstStart({ install_game: { hold: true }, fetch_remote: { reply: f.fromCache() } }), reducedMotion });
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

// The texts that must hold one line inside their box and inside the panel: how many lines each
// takes (line boxes of its text), whether any of it is cut, and whether it leaves the panel.
function lineReport(page, selector) {
  return page.evaluate((sel) => {
    const panel = document.querySelector('.panel').getBoundingClientRect();
    return [...document.querySelectorAll(sel)].map((el) => {
      const tops = new Set();
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walk.nextNode(); node; node = walk.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
      }
      const r = el.getBoundingClientRect();
      const inside = (box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
      const card = el.closest('.card');
      return {
        text: el.textContent,
        lines: tops.size,
        cut: el.scrollWidth > el.clientWidth + 1,
        inside: inside(card ? card.getBoundingClientRect() : panel),
      };
    });
  }, selector);
}

const oneLine = (text) => ({ text, lines: 1, cut: false, inside: true });

describe('one line each, at both sizes and in both languages', () => {
  const cases = [];
  for (const size of [{ width: 1100, height: 680 }, { width: 960, height: 600 }]) {
    for (const lang of ['fr', 'en']) cases.push([`${size.width} × ${size.height}`, lang, size]);
  }

  test.each(cases)('at %s in %s the progress keeps its height through every phase', async (_, lang, size) => {
    const l = await open({ scenario: f.firstStart({ install_game: { hold: true } }), languages: [lang], size });
    const { page } = l;
    await page.locator('.main-button').click();
    await l.waitPending('install_game');
    // A package of a few gigabytes on a fast line and on a slow one must show whole; the rare
    // longest figures (a package just under a gigabyte) may end in an ellipsis, whole in the tooltip.
    const records = [
      f.download(1_127_428_915, 2_684_354_560, 48_234_496, 512),
      f.download(1_127_428_915, 2_684_354_560, 1_047_000, 3725),
      { ...f.download(1_073_217_536, 1_073_741_823, 1_047_000, 3725), mayCut: true },
      f.download(524_288, 0, 131_072, null),
      { phase: 'verify', received: 0, total: 0, bytesPerSec: 0, etaSecs: null },
      { phase: 'install', received: 0, total: 0, bytesPerSec: 0, etaSecs: null },
      { phase: 'integrity', received: 1731, total: 12048, bytesPerSec: 0, etaSecs: null },
    ];
    const heights = new Set();
    for (const record of records) {
      const { mayCut, ...sent } = record;
      await l.progress('install_game', sent);
      await expect.poll(() => page.locator('.progress').getAttribute('data-phase')).toBe(record.phase);
      const report = [...(await lineReport(page, '.progress-phase')), ...(await lineReport(page, '.progress-line'))];
      for (const line of report) {
        if (line.text.trim() === '') continue;
        expect(line, JSON.stringify(record)).toEqual({ ...oneLine(line.text), cut: mayCut ? line.cut : false });
      }
      heights.add(await page.locator('.progress').evaluate((p) => p.getBoundingClientRect().height));
    }
    expect(heights.size).toBe(1);
  });

  test.each(cases)('at %s in %s the titles of the news cards line up, whether or not a date fits beside its tag', async (_, lang, size) => {
    // Every tag with a short date and with the longest ones ("MISE À JOUR" and a September date).
    const dates = ['2025-05-01', '2025-09-30', '2025-12-31'];
    const news = ['update', 'event', 'devlog', 'alpha'].flatMap((tag, t) =>
      dates.map((date, d) => ({ ...f.NEWS[t], id: `n${t}${d}`, tag, date })),
    );
    const l = await open({ scenario: f.firstStart({ fetch_remote: { reply: f.catalogue({ news }) } }), languages: [lang], size });
    const { page } = l;
    await page.locator('.card').first().waitFor();
    // Where each card's title begins, from the card's top.
    const tops = await page.locator('.card').evaluateAll((cards) =>
      cards.map((c) => Math.round(c.querySelector('.card-title').getBoundingClientRect().top - c.getBoundingClientRect().top)),
    );
    expect(new Set(tops).size, JSON.stringify(tops)).toBe(1);
  });

  test.each(cases)('at %s in %s the news dates, the versions and the play-anyway link fit', async (_, lang, size) => {
    const long = '10.24.3-beta.12+build.20260203';
    const l = await open({
      scenario: f.installedStart(long, {
        fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ version: `11.0.0-rc.1+build.20260301.fleet`, date: '2025-09-30' }) }) },
      }),
      languages: [lang],
      size,
    });
    const { page } = l;
    await page.locator('.play-anyway').waitFor();
    const dates = await lineReport(page, '.card-date');
    expect(dates.length).toBe(4);
    for (const d of dates) expect(d).toEqual(oneLine(d.text));
    for (const v of await lineReport(page, '.versions dd')) {
      // A version too long for its column ends with an ellipsis (its whole text in the tooltip),
      // but never leaves the panel or takes a second line.
      expect([v.lines, v.inside]).toEqual([1, true]);
    }
    const link = await lineReport(page, '.play-anyway');
    expect([link[0].lines, link[0].inside]).toEqual([1, true]);
    expect(await page.locator('.play-anyway').getAttribute('title')).toBe(
      lang === 'fr' ? `Jouer à la version \u2068${long}\u2069` : `Play version \u2068${long}\u2069`,
    );
    // The card's summary ends above its "read more" line.
    const overlap = await page.evaluate(() =>
      [...document.querySelectorAll('.card')].some((c) => c.querySelector('.card-summary').getBoundingClientRect().bottom > c.querySelector('.card-more').getBoundingClientRect().top + 0.5),
    );
    expect(overlap).toBe(false);
  });

  test.each(cases)('at %s in %s the release notes keep room beside both notices', async (_, lang, size) => {
    const l = await open({ scenario: busiest, languages: [lang], size });
    const { page } = l;
    await page.locator('.accent-notice').waitFor();
    const notes = await page.locator('.notes .md').evaluate((md) => {
      const box = md.closest('.notes').getBoundingClientRect();
      const line = parseFloat(getComputedStyle(md).lineHeight);
      return { shown: (box.bottom - md.getBoundingClientRect().top) / line, scrolls: md.closest('.notes').scrollHeight > md.closest('.notes').clientHeight };
    });
    // At least two whole lines; more notes than room show the notes' own scroll bar.
    expect(notes.shown).toBeGreaterThanOrEqual(2);
    expect(await page.locator('.panel-body').evaluate((b) => b.scrollHeight - b.clientHeight)).toBe(0);
  });
});

describe('the top bar', () => {
  test.each([
    ['MacIntel', 84],
    ['Linux x86_64', 18],
    ['Win32', 18],
  ])('on %s it starts %i px from the left edge', async (platform, padding) => {
    const l = await open({ scenario: f.installedStart(), platform });
    const { page } = l;
    await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
    expect(await page.locator('.topbar').evaluate((t) => getComputedStyle(t).paddingLeft)).toBe(`${padding}px`);
  });
});

describe('motion at rest', () => {
  // The picture moves in steps: between two steps nothing on the window changes, so nothing is
  // drawn again.
  test('no blur is computed over the moving picture, which moves in steps, and the dot pulses a few times only', async () => {
    const l = await open({ scenario: f.firstStart({ fetch_remote: { reply: f.fromCache() } }), reducedMotion: 'no-preference' });
    const { page } = l;
    await page.locator('.banner').waitFor();
    const style = await page.evaluate(() => {
      const s = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        glass: ['.panel', '.card', '.banner'].map((sel) => s(sel).backdropFilter),
        pulse: s('.pulse').animationIterationCount,
        art: [s('.art').animationName, s('.art').willChange, s('.art').animationTimingFunction],
        // Each step costs a new picture of the window: a quicker drift multiplies the idle cost.
        drift: [s('.art').animationDuration, s('.art').animationDirection, s('.art').animationIterationCount],
      };
    });
    expect(style).toEqual({
      glass: ['none', 'none', 'none'],
      pulse: '3',
      art: ['drift', 'transform', expect.stringMatching(/^steps\(\d+/)],
      drift: ['60s', 'alternate', 'infinite'],
    });
  });

  test('the sheen runs only while a download moves the bar', async () => {
    const l = await open({ scenario: f.installedStart('0.9.2', { install_game: { hold: true } }), reducedMotion: 'no-preference' });
    const { page } = l;
    await page.getByRole('button', { name: 'Update', exact: true }).click();
    await l.waitPending('install_game');
    const sheen = () => page.evaluate(() => getComputedStyle(document.querySelector('.bar-fill'), '::after').animationName);
    await l.progress('install_game', f.download(1, 2, 1, 1));
    await expect.poll(sheen).toBe('sheen');
    await l.progress('install_game', { phase: 'integrity', received: 1, total: 2, bytesPerSec: 0, etaSecs: null });
    await expect.poll(sheen).toBe('none');
  });

  test('every animation stands still while the window is hidden, and goes on when it shows again', async () => {
    const l = await open({ scenario: f.firstStart({ fetch_remote: { reply: f.fromCache() } }), reducedMotion: 'no-preference' });
    const { page } = l;
    await page.locator('.banner').waitFor();
    const states = () => page.evaluate(() => ['.art', '.pulse'].map((sel) => getComputedStyle(document.querySelector(sel)).animationPlayState));
    const show = (state) =>
      page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => s === 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    expect(await states()).toEqual(['running', 'running']);
    await show('hidden');
    expect(await states()).toEqual(['paused', 'paused']);
    await show('visible');
    expect(await states()).toEqual(['running', 'running']);
  });

  test('the picture holds still under a dialog', async () => {
    const l = await open({ scenario: f.firstStart(), reducedMotion: 'no-preference' });
    const { page } = l;
    await page.locator('.card').first().click();
    await page.getByRole('dialog').waitFor();
    expect(await page.locator('.art').evaluate((a) => getComputedStyle(a).animationPlayState)).toBe('paused');
    await page.keyboard.press('Escape');
    expect(await page.locator('.art').evaluate((a) => getComputedStyle(a).animationPlayState)).toBe('running');
  });

  test('a dialog blurs each part of the window behind it, never itself', async () => {
    const l = await open({ scenario: f.firstStart(), reducedMotion: 'no-preference' });
    const { page } = l;
    const filters = () =>
      page.evaluate(() =>
        Object.fromEntries(
          ['.backdrop-art', '.topbar', '.left', '.panel', '.backdrop', '.dialog'].map((sel) => {
            const e = document.querySelector(sel);
            return [sel, e ? [getComputedStyle(e).filter, getComputedStyle(e).backdropFilter] : null];
          }),
        ),
      );
    const behind = (filter) => ({
      '.backdrop-art': [filter, 'none'],
      '.topbar': [filter, 'none'],
      '.left': [filter, 'none'],
      '.panel': [filter, 'none'],
    });
    await page.locator('.card').first().waitFor();
    expect(await filters()).toEqual({ ...behind('none'), '.backdrop': null, '.dialog': null });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('dialog').waitFor();
    expect(await filters()).toEqual({ ...behind('blur(8px)'), '.backdrop': ['none', 'none'], '.dialog': ['none', 'none'] });
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    expect(await filters()).toEqual({ ...behind('none'), '.backdrop': null, '.dialog': null });
  });
});
