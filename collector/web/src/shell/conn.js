// The connection state shown in the pill and on the overview.
import { fN, fT } from './format.js';
import { ifaceLabel, isSample } from './plant.js';
import { COL, S } from './state.js';
import { srv } from './srv.js';
import { t } from './t.js';

const layerWord = (layer) => (layer === 'busmon' ? t('Busmonitor') : layer === 'routing' ? t('Routing') : t('Tunnel'));

// null without an open plant, else {cls, t, s, head, long}.
export function connState() {
  if (!S.project) return null;
  if (isSample()) {
    return { cls: 'live', t: t('Beispieldaten'), s: t('Wiedergabe'), head: '',
      long: t('Simulierte Telegramme der Beispielanlage werden wiedergegeben.') };
  }
  if (COL.on) {
    const c = COL.status?.connection ?? {};
    const host = c.host || COL.status?.iface?.host || S.project.iface?.host || '';
    switch (c.state) {
      case 'connected':
        return {
          cls: 'live', t: ifaceLabel(host), s: t('{layer} · live', { layer: c.layer ? layerWord(c.layer) : '' }),
          head: t('Live verbunden'),
          long: t('Seit {since} · Kanal {channel} · Tunneladresse {pa} · {n} Telegramme in dieser Sitzung.', {
            since: fT(c.since_ms), channel: c.channel, pa: c.tunnel_pa || '–', n: fN(c.received ?? 0),
          }),
        };
      case 'connecting':
        return { cls: 'warn', t: host, s: t('verbindet …'), head: t('Verbindet …'),
          long: t('Die Verbindung zur Schnittstelle wird aufgebaut.') };
      case 'retrying':
        return { cls: 'crit', t: ifaceLabel(host), s: t('unterbrochen · Klick verbindet neu'),
          head: t('Verbindung unterbrochen'), long: c.message ? srv(c.message) : t('Neuer Versuch läuft.') };
      default:
        return { cls: 'mute', t: t('Keine Schnittstelle'), s: t('einrichten'), head: t('Nicht verbunden'),
          long: t('Der Collector läuft, ist aber mit keiner Schnittstelle verbunden.') };
    }
  }
  const host = S.project.iface?.host;
  if (host) {
    let long = t('Schnittstelle ist eingetragen. Die Verbindung zum Bus baut der Busvane Collector auf – er ist der nächste Bauschritt.');
    if (S.tel.length) long += t(' Bis dahin wird die importierte Aufzeichnung wiedergegeben.');
    return { cls: 'warn', t: host, s: t('Collector nicht verbunden'), head: t('Nicht verbunden'), long };
  }
  if (S.tel.length) {
    return { cls: 'live', t: t('Aufzeichnung'), s: t('Wiedergabe'), head: '',
      long: t('Eine importierte Aufzeichnung wird wiedergegeben. Für Live-Telegramme eine Schnittstelle einrichten.') };
  }
  return { cls: 'mute', t: t('Keine Schnittstelle'), s: t('einrichten'), head: '',
    long: t('Noch keine KNX-Schnittstelle eingetragen.') };
}

export const dotCls = (state) => (state === 'live' ? 'd-live pulse' : `d-${state}`);
