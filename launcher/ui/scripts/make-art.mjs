// Paints the page's pictures from their sources in scripts/art and writes them to src/assets:
// the background picture (JPEG) and the 64 × 64 application icon (PNG). Run `npm run art` after
// changing a source; the results are committed. `--preview DIR` also writes PNG previews there.

import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../e2e/chromium.js';

const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, '..', 'src', 'assets');
const previewAt = process.argv.indexOf('--preview');
const previewDir = previewAt > 0 ? process.argv[previewAt + 1] : null;

const HERO_W = 1920;
const HERO_H = 1200;

function dataUrlBytes(url) {
  return Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
}

const browser = await launchChromium();
try {
  const page = await browser.newPage({ width: 800, height: 600 });
  const heroSource = readFileSync(join(here, 'art', 'hero.js'), 'utf8').replace(/^export /gm, '');
  const iconSource = readFileSync(join(here, 'art', 'icon.svg'), 'utf8');
  await page.setContent(`<canvas id="hero" width="${HERO_W}" height="${HERO_H}"></canvas>`);
  await page.addScriptTag({ content: heroSource });
  const hero = await page.evaluate(() => {
    paintAll();
    const c = document.getElementById('hero');
    return { jpeg: c.toDataURL('image/jpeg', 0.86), png: c.toDataURL('image/png') };
  });
  const icon = await page.evaluate(async (svg) => {
    const img = new Image();
    img.src = `data:image/svg+xml;base64,${btoa(svg)}`;
    await img.decode();
    const out = {};
    for (const size of [64, 256]) {
      const c = document.createElement('canvas');
      c.width = size;
      c.height = size;
      c.getContext('2d').drawImage(img, 0, 0, size, size);
      out[size] = c.toDataURL('image/png');
    }
    return out;
  }, iconSource);

  mkdirSync(assets, { recursive: true });
  writeFileSync(join(assets, 'hero.jpg'), dataUrlBytes(hero.jpeg));
  writeFileSync(join(assets, 'icon-64.png'), dataUrlBytes(icon[64]));
  if (previewDir) {
    mkdirSync(previewDir, { recursive: true });
    writeFileSync(join(previewDir, 'hero-preview.png'), dataUrlBytes(hero.png));
    writeFileSync(join(previewDir, 'icon-preview.png'), dataUrlBytes(icon[256]));
  }
  console.log(`hero.jpg ${dataUrlBytes(hero.jpeg).length} bytes, icon-64.png ${dataUrlBytes(icon[64]).length} bytes`);
} finally {
  await browser.close();
}
