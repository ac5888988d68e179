import { describe, expect, test } from 'vitest';
import { bounded } from './bounded.js';
import { CUT_MARK } from './markdown.js';

// The budgets, as the boxes were drawn for them: a version or a channel 64 characters, a date 40,
// an error's detail 4000.
const word = 64;
const date = 40;
const detail = 4000;

describe('bounded', () => {
  test.each([
    ['a short version', '11.0.0-rc.1+build.20260301.fleet', 'word', '11.0.0-rc.1+build.20260301.fleet'],
    ['a text of exactly the budget', 'v'.repeat(word), 'word', 'v'.repeat(word)],
    ['one character more', 'v'.repeat(word + 1), 'word', 'v'.repeat(word) + CUT_MARK],
    ['a date that is not a date', 'Printemps 2026', 'date', 'Printemps 2026'],
    ['pages of words as a date', 'lorem ipsum '.repeat(50_000), 'date', 'lorem ipsum '.repeat(4).slice(0, date) + CUT_MARK],
    ['a surrogate pair across the cut', `${'a'.repeat(word - 1)}🚀🚀`, 'word', `${'a'.repeat(word - 1)}${CUT_MARK}`],
    ['a detail of a megabyte', 'x'.repeat(1 << 20), 'detail', 'x'.repeat(detail) + CUT_MARK],
    ['a number', 42, 'word', ''],
    ['a date of exactly the budget', 'd'.repeat(date), 'date', 'd'.repeat(date)],
    ['a detail of exactly the budget', 'x'.repeat(detail), 'detail', 'x'.repeat(detail)],
    ['null', null, 'date', ''],
  ])('%s', (_, value, kind, drawn) => {
    expect(bounded(value, kind)).toBe(drawn);
  });
});
