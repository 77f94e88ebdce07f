// The page chrome: navigation, header, plant title, connection pill, badges.
import { connState, dotCls } from './conn.js';
import { $ } from './dom.js';
import { esc, fN, fNum, tg } from './format.js';
import { isSample, plantTitle } from './plant.js';
import { COL, S } from './state.js';
import { t } from './t.js';

const HEAD_PARTS = ['#nav', '#searchBox', '#topActions', '#connPill', '#proj'];

// Open deviations: not a mere hint and not settled by a note.
import { getNotes, openDevCount } from '../client/notes.js';
import { openRecCount } from '../insights/rec.js';

export { openDevCount };

function subtitle() {
  const p = S.project;
  const parts = [p.place];
  if (isSample()) parts.push(t('Beispieldaten'));
  else parts.push(p.file ? t('ETS: {file}', { file: p.file }) : t('ohne ETS-Projekt'));
  if (S.tel.length) parts.push(tg(S.tel.length));
  if (S.coverage < 0.97) {
    const pc = S.coverage * 100;
    parts.push(t('Abdeckung {x} %', { x: fNum(pc, pc < 10 ? 1 : 0) }));
  }
  return parts.filter(Boolean).join(' · ');
}

function badge(el, n) {
  el.textContent = fN(n);
  el.classList.toggle('zero', n === 0);
}

export function refreshChrome() {
  const app = $('#app');
  const open = !!S.project;
  app.classList.toggle('nonav', !open);
  for (const sel of HEAD_PARTS) $(sel).hidden = !open;
  const proj = $('#proj');
  if (!open) {
    proj.innerHTML = '';
    return;
  }
  const sub = subtitle();
  const menu = COL.on ? `<span class="proj-menu">${esc(t('Anlagen ▾'))}</span>` : '';
  proj.innerHTML = `<span class="proj-t">${esc(plantTitle())}</span>${menu}<span class="proj-s" title="${esc(sub)}">${esc(sub)}</span>`;
  if (COL.on) {
    proj.setAttribute('role', 'button');
    proj.tabIndex = 0;
    proj.title = t('Anlage wechseln oder weitere Anlage anlegen');
  } else {
    proj.removeAttribute('role');
    proj.removeAttribute('tabindex');
    proj.removeAttribute('title');
  }
  const c = connState();
  const pill = $('#connPill');
  pill.innerHTML = `<i class="dot ${dotCls(c.cls)}"></i><span class="pill-t">${esc(c.t)}</span><span class="pill-s">· ${esc(c.s)}</span>`;
  pill.title = [c.head, c.long].filter(Boolean).join('\n');
  badge($('#navBadge'), openDevCount());
  badge($('#recBadge'), openRecCount(S.recs, getNotes()));
  if (COL.on && COL.status?.version) {
    $('#navFoot').textContent = t('Version {version} · Daten bleiben lokal', { version: COL.status.version });
  }
}
