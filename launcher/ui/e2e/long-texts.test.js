// Release notes and news of any size and any marks: the page draws a bounded part of each.

import { describe, expect, test } from 'vitest';
import { BOUNDS } from '../src/bounded.js';
import { CUT_MARK, DRAWN } from '../src/markdown.js';
import { SUMMARY_CHARS, TITLE_CHARS } from '../src/News.jsx';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();

// Well past every budget, and small enough to hand to the stand-in shell quickly.
const LENGTH = 512 * 1024;
const repeated = (unit) => unit.repeat(Math.ceil(LENGTH / unit.length));

// What the page drew of a text: its elements, the length of its text, how it ends.
function drawn(page, selector) {
  return page.locator(selector).evaluate((e) => ({
    elements: e.querySelectorAll('*').length,
    length: e.textContent.length,
    end: e.textContent.slice(-1),
  }));
}

function hostileScenario(text) {
  const item = {
    id: 'h',
    date: '2025-03-14',
    tag: 'update',
    title: { fr: text, en: text },
    body: { fr: text, en: text },
    image: null,
    link: null,
  };
  return f.firstStart({
    fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ notes: { fr: text, en: text } }), news: [item] }) },
  });
}

describe('notes and news of any size', () => {
  test.each([
    ['bold runs', '**a** '],
    ['links', '[a](https://x.test/a) '],
    ['unclosed marks', '**[a'],
    ['plain words', 'word '],
    ['line breaks', 'a\n'],
    ['bold runs across line breaks', '**a\nb** '],
  ])('%s are drawn within the budget, with the cut shown', async (_, unit) => {
    const l = await open({ scenario: hostileScenario(repeated(unit)) });
    const { page } = l;
    await page.locator('.notes-body').waitFor();
    const within = { elements: DRAWN.elements, length: DRAWN.chars + CUT_MARK.length };
    for (const d of [await drawn(page, '.notes-body'), await drawn(page, '.card-title'), await drawn(page, '.card-summary')]) {
      expect(d.end).toBe(CUT_MARK);
      expect(d.elements).toBeLessThanOrEqual(within.elements);
      expect(d.length).toBeLessThanOrEqual(within.length);
    }
    expect((await drawn(page, '.card-title')).length).toBeLessThanOrEqual(TITLE_CHARS + 1);
    expect((await drawn(page, '.card-summary')).length).toBeLessThanOrEqual(SUMMARY_CHARS + 1);

    await page.locator('.card').click();
    await page.locator('.article-body').waitFor();
    const body = await drawn(page, '.article-body');
    expect(body.end).toBe(CUT_MARK);
    expect(body.elements).toBeLessThanOrEqual(within.elements);
    expect(body.length).toBeLessThanOrEqual(within.length);
    expect((await drawn(page, '.article-title')).length).toBeLessThanOrEqual(TITLE_CHARS + 1);
  });

  test('links of the drawn part open only through the launcher', async () => {
    const l = await open({ scenario: hostileScenario(repeated('see [the notes](https://x.test/n) ')) });
    const { page } = l;
    const url = page.url();
    await page.locator('.notes-body a').last().click();
    await page.locator('.card').click();
    await page.locator('.article-body a').nth(500).click();
    await l.waitForCalls('open_external', 2);
    expect((await l.calls('open_external')).map((c) => c.args.url)).toEqual(['https://x.test/n', 'https://x.test/n']);
    expect(page.url()).toBe(url);
  });

  test('short notes and articles are drawn whole and unchanged', async () => {
    const l = await open({ scenario: f.firstStart() });
    const { page } = l;
    const notes = page.locator('.notes-body');
    await notes.waitFor();
    expect(await notes.evaluate((e) => e.innerHTML)).toBe(
      '<p class="selectable"><strong>Orbis Shipyards</strong>: the orbital docks reopen, with three new hull modules.</p>' +
        '<p class="selectable">- Jumps between systems are 30% faster.<br>- Fixed a hang when loading older saves.</p>' +
        '<p class="selectable">Full notes in <a href="https://updates.norva7316.com/notes/0.9.4" ' +
        'title="https://updates.norva7316.com/notes/0.9.4">the devlog</a>.</p>',
    );
    expect(await page.locator('.card-title').allTextContents()).toEqual(f.NEWS.map((n) => n.title.en));
    expect(await page.locator('.card-summary').first().textContent()).toBe(
      'The orbital docks of Orbis welcome fleets again. Three new hull modules, faster jumps and a long list of fixes. ' +
        'Details are on the website.',
    );
    await page.locator('.card').first().click();
    expect(await page.locator('.article-body').textContent()).toBe(
      'The orbital docks of Orbis welcome fleets again. Three new hull modules, faster jumps and a long list of fixes.' +
        'Details are on the website.',
    );
  });
});

