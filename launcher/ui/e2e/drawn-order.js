// Evaluated in the page (by the browser tests and by the real-window tests): defines
// window.__drawnOrder(selector, words), which tells whether the given words of the page's own
// text inside the first element matching `selector` are drawn in reading order, from the drawing
// itself: each of their characters, word after word, sits to the right of the one before on the
// same line, or on a line below it. White space is left out (it has no ink and may hang at a
// line's end). Returns the faults found, as texts; none when the words read in order.
window.__drawnOrder = (selector, words) => {
  const e = document.querySelector(selector);
  if (!e) return [`${selector}: missing`];
  const nodes = [];
  let text = '';
  const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    nodes.push({ n, at: text.length });
    text += n.data;
  }
  const range = document.createRange();
  const box = (i) => {
    const { n, at } = nodes.findLast((x) => x.at <= i);
    range.setStart(n, i - at);
    range.setEnd(n, i - at + 1);
    return range.getBoundingClientRect();
  };
  const faults = [];
  let from = 0;
  let before = null;
  for (const word of words) {
    const start = text.indexOf(word, from);
    if (start < 0) {
      faults.push(`"${word}" not in order in "${text}"`);
      continue;
    }
    from = start + word.length;
    for (let i = start; i < from; i += 1) {
      if (/\s/.test(text[i])) continue;
      const r = box(i);
      if (r.width === 0 && r.height === 0) continue;
      if (before) {
        const sameLine = Math.abs(r.top - before.r.top) < Math.min(r.height, before.r.height) / 2;
        const next = sameLine ? r.left > before.r.left + 0.5 : r.top > before.r.top;
        if (!next) faults.push(`"${text[i]}" at ${Math.round(r.left)},${Math.round(r.top)} is not after "${before.c}" at ${Math.round(before.r.left)},${Math.round(before.r.top)} in "${text}"`);
      }
      before = { r, c: text[i] };
    }
  }
  return faults;
};
