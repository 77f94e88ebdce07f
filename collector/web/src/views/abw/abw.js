// The deviations view (view "abw"): every deviation from the ETS project by category, with the
// review workflow, the notes above the list and the report.
import { CAT } from '../../analysis/cats.js';
import { devFix } from '../../analysis/evidence.js';
import * as codec from '../../codec/index.js';
import { devDone, getNotes, reoccurred } from '../../client/notes.js';
import { copyText } from '../../shell/copy.js';
import { $, toast } from '../../shell/dom.js';
import { esc, fAge, fD, fN } from '../../shell/format.js';
import { overlay } from '../../shell/overlay.js';
import { devName, gaChip, gaName, paChip, plantTitle } from '../../shell/plant.js';
import { clicks, views } from '../../shell/registry.js';
import { S } from '../../shell/state.js';
import { t } from '../../shell/t.js';
import { byCategory, reportText } from './report.js';

const MAX_ENTRIES = 300;
const NEVER_OPEN_MAX = 25;
const CHIPS = 6;
const NEVER_CHIPS = 120;

const gradeCls = (g) => (g === 'sicher' ? 'crit' : g === 'wahrscheinlich' ? 'warn' : 'info');
const gradeText = (g) => (g === 'sicher' ? t('sicher') : g === 'wahrscheinlich' ? t('wahrscheinlich') : t('Hinweis'));

function chips(list, chip, max) {
  const shown = list.slice(0, max).map(chip).join(' ');
  return list.length > max ? `${shown} <span class="muted">+${esc(fN(list.length - max))}</span>` : shown;
}

function headHtml(d) {
  if (d.cat === 'pa-swap') {
    const tg = S.project?.devices?.[d.target];
    return `${paChip(d.pa)} ${esc(t('ist vermutlich'))} ${paChip(d.target)} <span>${esc(tg?.name ?? '')}</span> <span class="muted">${esc(tg?.room ?? '')}</span>`;
  }
  if (d.cat === 'never') return `<b>${esc(t('{n} Gruppenadressen', { n: fN((d.list ?? []).length) }))}</b>`;
  const out = [];
  if (d.ga) out.push(`${gaChip(d.ga)} <span>${esc(gaName(d.ga))}</span>`);
  if (d.ga && d.pa) out.push(`${esc(t('von'))} ${paChip(d.pa)} <span>${esc(devName(d.pa))}</span>`);
  else if (d.pa) out.push(`${paChip(d.pa)} <span>${esc(devName(d.pa))}</span>`);
  if (Array.isArray(d.pas) && d.pas.length) out.push(`${esc(t('Sender:'))} ${chips(d.pas, paChip, CHIPS)}`);
  if (Array.isArray(d.gas) && d.gas.length) out.push(`${esc(t('auf'))} ${chips(d.gas, gaChip, CHIPS)}`);
  return out.join(' ');
}

