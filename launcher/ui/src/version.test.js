import { describe, expect, test } from 'vitest';
import { compareVersions } from './version.js';

const sign = (n) => Math.sign(n);

describe('compareVersions', () => {
  test.each([
    // a, b, sign of the result
    ['1.10.0', '1.2.0', 1],
    ['1.2.0', '1.10.0', -1],
    ['1.2.0', '1.2.0-beta', 1],
    ['1.2.0-beta', '1.2.0', -1],
    ['v1.2.0', '1.2.0', 0],
    ['V1.2', '1.2.0', 0],
    ['  1.2.0  ', '1.2.0', 0],
    ['vv1.2.0', '1.2.0', -1], // only one leading v is dropped: "v1" reads as 0
    ['1.2', '1.2.0', 0],
    ['1.2.3.9', '1.2.3', 0], // only three numbers count
    ['1.2.0-alpha', '1.2.0-beta', -1],
    ['1.2.0-beta.2', '1.2.0-beta.10', 1], // pre-releases compare as plain texts
    ['1.2.0-rc', '1.2.0-rc', 0],
    ['1.2.0+build', '1.2.0', 0], // build metadata alone is no pre-release
    ['1.2.0+build-5', '1.2.0', -1], // a hyphen anywhere makes the suffix a pre-release
    ['1.2x.3', '1.2.3', 0], // a field counts its leading digits
    ['abc', '0.0.0', 0],
    ['', '0.0.1', -1],
    ['2', '1.99.99', 1],
  ])('%j vs %j', (a, b, expected) => {
    expect(sign(compareVersions(a, b))).toBe(expected);
    expect(sign(compareVersions(b, a))).toBe(-expected || 0);
  });

  test('the first differing number gives the difference', () => {
    expect(compareVersions('1.5.0', '1.2.9')).toBe(3);
  });

  test('values that are not texts do not throw', () => {
    expect(compareVersions(null, undefined)).toBe(0);
    expect(sign(compareVersions(3, '2.9'))).toBe(1);
  });
});
