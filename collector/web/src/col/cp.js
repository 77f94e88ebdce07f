// Small rules of the collector page, the companion mode and the QR dialog. Pure: the status
// document and the time come in as arguments.
import { fNum } from '../codec/num.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';

// Four dot-separated groups of one to three digits.
export const isIpv4 = (h) => /^\d{1,3}(\.\d{1,3}){3}$/.test(String(h ?? '').trim());

// "vor 5 s", "vor 3 min", …; "–" without a time.
export function cpAgo(ms, now) {
  if (!ms) return '–';
  const s = Math.max(0, (now - ms) / 1000);
  if (s < 60) return t('vor {s} s', { s: fNum(Math.round(s), 0) });
  if (s < 3600) return t('vor {m} min', { m: fNum(Math.round(s / 60), 0) });
  if (s < 86400) return t('vor {h} h', { h: fNum(Math.round(s / 3600), 0) });
  return t('vor {d} Tagen', { d: fNum(Math.round(s / 86400), 0) });
}

// The state of the collector's interface as a light ('live', 'warn', 'crit', 'mute') with two lines.
export function cpStateInfo(st) {
  const c = st?.connection ?? {};
  const host = c.host || st?.iface?.host || '';
  switch (c.state) {
    case 'connected': {
      let sub = host;
      sub += c.layer === 'busmon' ? t(' · Busmonitor') : c.mode === 'routing' ? t(' · Routing') : t(' · Tunneling');
      if (c.tunnel_pa) sub += ` · ${c.tunnel_pa}`;
      return { light: 'live', head: t('Zeichnet auf'), sub };
    }
    case 'connecting': return { light: 'warn', head: t('Verbindet …'), sub: host };
    case 'retrying':
    case 'error':
      return { light: 'crit', head: t('Keine Verbindung zur Schnittstelle'), sub: c.message ? srv(c.message) : t('Der Collector versucht es weiter.') };
    default:
      if (!st?.iface?.host) {
        return { light: 'mute', head: t('Noch keine KNX-Schnittstelle'),
          sub: t('Unten die IP-Schnittstelle wählen – danach zeichnet dieser Rechner rund um die Uhr auf.') };
      }
      return { light: 'mute', head: t('Nicht verbunden'), sub: host };
  }
}

// Telegrams received since connecting; a collector restarted meanwhile counts from 0 again, so
// the figure never goes below zero.
export const rxSince = (rx, rx0) => Math.max(0, (Number(rx) || 0) - (Number(rx0) || 0));

// "http://192.168.1.5:8780/" → "192.168.1.5:8780".
export const lanHosts = (lan) => (lan ?? []).map((u) => String(u).replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/+$/, ''));

// The addresses a phone can open: the collector's addresses without link-local ones, each with
// the base of the plant the page shows (empty for the first plant).
export function qrTargets(lan, base = '') {
  const b = String(base ?? '').replace(/\/+$/, '');
  return (lan ?? []).map(String).filter((u) => !u.includes('//169.254.'))
    .map((u) => (b ? `${u.replace(/\/+$/, '')}${b}/` : u));
}

// The phone app's own port handed over as `home`: a port number, else null.
export function validHome(h) {
  const s = String(h ?? '');
  if (!/^\d{1,5}$/.test(s)) return null;
  const p = Number(s);
  return p >= 1 && p <= 65535 ? p : null;
}

// The one interface to take without a choice: exactly one offering tunnelling or routing.
export function onlyIface(devs) {
  const usable = (devs ?? []).filter((d) => d.tunnelling || d.routing);
  return usable.length === 1 ? usable[0] : null;
}

// Mode after picking a found interface: routing when it offers routing but no tunnelling.
export const modeFor = (d, mode) => (d.routing && !d.tunnelling ? 'routing' : mode);
