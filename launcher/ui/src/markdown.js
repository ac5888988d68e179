// The small Markdown dialect of news bodies and release notes: paragraphs at blank lines, line
// breaks inside them, **bold** runs and [label](https://…) links. Nothing else is interpreted;
// a link whose address is not HTTPS stays as written, brackets included.
//
// A parsed text is a list of paragraphs; a paragraph is a list of nodes:
//   { type: 'text', text }        text as written (may hold "\n", shown as line breaks)
//   { type: 'bold', children }    a bold run, its content parsed again (it may hold links)
//   { type: 'link', label, url }  a link, opened only through the launcher
//
// News comes from the network and may be hostile, up to the feed's size limit: the parser reads
// each character a fixed number of times, so its time grows with the length of the text alone,
// whatever marks it holds and however many of them stay unclosed.

const NEWLINE = 0x0a;
const STAR = 0x2a;
const OPEN_BRACKET = 0x5b;
const CLOSE_BRACKET = 0x5d;
const CLOSE_PAREN = 0x29;
const URL_START = '(https://';

const SPACE = /\s/;

// White space as regular expressions know it (ASCII first, the rest asked of the engine).
function isSpace(c) {
  return c === 0x20 || (c >= 0x09 && c <= 0x0d) || (c > 0x7f && SPACE.test(String.fromCharCode(c)));
}

// A search for the first character at or after a position, before `end`, that `wanted` accepts
// (`end` when there is none), reading characters through `code`. Positions must be asked in
// non-decreasing order: a character found earlier that still lies ahead is the answer again, so
// every character is read at most once however many positions are asked.
function finder(code, end, wanted) {
  let found = -1;
  return (pos) => {
    if (pos > found) {
      found = pos;
      while (found < end && !wanted(code(found))) found++;
    }
    return found;
  };
}

// How the parse reads a text: `code(i)` is the character at `i`. With a meter ({reads}), every
// character the parse looks at adds one to `reads`, however it looks (scan, search or match): the
// tests count the parse's work with it, on any machine the same.
function reader(text, meter) {
  if (!meter) return (i) => text.charCodeAt(i);
  return (i) => {
    meter.reads++;
    return text.charCodeAt(i);
  };
}

// The nodes of a range of text from `start` (see fixedRange and paragraphRange). At each position, in order, a bold run or a link that starts
// there is taken whole; the first position where one starts is the leftmost of both forms.
//   bold: "**", the characters up to the next "*" (at least one), "**"
//   link: "[", the characters up to the next "]" or line break (that must be a "]"), "(https://",
//         the characters up to the next white space or ")" (that must be a ")")
// No mark can close anywhere but at the first candidate character after it, so a failed start
// costs one answer of a finder. The finders serve the whole text: positions are asked in
// increasing order, a bold run's content included (it is read before what follows the run), and
// an answer outside the range means that the mark does not close inside it.
//
// With a budget, parsing stops once the nodes made hold more than its characters or elements: the
// nodes made until then are those of the whole parse (the last text may stop short of its end),
// and what follows is never parsed. Only a mark's search for its close may have looked further
// (the close decides whether the mark is drawn), each character at most once.
function parseRange(text, start, range, find, budget) {
  const code = find.code;
  const at = (i) => (range.has(i) ? code(i) : -1);
  const nodes = [];
  let plainFrom = start;
  let i = start;
  while (range.has(i)) {
    const c = code(i);
    let node = null;
    let after = i;
    if (c === STAR && at(i + 1) === STAR) {
      const close = find.star(i + 2);
      if (close > i + 2 && at(close) === STAR && at(close + 1) === STAR) {
        if (i > plainFrom && spend(budget, nodes, { type: 'text', text: text.slice(plainFrom, i) })) return nodes;
        plainFrom = i;
        if (budget) budget.elements--;
        node = { type: 'bold', children: parseRange(text, i + 2, fixedRange(close), find, budget) };
        after = close + 2;
      }
    } else if (c === OPEN_BRACKET) {
      const close = find.labelEnd(i + 1);
      if (at(close) === CLOSE_BRACKET && startsUrl(code, close + 1, range)) {
        const stop = find.urlEnd(close + 1 + URL_START.length);
        if (at(stop) === CLOSE_PAREN) {
          node = { type: 'link', label: text.slice(i + 1, close), url: text.slice(close + 2, stop) };
          after = stop + 1;
        }
      }
    }
    if (node === null) {
      i++;
      // A run of text longer than the budget is not read to its end.
      if (budget && i - plainFrom > budget.chars) {
        spend(budget, nodes, { type: 'text', text: text.slice(plainFrom, i) });
        return nodes;
      }
      continue;
    }
    if (i > plainFrom && spend(budget, nodes, { type: 'text', text: text.slice(plainFrom, i) })) return nodes;
    if (spend(budget, nodes, node)) return nodes;
    plainFrom = i = after;
  }
  const end = range.end();
  if (plainFrom < end) spend(budget, nodes, { type: 'text', text: text.slice(plainFrom, end) });
  return nodes;
}

