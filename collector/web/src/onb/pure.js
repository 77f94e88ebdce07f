// Decisions of the onboarding and settings view that need no page: file kinds, tabs, sizes,
// ports, the order of found interfaces and the update line.
import { fNum, numberLocale } from '../codec/num.js';
import { t } from '../shell/t.js';

export const DEFAULT_PORT = 3671;

// Bytes as "{n} MB" with one decimal above 1 MiB, else "{n} KB" rounded, at least 1.
export function fSize(bytes) {
  const b = Number(bytes) || 0;
  if (b > 1048576) {
    const n = new Intl.NumberFormat(numberLocale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(b / 1048576);
    return t('{n} MB', { n });
  }
  return t('{n} KB', { n: fNum(Math.max(1, Math.round(b / 1024)), 0) });
}

// What a chosen or dropped file is: "bva" (take-over), "proj", "csv" or null (refused).
// hint: "proj" or "csv" when it came through that picker.
export function fileKind(name, hint) {
  const n = String(name ?? '').toLowerCase();
  if (n.endsWith('.bva')) return 'bva';
  if (n.endsWith('.knxproj') || (hint === 'proj' && !n.endsWith('.csv'))) return 'proj';
  if (n.endsWith('.csv') || hint === 'csv') return 'csv';
  return null;
}

// The port typed into the form: empty, 0 or not a port number means the KNXnet/IP default.
export function portOf(v) {
  const n = Number(String(v ?? '').trim());
  return Number.isInteger(n) && n > 0 && n < 65536 ? n : DEFAULT_PORT;
}

// A page address on the machine itself (a LAN address does not count, even on the same machine).
export const loopbackHost = (hostname) => /^(localhost|127\.\d+\.\d+\.\d+|\[::1\])$/.test(hostname);

// The settings tabs for where the page runs: col (a collector serves it), app (the phone app),
// loopback (opened as localhost, 127.0.0.1 or [::1]).
export function settingsTabs({ col, app, loopback }) {
  const tabs = [['anlage', t('Anlage')], ['verbindung', t('Verbindung')]];
  if (col) tabs.push(['daten', t('Daten')]);
  if (col && !app && loopback) tabs.push(['dauer', t('Daueraufzeichnung')]);
  tabs.push(['allgemein', t('Sprache & Updates')]);
  return tabs;
}

// The remembered tab when the page still offers it, else the first one.
export const tabOrFirst = (tab, tabs) => (tabs.some(([id]) => id === tab) ? tab : tabs[0][0]);

// A phone or tablet: iPhone, iPad, iPod or Android, or a "Macintosh" with a touch screen (iPadOS).
export const phoneOrTablet = (ua, touchPoints) =>
  /iPhone|iPad|iPod|Android/.test(ua) || (/Macintosh/.test(ua) && touchPoints > 1);

// Found interfaces, those offering tunnelling or routing first (the search's order otherwise).
export const sortFound = (devices) => [...(devices ?? [])]
  .map((d, i) => [d, i])
  .sort(([a, i], [b, j]) => Number(!!(b.tunnelling || b.routing)) - Number(!!(a.tunnelling || a.routing)) || i - j)
  .map(([d]) => d);

// The status line of the updates card from the desktop program's update_info answer.
// time(ms) formats the time of the last check.
export function updateLine(info, time) {
  if (!info) return '';
  if (info.checking) return t('Suche läuft …');
  if (!info.lastCheck) return t('Noch nicht gesucht');
  const at = time(info.lastCheck);
  const r = String(info.result ?? '');
  if (r === 'current') return t('Aktuell · zuletzt gesucht {time}', { time: at });
  if (r.startsWith('available:')) return t('Version {version} verfügbar · gesucht {time}', { version: r.slice(10), time: at });
  return t('Suche fehlgeschlagen · {time}', { time: at });
}

// Step 3 of the onboarding is done: telegrams from a CSV file, or with the collector a connection
// to the entered host, or without one an entered host.
export function step3Done({ tel, host, col, connectedTo }) {
  if (tel?.length) return true;
  if (col) return !!host && connectedTo;
  return !!host;
}

// The empty project of a plant created without an ETS project.
export const emptyProject = (name, now) => ({
  name, source: 'none', file: '', importedAt: now, etsVer: '–', gas: {}, devices: {}, lines: {}, unassigned: 0,
});
