import { describe, expect, test } from 'vitest';
import { setLanguage } from './i18n.js';
import { balanced, isolated, tip } from './outside.jsx';

const [LRE, RLE, PDF, LRO, RLO, LRI, RLI, FSI, PDI] = ['\u202a', '\u202b', '\u202c', '\u202d', '\u202e', '\u2066', '\u2067', '\u2068', '\u2069'];

describe('balanced', () => {
  test.each([
    ['a text without marks', 'BETA', 'BETA'],
    ['an override left open', `${RLO} BETA`, `${RLO} BETA${PDF}`],
    ['an embedding left open', `${RLE}x`, `${RLE}x${PDF}`],
    ['an isolate left open', `${RLI}x`, `${RLI}x${PDI}`],
    ['everything left open, closed innermost first', `${LRI}a${RLO}b${FSI}c${LRE}d`, `${LRI}a${RLO}b${FSI}c${LRE}d${PDF}${PDI}${PDF}${PDI}`],
    ['pairs already closed', `${LRO}a${PDF}${RLI}b${PDI}`, `${LRO}a${PDF}${RLI}b${PDI}`],
    ['a pop of an isolate with nothing open', `a${PDI}${RLO}b`, `a${RLO}b${PDF}`],
    ['a pop of an embedding with nothing open', `${PDF}a`, 'a'],
    ['a pop of an embedding across an isolate', `${RLE}${RLI}${PDF}x`, `${RLE}${RLI}x${PDI}${PDF}`],
    ['an isolate pop closes the embeddings inside it', `${RLI}${RLO}a${PDI}b`, `${RLI}${RLO}a${PDI}b`],
  ])('%s', (_, text, expected) => {
    expect(balanced(text)).toBe(expected);
  });
});

describe('texts for attributes', () => {
  test('an outside text is isolated and balanced', () => {
    expect(isolated(`99.0.0-${RLO} NEW`)).toBe(`${FSI}99.0.0-${RLO} NEW${PDF}${PDI}`);
  });
  test.each([
    ['en', 'Play version \u2068x\u202e1\u202c\u2069'],
    ['fr', 'Jouer à la version \u2068x\u202e1\u202c\u2069'],
  ])('each value of a sentence is isolated, the page’s words are not (%s)', (lang, expected) => {
    setLanguage(lang);
    expect(tip('action.play_anyway', { version: `x${RLO}1` })).toBe(expected);
  });
});
