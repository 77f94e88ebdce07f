// Start-up of the page and opening a plant.
import { colInit, colLive, colLoad, colLoadProject, IDB_KEY, persist } from '../client/col.js';
import { idbGet, idbSet } from '../client/idb.js';
import { redrawLate, runAnalysis as analyse } from '../client/live.js';
import { choosePlant, markOnCollector } from '../client/persist.js';
import { refreshChrome } from './chrome.js';
import { hooks } from './registry.js';
import { COL, initialFilter, S } from './state.js';
import { setView } from './views.js';

// Fragments restored at start-up; any other opens the overview.
const RESTORED = ['live', 'ticker', 'more', 'tel', 'ga', 'dev', 'abw', 'ets', 'rec', 'bus', 'help', 'col'];

export function openPlant(project, tel, telName, meta) {
  S.project = { ...project, ...(meta ?? {}) };
  S.tel = tel ?? [];
  S.telSource = telName ?? '';
  S.monitorLine = null;
  S.monitorManual = false;
  S.filter = initialFilter();
  analyse(redrawLate);
  refreshChrome();
  hooks.closeDrawer?.();
  setView('live');
  return persist();
}

export async function start() {
  await colInit();
  const stored = await idbGet(IDB_KEY);
  const fromCollector = COL.on ? await colLoadProject() : null;
  if (fromCollector) markOnCollector();
  const { plant, takeOver, drop } = choosePlant({ on: COL.on, fromCollector, stored });
  if (drop) await idbSet(IDB_KEY, null);
  const frag = location.hash.replace(/^#/, '');
  if (plant) {
    S.project = plant.project;
    S.tel = plant.tel ?? [];
    S.telSource = plant.telSource ?? '';
    if (takeOver) await persist();
    if (COL.on && S.project.source !== 'demo') {
      const rows = await colLoad();
      if (rows?.length || S.telSource === 'Collector') {
        S.tel = rows ?? S.tel;
        S.telSource = 'Collector';
      }
      colLive();
    }
    await analyse();
    refreshChrome();
    setView(RESTORED.includes(frag) ? frag : 'live');
  } else {
    refreshChrome();
    const st = COL.status;
    if (COL.on && (st?.standalone || st?.headless) && frag !== 'onb') setView('col');
    else if (hooks.startOnboarding) hooks.startOnboarding();
    else setView('onb');
  }
}