export function devItem(d, n) {
  const notes = getNotes();
  const done = devDone(d, notes);
  const again = reoccurred(d, notes);
  let status = '';
  if (done === 'ok') status = `<span class="pill ok">${esc(t('bestätigt'))}</span>`;
  else if (done === 'ign') status = `<span class="pill mute">${esc(t('ignoriert'))}</span>`;
  else if (done === 'fixed') status = `<span class="pill ok">${esc(t('behoben am {time}', { time: fD(n.stAt ?? n.at) }))}</span>`;
  if (again) {
    status += ` <span class="pill crit" title="${esc(t('Als behoben markiert am {time}, danach erneut auf dem Bus', { time: fD(n.stAt ?? n.at) }))}">${esc(t('wieder aufgetreten'))}</span>`;
  }
  const meta = [];
  if (d.info) meta.push(d.info);
  if (d.cat !== 'never' && d.count != null) meta.push(t('{n} Telegramme', { n: fN(d.count) }));
  if (d.cat !== 'silent' && d.first != null) meta.push(t('erstmals {time}', { time: fD(d.first) }));
  if (d.last != null) meta.push(t('zuletzt {time}', { time: fD(d.last) }));
  if (d.demo) meta.push(t('Beispielwert'));
  const never = d.cat === 'never' ? `<div class="dvm chips">${chips(d.list ?? [], gaChip, NEVER_CHIPS)}</div>` : '';
  const fix = devFix(d, S.project, S.R?.types ?? new Map(), codec);
  const acts = done
    ? `<button type="button" data-st="">${esc(t('Wieder öffnen'))}</button>`
    : `<button type="button" data-st="fixed" title="${esc(t('Ursache beseitigt. Kommt es erneut vor, wird die Abweichung automatisch wieder geöffnet.'))}">${esc(t('Behoben'))}</button>`
      + `<button type="button" data-st="ok" title="${esc(t('Bekannt und geprüft – bleibt so (z. B. bewusste Lösung außerhalb der ETS)'))}">${esc(t('Bestätigt'))}</button>`
      + `<button type="button" data-st="ign" title="${esc(t('Gewollt – künftig nicht mehr melden'))}">${esc(t('Ignorieren'))}</button>`;
  const target = d.ga || d.pa;
  const show = target ? `<button type="button" data-show="${esc(target)}" title="${esc(t('Telegramme anzeigen'))}">${esc(t('Telegramme'))}</button>` : '';
  return `<div class="dv${done ? ' done' : ''}" data-key="${esc(d.key)}">`
    + `<div class="dvh">${headHtml(d)} ${status}</div>`
    + (meta.length ? `<div class="dvm muted">${esc(meta.join(' · '))}</div>` : '') + never
    + (fix ? `<div class="dvm">${esc(t('Abhilfe:'))} ${fix}</div>` : '')
    + `<div class="dva">${acts}<button type="button" data-notebtn="1">${esc(t('Notiz'))}</button>${show}</div>`
    + (n?.note ? `<div class="dvnote">📝 ${esc(n.note)}</div>` : '')
    + '</div>';
}

const recFirst = () => (S.tel.length ? S.tel[0].t : null);
const recLast = () => (S.tel.length ? S.tel[S.tel.length - 1].t : null);

export function abwNotes() {
  const out = [];
  const p = S.project;
  const unknown = S.devs.filter((d) => d.cat === 'ga-unknown');
  if (p?.exportedAt && unknown.length) {
    const k = unknown.filter((d) => (d.pas ?? (d.pa ? [d.pa] : [])).some((pa) => p.devices?.[pa])).length;
    if (k) {
      out.push(`<div class="callout">ⓘ <b>${esc(t('{k} der {n} fehlenden Gruppenadressen werden von Geräten gesendet, die im ETS-Projekt stehen.', { k: fN(k), n: fN(unknown.length) }))}</b> `
        + `${esc(t('Das ETS-Projekt ist vom {date}. Wurde es seither geändert, bitte einen aktuellen Export importieren. Wurden die Adressen dagegen in der ETS gelöscht, sind die Geräte nicht neu programmiert.', { date: fD(p.exportedAt).slice(0, 10) }))}</div>`);
    }
  }
  const np = S.neverPending;
  if (np && !Array.isArray(np) && np.span != null) {
    out.push(`<div class="callout">ⓘ ${esc(t('Die Prüfung „ETS-Gruppenadressen ohne Telegramm“ startet nach 7 Tagen Aufzeichnung. Bisher: {span}, {n} Adressen noch ohne Telegramm.', { span: fAge(np.span), n: fN(np.count) }))}</div>`);
  }
  return out.join('');
}

function leadHtml() {
  const p = S.project;
  let s = t('Vergleich von ETS-Projekt {name} ({ver})', { name: '\u0000', ver: p?.etsVer || '–' });
  if (p?.exportedAt) s += t(', Export vom {date}', { date: fD(p.exportedAt).slice(0, 10) });
  s += t(' mit ');
  s += S.tel.length ? t('dem Busverkehr {first} – {last}', { first: fD(recFirst()), last: fD(recLast()) }) : t('— noch keine Telegramme geladen');
  s += t('. Jede Abweichung trägt ihren Beleggrad. Bestätigungen und Notizen bleiben bei einem neuen Import erhalten.');
  const [a, b] = s.split('\u0000');
  return `${esc(a)}<b>${esc(p?.name ?? '–')}</b>${esc(b ?? '')}`;
}

