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
function parseRange(text, start, end, find) {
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
        node = { type: 'bold', children: parseRange(text, i + 2, close, find) };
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
      continue;
    }
    if (i > plainFrom) nodes.push({ type: 'text', text: text.slice(plainFrom, i) });
    nodes.push(node);
    plainFrom = i = after;
  }
  if (plainFrom < end) nodes.push({ type: 'text', text: text.slice(plainFrom, end) });
  return nodes;
}

export function parseInline(text) {
  const end = text.length;
  return parseRange(text, 0, end, {
    star: finder(text, end, (c) => c === STAR),
    labelEnd: finder(text, end, (c) => c === CLOSE_BRACKET || c === NEWLINE),
    urlEnd: finder(text, end, (c) => c === CLOSE_PAREN || isSpace(c)),
  });
}

// The paragraph patterns also take time in proportion to the text: a blank line is searched for
// only from a line break, through the white space that follows it, and a run of white space that
// holds no second line break ends at a character that no search starts from.
export function parseMarkdown(text) {
  const s = typeof text === 'string' ? text : '';
  return s
    .replace(/\r\n?/g, '\n')
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map(parseInline);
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
