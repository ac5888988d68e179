import { describe, expect, test } from 'vitest';
import { keyOf } from './keys.js';

describe('keyOf', () => {
  test.each([
    ['Tab', 'Tab', 'Tab', 'Tab'],
    ['Shift+Tab of WebKitGTK', 'Unidentified', 'Tab', 'Tab'],
    ['Escape with no key name', 'Unidentified', 'Escape', 'Escape'],
    ['PageDown with no key name', 'Unidentified', 'PageDown', 'PageDown'],
    ['Home of the numeric pad', 'Home', 'Numpad7', 'Home'],
    ['a letter of another layout', 'a', 'KeyQ', 'a'],
    ['a press with no code', 'Tab', '', 'Tab'],
  ])('%s', (_, key, code, named) => {
    expect(keyOf({ key, code })).toBe(named);
  });
});
