import { describe, expect, test } from 'vitest';
import { CUT_MARK, DRAWN, cardSummary, clipMarkdown, clipText, clippedSummary, parseMarkdown } from './markdown.js';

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

describe('clipMarkdown', () => {
  const emoji = '\u{1F600}';
  test.each([
    ['within the budget', 'ab **c** [d](https://x)', { chars: 20, elements: 3 }, '<p>ab <b>c</b> <a https://x>d</a></p>'],
    ['exactly the budget', 'abcdefghij', { chars: 10, elements: 1 }, '<p>abcdefghij</p>'],
    ['a long text', 'abcdefghijklmno', { chars: 10, elements: 9 }, '<p>abcdefghij…</p>'],
    ['bold runs', '**a** **b** **c** **d**', { chars: 99, elements: 4 }, '<p><b>a</b> <b>b</b> <b>c</b> …</p>'],
    ['line breaks', 'a\nb\nc\nd\ne', { chars: 99, elements: 4 }, '<p>a<br>b<br>c<br>d…</p>'],
    ['paragraphs', 'one\n\ntwo\n\nthree\n\nfour\n\nfive', { chars: 99, elements: 4 }, '<p>one</p><p>two</p><p>three</p><p>four…</p>'],
    ['characters in the next paragraph', 'abcde\n\nfghij', { chars: 5, elements: 9 }, '<p>abcde…</p>'],
    ['a link whose address does not fit', 'ab [l](https://x.test/long)', { chars: 10, elements: 9 }, '<p>ab …</p>'],
    ['a link whose label does not fit', '[abcdefghijkl](https://x)', { chars: 20, elements: 9 }, '<p><a https://x>abcdefghijk</a>…</p>'],
    ['a link whose label does not fit at all', 'ab [cd](https://x)', { chars: 12, elements: 9 }, '<p>ab …</p>'],
    ['a link whose label is one pair of surrogates', `[${emoji}](https://x)`, { chars: 10, elements: 9 }, '<p>…</p>'],
    ['a link with an empty label', '[](https://x) b', { chars: 10, elements: 9 }, '<p><a https://x></a> …</p>'],
    ['a bold run that does not fit', '**abcdefghijklmn** x', { chars: 10, elements: 9 }, '<p><b>abcdefghij</b>…</p>'],
    ['a link in a bold run', '**ab [cd](https://x) ef**', { chars: 13, elements: 9 }, '<p><b>ab <a https://x>c</a></b>…</p>'],
    ['pairs of surrogates', emoji.repeat(8), { chars: 9, elements: 9 }, `<p>${emoji.repeat(4)}…</p>`],
    ['no element at all', 'abc', { chars: 99, elements: 0 }, '<p>…</p>'],
  ])('%s', (_, text, budget, expected) => {
    const whole = parseMarkdown(text);
    const { paragraphs, cut } = clipMarkdown(whole, budget);
    expect(show(paragraphs)).toBe(expected);
    expect(cut).toBe(expected.endsWith(`${CUT_MARK}</p>`));
    // The parse limited to the budget gives the same drawing.
    expect(clipMarkdown(parseMarkdown(text, budget), budget)).toEqual({ paragraphs, cut });
    if (!cut) expect(paragraphs).toEqual(whole);
  });

  test('the parse limited to the budget is cut where the whole parse is, on random texts and budgets', () => {
    const next = random(22);
    for (let n = 0; n < 6000; n++) {
      const text = randomText(next, 40);
      const budget = { chars: Math.floor(next() * 40), elements: Math.floor(next() * 8) };
      expect(clipMarkdown(parseMarkdown(text, budget), budget), JSON.stringify([text, budget])).toEqual(
        clipMarkdown(parseMarkdown(text), budget),
      );
    }
  });

  // What a clipped text puts on the page: elements (paragraphs, breaks, bold runs, links) and
  // characters (texts, labels and addresses).
  function drawn(paragraphs) {
    let elements = 0;
    let chars = 0;
    const count = (list) => {
      for (const n of list) {
        if (n.type === 'text') {
          chars += n.text.length;
          elements += n.text.split('\n').length - 1;
        } else if (n.type === 'bold') {
          elements++;
          count(n.children);
        } else {
          elements++;
          chars += n.label.length + n.url.length;
        }
      }
    };
    for (const p of paragraphs) {
      elements++;
      count(p);
    }
    return { elements, chars };
  }

  test.each([
    ['bold runs', '**a** '],
    ['links', '[a](https://x.test/a) '],
    ['unclosed marks', '**[a'],
    ['plain words', 'word '],
    ['line breaks', 'a\n'],
    ['paragraphs', 'a\n\n'],
    ['bold runs of line breaks', '**\n**'],
  ])('%s of 2 MiB are drawn within the budget, the cut shown', (_, unit) => {
    const text = unit.repeat(Math.ceil(SIZE / unit.length));
    const { paragraphs, cut } = clipMarkdown(parseMarkdown(text, DRAWN));
    const { elements, chars } = drawn(paragraphs);
    expect(cut).toBe(true);
    expect(elements).toBeLessThanOrEqual(DRAWN.elements);
    expect(chars).toBeLessThanOrEqual(DRAWN.chars + CUT_MARK.length);
    expect(paragraphs.at(-1).at(-1)).toEqual({ type: 'text', text: CUT_MARK });
  });

  test('release notes of a few thousand words are drawn whole', () => {
    const paragraph =
      '**Fleet**: the docks of Orbis reopen with [three hull modules](https://updates.norva7316.com/n/1), faster jumps\n' +
      'and a long list of fixes to saves, sounds and the map of the sector, as the crews asked.';
    const text = Array.from({ length: 160 }, (_, i) => `${i}. ${paragraph}`).join('\n\n');
    expect(text.split(/\s+/).length).toBeGreaterThan(5000);
    const whole = parseMarkdown(text);
    expect(clipMarkdown(parseMarkdown(text, DRAWN))).toEqual({ paragraphs: whole, cut: false });
  });
});

