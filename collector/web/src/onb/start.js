// Opening the form: onboarding of a new plant or the settings of the open one; finishing it.
import { colLive, colLoad } from '../client/col.js';
import { demoProject, demoTelegrams, DEMO_PLANT } from '../import/index.js';
import { serviceAction } from '../live/status.js';
import { toast, store } from '../shell/dom.js';
import { plantTitle } from '../shell/plant.js';
import { clicks, hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { openPlant } from '../shell/start.js';
import { t } from '../shell/t.js';
import { setView } from '../shell/views.js';
import { colConnect, colConnectedTo } from './iface.js';
import { emptyProject, portOf } from './pure.js';
import { freshForm, imp, newIface, onCollectorPc } from './state.js';

const SERVICE_DELAY_MS = 1500;
const TOUR_DELAY_MS = 600;

export function startOnb(edit) {
  const f = freshForm(!!edit && !!S.project);
  const st = COL.on ? COL.status?.iface : null;
  if (st?.host) {
    f.iface = { ...newIface(), ...st };
    f.ifTab = st.mode === 'collector' ? 'remote' : 'manual';
  }
  if (f.edit) {
    const p = S.project;
    f.name = plantTitle();
    f.place = p.place ?? '';
    f.project = p.source === 'none' ? null : p;
    f.file = f.project ? { name: p.file } : null;
    f.tel = S.tel.length ? S.tel : null;
    f.telName = S.telSource;
    f.showCsv = S.tel.length > 0;
    // the plant's own interface settings, unless only the collector knows one
    if (p.iface?.host || (p.iface && !st?.host)) {
      f.iface = { ...newIface(), ...p.iface };
      if (p.iface.mode === 'collector' && COL.on) f.ifTab = 'remote';
      else f.ifTab = p.iface.host ? 'manual' : 'search';
    }
  }
  hooks.closeDrawer?.();
  setView('onb');
}

export function openSettings(tab) {
  if (tab) store.set('bv-settab', tab);
  startOnb(!!S.project);
}

// The collector's recording replaces CSV rows when it has any or when no CSV was read.
async function telegramsToOpen() {
  if (!COL.on) return { tel: imp.tel ?? [], telName: imp.telName };
  imp.finishing = true;
  hooks.renderOnb?.();
  const rows = await colLoad();
  imp.finishing = false;
  if (rows?.length || !imp.tel?.length || imp.telName === 'Collector') return { tel: rows ?? [], telName: 'Collector' };
  return { tel: imp.tel, telName: imp.telName };
}

export async function finishOnb() {
  if (!imp || !imp.name.trim() || imp.busy || imp.finishing) return;
  const form = imp;
  const name = form.name.trim();
  const host = form.iface.host.trim();
  const iface = host ? { ...form.iface, host, port: portOf(form.iface.port) } : undefined;
  const meta = { plantName: name, place: form.place.trim(), iface };
  const project = form.project ?? emptyProject(name, Date.now());
  if (COL.on && host && iface.mode !== 'collector' && !colConnectedTo(host)) {
    colConnect(iface).catch((e) => toast(e?.message ?? String(e)));
  }
  const svc = COL.status?.service;
  const install = COL.on && form.svc && onCollectorPc() && svc?.supported && !svc.installed && form.ifTab !== 'remote';
  const { tel, telName } = await telegramsToOpen();
  const additional = !!store.get('bv-newplant-from', null) || (COL.on && (COL.status?.plant ?? 'main') !== 'main');
  store.set('bv-newplant-from', null);
  const stored = openPlant(project, tel, telName, meta);
  if (COL.on) colLive();
  toast(form.edit ? t('Gespeichert') : t('Anlage „{name}“ angelegt', { name }));
  if (additional) store.set('bv-tour-done', true);
  else if (!form.edit && !store.get('bv-tour-done', false)) setTimeout(() => hooks.startTour?.(), TOUR_DELAY_MS);
  // Background recording restarts the collector: only once the plant is stored there.
  await stored;
  if (install) setTimeout(() => serviceAction('install'), SERVICE_DELAY_MS);
}

function openSample() {
  const now = Date.now();
  openPlant(demoProject(now), demoTelegrams(now), 'Beispieldaten', DEMO_PLANT);
}

hooks.startOnb = startOnb;
hooks.startOnboarding = () => startOnb(false);
hooks.openSettings = openSettings;
hooks.finishOnb = finishOnb;
clicks.onbfinish = () => finishOnb();
clicks.onbsample = () => openSample();
clicks.editplant = (el) => openSettings(el.dataset.editplant || undefined);
