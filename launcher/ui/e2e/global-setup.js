// Before the browser tests: build the page as the launcher embeds it and serve it on 127.0.0.1.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { CHROMIUM } from './chromium.js';
import { serveStatic } from './static-server.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

export default async function setup(project) {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/setup (Debian package chromium)`);
  }
  // Built into a folder of its own, so that a test run never touches dist/.
  const out = mkdtempSync(join(tmpdir(), 'norva-ui-dist-'));
  await build({
    root,
    logLevel: 'warn',
    configFile: join(root, 'vite.config.js'),
    build: { outDir: out, emptyOutDir: true },
  });
  const server = await serveStatic(out);
  project.provide('pageUrl', server.url);
  return async () => {
    await server.close();
    rmSync(out, { recursive: true, force: true });
  };
}
