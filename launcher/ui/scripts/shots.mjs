// Screenshots of the page's main states at the window's opening size and at its minimum size,
// for looking at the page as a person would. Usage: npm run shots [-- OUT_DIR] (default
// /tmp/ui-shots). Builds the page into a temporary folder first; never writes into the repository.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchChromium } from '../e2e/chromium.js';
import * as f from '../e2e/fixtures.js';
import { openLauncher } from '../e2e/harness.js';
import { serveStatic } from '../e2e/static-server.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const outDir = resolve(process.argv[2] ?? '/tmp/ui-shots');
const SIZES = [
  { width: 1100, height: 680 },
  { width: 960, height: 600 },
];

const legacy = { version: '0.7.0', path: '/Applications/NORVA 7316.app' };
const launcherRelease = {
  version: '0.4.0',
  downloads: { macos: { url: `${f.SERVER}launch/launcher/NORVA-7316-Launcher-0.4.0.dmg`, sha256: 'cd'.repeat(32), size: 9_000_000 }, windows: null },
};

// Each state: a scenario, the browser's languages, and what to do before the picture.
const STATES = {
  'install-en': { scenario: f.firstStart() },
  'install-fr': { scenario: f.firstStart(), languages: ['fr-FR', 'fr'] },
  loading: { scenario: f.firstStart({ fetch_remote: { hold: true }, detect_installed: { hold: true } }) },
  downloading: {
    scenario: f.firstStart({ install_game: { hold: true } }),
    async act(l) {
      await l.page.getByRole('button', { name: 'Install' }).click();
      await l.waitPending('install_game');
      await l.progress('install_game', f.download(1_127_428_915, 2_684_354_560, 48_234_496, 512));
    },
  },
  'downloading-fr': {
    scenario: f.firstStart({ install_game: { hold: true } }),
    languages: ['fr-FR'],
    async act(l) {
      await l.page.getByRole('button', { name: 'Installer' }).click();
      await l.waitPending('install_game');
      await l.progress('install_game', f.download(1_127_428_915, 2_684_354_560, 1_047_000, 3725));
    },
  },
  'checking-files': {
    scenario: f.installedStart('0.9.4', { launch_game: { hold: true } }),
    async act(l) {
      await l.page.getByRole('button', { name: 'Play' }).click();
      await l.waitPending('launch_game');
      await l.progress('launch_game', { phase: 'integrity', received: 731, total: 2048, bytesPerSec: 0, etaSecs: null });
    },
  },
  'update-legacy-launcher': {
    scenario: f.firstStart({
      launcher_info: { reply: f.info({ installed: f.installed('0.9.2'), legacy }) },
      detect_installed: { reply: f.gameState({ installed: f.installed('0.9.2'), legacy }) },
      fetch_remote: { reply: f.catalogue({ manifest: f.manifest({ launcher: launcherRelease }) }) },
    }),
  },
  'up-to-date': { scenario: f.installedStart('0.9.4') },
  'twelve-problems': {
    scenario: f.installedStart('0.9.4', { launch_game: { reply: { launched: false, problems: f.twelveProblems() } } }),
    async act(l) {
      await l.page.getByRole('button', { name: 'Play' }).click();
      await l.page.getByText('Game files modified or missing').waitFor();
    },
  },
  'install-error': {
    scenario: f.firstStart({
      install_game: { error: { key: 'err.checksum', detail: `expected ${'ab'.repeat(32)}, got ${'0f'.repeat(32)}` } },
    }),
    async act(l) {
      await l.page.getByRole('button', { name: 'Install' }).click();
      await l.page.getByRole('button', { name: 'Retry' }).waitFor();
    },
  },
  damaged: {
    scenario: f.firstStart({
      launcher_info: { reply: f.info({ damaged: true }) },
      detect_installed: { reply: f.gameState({ damaged: true }) },
    }),
  },
  'offline-cache': {
    scenario: f.installedStart('0.9.4', {
      fetch_remote: { reply: f.fromCache() },
    }),
  },
  'offline-nocache': {
    scenario: f.firstStart({
      fetch_remote: { reply: f.noCache() },
    }),
    languages: ['fr-FR'],
  },
  launched: {
    scenario: f.installedStart('0.9.4', { launch_game: { reply: { launched: true, problems: [] } } }),
    async act(l) {
      await l.page.getByRole('button', { name: 'Play' }).click();
      await l.page.getByText('Safe travels, Commander.').waitFor();
    },
  },
  settings: {
    scenario: f.installedStart('0.9.4', {
      launcher_info: { reply: f.info({ installed: f.installed('0.9.4'), testMode: true, baseUrl: 'http://127.0.0.1:8443/' }) },
    }),
    async act(l) {
      await l.page.getByRole('button', { name: 'Settings' }).click();
      await l.page.getByRole('dialog').waitFor();
    },
  },
  article: {
    scenario: f.installedStart('0.9.4'),
    async act(l) {
      await l.page.locator('.card').first().click();
      await l.page.getByRole('dialog').waitFor();
    },
  },
};

const out = mkdtempSync(join(tmpdir(), 'norva-ui-shots-'));
await build({ root, logLevel: 'warn', configFile: join(root, 'vite.config.js'), build: { outDir: out, emptyOutDir: true } });
const server = await serveStatic(out);
const browser = await launchChromium();
mkdirSync(outDir, { recursive: true });
const only = process.env.SHOTS;
try {
  for (const [name, state] of Object.entries(STATES)) {
    if (only && !only.split(',').includes(name)) continue;
    for (const size of SIZES) {
      const l = await openLauncher(browser, server.url, { scenario: state.scenario, languages: state.languages, size, reducedMotion: 'reduce' });
      await l.page.waitForSelector('.panel');
      if (state.act) await state.act(l);
      await l.page.waitForTimeout(400);
      const file = join(outDir, `${name}-${size.width}x${size.height}.png`);
      await l.page.screenshot({ path: file });
      if (l.problems.length) console.log(`${name}: ${l.problems.join('; ')}`);
      await l.close();
    }
    console.log(`shot ${name}`);
  }
} finally {
  await browser.close();
  await server.close();
  rmSync(out, { recursive: true, force: true });
}
console.log(`screenshots in ${outDir}`);
