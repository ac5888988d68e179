import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { TEXTS } from '../src/texts.js';
import * as f from './fixtures.js';
import { focusAt, tabTo } from './harness.js';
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

// Texts long enough to scroll in every box, without a link or anything else to focus inside.
const LONG = Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of a long text, with nothing to click in it.`).join('\n\n');
const longNotes = (overrides = {}) =>
  f.firstStart({ fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ notes: { fr: LONG, en: LONG } }) }) }, ...overrides });
const longArticle = f.firstStart({ fetch_remote: { reply: f.catalogue({ news: [{ ...f.NEWS[1], body: { fr: LONG, en: LONG } }, ...f.NEWS.slice(2)] }) } });
const longDetail = f.installedStart('0.9.4', { launch_game: { error: { key: 'err.launch', detail: LONG.replace(/\n\n/g, ' ') } } });

const report = readFileSync(new URL('./focus-report.js', import.meta.url), 'utf8');
const focusReport = async (page) => {
  await page.evaluate(report);
  return page.evaluate(() => window.__focusReport());
};

describe('every box that scrolls, from the keyboard', () => {
  // [box, scenario, opening click, size, selector, its name (a text key, or a text), axis, where
  // one arrow and then PageDown take it from the start]. An arrow moves one line (18.2 px in the
  // notes and the dialogs, 15 px in the error detail) or one card and its gap (210 + 12 px); a page
  // is the box's height less a line, in whole lines, so that no line is ever skipped (the notes,
  // 366 px high: 19 lines), or as many whole cards as the row shows (three).
  const boxes = [
    ['the notes', longNotes(), null, undefined, '.notes', 'panel.notes', 'down', [18, 364]],
    ['the news row', f.firstStart({ fetch_remote: { reply: f.catalogue({ news: [...f.NEWS, ...f.NEWS] }) } }), null, undefined, '.cards', 'news.title', 'side', [222, 666]],
    ['the article', longArticle, '.card', undefined, '.dialog', null, 'down', [18, 564]],
    ['the error detail', longDetail, '.main-button', undefined, '.alert-detail', 'err.launch', 'down', [15, 45]],
    ['the settings', f.firstStart(), '.gear', { width: 960, height: 440 }, '.dialog', 'settings.title', 'down', [18, 'end']],
  ];
  const cases = ['fr', 'en'].flatMap((lang) => boxes.map(([box, ...rest]) => [box, lang, ...rest]));

  test.each(cases)('%s in %s is a named Tab stop and scrolls with the arrows and the page keys', async (_, lang, scenario, click, size, selector, nameKey, axis, steps) => {
    const l = await open({ scenario, languages: [lang], size });
    const { page } = l;
    await page.locator('.main-button:not(:disabled)').waitFor();
    if (click) await page.locator(click).first().click();
    await page.locator(selector).waitFor();
    expect(await tabTo(page, selector)).toBeGreaterThan(0);
    const ring = await focusReport(page);
    const name = nameKey ? TEXTS[lang][nameKey] : f.NEWS[1].title[lang];
    expect(ring).toMatchObject({ label: name, shown: true, clippedBy: [] });

    const at = () => page.locator(selector).evaluate((e) => ({
      pos: Math.round(e.scrollTop + e.scrollLeft),
      end: Math.round(e.scrollHeight - e.clientHeight + e.scrollWidth - e.clientWidth),
    }));
    const [forward, back] = axis === 'down' ? ['ArrowDown', 'ArrowUp'] : ['ArrowRight', 'ArrowLeft'];
    const seen = [];
    await page.keyboard.press('Home');
    expect((await at()).pos).toBe(0);
    for (const key of [forward, 'PageDown', 'End', back, 'PageUp', 'Home']) {
      await page.keyboard.press(key);
      seen.push((await at()).pos);
    }
    const { end } = await at();
    expect(end).toBeGreaterThan(0);
    expect(seen.slice(0, 2)).toEqual(steps.map((p) => (p === 'end' ? end : p)));
    // Each key moves the box its way: forward, further, to the end, back, further back, to the start.
    expect(seen[0]).toBeGreaterThan(0);
    expect(seen[1]).toBeGreaterThan(seen[0]);
    expect(seen[2]).toBe(end);
    expect(seen[3]).toBeLessThan(end);
    expect(seen[4]).toBeLessThan(seen[3]);
    expect(seen[5]).toBe(0);
  });

  test('a key pressed in a control inside a box that scrolls acts on the control, not on the box', async () => {
    const l = await open({ scenario: f.firstStart(), languages: ['en'], size: { width: 960, height: 440 } });
    const { page } = l;
    await page.locator('.main-button:not(:disabled)').waitFor();
    await page.locator('.gear').click();
    const dialog = page.locator('.dialog');
    await expect.poll(() => dialog.evaluate((d) => d.scrollHeight > d.clientHeight && d.tabIndex === 0)).toBe(true);
    const select = page.locator('select[name="afterLaunch"]');
    await select.focus();
    for (const key of ['End', 'PageDown', 'ArrowDown']) await page.keyboard.press(key);
    expect(await dialog.evaluate((d) => d.scrollTop)).toBe(0);
    // The list moved its choice, and the launcher was asked to save it.
    await l.waitForCalls('save_settings', 1);
    expect((await l.calls('save_settings'))[0].args.settings.afterLaunch).not.toBe('minimize');
  });

  test('a box whose content fits is no Tab stop', async () => {
    const scenario = f.firstStart({ fetch_remote: { reply: f.catalogue({ news: f.NEWS.slice(0, 3) }) } });
    const l = await open({ scenario });
    const { page } = l;
    await page.locator('.main-button:not(:disabled)').waitFor();
    expect(await page.locator('.notes, .cards').evaluateAll((els) => els.map((e) => e.tabIndex))).toEqual([-1, -1]);
    // The same notes in a box too short for them become one.
    await page.locator('.notes').evaluate((e) => { e.style.flex = 'none'; e.style.minHeight = '0'; e.style.height = '60px'; });
    await expect.poll(() => page.locator('.notes').evaluate((e) => [e.scrollHeight > e.clientHeight, e.tabIndex])).toEqual([true, 0]);
  });

  test('a box whose content grows while the page draws nothing new becomes a Tab stop', async () => {
    const l = await open({ scenario: f.firstStart() });
    const { page } = l;
    await page.locator('.main-button:not(:disabled)').waitFor();
    const notes = page.locator('.notes');
    const state = () => notes.evaluate((e) => ({ size: [e.clientWidth, e.clientHeight], over: e.scrollHeight > e.clientHeight, tabIndex: e.tabIndex }));
    const before = await state();
    expect(before).toMatchObject({ over: false, tabIndex: -1 });
    // The text under the heading grows, as a late picture or font makes it grow: the box keeps its
    // size and no component draws again.
    await page.locator('.notes-body p').first().evaluate((p) => { p.style.paddingBottom = '2000px'; });
    await expect.poll(state).toEqual({ size: before.size, over: true, tabIndex: 0 });
  });

  test('the error detail shows whole lines only', async () => {
    const l = await open({ scenario: longDetail });
    const { page } = l;
    await page.locator('.main-button').click();
    const box = page.locator('.alert-detail');
    await box.waitFor();
    // Every line of the detail is either wholly inside the box's visible part or wholly outside it.
    const lines = await box.evaluate((e) => {
      const r = e.getBoundingClientRect();
      const s = getComputedStyle(e);
      const top = r.top + parseFloat(s.borderTopWidth);
      const bottom = r.top + parseFloat(s.borderTopWidth) + e.clientHeight;
      const range = document.createRange();
      range.selectNodeContents(e);
      const rows = [...new Set([...range.getClientRects()].map((q) => `${q.top}:${q.bottom}`))].map((k) => k.split(':').map(Number));
      return { shown: rows.filter(([t, b]) => t >= top - 0.5 && b <= bottom + 0.5).length, cut: rows.filter(([t, b]) => t < bottom - 0.5 && b > bottom + 0.5).length };
    });
    expect(lines).toEqual({ shown: 3, cut: 0 });
  });
});

describe('the focus when the action zone changes', () => {
  // Where the focus is: the element's tag, first class and name (a link's trailing arrow left
  // out), or the body.
  const focusAt = (page) =>
    page.evaluate(() => {
      const at = document.activeElement;
      if (!at || at === document.body) return 'body';
      const by = at.getAttribute('aria-labelledby');
      const name = at.getAttribute('aria-label') ?? (by ? document.getElementById(by)?.textContent : at.textContent.trim());
      return `${at.tagName.toLowerCase()}.${at.classList[0]} ${name.replace(/ ↗$/, '')}`;
    });

  // [what runs, scenario, the steps after Tab to the main button and Enter: what the test does,
  // then where the focus is and with which name (text keys)]. The zone's own box takes the focus
  // without being a Tab stop; the next Tab goes on to the links under the zone.
  const held = (cmd) => ({ [cmd]: { hold: true } });
  const flows = [
    ['an install that breaks off', f.firstStart(held('install_game')), [
      [null, 'button.small-button', 'action.cancel'],
      [(l) => l.progress('install_game', f.download(524_288, 1_048_576, 131_072, 4)), 'button.small-button', 'action.cancel'],
      [(l) => l.reject('install_game', { key: 'err.network', detail: 'connection reset by peer' }), 'button.main-button', 'action.retry'],
      [(l) => l.page.keyboard.press('Tab'), 'button.link-button', 'links.site'],
    ]],
    ['a cancelled install', f.firstStart(held('install_game')), [
      [null, 'button.small-button', 'action.cancel'],
      [(l) => l.page.keyboard.press('Enter'), 'div.progress', 'phase.download'],
      [(l) => l.reject('install_game', { key: 'err.cancelled', detail: '' }), 'button.main-button', 'action.retry'],
    ]],
    ['an install to its end', f.firstStart(held('install_game')), [
      [(l) => l.progress('install_game', { phase: 'verify', received: 0, total: 0, bytesPerSec: 0, etaSecs: null }), 'div.progress', 'phase.verify'],
      [(l) => l.progress('install_game', { phase: 'integrity', received: 1, total: 2, bytesPerSec: 0, etaSecs: null }), 'div.progress', 'phase.integrity'],
      [(l) => l.resolve('install_game', f.installed('0.9.4')), 'button.main-button', 'action.play'],
    ]],
    // A player who has gone on from the zone keeps the focus where it is.
    ['an install left with Tab', f.firstStart(held('install_game')), [
      [null, 'button.small-button', 'action.cancel'],
      [(l) => l.page.keyboard.press('Tab'), 'button.link-button', 'links.site'],
      [async (l) => {
        await l.progress('install_game', { phase: 'verify', received: 0, total: 0, bytesPerSec: 0, etaSecs: null });
        await l.page.locator('.progress[data-phase="verify"]').waitFor();
      }, 'button.link-button', 'links.site'],
      [async (l) => {
        await l.reject('install_game', { key: 'err.network', detail: 'connection reset by peer' });
        await l.page.locator('.alert-box').waitFor();
      }, 'button.link-button', 'links.site'],
    ]],
    ['a launch', f.installedStart('0.9.4', held('launch_game')), [
      [null, 'div.progress', 'phase.integrity'],
      [(l) => l.resolve('launch_game', { launched: true }), 'div.action', 'action.launched'],
      [(l) => l.page.keyboard.press('Tab'), 'button.link-button', 'links.site'],
    ]],
  ];
  const cases = ['fr', 'en'].flatMap((lang) => flows.map(([flow, ...rest]) => [flow, lang, ...rest]));

  test.each(cases)('%s in %s: the focus stays where the player is', async (_, lang, scenario, steps) => {
    const l = await open({ scenario, languages: [lang] });
    const { page } = l;
    await page.locator('.main-button:not(:disabled)').waitFor();
    expect(await tabTo(page, '.main-button')).toBeGreaterThan(0);
    await page.keyboard.press('Enter');
    await page.locator('.progress').waitFor();
    for (const [i, [act, place, key]] of steps.entries()) {
      if (act) await act(l);
      await expect.poll(() => focusAt(page), `step ${i + 1}`).toBe(`${place} ${TEXTS[lang][key]}`);
      expect(await focusReport(page), `step ${i + 1}`).toMatchObject({ shown: true, clippedBy: [] });
    }
  });
});

describe('the focus on a control that the zone draws again', () => {
  const other = { fr: 'en', en: 'fr' };
  const saves = (lang) => ({ save_settings: { reply: { language: other[lang], afterLaunch: 'minimize' } } });
  // The language changes from a press that leaves the focus where it is (as assistive technology
  // may press a button); every text is drawn again in the other language.
  const switchLanguage = async (l, lang) => {
    await l.page.locator('.segment button', { hasText: other[lang].toUpperCase() }).evaluate((b) => b.click());
    await expect.poll(() => l.page.locator('.check').textContent()).toBe(TEXTS[other[lang]]['links.check']);
  };
  // [control, what draws the zone again while the control stays in it, its selector, scenario for
  // a language, how the player reaches it, the redraw].
  const controls = [
    ['the play-anyway link', 'a language switch', '.play-anyway', (lang) => f.installedStart('0.9.2', saves(lang)),
      (l) => tabTo(l.page, '.play-anyway'), switchLanguage],
    ['the play-anyway link', 'the end of a check', '.play-anyway', () => f.installedStart('0.9.2', { fetch_remote: [{ reply: f.catalogue() }, { hold: true }] }),
      async (l) => {
        await tabTo(l.page, '.check');
        await l.page.keyboard.press('Enter');
        await l.waitPending('fetch_remote');
        await l.page.keyboard.press('Shift+Tab');
        await l.page.keyboard.press('Shift+Tab');
      },
      async (l, lang) => {
        await l.resolve('fetch_remote', f.catalogue());
        await expect.poll(() => l.page.locator('.check').textContent()).toBe(TEXTS[lang]['links.check']);
      }],
    ['the error detail', 'a language switch', '.alert-detail', (lang) => ({ ...longDetail, ...saves(lang) }),
      async (l) => {
        await l.page.locator('.main-button').click();
        await l.page.locator('.alert-detail[tabindex="0"]').waitFor();
        await tabTo(l.page, '.alert-detail');
      },
      switchLanguage],
    // A repair that verifies, then downloads: Cancel comes, the box that has the focus stays.
    ['the progress box', 'a progress record', '.progress', () => f.firstStart({ launcher_info: { reply: f.info({ damaged: true }) }, detect_installed: { reply: f.gameState({ damaged: true }) }, repair_game: { hold: true } }),
      async (l) => {
        await tabTo(l.page, '.main-button');
        await l.page.keyboard.press('Enter');
        await expect.poll(() => l.page.evaluate(() => document.activeElement.className)).toBe('progress');
      },
      async (l) => {
        await l.progress('repair_game', f.download(100, 400, 50, 6));
        await l.page.locator('.cancel:not(:disabled)').waitFor();
      }],
  ];
  const cases = ['fr', 'en'].flatMap((lang) =>
    controls.map(([control, by, selector, scenario, ...rest]) => [control, lang, by, selector, scenario(lang), ...rest]));

  test.each(cases)('%s in %s keeps the focus through %s', async (_, lang, __, selector, scenario, reach, redraw) => {
    const l = await open({ scenario, languages: [lang] });
    const { page } = l;
    const focused = () => page.evaluate((sel) => document.activeElement === document.querySelector(sel), selector);
    await page.locator('.main-button:not(:disabled)').waitFor();
    await reach(l);
    expect(await focused()).toBe(true);
    await redraw(l, lang);
    expect(await focused()).toBe(true);
    expect(await focusReport(page)).toMatchObject({ shown: true, clippedBy: [] });
  });
});

describe('the focus on "Check for updates"', () => {
  const faint = (page) =>
    page.evaluate(() => {
      const probe = document.body.appendChild(document.createElement('span'));
      probe.style.color = 'var(--faint)';
      const color = getComputedStyle(probe).color;
      probe.remove();
      return color;
    });

  // The ways to press the button while it checks; none starts a second check.
  const presses = [
    ['Enter', (page) => page.keyboard.press('Enter')],
    ['Space', (page) => page.keyboard.press(' ')],
    ['a click', async (page) => {
      const box = await page.locator('.check').boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    }],
  ];
  const cases = ['fr', 'en'].flatMap((lang) => presses.map(([how, press]) => [lang, how, press]));

  test.each(cases)('in %s it keeps the focus while it checks and after; %s meanwhile starts nothing', async (lang, _, pressAgain) => {
    const l = await open({ scenario: f.firstStart({ fetch_remote: [{ reply: f.catalogue() }, { hold: true }] }), languages: [lang] });
    const { page } = l;
    const t = TEXTS[lang];
    await page.locator('.main-button:not(:disabled)').waitFor();
    await expect.poll(() => page.locator('.check').textContent()).toBe(t['links.check']);
    expect(await tabTo(page, '.check')).toBeGreaterThan(0);
    await page.keyboard.press('Enter');
    await l.waitPending('fetch_remote');
    await expect.poll(() => focusAt(page)).toBe(`button.link-button ${t['links.checking']}`);
    expect(await page.locator('.check').isDisabled()).toBe(true);

    await pressAgain(page);
    expect(await focusAt(page)).toBe(`button.link-button ${t['links.checking']}`);
    expect((await l.calls('fetch_remote')).length).toBe(2);
    expect((await l.calls('detect_installed')).length).toBe(2);
    // It looks disabled, the pointer over it included (its colour changes smoothly).
    const faintColor = await faint(page);
    await expect.poll(() => page.locator('.check').evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).cursor])).toEqual([faintColor, 'default']);

    await l.resolve('fetch_remote', f.catalogue());
    await expect.poll(() => focusAt(page)).toBe(`button.link-button ${t['links.check']}`);
    expect(await page.locator('.check').isDisabled()).toBe(false);
    expect(await focusReport(page)).toMatchObject({ shown: true, clippedBy: [] });
    expect((await l.calls('fetch_remote')).length).toBe(2);
    await page.keyboard.press('Shift+Tab');
    expect(await focusAt(page)).toBe(`button.link-button ${t['links.site']}`);
  });
});

describe('focus rings', () => {
  const legacy = { version: '0.7.0', path: '/Applications/NORVA 7316.app' };
  const LINKED = Array.from({ length: 30 }, (_, i) => `[Link ${i + 1}](https://updates.norva7316.com/n/${i}) at the start of a line, then words.`).join('\n');
  const crowded = f.firstStart({
    launcher_info: { reply: f.info({ installed: f.installed('0.9.2'), legacy, webview2Missing: true }) },
    detect_installed: { reply: f.gameState({ installed: f.installed('0.9.2'), legacy }) },
    fetch_remote: {
      reply: f.catalogue({ manifest: f.manifest({ notes: { fr: LINKED, en: LINKED }, launcher: { version: '0.4.0', downloads: { macos: null, windows: null } } }) }),
    },
  });
  const sevenCards = f.firstStart({ fetch_remote: { reply: f.catalogue({ news: Array.from({ length: 7 }, (_, i) => ({ ...f.NEWS[i % f.NEWS.length], date: `2025-03-1${i}` })) }) } });
  const articleWithLinks = f.firstStart({ fetch_remote: { reply: f.catalogue({ news: [{ ...f.NEWS[0], body: { fr: LINKED, en: LINKED } }] }) } });
  const screens = [
    ['the main screen', crowded, null, undefined],
    ['an error', longDetail, '.main-button', undefined],
    ['the article', articleWithLinks, '.card', undefined],
    ['the settings', f.firstStart(), '.gear', { width: 960, height: 440 }],
    ['seven news cards', sevenCards, null, { width: 960, height: 600 }],
  ];
  const cases = ['fr', 'en'].flatMap((lang) => screens.map(([screen, ...rest]) => [screen, lang, ...rest]));

  test.each(cases)('on %s in %s every Tab stop draws its ring whole', async (_, lang, scenario, click, size) => {
    const l = await open({ scenario, languages: [lang], size });
    const { page } = l;
    await page.locator('.main-button').waitFor();
    if (click) await page.locator(click).first().click();
    await page.evaluate(report);
    const seen = new Map();
    for (let i = 0; i < 80; i += 1) {
      await page.keyboard.press('Tab');
      const r = await page.evaluate(() => window.__focusReport());
      if (!r) continue;
      if (seen.has(r.name)) break;
      seen.set(r.name, r);
    }
    const faults = [...seen.values()].filter((r) => !r.shown || r.clippedBy.length > 0);
    expect(faults).toEqual([]);
    // Among them, the language switch, a card, the links of the notes and the boxes that scroll.
    const names = [...seen.keys()].join('\n');
    if (_ === 'seven news cards') expect([...seen.keys()].filter((n) => n.startsWith('button.card'))).toHaveLength(7);
    for (const [screen, part] of [['the main screen', 'button.on'], ['the main screen', 'button.card'], ['the main screen', 'a. "Link 1"'], ['the main screen', 'div.notes'], ['an error', 'code.alert-detail'], ['the article', 'div.dialog.article']]) {
      if (screen === _) expect(names).toContain(part);
    }
  });
});

describe('axe', () => {
  const axe = readFileSync(new URL('../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
  const run = async (page) => {
    await page.evaluate(axe);
    return page.evaluate(async () => {
      const result = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } });
      return {
        violations: result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`),
        scrollRule: [...result.passes, ...result.violations].some((r) => r.id === 'scrollable-region-focusable'),
      };
    });
  };
  test.each(['fr', 'en'])('finds nothing with overflowing notes and an overflowing error detail, in %s', async (lang) => {
    const l = await open({ scenario: longNotes({ launch_game: { error: { key: 'err.launch', detail: LONG } }, launcher_info: { reply: f.info({ installed: f.installed('0.9.4') }) }, detect_installed: { reply: f.gameState({ installed: f.installed('0.9.4') }) } }), languages: [lang] });
    const { page } = l;
    await page.locator('.main-button').click();
    await page.locator('.alert-detail').waitFor();
    const found = await run(page);
    expect(found.scrollRule).toBe(true);
    expect(found.violations).toEqual([]);
  });
});
