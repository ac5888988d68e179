import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';
import { TEXTS } from './texts.js';

const here = dirname(fileURLToPath(import.meta.url));
const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('the text table', () => {
  test('both languages have the same 121 keys, none empty', () => {
    const fr = Object.keys(TEXTS.fr);
    expect(fr).toHaveLength(121);
    expect(Object.keys(TEXTS.en)).toEqual(fr);
    for (const lang of ['fr', 'en']) {
      for (const [key, text] of Object.entries(TEXTS[lang])) {
        expect(typeof text === 'string' && text.trim() !== '', `${lang} ${key}`).toBe(true);
      }
    }
  });

  test('both languages use the same placeholders in every text', () => {
    for (const key of Object.keys(TEXTS.fr)) {
      expect(placeholders(TEXTS.en[key]), key).toEqual(placeholders(TEXTS.fr[key]));
    }
  });

  test('every French text is French: only a name and a symbol read the same in English', () => {
    const same = Object.keys(TEXTS.fr).filter((key) => TEXTS.fr[key] === TEXTS.en[key]);
    expect(same).toEqual(['tag.alpha', 'unit.per_sec']);
  });

  test('French quotation marks hold their word with non-breaking spaces', () => {
    const quoted = Object.entries(TEXTS.fr).filter(([, text]) => text.includes('«'));
    expect(quoted.map(([key]) => key)).toEqual(['integrity.body', 'integrity.damaged']);
    for (const [key, text] of quoted) {
      expect(text, key).not.toMatch(/«(?!\u00a0)|(?<!\u00a0)»/);
      expect(text, key).toContain('«\u00a0Réparer\u00a0»');
    }
  });

    test('every error key the shell can send has a text', () => {
    const keys = [
      'err.network', 'err.http_status', 'err.manifest_invalid', 'err.manifest_schema', 'err.news_invalid',
      'err.url_rejected', 'err.no_download', 'err.platform_unsupported', 'err.disk', 'err.permission',
      'err.checksum', 'err.size_mismatch', 'err.resume', 'err.cancelled', 'err.no_integrity',
      'err.integrity_manifest', 'err.integrity', 'err.archive', 'err.game_running', 'err.clock',
      'err.api_refused', 'err.need_network', 'err.install_check', 'err.not_installed', 'err.launch',
      'err.busy', 'err.open', 'err.internal',
    ];
    for (const key of keys) expect(TEXTS.en[key], key).toBeTruthy();
  });

  test('every key written literally in the page exists', () => {
    const used = new Set();
    for (const name of readdirSync(here)) {
      if (!/\.(js|jsx)$/.test(name) || name.includes('.test.')) continue;
      const src = readFileSync(join(here, name), 'utf8');
      for (const m of src.matchAll(/['"`]((?:brand|news|tag|panel|status|action|integrity|legacy|webview2|phase|progress|unit|offline|note|launcher|links|settings|after|err)\.[a-z_0-9.]+)['"`]/g)) {
        used.add(m[1]);
      }
    }
    expect(used.size).toBeGreaterThan(60);
    for (const key of used) expect(TEXTS.fr[key], key).toBeDefined();
  });
});
