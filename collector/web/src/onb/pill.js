// The connection pill in the header and reconnecting the collector to its interface.
import { refreshChrome } from '../shell/chrome.js';
import { $, toast } from '../shell/dom.js';
import { clicks, hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { setView } from '../shell/views.js';
import { colConnect } from './iface.js';

// The interface settings to reconnect with: the collector's, else the plant's.
function knownIface() {
  const st = COL.status?.iface;
  if (st?.host) return st;
  return S.project?.iface?.host ? S.project.iface : null;
}

export async function reconnectNow() {
  const f = knownIface();
  if (!COL.on || !f) return hooks.openSettings?.('verbindung');
  toast(t('Verbinde neu mit {host} …', { host: f.host }));
  let ok = false;
  try {
    ok = await colConnect({ port: 3671, mode: 'busmon', ...f });
  } catch (e) {
    return toast(e instanceof TypeError ? t('Keine Verbindung zum Collector') : e.message);
  }
  toast(ok ? t('Verbunden') : t('Noch keine Verbindung – der Collector versucht es weiter'));
  refreshChrome();
  hooks.statusCardRefresh?.();
  return undefined;
}

function pillClick() {
  if (!S.project) return undefined;
  const c = COL.status?.connection;
  if (COL.on && c?.state === 'connected') return setView('live');
  const host = c?.host || COL.status?.iface?.host || S.project.iface?.host;
  if (COL.on && host) return reconnectNow();
  return hooks.openSettings?.('verbindung');
}

export function installPill() {
  $('#connPill')?.addEventListener('click', () => { pillClick(); });
}

hooks.reconnectNow = reconnectNow;
clicks.reconnect = () => reconnectNow();
