// The guided tour: a card per step, with a spotlight on the element the step is about.
import { store } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { clicks, hooks } from '../shell/registry.js';
import { S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { setView } from '../shell/views.js';

export const TOUR_DONE_KEY = 'bv-tour-done';
const SETTLE_MS = 120;
const MARGIN = 6;
const GAP = 16;
const EDGE = 12;

// [view, element (selectors, the first one shown counts), title, text]
export const TOUR = [
  ['live', '', t('Willkommen bei Busvane'), t('Busvane zeichnet den Busverkehr deiner Anlage auf, vergleicht ihn mit dem ETS-Projekt und zeigt, wo etwas nicht stimmt – mit Belegen und konkreten Hinweisen, was zu tun ist. Die Einführung zeigt dir die wichtigsten Stellen.')],
  ['live', '#statusCard, #phStatus', t('Verbindung und Aufzeichnung'), t('Hier siehst du, ob Busvane mit der Schnittstelle verbunden ist und aufzeichnet. Ist die Verbindung unterbrochen, verbindet ein Klick neu.')],
  ['live', '.hero .act', t('Busaktivität'), t('Telegramme pro Minute über die Zeit. Schraffierte Bereiche sind Lücken in der Aufzeichnung – etwa weil der Rechner schlief.')],
  ['tel', '.ttable, .telnone', t('Telegramme'), t('Alle Telegramme mit Klartext-Werten aus dem ETS-Projekt, Trendpfeilen und Zyklus-Kennzeichen. Oben filterst du nach Adresse, Gerät oder Name. „Kontext“ zeigt, was 60 Sekunden davor und danach passiert ist.')],
  ['abw', '#view .figs', t('Abweichungen zur ETS'), t('Was nicht zum ETS-Projekt passt – mit Beleggrad und konkreter Abhilfe. Erledigtes markierst du als „Behoben“; tritt es erneut auf, öffnet es sich von selbst wieder.')],
  ['rec', '#view .figs', t('Empfehlungen'), t('Zu kurze Zykluszeiten, zu feine Sendeschwellen, Abfragen per Leseanfrage – mit geschätzter Einsparung. Nach einer Änderung zeigt Busvane, ob sie gewirkt hat.')],
  ['live', '#nav [data-view="onb"]', t('Einstellungen'), t('In den Einstellungen pflegst du Anlage und ETS-Projekt, die Verbindung zur Schnittstelle und das Senden; unter „Daten mitnehmen“ ziehst du auf einen anderen Rechner um, und auch Sprache und Updates findest du dort.')],
  ['live', '#statusCard [data-qr]', t('Unterwegs'), t('Mit diesem Knopf öffnest du die Anlage am Smartphone oder Tablet – mit eigener Ansicht für die Baustelle.')],
];

let pending = 0;

const shown = (el) => {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};

function target(sel) {
  if (!sel) return null;
  return [...document.querySelectorAll(sel)].find(shown) ?? null;
}

export function endTour() {
  clearTimeout(pending);
  for (const el of document.querySelectorAll('.tour-layer, .tour-spot, .tour-card')) el.remove();
  document.removeEventListener('keydown', onKey, true);
}

function onKey(ev) {
  if (ev.key === 'Escape') {
    ev.stopPropagation();
    endTour();
  }
}

const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

// Where the card goes beside a target rectangle r (window w × h, card cw × ch): below, else
// above, else beside it; always inside the window.
export function cardPlace(r, cw, ch, w, h) {
  let x = r.left;
  let y = r.bottom + GAP;
  if (y + ch > h - EDGE) {
    y = r.top - GAP - ch;
    if (y < EDGE) {
      y = clamp(r.top, EDGE, h - EDGE - ch);
      x = r.right + GAP;
      if (x + cw > w - EDGE) x = r.left - GAP - cw;
    }
  }
  return { x: clamp(x, EDGE, w - EDGE - cw), y: clamp(y, EDGE, h - EDGE - ch) };
}

function cardHtml(i) {
  const [, , title, text] = TOUR[i];
  const last = i === TOUR.length - 1;
  const dots = TOUR.map((_, k) => `<i class="${k === i ? 'on' : ''}"></i>`).join('');
  const end = last ? '<span></span>' : `<button type="button" class="btn link" data-tour="end">${esc(t('Beenden#Tour'))}</button>`;
  const back = i > 0 ? `<button type="button" class="btn" data-tour="${i - 1}">${esc(t('Zurück'))}</button>` : '';
  const next = `<button type="button" class="btn primary" data-tour="${last ? 'end' : i + 1}">${esc(last ? t('Los geht\'s') : t('Weiter#Tour'))}</button>`;
  return `<div class="tour-dots" aria-hidden="true">${dots}</div><h3>${esc(title)}</h3><p>${esc(text)}</p>`
    + `<div class="tour-acts">${end}<span class="sp"></span>${back}${next}</div>`;
}

function place(i) {
  const el = target(TOUR[i][1]);
  if (el) el.scrollIntoView({ block: 'center', behavior: 'instant' });
  const layer = document.createElement('div');
  layer.className = `tour-layer${el ? '' : ' dark'}`;
  document.body.appendChild(layer);
  const card = document.createElement('div');
  card.className = 'tour-card';
  card.setAttribute('role', 'dialog');
  card.setAttribute('aria-label', TOUR[i][2]);
  card.innerHTML = cardHtml(i);
  document.body.appendChild(card);
  const w = innerWidth;
  const h = innerHeight;
  const cw = card.offsetWidth;
  const ch = card.offsetHeight;
  if (!el) {
    card.style.left = `${Math.max(EDGE, (w - cw) / 2)}px`;
    card.style.top = `${Math.max(EDGE, (h - ch) / 2)}px`;
  } else {
    const r = el.getBoundingClientRect();
    const height = Math.min(r.height, h - 40);
    const box = { x: r.left - MARGIN, y: r.top - MARGIN, w: r.width + 2 * MARGIN, h: height + 2 * MARGIN };
    const spot = document.createElement('div');
    spot.className = 'tour-spot';
    spot.style.cssText = `left:${box.x}px;top:${box.y}px;width:${box.w}px;height:${box.h}px`;
    // the veil: four dark bands around the frame
    const bands = [[0, 0, w, box.y], [0, box.y + box.h, w, h - box.y - box.h], [0, box.y, box.x, box.h],
      [box.x + box.w, box.y, w - box.x - box.w, box.h]];
    for (const [x, y, bw, bh] of bands) {
      const b = document.createElement('div');
      b.className = 'tour-veil';
      b.style.cssText = `left:${x}px;top:${y}px;width:${Math.max(0, bw)}px;height:${Math.max(0, bh)}px`;
      layer.appendChild(b);
    }
    document.body.insertBefore(spot, card);
    const at = cardPlace({ left: r.left, right: r.right, top: r.top, bottom: r.top + height }, cw, ch, w, h);
    card.style.left = `${at.x}px`;
    card.style.top = `${at.y}px`;
  }
  card.querySelector('.btn.primary')?.focus();
}

export function showTour(i = 0) {
  endTour();
  store.set(TOUR_DONE_KEY, true);
  if (i < 0 || i >= TOUR.length) return;
  const view = TOUR[i][0];
  if (S.project && S.view !== view) {
    hooks.closeDrawer?.();
    setView(view);
  }
  document.addEventListener('keydown', onKey, true);
  pending = setTimeout(() => place(i), SETTLE_MS);
}

clicks.tour = (el) => (el.dataset.tour === 'end' ? endTour() : showTour(+el.dataset.tour || 0));
hooks.startTour = () => showTour(0);
hooks.showTour = showTour;
hooks.endTour = endTour;
