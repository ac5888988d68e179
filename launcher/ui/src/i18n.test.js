import { afterEach, describe, expect, test } from 'vitest';
import { detectLanguage, language, languageOf, localized, setLanguage, translate } from './i18n.js';
import { TEXTS } from './texts.js';

afterEach(() => setLanguage('fr'));

describe('translate', () => {
  test.each([
    ['en', 'launcher.update', { version: '1.2.0' }, 'A new launcher version is available (1.2.0).'],
    ['fr', 'launcher.update', { version: '1.2.0' }, 'Une nouvelle version du lanceur est disponible (1.2.0).'],
    ['en', 'progress.of', { a: '1 MB', b: '2 MB' }, '1 MB of 2 MB'],
    ['en', 'integrity.body', { n: 12 }, 'The game was not started: 12 file(s) do not match the signed release. “Repair” restores the original files.'],
    ['en', 'action.play', { unused: 'x' }, 'Play'],
    ['en', 'progress.files', { a: 0, b: 0 }, '0 / 0 files'],
    ['en', 'err.nope', undefined, 'err.nope'],
    ['fr', 'err.nope', undefined, 'err.nope'],
    ['en', 'action.play_anyway', undefined, 'Play version {version}'],
  ])('%s %s %j', (lang, key, params, expected) => {
    setLanguage(lang);
    expect(translate(key, params)).toBe(expected);
  });

  test('every occurrence of a placeholder is replaced', () => {
    TEXTS.fr['test.twice'] = '{x} et {x}';
    try {
      setLanguage('en');
      // Missing in English: the French text, filled in.
      expect(translate('test.twice', { x: 1 })).toBe('1 et 1');
    } finally {
      delete TEXTS.fr['test.twice'];
    }
  });

  test('a replacement that looks like a placeholder is not replaced again', () => {
    setLanguage('en');
    expect(translate('progress.of', { a: '{b}', b: 'B' })).toBe('{b} of B');
  });
});

describe('localized', () => {
  test.each([
    ['fr', { fr: 'Bonjour', en: 'Hello' }, 'Bonjour'],
    ['en', { fr: 'Bonjour', en: 'Hello' }, 'Hello'],
    ['en', { fr: 'Bonjour', en: '' }, 'Bonjour'],
    ['fr', { fr: '', en: 'Hello' }, 'Hello'],
    ['en', { fr: 'Bonjour' }, 'Bonjour'],
    ['fr', { fr: '', en: '' }, ''],
    ['fr', {}, ''],
    ['fr', null, ''],
    ['en', undefined, ''],
    ['en', 'Hello', ''],
    ['en', { fr: 5, en: null }, ''],
    ['en', { fr: ' ', en: '' }, ' '],
  ])('%s %j → %j', (lang, pair, expected) => {
    setLanguage(lang);
    expect(localized(pair)).toBe(expected);
  });
});

describe('detectLanguage', () => {
  test.each([
    [['de-DE', 'fr-CA'], 'de-DE', 'fr'],
    [['de-DE'], 'de-DE', 'en'],
    [['EN-us', 'fr'], 'EN-us', 'en'],
    [['FR'], 'FR', 'fr'],
    [[], 'fr-BE', 'fr'],
    [[], 'de', 'en'],
    [[], '', 'en'],
    [['es', 'it', 'en-AU'], 'es', 'en'],
    [['frisian'], 'frisian', 'fr'],
  ])('languages %j (language %j) → %s', (languages, single, expected) => {
    expect(detectLanguage({ languages, language: single })).toBe(expected);
  });

  test('no browser information gives English', () => {
    expect(detectLanguage(undefined)).toBe('en');
  });
});

describe('language', () => {
  test('starts French and follows the settings, else the browser', () => {
    expect(language()).toBe('fr');
    expect(languageOf({ language: 'en', afterLaunch: 'keep' })).toBe('en');
    expect(languageOf({ language: 'fr' })).toBe('fr');
    expect(languageOf({ language: 'de' })).toBe(detectLanguage());
    expect(languageOf(null)).toBe(detectLanguage());
  });

  test('anything but English sets French', () => {
    expect(setLanguage('en')).toBe('en');
    expect(setLanguage('de')).toBe('fr');
  });
});
