// A box whose content is taller or wider than the box scrolls. Chromium makes such a box a Tab
// stop by itself, WebKit does not: notes without a link in them could not be scrolled without a
// mouse. useScrollBox makes the box a Tab stop while its content overflows, and moves it with the
// arrows, PageUp/PageDown, Home and End while it has the focus, by whole lines (a line of its
// text; a card of a row that snaps to its items), the same in every engine.

import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { keyOf } from './keys.js';

export function overflows(box) {
  return box.scrollHeight > box.clientHeight || box.scrollWidth > box.clientWidth;
}

function lineOf(box) {
  const s = getComputedStyle(box);
  const line = parseFloat(s.lineHeight);
  return Number.isFinite(line) && line > 0 ? line : 1.2 * parseFloat(s.fontSize);
}

// The step of one arrow press sideways: one item of a row that snaps to its items, else one line.
function itemOf(box) {
  const first = box.firstElementChild;
  if (first && getComputedStyle(box).scrollSnapType !== 'none') {
    return first.getBoundingClientRect().width + (parseFloat(getComputedStyle(box).columnGap) || 0);
  }
  return lineOf(box);
}

// Whole steps of `step` that fit in `room`, at least one.
function whole(room, step) {
  return Math.max(1, Math.floor(room / step)) * step;
}

// Where a key moves the box: {top} or {left}, or null for a key that does not scroll it.
export function scrollFor(key, box) {
  const down = box.scrollHeight > box.clientHeight;
  const line = lineOf(box);
  const page = down ? whole(box.clientHeight - line, line) : whole(box.clientWidth, itemOf(box));
  const axis = down ? 'top' : 'left';
  const at = down ? box.scrollTop : box.scrollLeft;
  const end = down ? box.scrollHeight - box.clientHeight : box.scrollWidth - box.clientWidth;
  switch (key) {
    case 'ArrowDown':
      return down ? { top: at + line } : null;
    case 'ArrowUp':
      return down ? { top: at - line } : null;
    case 'ArrowRight':
      return down ? null : { left: at + itemOf(box) };
    case 'ArrowLeft':
      return down ? null : { left: at - itemOf(box) };
    case 'PageDown':
      return { [axis]: at + page };
    case 'PageUp':
      return { [axis]: at - page };
    case 'Home':
      return { [axis]: 0 };
    case 'End':
      return { [axis]: end };
    default:
      return null;
  }
}

// `ref` (made here when not given) goes on the box; `tabIndex` is 0 while the box overflows and
// `idle` (undefined: no Tab stop) otherwise; `onKeyDown` scrolls it. The check runs after every
// drawing and whenever the box or anything in it changes size.
export function useScrollBox(given, idle) {
  const own = useRef(null);
  const ref = given ?? own;
  const [over, setOver] = useState(false);
  const watcher = useRef(null);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const check = () => setOver(overflows(box));
    check();
    if (typeof ResizeObserver === 'undefined') return;
    watcher.current?.disconnect();
    watcher.current = new ResizeObserver(check);
    watcher.current.observe(box);
    for (const child of box.children) watcher.current.observe(child);
  });
  useLayoutEffect(() => () => watcher.current?.disconnect(), []);
  const onKeyDown = (e) => {
    const box = ref.current;
    if (!box || e.target !== box || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const to = scrollFor(keyOf(e), box);
    if (!to) return;
    e.preventDefault();
    box.scrollTo({ ...to, behavior: 'instant' });
  };
  return { ref, tabIndex: over ? 0 : idle, onKeyDown, 'data-scroll-box': '' };
}
