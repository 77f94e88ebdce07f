// What the insight views (recommendations, bus quality, ETS reconciliation) read from the page,
// and how they are put into the view element.
import * as codec from '../../codec/index.js';
import { redoDeviations } from '../../analysis/index.js';
import { getNotes } from '../../client/notes.js';
import { showResult } from '../../shell/analyse.js';
import { $ } from '../../shell/dom.js';
import { ifaceLabel, plantTitle } from '../../shell/plant.js';
import { views } from '../../shell/registry.js';
import { COL, S } from '../../shell/state.js';

export const viewInput = () => ({
  R: S.R, project: S.project, notes: getNotes(), recs: S.recs, cmpAt: S.cmpAt, etsFilter: S.etsFilter,
  plantTitle: plantTitle(), ifaceLabel,
});

// Draws one of these views; the wrapper scopes their style sheet.
export function mount(el, html) {
  el.innerHTML = `<div class="iv">${html}</div>`;
}

export function redraw(v) {
  if (S.view === v && views[v]) views[v]($('#view'));
}

// After the observation point or a coupler setting changed: the routing step again, on the
// statistics and evidence of the current analysis. monitorManual: the new hand choice, or
// undefined to keep it.
export function redoRouting(monitorManual) {
  if (!S.R) return;
  showResult(redoDeviations(S.R, {
    project: S.project, notes: getNotes(), rows: S.tel, codec, monitorManual,
    ifacePa: COL.status?.connection?.tunnel_pa ?? '',
  }));
}
