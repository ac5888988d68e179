// The frame of every dialog: a darkened, blurred backdrop that closes the dialog when clicked
// outside it, and a close button in the dialog's top-right corner.
//
// For the keyboard and assistive technology: the dialog takes the focus when it opens, Tab and
// Shift+Tab go round its own controls only, and closing it gives the focus back to whatever had
// it before (the card or the button that opened it). The dialog is named by its first heading.

import { useEffect, useRef } from 'preact/hooks';
import { translate } from './i18n.js';
import { keyOf } from './keys.js';
import { useScrollBox } from './scrollBox.js';

const FOCUSABLE = 'button:not(:disabled), a[href], select:not(:disabled), input:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

let nextTitleId = 1;

// The Tab stops of the dialog in order: the dialog itself first while its content scrolls.
function focusables(dialog) {
  const inside = [...dialog.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
  return dialog.tabIndex >= 0 ? [dialog, ...inside] : inside;
}

export function Modal({ onClose, children, cls }) {
  const dialog = useRef(null);
  const scroll = useScrollBox(dialog, -1);
  const titleId = useRef(null);
  if (titleId.current === null) titleId.current = `dialog-title-${nextTitleId++}`;
  // Whatever had the focus when the dialog opened; it gets it back when the dialog closes.
  const opener = useRef(typeof document !== 'undefined' ? document.activeElement : null);
  // Only a click that starts and ends on the backdrop itself closes the dialog: a drag that starts
  // inside the dialog (selecting a path, say) and ends on the backdrop closes nothing, nor does
  // one the other way round.
  const pressedOnBackdrop = useRef(false);
  const releasedOnBackdrop = useRef(false);

  useEffect(() => {
    const box = dialog.current;
    const heading = box.querySelector('h1, h2, h3');
    if (heading && !heading.id) heading.id = titleId.current;
    if (heading) box.setAttribute('aria-labelledby', heading.id);
    box.focus({ preventScroll: true });

    // Focus that lands outside the dialog (a click on the backdrop, a script) comes back in.
    const onFocusIn = (e) => {
      if (!box.contains(e.target)) box.focus({ preventScroll: true });
    };
    document.addEventListener('focusin', onFocusIn);
    const returnTo = opener.current;
    return () => {
      document.removeEventListener('focusin', onFocusIn);
      if (returnTo && returnTo.isConnected && typeof returnTo.focus === 'function') {
        returnTo.focus({ preventScroll: true });
      }
    };
  }, []);

  const onKeyDown = (e) => {
    if (keyOf(e) !== 'Tab') return;
    const box = dialog.current;
    const list = focusables(box);
    if (list.length === 0) {
      e.preventDefault();
      box.focus();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === box || !box.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !box.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  const onMouseDown = (e) => {
    pressedOnBackdrop.current = e.target === e.currentTarget;
  };
  const onMouseUp = (e) => {
    releasedOnBackdrop.current = e.target === e.currentTarget;
  };
  const onBackdrop = (e) => {
    const onBackdropOnly = pressedOnBackdrop.current && releasedOnBackdrop.current;
    pressedOnBackdrop.current = false;
    releasedOnBackdrop.current = false;
    if (onBackdropOnly && e.target === e.currentTarget) onClose();
  };
  return (
    <div class="backdrop" onMouseDown={onMouseDown} onMouseUp={onMouseUp} onClick={onBackdrop} onKeyDown={onKeyDown}>
      <div
        {...scroll}
        class={cls ? `dialog ${cls}` : 'dialog'}
        role="dialog"
        aria-modal="true"
      >
        <button type="button" class="dialog-close" aria-label={translate('news.close')} onClick={onClose}>
          ✕
        </button>
        {children}
      </div>
    </div>
  );
}
