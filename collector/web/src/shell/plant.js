// Questions about the open plant, its project and the collector that serves the page.
import { esc } from './format.js';
import { COL, S } from './state.js';
import { t } from './t.js';

// The project keeps group addresses (`gas`) and devices (`devices`) by their address text.
const lookup = (index, key) => (index && Object.prototype.hasOwnProperty.call(index, key) ? index[key] : null);
const gaIndex = () => S.project?.gas;
const paIndex = () => S.project?.devices;

export const gaName = (ga) => lookup(gaIndex(), ga)?.name ?? '';
export const devName = (pa) => lookup(paIndex(), pa)?.name ?? '';
export const inEtsGA = (ga) => lookup(gaIndex(), ga) != null;
export const inEtsPA = (pa) => lookup(paIndex(), pa) != null;

function chip(kind, key, known, name) {
  const cls = known ? kind : `${kind} unk`;
  const tip = known ? name : t('nicht im ETS-Projekt');
  return `<button type="button" class="${cls}" data-${kind}="${esc(key)}" title="${esc(tip)}">${esc(key)}</button>`;
}
export const gaChip = (ga) => chip('ga', ga, inEtsGA(ga), gaName(ga));
export const paChip = (pa) => chip('pa', pa, inEtsPA(pa), devName(pa));

export const typePill = (a) => (a === 'W' ? 'Write' : a === 'R' ? 'Read' : t('Antwort'));

export const dataStart = () => (S.tel.length ? S.tel[0].t : Date.now());
export const dataEnd = () => (S.tel.length ? S.tel[S.tel.length - 1].t : Date.now());

export const plantTitle = () => S.project?.plantName || S.project?.name || '';
export const isSample = () => S.project?.source === 'demo';

// The page is shown on the collector's own computer itself (a loopback host): only then may it
// act on that computer's desktop (files into Downloads, handed-over files).
export const loopbackPage = () => /^(localhost|127\.\d+\.\d+\.\d+|\[::1\])$/.test(location.hostname);

export function isLocalCollector() {
  if (!COL.on) return false;
  return ['localhost', '127.0.0.1', '[::1]'].includes(location.hostname) || !!COL.status?.headless;
}

export const collectorIfacePA = () => COL.dev?.pa || '';
export const ifaceLabel = (host) => (COL.dev && COL.dev.host === host && COL.dev.pa ? `${COL.dev.pa} · ${host}` : host);
