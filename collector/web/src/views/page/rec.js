// The recommendations view in the page: drawn from the current analysis; the entries' status and
// note buttons are handled by the notes client.
import { recommendations } from '../../insights/index.js';
import { views } from '../../shell/registry.js';
import { S } from '../../shell/state.js';
import { renderRec } from '../rec.js';
import { mount, viewInput } from './common.js';

// The list behind the view and its badge, once per analysis.
document.addEventListener('bv:analysed', () => {
  S.recs = S.R ? recommendations(S.R, S.project) : [];
});

views.rec = (el) => {
  if (S.R) mount(el, renderRec(viewInput()));
};
