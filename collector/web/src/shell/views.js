// The view switch. Views that are not built yet show a placeholder saying so.
import { $ } from './dom.js';
import { esc, tg } from './format.js';
import { plantTitle } from './plant.js';
import { hooks, views } from './registry.js';
import { S } from './state.js';
import { t } from './t.js';

export const VIEW_TITLES = {
  live: t('Übersicht'), ticker: t('Live-Ticker'), more: t('Mehr'), tel: t('Telegramme'), ga: t('Gruppenadressen'),
  dev: t('Geräte'), abw: t('Abweichungen'), ets: t('ETS-Abgleich'), rec: t('Empfehlungen'), bus: t('Busqualität'),
  mb: t('Modbus'), onb: t('Einstellungen'), help: t('Hilfe'), col: t('Collector'),
};

function placeholder(v, el) {
  const lines = [`<p>${esc(t('Diese Ansicht ist noch nicht gebaut.'))}</p>`];
  if (S.project) {
    lines.push(`<p class="muted">${esc(t('Anlage: {name}', { name: plantTitle() || '–' }))}</p>`);
    if (S.telSource) lines.push(`<p class="muted">${esc(t('Aufzeichnung: {source}', { source: S.telSource }))} · ${esc(tg(S.tel.length))}</p>`);
  }
  el.innerHTML = `<div class="placeholder" data-placeholder="${esc(v)}"><h2>${esc(VIEW_TITLES[v] ?? v)}</h2>${lines.join('')}</div>`;
}

export function setView(v) {
  S.view = v;
  for (const b of document.querySelectorAll('#nav [data-view]')) {
    if (b.dataset.view === v) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  hooks.stopReplay?.();
  if (v !== 'mb') hooks.stopModbus?.();
  const el = $('#view');
  el.classList.toggle('fill', v === 'tel');
  el.scrollTop = 0;
  const draw = v === 'live' && S.phone && views.phoneHome ? views.phoneHome : views[v];
  if (draw) draw(el);
  else placeholder(v, el);
  try {
    history.replaceState(null, '', `#${v}`);
  } catch {
    /* a page opened from a file may refuse: the view still changes */
  }
}
