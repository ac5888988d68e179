// The browser tests' frame: one Chromium per test file and one page that each test loads afresh
// (a test that changes the page's clock asks for a page of its own with `isolated: true`), and
// after every test the check that the page met no script error and wrote no console error.

import { afterAll, afterEach, beforeAll, expect, inject } from 'vitest';
import { launchChromium } from './chromium.js';
import { loadLauncher, openLauncher } from './harness.js';

export function useLauncher() {
  let browser;
  let shared;
  let opened = [];
  beforeAll(async () => {
    browser = await launchChromium();
    shared = await browser.newPage();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    const launchers = opened;
    opened = [];
    const problems = launchers.flatMap((l) => l.problems.filter((p) => !l.expected.some((re) => re.test(p))));
    await Promise.all(launchers.filter((l) => l.page !== shared).map((l) => l.close().catch(() => {})));
    expect(problems).toEqual([]);
  });
  return async ({ isolated = false, ...options } = {}) => {
    const url = inject('pageUrl');
    const own = isolated || opened.some((l) => l.page === shared);
    const l = own ? await openLauncher(browser, url, options) : await loadLauncher(shared, url, options);
    l.expected = [];
    opened.push(l);
    return l;
  };
}
