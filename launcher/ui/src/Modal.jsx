// The frame of every dialog: a darkened, blurred backdrop that closes the dialog when clicked
// outside it, and a close button in the dialog's top-right corner.

import { translate } from './i18n.js';

export function Modal({ onClose, children, cls }) {
  const onBackdrop = (e) => {
    if (e.target === e.currentTarget) onClose();
  };
  return (
    <div class="backdrop" onClick={onBackdrop}>
      <div class={cls ? `dialog ${cls}` : 'dialog'} role="dialog" aria-modal="true">
        <button type="button" class="dialog-close" aria-label={translate('news.close')} onClick={onClose}>
          ✕
        </button>
        {children}
      </div>
    </div>
  );
}
