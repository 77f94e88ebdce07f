// The "Mehr" menu (view "more", phones only): the views the bottom bar has no room for.
import { esc } from '../shell/format.js';
import { plantTitle } from '../shell/plant.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { setView } from '../shell/views.js';

// [view, title, line]
const ENTRIES = [
  ['tel', t('Telegramme'), t('Vollständige Liste mit Filtern und Kontext')],
  ['ga', t('Gruppenadressen'), t('ETS-Baum, Werte, Sendeverhalten')],
  ['dev', t('Geräte'), t('Sortieren, unbekannte und stumme Geräte')],
  ['rec', t('Empfehlungen'), t('Zykluszeiten, Schwellen, Abfragen')],
  ['ets', t('ETS-Abgleich'), t('Gruppenadressen für die ETS vorbereiten')],
  ['bus', t('Busqualität'), t('Buslast, Lücken, Topologie')],
  ['mb', t('Modbus'), t('Wechselrichter und Zähler direkt abfragen')],
  ['help', t('Hilfe'), t('Erklärungen, häufige Fragen, Fehlersuche')],
];

const item = (attr, title, line) => `<button type="button" class="more-i" ${attr}>`
  + `<span class="more-t">${esc(title)}</span><small class="muted">${esc(line)}</small><span class="more-x" aria-hidden="true">›</span></button>`;

export function renderMore(el) {
  if (!S.phone) {
    el.innerHTML = '';
    queueMicrotask(() => { if (S.view === 'more') setView('live'); });
    return;
  }
  const items = ENTRIES.map(([v, title, line]) => item(`data-view="${v}"`, title, line));
  items.push(item('data-view="onb"', t('Einstellungen'), plantTitle()));
  if (COL.on) {
    items.push(item('data-bvaexport="1"', t('Anlage exportieren'), t('Alle Daten in eine Datei, z. B. für einen anderen Rechner')));
    items.push(item('data-qr="1"', t('Auf anderem Gerät öffnen'), t('QR-Code für Smartphone, Tablet oder einen anderen Rechner')));
  }
  el.innerHTML = `<div class="pmore"><h2>${esc(t('Mehr'))}</h2><div class="panel more-list">${items.join('')}</div></div>`;
}