// Whether "(https://" stands at `pos`, inside the range.
function startsUrl(code, pos, range) {
  if (!range.has(pos + URL_START.length - 1)) return false;
  for (let k = 0; k < URL_START.length; k++) if (code(pos + k) !== URL_START.charCodeAt(k)) return false;
  return true;
}

// Adds `node` to `nodes` and takes its cost from the budget (a bold run's element was taken when
// its content began); whether the budget is now spent. Line breaks are counted as characters only:
// the budget of the parse never runs out before that of clipMarkdown.
function spend(budget, nodes, node) {
  nodes.push(node);
  if (!budget) return false;
  if (node.type === 'text') {
    budget.chars -= node.text.length;
  } else if (node.type === 'link') {
    budget.elements--;
    budget.chars -= node.label.length + node.url.length;
  }
  return spent(budget);
}

function spent(budget) {
  return budget.chars < 0 || budget.elements < 0;
}

// The positions before `end`.
function fixedRange(end) {
  return { has: (i) => i < end, end: () => end };
}

// The search tools of one parse: the reader and the finders of the marks' closes, over the whole
// text.
function finders(code, length) {
  return {
    code,
    star: finder(code, length, (c) => c === STAR),
    labelEnd: finder(code, length, (c) => c === CLOSE_BRACKET || c === NEWLINE),
    urlEnd: finder(code, length, (c) => c === CLOSE_PAREN || isSpace(c)),
  };
}

export function parseInline(text, budget = null, meter = null) {
  const code = reader(text, meter);
  return parseRange(text, 0, fixedRange(text.length), finders(code, text.length), budget);
}

// The blank lines of a text (a line break, optional white space, a line break), found in order and
// only as far as asked. A blank line is looked for only from a line break, through the white space
// that follows it, and a run of white space that holds no second line break is passed whole: each
// character is read at most twice.
function blankLines(code, length) {
  let pos = 0; // no blank line that starts before `pos` is left to find
  let start = -1; // the start of the next blank line once found, else -1
  let after = -1; // the position after its last line break
  return {
    // The start of the next blank line if it starts before `limit`, else -1.
    before(limit) {
      while (start < 0 && pos < limit && pos < length) {
        if (code(pos) !== NEWLINE) {
          pos++;
          continue;
        }
        let last = -1;
        let j = pos + 1;
        for (let c; j < length && isSpace((c = code(j))); j++) if (c === NEWLINE) last = j;
        if (last >= 0) {
          start = pos;
          after = last + 1;
        } else {
          pos = j;
        }
      }
      return start >= 0 && start < limit ? start : -1;
    },
    found: () => start >= 0,
    // Passes the blank line found; where the text goes on after it.
    skip() {
      pos = after;
      start = -1;
      return pos;
    },
  };
}

