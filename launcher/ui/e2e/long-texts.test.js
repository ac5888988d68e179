// Release notes and news of any size and any marks: the page draws a bounded part of each.

import { describe, expect, test } from 'vitest';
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