describe('clippedSummary', () => {
  test.each([
    ['**Three new** hulls', 99, { chars: 99, elements: 9 }, 'Three new hulls'],
    ['**Three new** hulls', 9, { chars: 99, elements: 9 }, 'Three new…'],
    ['  many \n\n spaces\tand\r\nbreaks  ', 99, { chars: 99, elements: 9 }, 'many spaces and breaks'],
    ['one two three four', 99, { chars: 7, elements: 9 }, 'one two…'],
    ['**a** **b** **c** **d**', 99, { chars: 99, elements: 2 }, 'a b c…'],
    ['[a](https://x.test/a) and more', 99, { chars: 14, elements: 9 }, 'a…'],
    [`${' \n'.repeat(50)}word`, 99, { chars: 40, elements: 9 }, '…'],
  ])('%j, %i characters, budget %j: %j', (text, max, budget, expected) => {
    expect(clippedSummary(text, max, budget)).toBe(expected);
  });

  test('within the budget it is the card summary, cut', () => {
    const next = random(7);
    for (let n = 0; n < 3000; n++) {
      const text = randomText(next, 30);
      const max = Math.floor(next() * 30);
      expect(clippedSummary(text, max), JSON.stringify([text, max])).toBe(clipText(cardSummary(text), max));
    }
  });

  test.each([
    ['bold runs', '**a** '],
    ['bold runs of white space', '** ** '],
    ['links', '[a](https://x.test/a) '],
    ['plain words', 'word '],
    ['white space', ' \n'],
  ])('%s of 2 MiB give at most the characters asked, the cut shown', (_, unit) => {
    const summary = clippedSummary(unit.repeat(Math.ceil(SIZE / unit.length)), 600);
    expect(summary.length).toBeLessThanOrEqual(601);
    expect(summary.endsWith(CUT_MARK)).toBe(true);
  });
});