// The paragraph that starts at `from` (a character that is not white space): it runs up to the next
// blank line or the end of the text, less the white space at its end. Its end is found only as far
// as the parse asks: whether a position lies inside is known once the characters up to it are
// read, or, in a run of white space, once the run is.
function paragraphRange(code, length, blanks, from) {
  let inside = from; // every position before it lies inside
  let end = -1; // the end, once known
  const endAt = (untrimmed) => {
    end = untrimmed;
    while (end > from && isSpace(code(end - 1))) end--;
  };
  const has = (i) => {
    if (i < inside) return true;
    if (end < 0) {
      const blank = blanks.before(i + 1);
      if (blank >= 0) endAt(blank);
      else if (i >= length) endAt(length);
      else if (!isSpace(code(i))) {
        inside = i + 1;
        return true;
      } else {
        // White space lies inside when something else follows it before the paragraph ends.
        let r = i + 1;
        while (r < length && isSpace(code(r))) r++;
        const ending = blanks.before(r);
        if (ending >= 0) endAt(ending);
        else if (r >= length) endAt(length);
        else {
          inside = r;
          return true;
        }
      }
    }
    return i < end;
  };
  return {
    has,
    end() {
      if (end < 0) has(length);
      return end;
    },
  };
}

// Paragraphs are split at every blank line, trimmed and dropped when empty. The blank lines are
// found as the parse goes, so a parse with a budget reads little more than the text it keeps.
//
// `limit` ({chars, elements}, the budget of clipMarkdown) stops the parse once the paragraphs made
// hold more than that: clipMarkdown then cuts them exactly where it cuts the whole parse, and the
// cost of the parse is bounded by the budget rather than by the length of the text (only a mark
// that never closes is searched for to the end). `meter`, when given, counts the characters read
// (see reader).
export function parseMarkdown(text, limit = null, meter = null) {
  const s = (typeof text === 'string' ? text : '').replace(/\r\n?/g, '\n');
  const length = s.length;
  const code = reader(s, meter);
  const find = finders(code, length);
  const blanks = blankLines(code, length);
  const budget = limit ? { chars: limit.chars, elements: limit.elements } : null;
  const paragraphs = [];
  for (let from = 0; ; ) {
    let first = from;
    while (first < length && isSpace(code(first))) first++;
    if (blanks.before(first) >= 0) {
      from = blanks.skip(); // nothing but white space before the next blank line
      continue;
    }
    if (first >= length) break;
    const range = paragraphRange(code, length, blanks, first);
    if (budget) budget.elements--;
    paragraphs.push(parseRange(s, first, range, find, budget));
    if (budget && spent(budget)) break;
    range.end();
    if (!blanks.found()) break;
    from = blanks.skip();
  }
  return paragraphs;
}

function plain(nodes) {
  return nodes
    .map((n) => (n.type === 'text' ? n.text : n.type === 'bold' ? plain(n.children) : n.label))
    .join('');
}

// The one-line summary of a news body on its card: bold marks dropped, links reduced to their
// labels, white space collapsed (one run at a time, each read once). `meter` as for parseMarkdown.
export function cardSummary(text, meter = null) {
  const s = typeof text === 'string' ? text : '';
  return plain(parseInline(s, null, meter)).replace(/\s+/g, ' ').trim();
}

// How much of a text the page draws. News bodies and release notes come from the network and may
// be as large as the feed allows (2 MiB) and made of nothing but marks; the window lays out what
// it is given, one element per mark, and stands still while it does. So a text is drawn up to a
// budget and the rest is never laid out: the longest real notes and articles (a few thousand
// words, some 30,000 characters with their marks, a few hundred paragraphs, breaks, bold runs and
// links) are drawn whole, and the worst text costs the window little more than they do.
export const DRAWN = Object.freeze({
  chars: 40000, // characters of text, link labels and addresses
  elements: 1000, // paragraphs, line breaks, bold runs and links
});
export const CUT_MARK = '…';

// The end of a cut of `text` at `n` code units that leaves no half of a surrogate pair.
function cutAt(text, n) {
  const c = text.charCodeAt(n - 1);
  return c >= 0xd800 && c <= 0xdbff ? n - 1 : n;
}

