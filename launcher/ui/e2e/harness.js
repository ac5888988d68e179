// Opens the built page in Chromium with the stand-in shell and gives the tests a few handles on it.

import { installFakeIpc } from './fake-ipc.js';

export class Launcher {
  constructor(page, problems) {
    this.page = page;
    // Script errors and console errors seen so far; every test expects none unless it says so.
    this.problems = problems;
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__fake.called(c), cmd);
  }

  async waitForCalls(cmd, count = 1) {
    await this.page.waitForFunction(([c, n]) => window.__fake.called(c).length >= n, [cmd, count]);
    return this.calls(cmd);
  }

  async waitPending(cmd) {
    await this.page.waitForFunction((c) => window.__fake.pending(c) > 0, cmd);
  }

  progress(cmd, record) {
    return this.page.evaluate(([c, r]) => window.__fake.progress(c, r), [cmd, record]);
  }

  resolve(cmd, value, { newest = false } = {}) {
    return this.page.evaluate(([c, v, n]) => window.__fake.resolve(c, v, n), [cmd, value ?? null, newest]);
  }

  reject(cmd, value) {
    return this.page.evaluate(([c, v]) => window.__fake.reject(c, v), [cmd, value]);
  }

  // The messages that the page wrote to the launcher log.
  async logLines() {
    return (await this.calls('frontend_log')).map((c) => `${c.args.level}|${c.args.message}`);
  }

  text(selector) {
    return this.page.locator(selector).innerText();
  }

  close() {
    return this.page.close();
  }
}

const DEFAULT_SIZE = { width: 1100, height: 680 };

// Loads the page afresh into `page` (which may have shown the page before) with a new stand-in
// shell. `scenario`: the shell's answers (fake-ipc.js); `bridge: false` opens the page as an
// ordinary browser would, without the shell; `languages`: the browser's preferred languages;
// `platform`: the system the browser says it runs on (navigator.platform), when given.
export async function loadLauncher(page, url, { scenario = {}, languages = ['en-GB', 'en'], size, bridge = true, reducedMotion = 'reduce', platform } = {}) {
  await page.goto('about:blank');
  await page.setViewportSize(size ?? DEFAULT_SIZE);
  await page.emulateMedia({ reducedMotion });
  if (!page.__launcherProblems) {
    page.__launcherProblems = [];
    page.on('pageerror', (e) => page.__launcherProblems.push(`script error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') page.__launcherProblems.push(`console error: ${m.text()}`);
    });
  }
  await page.__launcherScript?.dispose();
  page.__launcherScript = bridge ? await page.addInitScript(installFakeIpc, { scenario, languages, platform }) : null;
  page.__launcherProblems.length = 0;
  await page.goto(url);
  return new Launcher(page, page.__launcherProblems);
}

// The same in a page of its own (its own browser context, clock included).
export async function openLauncher(browser, url, options = {}) {
  const page = await browser.newPage(options.size);
  return loadLauncher(page, url, options);
}

// Presses Tab until the focus is on `selector` (at most `max` times); how many presses it took,
// or -1.
export async function tabTo(page, selector, max = 40) {
  for (let i = 1; i <= max; i += 1) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((sel) => document.activeElement === document.querySelector(sel), selector)) return i;
  }
  return -1;
}

// Where the focus is: the element's tag, first class and text (a link's trailing arrow left out),
// or the body.
export function focusAt(page) {
  return page.evaluate(() => {
    const at = document.activeElement;
    if (!at || at === document.body) return 'body';
    return `${at.tagName.toLowerCase()}.${at.classList[0]} ${at.textContent.trim().replace(/ ↗$/, '')}`;
  });
}
