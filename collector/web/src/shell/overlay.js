// The page's modal sheet, used by every dialog: one at a time, a close button "×", closed by the
// backdrop, Escape or any element carrying data-closeov. The caller's html must be escaped already.
import { t } from './t.js';
import { esc } from './format.js';

let open = null;

export function closeOverlay() {
  if (!open) return;
  const { el, onClose, before } = open;
  open = null;
  el.remove();
  document.removeEventListener('keydown', onKey, true);
  onClose?.();
  if (before?.isConnected) before.focus?.();
}

function onKey(ev) {
  if (ev.key === 'Escape' && open) {
    ev.stopPropagation();
    closeOverlay();
  }
}

// Shows html in the sheet and returns the sheet's body element; onClose runs once when it closes.
export function overlay(html, { onClose, label = '' } = {}) {
  closeOverlay();
  const el = document.createElement('div');
  el.className = 'ov';
  el.innerHTML = `<div class="ov-sheet" role="dialog" aria-modal="true"${label ? ` aria-label="${esc(label)}"` : ''}>`
    + `<button type="button" class="ov-x" data-closeov="1" aria-label="${esc(t('Schließen'))}">×</button>`
    + `<div class="ov-body">${html}</div></div>`;
  el.addEventListener('click', (ev) => {
    if (ev.target === el || ev.target.closest?.('[data-closeov]')) {
      ev.stopPropagation();
      closeOverlay();
    }
  });
  open = { el, onClose, before: document.activeElement };
  document.body.appendChild(el);
  document.addEventListener('keydown', onKey, true);
  (el.querySelector('.ov-body [autofocus]') ?? el.querySelector('.ov-x')).focus?.();
  return el.querySelector('.ov-body');
}

export const overlayOpen = () => !!open;