// The first `max` characters of a text (one less rather than half of a surrogate pair).
export function textPrefix(text, max) {
  return text.length <= max ? text : text.slice(0, cutAt(text, max));
}

// A text cut to `max` characters, with the cut mark when something was left out.
export function clipText(text, max) {
  const s = typeof text === 'string' ? text : '';
  return s.length <= max ? s : textPrefix(s, max) + CUT_MARK;
}

// Parsed paragraphs (parseMarkdown, with or without this budget as its limit) cut to the budget:
// {paragraphs, cut}. Nodes keep their order and kind; a text node or a link's label may be cut
// short; a link is drawn only with its whole address and some of its label (when it has one). When anything was left out, `cut` is true and the last paragraph drawn ends with the
// cut mark. Within the budget, the paragraphs come back unchanged.
export function clipMarkdown(paragraphs, budget = DRAWN) {
  let charsLeft = budget.chars;
  let elementsLeft = budget.elements;
  let cut = false;

  // The part of a text that fits: its characters and its line breaks (elements) both counted.
  function fitText(text) {
    let end = Math.min(text.length, charsLeft);
    if (elementsLeft < text.length) {
      let breaks = 0;
      for (let i = text.indexOf('\n'); i !== -1 && i < end; i = text.indexOf('\n', i + 1)) {
        if (++breaks > elementsLeft) {
          end = i;
          break;
        }
      }
    }
    if (end < text.length) {
      end = cutAt(text, end);
      cut = true;
    }
    const part = end === text.length ? text : text.slice(0, end);
    charsLeft -= part.length;
    for (let i = part.indexOf('\n'); i !== -1; i = part.indexOf('\n', i + 1)) elementsLeft--;
    return part;
  }

  function fitNodes(list) {
    const out = [];
    for (const n of list) {
      if (cut) break;
      if (n.type === 'text') {
        const text = fitText(n.text);
        if (text !== '') out.push(text === n.text ? n : { type: 'text', text });
      } else if (elementsLeft < 1) {
        cut = true;
      } else if (n.type === 'bold') {
        elementsLeft--;
        const children = fitNodes(n.children);
        out.push(children.length === n.children.length && children.every((c, i) => c === n.children[i]) ? n : { type: 'bold', children });
      } else if (n.url.length > charsLeft) {
        cut = true;
      } else {
        elementsLeft--;
        charsLeft -= n.url.length;
        const label = fitText(n.label);
        // A link whose label is cut away whole would be a target with nothing to see or click.
        if (label === '' && n.label !== '') break;
        out.push(label === n.label ? n : { type: 'link', label, url: n.url });
      }
    }
    return out;
  }

  const out = [];
  for (const p of paragraphs) {
    if (cut) break;
    if (elementsLeft < 1 || charsLeft < 1) {
      cut = true;
      break;
    }
    elementsLeft--;
    const nodes = fitNodes(p);
    if (nodes.length > 0) out.push(nodes.length === p.length && nodes.every((n, i) => n === p[i]) ? p : nodes);
  }
  if (cut) {
    if (out.length === 0) out.push([]);
    out[out.length - 1] = [...out[out.length - 1], { type: 'text', text: CUT_MARK }];
  }
  return { paragraphs: out, cut };
}

// The summary of the part of a body that an article draws (the budget of clipMarkdown), cut to
// `max` characters: cardSummary's for a body within the budget, cut with the cut mark when
// anything was left out. Reads no more of the body than the budget.
export function clippedSummary(text, max, budget = DRAWN) {
  const s = typeof text === 'string' ? text : '';
  const left = { chars: budget.chars, elements: budget.elements };
  const drawn = textPrefix(plain(parseInline(s, left)), budget.chars);
  const summary = drawn.replace(/\s+/g, ' ').trim();
  return spent(left) ? textPrefix(summary, max) + CUT_MARK : clipText(summary, max);
}
