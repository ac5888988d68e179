// The key a keyboard event stands for. The keys that the page acts on (Tab, Escape, the arrows and
// the page keys) sit at the same place on every layout, so their physical code names them too:
// WebKitGTK reports some presses of them (Shift+Tab among them) with the key "Unidentified" and the
// right code. Any other key is named by `key`, which follows the layout.
const PLACED = new Set(['Tab', 'Escape', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End']);

export function keyOf(e) {
  return PLACED.has(e.code) ? e.code : e.key;
}
