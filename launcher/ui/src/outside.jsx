// Texts from outside the page (versions, the channel, dates, titles, error details, paths) are
// placed among the page's own words only through this module, each one set apart for the bidi
// algorithm: its direction marks act inside it and never beyond, and its own direction does not
// reorder the words around it. A text on screen goes into a <bdi> element (the launcher's web view
// draws isolate marks inside a text as if they were not there); a text in an attribute (a
// tooltip, an accessible name), which cannot hold an element, goes between the isolate marks
// FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE. In both forms the outside text is balanced
// first: a mark that would pop past its end is dropped, and every embedding, override or isolate it
// opens is closed at its end.

import { translateParts } from './i18n.js';

const FSI = '\u2068';
const PDI = '\u2069';
const PDF = '\u202c';
const EMBEDDINGS = new Set(['\u202a', '\u202b', '\u202d', '\u202e']);
const ISOLATES = new Set(['\u2066', '\u2067', FSI]);

// `text` with its directional marks paired: alone between isolate marks, it cannot reach past them.
export function balanced(text) {
  const s = String(text);
  if (!/[\u202a-\u202e\u2066-\u2069]/.test(s)) return s;
  const open = [];
  let out = '';
  for (const c of s) {
    if (EMBEDDINGS.has(c) || ISOLATES.has(c)) {
      open.push(c);
    } else if (c === PDF) {
      if (open.length === 0 || ISOLATES.has(open[open.length - 1])) continue;
      open.pop();
    } else if (c === PDI) {
      // Closes the latest isolate and every embedding opened inside it.
      const at = open.findLastIndex((o) => ISOLATES.has(o));
      if (at < 0) continue;
      open.length = at;
    }
    out += c;
  }
  for (let i = open.length - 1; i >= 0; i--) out += ISOLATES.has(open[i]) ? PDI : PDF;
  return out;
}

// An outside text for an attribute, isolated from what surrounds it.
export function isolated(text) {
  return FSI + balanced(text) + PDI;
}

// An outside text on screen, isolated from what surrounds it.
export function Outside({ text }) {
  return <bdi>{balanced(text)}</bdi>;
}

// The text of `key` on screen, each filled-in value isolated.
export function say(key, params) {
  return translateParts(key, params).map((part, i) => (i % 2 === 1 ? <Outside key={i} text={part} /> : part));
}

// The text of `key` for an attribute, each filled-in value isolated.
export function tip(key, params) {
  return translateParts(key, params)
    .map((part, i) => (i % 2 === 1 ? isolated(part) : part))
    .join('');
}
