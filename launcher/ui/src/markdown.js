// The small Markdown dialect of news bodies and release notes: paragraphs at blank lines, line
// breaks inside them, **bold** runs and [label](https://…) links. Nothing else is interpreted;
// a link whose address is not HTTPS stays as written, brackets included.
//
// A parsed text is a list of paragraphs; a paragraph is a list of nodes:
//   { type: 'text', text }        text as written (may hold "\n", shown as line breaks)
//   { type: 'bold', children }    a bold run, its content parsed again (it may hold links)
//   { type: 'link', label, url }  a link, opened only through the launcher

const BOLD = /\*\*([^*]+)\*\*/g;
const LINK = /\[([^\]\n]*)\]\((https:\/\/[^\s)]*)\)/g;

// The leftmost match of `re` at or after `pos`. A match found earlier that still lies ahead is
// reused, and so is "none", so that a long text with many runs is scanned in one pass per form.
function nextMatch(re, text, pos, prev) {
  if (prev === null || (prev !== undefined && prev.index >= pos)) return prev;
  re.lastIndex = pos;
  return re.exec(text);
}

export function parseInline(text) {
  const nodes = [];
  let pos = 0;
  let bold;
  let link;
  while (pos < text.length) {
    bold = nextMatch(BOLD, text, pos, bold);
    link = nextMatch(LINK, text, pos, link);
    const first = bold && (!link || bold.index < link.index) ? bold : link;
    if (!first) {
      nodes.push({ type: 'text', text: text.slice(pos) });
      break;
    }
    if (first.index > pos) nodes.push({ type: 'text', text: text.slice(pos, first.index) });
    if (first === bold) nodes.push({ type: 'bold', children: parseInline(bold[1]) });
    else nodes.push({ type: 'link', label: link[1], url: link[2] });
    pos = first.index + first[0].length;
  }
  return nodes;
}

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
// labels, white space collapsed.
export function cardSummary(text) {
  const s = typeof text === 'string' ? text : '';
  return plain(parseInline(s)).replace(/\s+/g, ' ').trim();
}
