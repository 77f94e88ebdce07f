// The search fields of the phone views: the suggestions of the telegram filter without the
// free-text entry, drawn below the field; picking one calls back with its token.
import { S } from '../shell/state.js';
import { filterSuggestions, suggestionsHtml } from '../table/filter.js';

export function phoneSuggestions(q, max) {
  if (!S.project) return [];
  return filterSuggestions(q, false, { project: S.project, gaStat: S.gaStat, paStat: S.paStat })
    .filter((it) => it.tok.k !== 'tx').slice(0, max);
}

// Binds the field `input` to the list `box`.
export function bindSuggest(input, box, max, pick) {
  let items = [];
  const show = () => {
    const q = input.value.trim();
    if (!q) {
      items = [];
      box.hidden = true;
      return;
    }
    items = phoneSuggestions(q, max);
    box.innerHTML = suggestionsHtml(items, -1, 'data-psi');
    box.hidden = false;
  };
  input.addEventListener('input', show);
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      input.value = '';
      show();
    } else if (ev.key === 'Enter' && items.length) {
      ev.preventDefault();
      pick(items[0].tok);
    }
  });
  box.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-psi]');
    if (!b) return;
    ev.stopPropagation();
    const it = items[+b.dataset.psi];
    input.value = '';
    show();
    if (it) pick(it.tok);
  });
}

