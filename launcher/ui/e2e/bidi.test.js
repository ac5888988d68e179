// Texts from the server or the system, with marks that change the direction of what follows
// them, leave the page's own words around them in their order, on screen and in tooltips.

import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { TEXTS } from '../src/texts.js';
import * as f from './fixtures.js';
import { useLauncher } from './launcher-page.js';

const open = useLauncher();
const drawnOrder = readFileSync(new URL('./drawn-order.js', import.meta.url), 'utf8');

// The page's words of a text of the table: its parts between placeholders.
const wordsOf = (lang, key) => TEXTS[lang][key].split(/\{[^{}]+\}/).filter((w) => w.trim() !== '');

const MARKS = [
  ['RIGHT-TO-LEFT OVERRIDE', '\u202e'],
  ['RIGHT-TO-LEFT EMBEDDING', '\u202b'],
  ['RIGHT-TO-LEFT ISOLATE', '\u2067'],
];

function hostile(mark) {
  const legacy = { version: '0.7.0', path: `/Applications/${mark}NORVA 7316.app` };
  const installed = f.installed(`0.9.2-${mark}old`);
  return f.firstStart({
    launcher_info: { reply: f.info({ installed, legacy }) },
    detect_installed: { reply: f.gameState({ installed, legacy }) },
    fetch_remote: {
      reply: f.catalogue({
        manifest: f.manifest({
          channel: `${mark} BETA`,
          version: `0.9.4-${mark}new`,
          launcher: { version: `99.0.0-${mark} NEW`, downloads: { macos: null, windows: null } },
        }),
      }),
    },
  });
}

describe('texts from outside with direction marks', () => {
  const cases = ['fr', 'en'].flatMap((lang) => MARKS.map(([name, mark]) => [name, lang, mark]));
  test.each(cases)('%s leaves the page’s words in order, in %s', async (_, lang, mark) => {
    const l = await open({ scenario: hostile(mark), languages: [lang] });
    const { page } = l;
    await page.locator('.accent-notice').waitFor();
    await page.locator('.play-anyway').waitFor();
    await page.evaluate(drawnOrder);
    const checks = [
      ['.channel', wordsOf(lang, 'panel.channel')],
      ['.accent-notice p', [...wordsOf(lang, 'launcher.update'), TEXTS[lang]['launcher.update_link']]],
      ['.notice.legacy p', wordsOf(lang, 'legacy.body')],
    ];
    for (const [selector, words] of checks) {
      expect(await page.evaluate(([s, w]) => window.__drawnOrder(s, w), [selector, words]), selector).toEqual([]);
    }
    // A tooltip cannot hold an element: the value sits between isolate marks, its own marks closed.
    const isolated = (v) => `\u2068${v}${mark === '\u2067' ? '\u2069' : '\u202c'}\u2069`;
    expect(await page.locator('.play-anyway').getAttribute('title')).toBe(
      TEXTS[lang]['action.play_anyway'].replace('{version}', isolated(`0.9.2-${mark}old`)),
    );
    expect(await page.locator('.versions dd').evaluateAll((els) => els.map((e) => e.title))).toEqual([
      isolated(`0.9.2-${mark}old`),
      isolated(`0.9.4-${mark}new`),
    ]);
  });
});
