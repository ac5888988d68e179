// How much of each single text from the server the page lays out. Release notes and news bodies
// have the Markdown budget (markdown.js); the short texts beside them (versions, the channel, dates,
// error details) are each cut to a budget that suits their box, with the same cut mark, before
// they reach the layout: a text of a megabyte in a box of one line is never laid out whole, and no
// box grows with what the server sends. Decisions (which version is newer) use the whole texts;
// only what is drawn is cut.

import { clipText } from './markdown.js';

export const BOUNDS = Object.freeze({
  // A version or a channel name: a real one is a word of a few characters (an installed game's
  // version has at most 64), shown on one line or two.
  word: 64,
  // A date as the server writes it (a calendar date, perhaps with a time) or as it is shown.
  date: 40,
  // An error's detail, in a box that scrolls: a few addresses and messages.
  detail: 4000,
});

// `value` as drawn in a box of the given kind: the empty text when it is not a text, else the text
// cut to the box's budget, with the cut mark when something was left out.
export function bounded(value, kind) {
  return clipText(typeof value === 'string' ? value : '', BOUNDS[kind]);
}
