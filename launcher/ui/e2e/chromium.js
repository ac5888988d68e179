// Debian's Chromium, driven headless through playwright-core: no browser of its own is ever
// downloaded. Each launch starts from a fresh, empty profile folder (the driver makes one and
// removes it when the browser closes), and each page gets a browser context of its own.

import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// How long a wait may take before it counts as a hang: far beyond what a busy machine needs.
const PATIENCE = 120_000;

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchChromium() {
  let browser;
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS, timeout: PATIENCE });
  } catch (e) {
    throw new Error(`cannot start Chromium at ${CHROMIUM}: ${e.message}`);
  }
  return {
    // A fresh context (no cookies, storage or clock shared with any other) with one page.
    async newPage({ width = 1100, height = 680, reducedMotion } = {}) {
      const context = await browser.newContext({
        viewport: { width, height },
        locale: 'en-GB',
        timezoneId: 'UTC',
        reducedMotion,
      });
      const page = await context.newPage();
      // Every wait of the driver (for an element, a function, a load) ends only at a hang; the
      // test's own limit is longer still.
      page.setDefaultTimeout(PATIENCE);
      page.once('close', () => context.close().catch(() => {}));
      return page;
    },
    close: () => browser.close(),
  };
}
