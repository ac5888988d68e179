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
    ['**a**b**', '<p><b>a</b>b**</p>'],
    ['***a**', '<p>*<b>a</b></p>'],
    ['**a*b**', '<p>**a*b**</p>'],
    ['**a\nb**', '<p><b>a<br>b</b></p>'],
    ['[a][b](https://x.test)', '<p>[a]<a https://x.test>b</a></p>'],
    ['[[a](https://x.test)', '<p><a https://x.test>[a</a></p>'],
    ['[](https://)', '<p><a https://></a></p>'],
    ['[a](https://x.test', '<p>[a](https://x.test</p>'],
    ['[a](https://x\u00a0y)', '<p>[a](https://x\u00a0y)</p>'],
    ['[a] (https://x.test)', '<p>[a] (https://x.test)</p>'],
    ['**[a](https://x.test**)', '<p><b>[a](https://x.test</b>)</p>'],
    ['[a**](https://x.test) **b**', '<p><a https://x.test>a**</a> <b>b</b></p>'],
    ['**[**](https://x.test)', '<p><b>[</b>](https://x.test)</p>'],
    ['one\n \t\u00a0\ntwo', '<p>one</p><p>two</p>'],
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

// The dialect's rules written as two regular expressions, the leftmost match first: plain to read
// and slow on long texts (every search may run to the end from every mark), so only for short ones.
const BOLD = /\*\*([^*]+)\*\*/;
const LINK = /\[([^\]\n]*)\]\((https:\/\/[^\s)]*)\)/;

function referenceInline(text) {
  const nodes = [];
  let rest = text;
  while (rest !== '') {
    const bold = BOLD.exec(rest);
    const link = LINK.exec(rest);
    const first = bold && (!link || bold.index < link.index) ? bold : link;
    if (!first) {
      nodes.push({ type: 'text', text: rest });
      break;
    }
    if (first.index > 0) nodes.push({ type: 'text', text: rest.slice(0, first.index) });
    if (first === bold) nodes.push({ type: 'bold', children: referenceInline(bold[1]) });
    else nodes.push({ type: 'link', label: link[1], url: link[2] });
    rest = rest.slice(first.index + first[0].length);
  }
  return nodes;
}

function referenceMarkdown(text) {
  return text
    .replace(/\r\n?/g, '\n')
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map(referenceInline);
}

function referenceSummary(text) {
  const plain = (nodes) =>
    nodes.map((n) => (n.type === 'text' ? n.text : n.type === 'bold' ? plain(n.children) : n.label)).join('');
  return plain(referenceInline(text)).replace(/\s+/g, ' ').trim();
}

// A small seeded generator, so that a failure names an input that comes back on every run.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const PIECES = [
  '[', ']', '(', ')', '*', '**', '\n', '\r', ' ', '\t', '\u00a0', '\u2028', 'a', ':', '/',
  'https://', '(https://', '](https://', 'http://', '[a', 'a)', '[a](https://a)',
];

describe('on short random texts of marks', () => {
  test('parseMarkdown and cardSummary give what the rules give', () => {
    const next = random(18);
    const seen = { bold: 0, link: 0, linkInBold: 0 };
    for (let n = 0; n < 6000; n++) {
      let text = '';
      const length = Math.floor(next() * 24);
      for (let i = 0; i < length; i++) text += PIECES[Math.floor(next() * PIECES.length)];
      const expected = referenceMarkdown(text);
      expect(parseMarkdown(text), JSON.stringify(text)).toEqual(expected);
      expect(cardSummary(text), JSON.stringify(text)).toBe(referenceSummary(text));
      for (const node of expected.flat()) {
        if (node.type === 'link') seen.link++;
        if (node.type === 'bold') seen.bold++;
        if (node.type === 'bold' && node.children.some((c) => c.type === 'link')) seen.linkInBold++;
      }
    }
    // The texts reach every form, a link inside a bold run included.
    expect(seen.bold).toBeGreaterThan(200);
    expect(seen.link).toBeGreaterThan(500);
    expect(seen.linkInBold).toBeGreaterThan(20);
  });
});

// Texts of the largest size the news feed allows, in the shapes where a parser that searches again
// from every mark spends time that grows with the square of the length (minutes at this size).
const SIZE = 2 * 1024 * 1024;

// `unit` repeated after enough "x" that the text, `tail` included, is SIZE characters long.
function hostile(unit, tail = '') {
  const count = Math.floor((SIZE - tail.length) / unit.length);
  const pad = 'x'.repeat(SIZE - tail.length - count * unit.length);
  return { pad, count, text: pad + unit.repeat(count) + tail };
}

describe('hostile texts of 2 MiB', () => {
  const plainShapes = [
    ['"[" repeated', hostile('[').text],
    ['"[a](https://" repeated', hostile('[a](https://').text],
    ['"**" repeated', hostile('**').text],
    ['"**a*b" repeated', hostile('**a*b').text],
    ['"[a" repeated, closed once by a plain URL', hostile('[a', '](http://x.test)').text],
    ['one "[" and a label without end', `[${'a'.repeat(SIZE - 1)}`],
    ['one "**" and a run without end', `**${'a'.repeat(SIZE - 2)}`],
    ['a link and a URL without end', `[a](https://${'a'.repeat(SIZE - 12)}`],
  ];
  test.each(plainShapes)('%s stays text as written', (_, text) => {
    expect(text).toHaveLength(SIZE);
    expect(parseMarkdown(text)).toEqual([[{ type: 'text', text }]]);
    expect(cardSummary(text)).toBe(text);
  }, 10000);

  test('bold runs that each hide a link opener, one close at the end', () => {
    const tail = '](https://x.test)';
    const { pad, count, text } = hostile('**[**', tail);
    expect(show(parseMarkdown(text))).toBe(`<p>${pad}${'<b>[</b>'.repeat(count)}${tail}</p>`);
    expect(cardSummary(text)).toBe(pad + '['.repeat(count) + tail);
  }, 10000);

  test('one link and one bold run as long as the text', () => {
    const url = 'https://x.test';
    const label = 'a'.repeat(SIZE - url.length - 4);
    const link = `[${label}](${url})`;
    const content = 'a'.repeat(SIZE - 4);
    const bold = `**${content}**`;
    expect([link, bold].map((t) => t.length)).toEqual([SIZE, SIZE]);
    expect(parseMarkdown(link)).toEqual([[{ type: 'link', label, url }]]);
    expect(cardSummary(link)).toBe(label);
    expect(parseMarkdown(bold)).toEqual([[{ type: 'bold', children: [{ type: 'text', text: content }] }]]);
    expect(cardSummary(bold)).toBe(content);
  }, 10000);

  test('line breaks and white space without a blank line, then blank lines only', () => {
    const { pad, count, text } = hostile('\n \t\u00a0x');
    const [paragraph, ...rest] = parseMarkdown(text);
    expect(rest).toEqual([]);
    expect(paragraph).toEqual([{ type: 'text', text }]);
    expect(cardSummary(text)).toBe(pad + ' x'.repeat(count));
    const blank = hostile('\n \r\n\t');
    expect(parseMarkdown(blank.text)).toEqual([[{ type: 'text', text: blank.pad }]]);
    expect(cardSummary(blank.text)).toBe(blank.pad);
  }, 10000);
});
