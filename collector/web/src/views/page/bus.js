// The bus-quality view in the page: comparison date, observation point and the coupler dialog.
import { refreshChrome } from '../../shell/chrome.js';
import { getNotes, setNote } from '../../client/notes.js';
import { clicks, hooks, views } from '../../shell/registry.js';
import { S } from '../../shell/state.js';
import { renderBus } from '../bus.js';
import { monitorChoice, topoDialog, topoPatch, topoRows } from '../topo.js';
import { mount, redoRouting, redraw, viewInput } from './common.js';

function bind(el) {
  el.querySelector('#monLine')?.addEventListener('change', (ev) => {
    S.monitorManual = monitorChoice(ev.target.value, S.obsLine);
    redoRouting(S.monitorManual);
    refreshChrome();
    redraw('bus');
  });
  el.querySelector('#cmpAt')?.addEventListener('change', (ev) => {
    const at = new Date(ev.target.value).getTime();
    if (!ev.target.value || !Number.isFinite(at)) return;
    S.cmpAt = at;
    redraw('bus');
  });
}

views.bus = (el) => {
  if (!S.R) return;
  mount(el, renderBus({ ...viewInput(), activity: hooks.activityChart?.() ?? '' }));
  bind(el);
};

clicks.cmpat = (el) => {
  S.cmpAt = Number(el.dataset.cmpat);
  redraw('bus');
};

// The coupler dialog: each change stores the line's note and redoes only the routing step.
function onTopoChange(ev) {
  const el = ev.target;
  const line = el.dataset.tpar ?? el.dataset.tdec;
  if (line == null) return;
  const change = el.dataset.tpar != null ? { parent: el.value || null } : { dec: el.checked };
  setNote(`topo:${line}`, topoPatch(getNotes(), line, change));
  redoRouting();
  const rows = document.querySelector('#topoRows');
  if (rows) rows.innerHTML = topoRows(viewInput());
}

function closeTopo() {
  const bg = document.querySelector('#topoBg');
  if (!bg) return;
  bg.remove();
  refreshChrome();
  redraw('bus');
}

function openTopo() {
  document.querySelector('#topoBg')?.remove();
  if (!S.R || !S.project) return;
  const bg = document.createElement('div');
  bg.id = 'topoBg';
  bg.className = 'sheet-bg';
  bg.innerHTML = topoDialog(viewInput());
  bg.firstElementChild.classList.add('iv');
  bg.addEventListener('click', (ev) => { if (ev.target === bg) closeTopo(); });
  bg.addEventListener('change', onTopoChange);
  document.body.appendChild(bg);
}

clicks.topo = (el) => (el.dataset.topo === 'open' ? openTopo() : closeTopo());
