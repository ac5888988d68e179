import { afterEach, describe, expect, test } from 'vitest';
import { formatDate, formatDateTime, formatDuration, formatPercent, formatSize, formatSpeed } from './format.js';
import { setLanguage } from './i18n.js';

const NNBSP = '\u202f'; // the French grouping separator

afterEach(() => setLanguage('fr'));

describe('formatSize', () => {
  test.each([
    ['en', 0, '0 B'],
    ['en', 1023, '1,023 B'],
    ['en', 1024, '1 KB'],
    ['en', 1536, '2 KB'],
    ['en', 1_048_575, '1,024 KB'],
    ['en', 1_572_864, '1.5 MB'],
    ['en', 1_073_741_824, '1.00 GB'],
    ['en', 2_684_354_560, '2.50 GB'],
    ['en', 'not a number', '0 B'],
    ['fr', 1023, `1${NNBSP}023 o`],
    ['fr', 1536, '2 Ko'],
    ['fr', 1_572_864, '1,5 Mo'],
    ['fr', 1_073_741_824, '1,00 Go'],
  ])('%s %j → %j', (lang, bytes, expected) => {
    setLanguage(lang);
    expect(formatSize(bytes)).toBe(expected);
  });
});

describe('formatSpeed', () => {
  test.each([
    ['en', 48_234_496, '46.0 MB/s'],
    ['fr', 512, '512 o/s'],
  ])('%s %j → %j', (lang, rate, expected) => {
    setLanguage(lang);
    expect(formatSpeed(rate)).toBe(expected);
  });
});

describe('formatDuration', () => {
  test.each([
    [0, '0 s'],
    [59.4, '59 s'],
    [59.6, '1 min 00 s'],
    [61, '1 min 01 s'],
    [3599, '59 min 59 s'],
    [3600, '1 h 00 min'],
    [3725, '1 h 02 min'],
    [90061, '25 h 01 min'],
    [-5, '0 s'],
    [null, '0 s'],
    [Number.NaN, '0 s'],
  ])('%j → %j', (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected);
  });
});

describe('formatDate', () => {
  test.each([
    ['en', '2025-03-14', false, '14 March 2025'],
    ['en', '2025-03-14', true, '14 Mar 2025'],
    ['fr', '2024-09-01', false, '1 septembre 2024'],
    ['fr', '2024-09-01', true, '1 sept. 2024'],
    ['en', '2025-03-14T23:30:00+05:00', false, '14 March 2025'], // the date part alone
    ['en', '2025-02-30', false, '2025-02-30'], // no such day
    ['en', 'Spring 2025', false, 'Spring 2025'],
    ['en', '14/03/2025', true, '14/03/2025'],
    ['en', '', false, ''],
    ['en', null, false, ''],
  ])('%s %j short=%j → %j', (lang, text, short, expected) => {
    setLanguage(lang);
    expect(formatDate(text, short)).toBe(expected);
  });
});

describe('formatDateTime', () => {
  // The tests run with TZ=UTC.
  test.each([
    ['en', 1741960800, '14 March at 14:00'],
    ['fr', 1741960800, '14 mars à 14:00'],
    ['fr', 1736295000, '8 janvier à 00:10'],
  ])('%s %j → %j', (lang, seconds, expected) => {
    setLanguage(lang);
    expect(formatDateTime(seconds)).toBe(expected);
  });
});

describe('formatPercent', () => {
  test.each([
    [0, '0 %'],
    [41.6, '42 %'],
    [99.4, '99 %'],
    [100, '100 %'],
  ])('%j → %j', (value, expected) => {
    expect(formatPercent(value)).toBe(expected);
  });
});