export function renderAbw(el) {
  const notes = getNotes();
  const devs = S.devs;
  const cnt = { sicher: 0, wahrscheinlich: 0, hinweis: 0, done: 0 };
  for (const d of devs) {
    if (devDone(d, notes)) cnt.done++;
    if (cnt[d.grade] != null) cnt[d.grade]++;
  }
  const f = S.abwFilter;
  const keep = (d) => (f === 'all' ? true : f === 'done' ? !!devDone(d, notes) : d.grade === f && !devDone(d, notes));
  const shown = devs.filter(keep);
  const btn = (k, label, cls, n) => `<button type="button" class="abwf ${cls}" data-abwf="${k}" aria-pressed="${f === k}">${esc(label)} <b>${esc(fN(n))}</b></button>`;
  const summary = `<div class="acts abwsum">${btn('all', t('Alle'), '', devs.length)}${btn('sicher', t('Sicher belegt'), 'crit', cnt.sicher)}`
    + `${btn('wahrscheinlich', t('Wahrscheinlich'), 'warn', cnt.wahrscheinlich)}${btn('hinweis', t('Hinweise'), 'info', cnt.hinweis)}`
    + `${btn('done', t('Erledigt'), 'ok', cnt.done)}<button type="button" class="btn" id="btnReport">${esc(t('Bericht kopieren'))}</button></div>`;
  const panels = [];
  for (const [cat, list] of byCategory(shown)) {
    const c = CAT[cat];
    // a long list of silent addresses starts folded; every other category starts open
    const addrs = cat === 'never' ? list.reduce((m, d) => m + (d.list ?? []).length, 0) : 0;
    const open = cat === 'never' && addrs > NEVER_OPEN_MAX ? '' : ' open';
    const grade = c?.grade ?? list[0].grade;
    panels.push(`<details class="panel abwcat" data-cat="${esc(cat)}"${open}><summary><span class="pill ${gradeCls(grade)}">${esc(gradeText(grade))}</span> `
      + `<b>${esc(c?.title ?? cat)}</b> <span class="muted">(${esc(fN(list.length))})</span></summary>`
      + (c?.why ? `<p class="muted">${esc(c.why)}</p>` : '')
      + `<div class="dvlist">${list.slice(0, MAX_ENTRIES).map((d) => devItem(d, notes[d.key])).join('')}</div></details>`);
  }
  el.innerHTML = `<div class="iv abw"><h2>${esc(t('Abweichungen zur ETS'))} <button type="button" class="help" data-help="grade" title="${esc(t('Erklärung'))}">?</button></h2>`
    + `<p class="lead">${leadHtml()}</p>${summary}${abwNotes()}`
    + (panels.length ? panels.join('') : `<p class="empty">${esc(t('Keine Einträge in dieser Auswahl.'))}</p>`) + '</div>';
}

export const reportNow = () => reportText({
  devs: S.devs, notes: getNotes(), project: S.project, plant: plantTitle(), first: recFirst(), last: recLast(), now: Date.now(),
});

// Copies the report; where the clipboard refuses, the text is shown in the sheet to copy by hand.
export async function copyReport() {
  const text = reportNow();
  if (await copyText(text)) return toast(t('Bericht in die Zwischenablage kopiert'));
  toast(t('Kopieren nicht möglich'));
  const body = overlay(`<h3>${esc(t('Bericht'))}</h3><textarea class="reporttext" readonly rows="16"></textarea>`, { label: t('Bericht') });
  const ta = body.querySelector('textarea');
  ta.value = text;
  ta.select();
  return undefined;
}

clicks.abwf = (el) => {
  S.abwFilter = el.dataset.abwf;
  if (S.view === 'abw') renderAbw($('#view'));
};
clicks.btnReport = () => copyReport();

views.abw = renderAbw;
