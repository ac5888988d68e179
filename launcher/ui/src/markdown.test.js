import { describe, expect, test } from 'vitest';
import { cardSummary, parseMarkdown } from './markdown.js';

// A compact written form of parsed paragraphs, to compare against expectations.
function show(paragraphs) {
  const nodes = (list) =>
    list
      .map((n) =>
        n.type === 'text'
          ? n.text.replace(/\n/g, '<br>')
          : n.type === 'bold'
            ? `<b>${nodes(n.children)}</b>`
            : `<a ${n.url}>${n.label}</a>`,
      )
      .join('');
  return paragraphs.map((p) => `<p>${nodes(p)}</p>`).join('');
}

describe('parseMarkdown', () => {
  test.each([
    ['plain', '<p>plain</p>'],
    ['one\n\ntwo', '<p>one</p><p>two</p>'],
    ['one\r\n\r\ntwo\rthree', '<p>one</p><p>two<br>three</p>'],
    ['one\n   \t \ntwo', '<p>one</p><p>two</p>'],
    ['\n\n  padded  \n\n\n\n', '<p>padded</p>'],
    ['line one\nline two', '<p>line one<br>line two</p>'],
    ['a **bold** b', '<p>a <b>bold</b> b</p>'],
    ['**a** and **b**', '<p><b>a</b> and <b>b</b></p>'],
    ['****', '<p>****</p>'],
    ['**not closed', '<p>**not closed</p>'],
    ['see [site](https://x.test/a?b=1)', '<p>see <a https://x.test/a?b=1>site</a></p>'],
    ['[plain](http://x.test)', '<p>[plain](http://x.test)</p>'],
    ['[spaced](https://x.test/a b)', '<p>[spaced](https://x.test/a b)</p>'],
    ['[two\nlines](https://x.test)', '<p>[two<br>lines](https://x.test)</p>'],
    ['**see [site](https://x.test)**', '<p><b>see <a https://x.test>site</a></b></p>'],
    ['[**label**](https://x.test)', '<p><a https://x.test>**label**</a></p>'],
    ['[a](https://x.test) **b**', '<p><a https://x.test>a</a> <b>b</b></p>'],
    ['', ''],
    ['   \n\n   ', ''],
  ])('%j', (text, expected) => {
    expect(show(parseMarkdown(text))).toBe(expected);
  });

  test('anything but a text parses to nothing', () => {
    expect(parseMarkdown(null)).toEqual([]);
    expect(parseMarkdown({ fr: 'x' })).toEqual([]);
  });

  test('a long text with many runs parses whole', () => {
    const text = 'x **b** [l](https://x.test) '.repeat(5000);
    const [p] = parseMarkdown(text);
    expect(p.filter((n) => n.type === 'bold')).toHaveLength(5000);
    expect(p.filter((n) => n.type === 'link')).toHaveLength(5000);
  });
});

describe('cardSummary', () => {
  test.each([
    ['**Three new** hulls', 'Three new hulls'],
    ['Read [the notes](https://x.test/n) now', 'Read the notes now'],
    ['Keep [this](http://x.test) as is', 'Keep [this](http://x.test) as is'],
    ['  many \n\n spaces\tand\r\nbreaks  ', 'many spaces and breaks'],
    ['**bold [link](https://x.test)**', 'bold link'],
    ['', ''],
    [undefined, ''],
  ])('%j → %j', (text, expected) => {
    expect(cardSummary(text)).toBe(expected);
  });
});
