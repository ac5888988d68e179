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

// A search for the first character of `text` at or after a position, before `end`, that `wanted`
// accepts (`end` when there is none). Positions must be asked in non-decreasing order: a character
// found earlier that still lies ahead is the answer again, so every character is read at most once
// however many positions are asked.
function finder(text, end, wanted) {
  let found = -1;
  return (pos) => {
    if (pos > found) {
      found = pos;
      while (found < end && !wanted(text.charCodeAt(found))) found++;
    }
    return found;
  };
}

// The nodes of text[start, end). At each position, in order, a bold run or a link that starts
// there is taken whole; the first position where one starts is the leftmost of both forms.
//   bold: "**", the characters up to the next "*" (at least one), "**"
//   link: "[", the characters up to the next "]" or line break (that must be a "]"), "(https://",
//         the characters up to the next white space or ")" (that must be a ")")
// No mark can close anywhere but at the first candidate character after it, so a failed start
// costs one answer of a finder. The finders serve the whole text: positions are asked in
// increasing order, a bold run's content included (it is read before what follows the run), and
// an answer at or past `end` means that the mark does not close inside the range.
//
// With a budget, parsing stops once the nodes made hold more than its characters or elements: the
// nodes made until then are those of the whole parse (the last text may stop short of its end),
// and what follows is never read.
function parseRange(text, start, end, find, budget) {
  const at = (i) => (i < end ? text.charCodeAt(i) : -1);
  const nodes = [];
  let plainFrom = start;
  let i = start;
  while (i < end) {
    const c = text.charCodeAt(i);
    let node = null;
    let after = i;
    if (c === STAR && at(i + 1) === STAR) {
      const close = find.star(i + 2);
      if (close > i + 2 && at(close) === STAR && at(close + 1) === STAR) {
        if (i > plainFrom && spend(budget, nodes, { type: 'text', text: text.slice(plainFrom, i) })) return nodes;
        plainFrom = i;
        if (budget) budget.elements--;
        node = { type: 'bold', children: parseRange(text, i + 2, close, find, budget) };
        after = close + 2;
      }
    } else if (c === OPEN_BRACKET) {
      const close = find.labelEnd(i + 1);
      if (at(close) === CLOSE_BRACKET && close + URL_START.length < end && text.startsWith(URL_START, close + 1)) {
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
  if (plainFrom < end) spend(budget, nodes, { type: 'text', text: text.slice(plainFrom, end) });
  return nodes;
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

export function parseInline(text, budget = null) {
  const end = text.length;
  return parseRange(
    text,
    0,
    end,
    {
      star: finder(text, end, (c) => c === STAR),
      labelEnd: finder(text, end, (c) => c === CLOSE_BRACKET || c === NEWLINE),
      urlEnd: finder(text, end, (c) => c === CLOSE_PAREN || isSpace(c)),
    },
    budget,
  );
}

// The paragraph patterns also take time in proportion to the text: a blank line is searched for
// only from a line break, through the white space that follows it, and a run of white space that
// holds no second line break ends at a character that no search starts from.
//
// `limit` ({chars, elements}, the budget of clipMarkdown) stops the parse once the paragraphs made
// hold more than that: clipMarkdown then cuts them exactly where it cuts the whole parse, and the
// cost of the parse is bounded by the budget rather than by the length of the text.
export function parseMarkdown(text, limit = null) {
  const s = (typeof text === 'string' ? text : '').replace(/\r\n?/g, '\n');
  const budget = limit ? { chars: limit.chars, elements: limit.elements } : null;
  const paragraphs = [];
  const blank = /\n\s*\n/g;
  for (let from = 0; ; ) {
    const found = blank.exec(s);
    const p = s.slice(from, found ? found.index : s.length).trim();
    if (p !== '') {
      if (budget) budget.elements--;
      paragraphs.push(parseInline(p, budget));
      if (budget && spent(budget)) break;
    }
    if (!found) break;
    from = blank.lastIndex;
  }
  return paragraphs;
}

function plain(nodes) {
  return nodes
    .map((n) => (n.type === 'text' ? n.text : n.type === 'bold' ? plain(n.children) : n.label))
    .join('');
}

// The one-line summary of a news body on its card: bold marks dropped, links reduced to their
// labels, white space collapsed (one run at a time, each read once).
export function cardSummary(text) {
  const s = typeof text === 'string' ? text : '';
  return plain(parseInline(s)).replace(/\s+/g, ' ').trim();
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

// Parsed paragraphs (parseMarkdown, with or without this budget as its limit) cut to the budget: {paragraphs, cut}. Nodes keep their order
// and kind; a text node or a link's label may be cut short; a link is drawn only with its whole
// address. When anything was left out, `cut` is true and the last paragraph drawn ends with the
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
