// Paints the page's pictures from their sources in scripts/art and writes them to src/assets:
// the background picture (JPEG), its blurred copy that shows through the glass panels (a small
// JPEG: a blurred picture needs few pixels), and the 64 × 64 application icon (PNG). With
// `--soft-only`, only the blurred copy is made again, from the committed background picture. Run `npm run art` after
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
// The blurred copy: a quarter of the size, blurred by what the glass's 16 px blur is at that
// scale (the picture is shown about 0.6 times its size).
const SOFT_W = 480;
const SOFT_H = 300;
const SOFT_BLUR = 7;
const softOnly = process.argv.includes('--soft-only');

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
  const hero = softOnly
    ? { jpeg: `data:image/jpeg;base64,${readFileSync(join(assets, 'hero.jpg')).toString('base64')}` }
    : await page.evaluate(() => {
        paintAll();
        const c = document.getElementById('hero');
        return { jpeg: c.toDataURL('image/jpeg', 0.86), png: c.toDataURL('image/png') };
      });
  const soft = await page.evaluate(
    async ({ url, w, h, blur }) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      const small = document.createElement('canvas');
      small.width = w;
      small.height = h;
      small.getContext('2d').drawImage(img, 0, 0, w, h);
      const out = document.createElement('canvas');
      out.width = w;
      out.height = h;
      const ctx = out.getContext('2d');
      // Drawn a little larger than the frame, so that the blur finds picture beyond the edges.
      const m = blur * 3;
      ctx.drawImage(small, -m, -m, w + 2 * m, h + 2 * m);
      ctx.filter = `blur(${blur}px) saturate(130%)`;
      ctx.drawImage(out, 0, 0);
      return out.toDataURL('image/jpeg', 0.8);
    },
    { url: hero.jpeg, w: SOFT_W, h: SOFT_H, blur: SOFT_BLUR },
  );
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
  writeFileSync(join(assets, 'hero-soft.jpg'), dataUrlBytes(soft));
  if (!softOnly) {
    writeFileSync(join(assets, 'hero.jpg'), dataUrlBytes(hero.jpeg));
    writeFileSync(join(assets, 'icon-64.png'), dataUrlBytes(icon[64]));
  }
  if (previewDir && !softOnly) {
    mkdirSync(previewDir, { recursive: true });
    writeFileSync(join(previewDir, 'hero-preview.png'), dataUrlBytes(hero.png));
    writeFileSync(join(previewDir, 'icon-preview.png'), dataUrlBytes(icon[256]));
  }
  console.log(
    `hero.jpg ${dataUrlBytes(hero.jpeg).length} bytes, hero-soft.jpg ${dataUrlBytes(soft).length} bytes, icon-64.png ${dataUrlBytes(icon[64]).length} bytes`,
  );
} finally {
  await browser.close();
}