// The short texts beside the notes, each at the largest a document may hold: each is cut to its
// box's budget with the cut mark, and its box stays the size it has with a real text.
describe('every other text from the server at its largest', () => {
  const words = repeated('lorem ipsum dolor ');
  const version = `9.0.0-${repeated('rc.').slice(0, LENGTH)}`;
  const newsWith = (date) => [{ ...f.NEWS[0], date }, ...f.NEWS.slice(1)];
  const installedLong = f.installedStart(version.replace(/^9/, '0'));
  const cases = [
    ['the release date', f.firstStart({ fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ date: words }) }) } }), '.release-date', 'date', 2],
    ['a news date', f.firstStart({ fetch_remote: { reply: f.catalogue({ news: newsWith(words) }) } }), '.card:first-child .card-date', 'date', 1],
    ['the channel', f.firstStart({ fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ channel: words }) }) } }), '.channel', 'word', 1],
    ['the latest version', f.firstStart({ fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ version }) }) } }), '.versions div:last-child dd', 'word', 1],
    ['the installed version', installedLong, '.versions div:first-child dd', 'word', 1],
    ['the launcher version', f.firstStart({ fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ launcher: { version, downloads: { macos: null, windows: null } } }) }) } }), '.accent-notice p', 'word', 4],
    ['an error detail', f.installedStart('0.9.4', { launch_game: { error: { key: 'err.launch', detail: words } } }), '.alert-detail', 'detail', 3],
  ];
  const all = ['fr', 'en'].flatMap((lang) => cases.map((c) => [c[0], lang, ...c.slice(1)]));

  test.each(all)('%s in %s is cut to its box', async (_, lang, scenario, selector, kind, lines) => {
    const l = await open({ scenario, languages: [lang] });
    const { page } = l;
    if (kind === 'detail') await page.locator('.main-button').click();
    await page.locator(selector).waitFor();
    const box = await page.locator(selector).evaluate((e) => {
      const r = e.getBoundingClientRect();
      const area = e.closest('.card, .notice, .alert-box, .panel');
      const a = area.getBoundingClientRect();
      return {
        text: e.textContent,
        lines: Math.round((Math.min(r.height, e.clientHeight || r.height) - parseFloat(getComputedStyle(e).paddingTop) - parseFloat(getComputedStyle(e).paddingBottom)) / parseFloat(getComputedStyle(e).lineHeight)),
        inside: r.left >= a.left - 0.5 && r.right <= a.right + 0.5,
        sideways: [...document.querySelectorAll('.panel, .panel-body, .card, .notice, .alert-box')].filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.className),
      };
    });
    expect(box.text.includes(CUT_MARK)).toBe(true);
    expect(box.text.length).toBeLessThanOrEqual(BOUNDS[kind] + 80);
    expect(box.lines).toBeLessThanOrEqual(lines);
    expect(box.inside).toBe(true);
    expect(box.sideways).toEqual([]);
    // The notes, the main button and the check link stay in sight.
    for (const sel of ['.notes', '.main-button', '.links .check']) {
      const top = await page.locator(sel).evaluate((e) => e.getBoundingClientRect().top);
      expect(top, sel).toBeLessThan(680);
    }
  });

  test('a news date not a date runs neither out of its card nor the article', async () => {
    const l = await open({ scenario: f.firstStart({ fetch_remote: { reply: f.catalogue({ news: newsWith(words) }) } }) });
    const { page } = l;
    await page.locator('.card').first().click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const laid = await dialog.evaluate((d) => {
      const r = (sel) => d.querySelector(sel).getBoundingClientRect();
      const box = d.getBoundingClientRect();
      return {
        date: d.querySelector('.article-date').textContent,
        dateLines: Math.round(r('.article-date').height / parseFloat(getComputedStyle(d.querySelector('.article-date')).lineHeight)),
        titleShown: r('.article-title').bottom <= box.bottom && r('.article-title').top >= box.top,
        sideways: d.scrollWidth > d.clientWidth,
      };
    });
    expect(laid.date).toBe(words.slice(0, BOUNDS.date) + CUT_MARK);
    expect(laid.dateLines).toBeLessThanOrEqual(2);
    expect(laid.titleShown).toBe(true);
    expect(laid.sideways).toBe(false);
  });

  test('a date that is not a date is shown as written, a real one in the page language', async () => {
    const news = [{ ...f.NEWS[0], date: 'Printemps 2026' }, { ...f.NEWS[1], date: '2025-03-02' }];
    const l = await open({ scenario: f.firstStart({ fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ date: 'Bientôt' }), news }) } }), languages: ['fr'] });
    const { page } = l;
    await page.locator('.release-date').waitFor();
    expect(await page.locator('.release-date').textContent()).toBe('Bientôt');
    expect(await page.locator('.card-date').allTextContents()).toEqual(['Printemps 2026', '2 mars 2025']);
  });

  test('all of them at once leave the screen as it is with short texts', async () => {
    const scenario = f.installedStart(version.replace(/^9/, '0'), {
      fetch_remote: {
        reply: f.catalogue({
          manifest: f.manifest({ version, date: words, channel: words, launcher: { version, downloads: { macos: null, windows: null } } }),
          news: f.NEWS.map((n) => ({ ...n, date: words })),
        }),
      },
    });
    const geometry = async (s) => {
      const l = await open({ scenario: s });
      const { page } = l;
      await page.locator('.notes-body').waitFor();
      return page.evaluate(() => {
        const r = (sel) => document.querySelector(sel).getBoundingClientRect();
        return {
          doc: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
          panelScrolls: document.querySelector('.panel').scrollHeight > document.querySelector('.panel').clientHeight,
          cards: [...document.querySelectorAll('.card')].map((c) => [c.getBoundingClientRect().height, c.scrollHeight <= c.clientHeight]),
          notesTop: r('.notes').top < innerHeight / 2,
          mainButton: r('.main-button').bottom <= innerHeight,
        };
      });
    };
    const short = await geometry(f.installedStart('0.9.2', { fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ launcher: { version: '0.4.0', downloads: { macos: null, windows: null } } }) }) } }));
    expect(await geometry(scenario)).toEqual(short);
  });
});
