// Evaluated in the page (by the browser tests and by the real-window tests): defines
// window.__focusReport(), which tells what has the focus and whether its focus ring is drawn
// whole: { name, role, label, shown, clippedBy }. `label` is the accessible name the element takes
// from aria-label or aria-labelledby; `shown` whether it draws a ring at all; `clippedBy` the
// classes of the boxes around it whose clip cuts into the ring (each box clips at its padding
// edge; the ring is the outline around each of the element's boxes).
window.__focusReport = () => {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const s = getComputedStyle(e);
  const width = parseFloat(s.outlineWidth) || 0;
  const grow = (parseFloat(s.outlineOffset) || 0) + width;
  const shown = s.outlineStyle !== 'none' && width >= 1 && !/rgba\(.*, 0\)$|transparent/.test(s.outlineColor);
  const boxes = [...e.getClientRects()].filter((r) => r.width > 0 || r.height > 0);
  const clippedBy = [];
  for (let a = e.parentElement; a; a = a.parentElement) {
    const as = getComputedStyle(a);
    if (as.overflowX === 'visible' && as.overflowY === 'visible') continue;
    const r = a.getBoundingClientRect();
    const clip = [
      r.left + parseFloat(as.borderLeftWidth),
      r.top + parseFloat(as.borderTopWidth),
      r.right - parseFloat(as.borderRightWidth),
      r.bottom - parseFloat(as.borderBottomWidth),
    ];
    const cut = boxes.some(
      (b) => b.left - grow < clip[0] - 0.5 || b.top - grow < clip[1] - 0.5 || b.right + grow > clip[2] + 0.5 || b.bottom + grow > clip[3] + 0.5,
    );
    if (cut) clippedBy.push(a.className || a.tagName);
  }
  const by = e.getAttribute('aria-labelledby');
  const label = e.getAttribute('aria-label') ?? (by ? by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ') : null);
  const name = `${e.tagName.toLowerCase()}.${String(e.className).split(' ').join('.')} "${(e.textContent ?? '').trim().slice(0, 30)}"`;
  return { name, role: e.getAttribute('role'), label, shown, clippedBy };
};
