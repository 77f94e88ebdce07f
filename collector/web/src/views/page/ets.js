// The ETS reconciliation view in the page: filter, decisions and the export of the file.
import { etsCsv, etsDecision, etsExport, etsFileName, etsSuggestions } from '../../insights/index.js';
import { getNotes, setNote } from '../../client/notes.js';
import { toast } from '../../shell/dom.js';
import { loopbackPage, plantTitle } from '../../shell/plant.js';
import { clicks, views } from '../../shell/registry.js';
import { COL, S } from '../../shell/state.js';
import { renderEts } from '../ets.js';
import { mount, redraw, viewInput } from './common.js';

views.ets = (el) => {
  if (S.R) mount(el, renderEts(viewInput()));
};

clicks.etsf = (el) => {
  S.etsFilter = el.dataset.etsf;
  redraw('ets');
};

clicks.etsset = async (el) => {
  const entry = el.closest('[data-etsga]');
  if (!entry) return;
  const d = etsDecision(el.dataset.etsset, {
    name: entry.querySelector('[data-etsname]')?.value, dpt: entry.querySelector('[data-etsdpt]')?.value,
  });
  if (d.error) {
    toast(d.error);
    return;
  }
  const saved = setNote(`ets:${entry.dataset.etsga}`, d.patch);
  redraw('ets');
  await saved;
};

async function postJson(path, body) {
  const r = await fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return r.ok ? r.json() : null;
}

function download(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Saving into the Downloads folder acts on the collector's desktop: only for a page shown there.
clicks.etsexport = async () => {
  if (!S.R) return;
  const content = etsCsv(etsSuggestions(S.R, S.project), getNotes(), S.project);
  await etsExport(etsFileName(plantTitle(), Date.now()), content, {
    local: COL.on && loopbackPage(), post: postJson, download, toast,
  });
};