describe('clipText', () => {
  test.each([
    ['short', 5, 'short'],
    ['longer', 4, 'long…'],
    ['a\u{1F600}b', 2, 'a…'],
    [null, 3, ''],
  ])('%j cut to %i is %j', (text, max, expected) => {
    expect(clipText(text, max)).toBe(expected);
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

// A text of fewer than `most` pieces, drawn with `next`.
function randomText(next, most) {
  let text = '';
  const length = Math.floor(next() * most);
  for (let i = 0; i < length; i++) text += PIECES[Math.floor(next() * PIECES.length)];
  return text;
}

describe('on short random texts of marks', () => {
  test('parseMarkdown and cardSummary give what the rules give', () => {
    const next = random(18);
    const seen = { bold: 0, link: 0, linkInBold: 0 };
    for (let n = 0; n < 6000; n++) {
      const text = randomText(next, 24);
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

// `unit` repeated after enough "x" that the text, `tail` included, is `size` characters long.
function hostile(unit, tail = '', size = SIZE) {
  const count = Math.floor((size - tail.length) / unit.length);
  const pad = 'x'.repeat(size - tail.length - count * unit.length);
  return { pad, count, text: pad + unit.repeat(count) + tail };
}

// The shapes that must stay text as written, at any size.
const plainShapes = [
  ['"[" repeated', (size) => hostile('[', '', size).text],
  ['"[a](https://" repeated', (size) => hostile('[a](https://', '', size).text],
  ['"**" repeated', (size) => hostile('**', '', size).text],
  ['"**a*b" repeated', (size) => hostile('**a*b', '', size).text],
  ['"[a" repeated, closed once by a plain URL', (size) => hostile('[a', '](http://x.test)', size).text],
  ['one "[" and a label without end', (size) => `[${'a'.repeat(size - 1)}`],
  ['one "**" and a run without end', (size) => `**${'a'.repeat(size - 2)}`],
  ['a link and a URL without end', (size) => `[a](https://${'a'.repeat(size - 12)}`],
];

// The shapes that make many nodes.
const markedShapes = [
  ['bold runs that each hide a link opener', (size) => hostile('**[**', '](https://x.test)', size).text],
  ['bold runs', (size) => hostile('**a** ', '', size).text],
  ['links', (size) => hostile('[a](https://x.test) ', '', size).text],
  ['line breaks and white space without a blank line', (size) => hostile('\n \t\u00a0x', '', size).text],
  ['blank lines', (size) => hostile('a\n \r\n\t', '', size).text],
];

// Each 2 MiB text takes a second or two at most; the limit only stops a parser that hangs.
const HANG = 120_000;

describe('hostile texts of 2 MiB', () => {
  test.each(plainShapes.map(([name, make]) => [name, make(SIZE)]))('%s stays text as written', (_, text) => {
    expect(text).toHaveLength(SIZE);
    expect(parseMarkdown(text)).toEqual([[{ type: 'text', text }]]);
    expect(cardSummary(text)).toBe(text);
  }, HANG);

  test('bold runs that each hide a link opener, one close at the end', () => {
    const tail = '](https://x.test)';
    const { pad, count, text } = hostile('**[**', tail);
    expect(show(parseMarkdown(text))).toBe(`<p>${pad}${'<b>[</b>'.repeat(count)}${tail}</p>`);
    expect(cardSummary(text)).toBe(pad + '['.repeat(count) + tail);
  }, HANG);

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
  }, HANG);

  test('line breaks and white space without a blank line, then blank lines only', () => {
    const { pad, count, text } = hostile('\n \t\u00a0x');
    const [paragraph, ...rest] = parseMarkdown(text);
    expect(rest).toEqual([]);
    expect(paragraph).toEqual([{ type: 'text', text }]);
    expect(cardSummary(text)).toBe(pad + ' x'.repeat(count));
    const blank = hostile('\n \r\n\t');
    expect(parseMarkdown(blank.text)).toEqual([[{ type: 'text', text: blank.pad }]]);
    expect(cardSummary(blank.text)).toBe(blank.pad);
  }, HANG);
});

// The characters each reader examines in `text`, per character of it.
function readsPerChar(text) {
  const parse = { reads: 0 };
  const summary = { reads: 0 };
  parseMarkdown(text, null, parse);
  cardSummary(text, summary);
  return [parse.reads / text.length, summary.reads / text.length];
}

// The readers look at each character a few times at most (their comments say which looks), so
// the count per character is the same at every size: a reader that searched again from every
// mark would read some characters once per mark before them, and its count per character would
// grow with the length. Sizes 16 times apart: only the padding and the tail of a shape differ.
const SMALL = 4 * 1024;
const LARGE = 64 * 1024;
const READS_PER_CHAR = 8;

describe('the work of the parse grows with the length of the text alone', () => {
  test.each([...plainShapes, ...markedShapes])('%s', (_, make) => {
    const small = readsPerChar(make(SMALL));
    const large = readsPerChar(make(LARGE));
    for (const [i, reader] of ['parseMarkdown', 'cardSummary'].entries()) {
      expect(large[i], reader).toBeLessThanOrEqual(READS_PER_CHAR);
      expect(large[i], reader).toBeGreaterThanOrEqual(1);
      expect(Math.abs(large[i] - small[i]), reader).toBeLessThan(0.05);
    }
  });

  test.each(plainShapes.map(([name, make]) => [name, make(SIZE)]))('%s, at 2 MiB', (_, text) => {
    for (const reads of readsPerChar(text)) expect(reads).toBeLessThanOrEqual(READS_PER_CHAR);
  }, HANG);
});

describe('the parse with a budget reads no further than the budget takes it', () => {
  // Each shape is read as far as the budget lasts and no further, so a text of 2 MiB costs exactly
  // what one of 1 MiB does. (Only a mark's search for its close may look further, since the close
  // decides whether the mark is drawn: not in these shapes, where every mark closes nearby.)
  test.each([
    ['bold runs', '**a** '],
    ['links', '[a](https://x.test/a) '],
    ['plain words', 'word '],
    ['line breaks', 'a\n'],
    ['white space', ' \t\n x'],
    ['paragraphs', 'a\n\n'],
    ['bold runs of line breaks', '**\n**'],
  ])('%s', (_, unit) => {
    const text = (size) => unit.repeat(Math.ceil(size / unit.length));
    const reads = (size) => {
      const meter = { reads: 0 };
      const { cut } = clipMarkdown(parseMarkdown(text(size), DRAWN, meter));
      expect(cut).toBe(true);
      return meter.reads;
    };
    const half = reads(SIZE / 2);
    expect(half).toBeLessThanOrEqual(READS_PER_CHAR * (DRAWN.chars + DRAWN.elements));
    expect(reads(SIZE)).toBe(half);
  });
});

describe('the budget counts the elements of a text that has few characters in each', () => {
  // A link or a paragraph is one element of the drawing whatever its length: a text made only of
  // them is stopped by the count of elements (1000) long before its characters (40,000) run out.
  // These shapes are read about twice per character, three times at most.
  test.each([
    ['links', '[a](https://x.test/a) ', 1000],
    ['short paragraphs', 'a\n\n', 1000],
  ])('a text made only of %s is read no further than the count of elements lasts', (_, unit, most) => {
    const meter = { reads: 0 };
    const { cut } = clipMarkdown(parseMarkdown(unit.repeat(Math.ceil(SIZE / unit.length)), DRAWN, meter));
    expect(cut).toBe(true);
    expect(meter.reads).toBeLessThanOrEqual(3 * (most + 1) * unit.length);
  });
});
