// Cards 1 to 3 of the form: the plant, its ETS project and its KNX interface.
import { esc, fN } from '../shell/format.js';
import { hooks } from '../shell/registry.js';
import { COL } from '../shell/state.js';
import { t } from '../shell/t.js';
import { colSearchHtml, manualHtml, noCollectorSearchHtml } from './iface.js';
import { fSize } from './pure.js';
import { inPhoneApp, onCollectorPc } from './state.js';

const spin = '<i class="spin" aria-hidden="true"></i>';
const head = (title, text) => `<h3>${esc(title)}</h3><p class="muted">${esc(text)}</p>`;

export function plantCardHtml(imp) {
  return `<section class="card" id="card1">${head(t('Anlage'), t('So erscheint die Anlage in der Liste, im Kopf jeder Ansicht und in Berichten.'))}`
    + `<div class="fld-row"><label class="fld grow"><span>${esc(t('Name der Anlage'))}</span>`
    + `<input id="onbName" data-f="name" value="${esc(imp.name)}" placeholder="${esc(t('z. B. Lindenweg 7, Einfamilienhaus'))}" autocomplete="off"></label>`
    + `<label class="fld grow"><span>${esc(t('Kunde / Ort'))} <small class="muted">${esc(t('(optional)'))}</small></span>`
    + `<input id="onbPlace" data-f="place" value="${esc(imp.place)}" placeholder="${esc(t('z. B. Familie Berger, Graz'))}" autocomplete="off"></label></div></section>`;
}

function projState(imp) {
  if (imp.busy) return `<span class="pill">${spin}</span>`;
  if (imp.project) return `<span class="pill ok">${esc(t('✓ importiert'))}</span>`;
  if (imp.needPw) return `<span class="pill warn">${esc(t('Passwort nötig'))}</span>`;
  if (imp.err) return `<span class="pill crit">${esc(t('Fehler'))}</span>`;
  return '';
}

function projLine(imp) {
  const size = imp.file?.size != null ? `${fSize(imp.file.size)} · ` : '';
  if (imp.busy) return `${size}${imp.status}`;
  if (imp.project) return `${size}${[imp.project.name, imp.project.etsVer].filter(Boolean).join(' · ')}`;
  if (imp.needPw) return `${size}${t('Geschütztes Projekt')}`;
  if (imp.err) return `${size}${t('Konnte nicht gelesen werden')}`;
  return size.replace(/ · $/, '');
}

export function projectCardHtml(imp) {
  const out = [`<section class="card" id="card2">${head(t('ETS-Projekt'), t('Liefert Namen, Datenpunkttypen, Geräte und Topologie. Geschützte Projekte aus ETS 5 und 6 werden mit dem Projektpasswort geöffnet.'))}`];
  if (!imp.file) {
    out.push(`<div class="drop" id="projDrop"><b>${esc(t('.knxproj hierher ziehen'))}</b><span class="muted">${esc(t('oder'))}</span>`
      + `<button type="button" class="btn" data-projpick="1">${esc(t('Datei auswählen'))}</button></div>`);
  } else {
    const other = imp.busy ? '' : `<button type="button" class="btn small" data-projpick="1">${esc(t('Andere Datei'))}</button>`;
    out.push(`<div class="filechip" id="projDrop"><span class="ftag">KNX</span><span class="fname"><b>${esc(imp.file.name)}</b>`
      + `<small id="projLine">${esc(projLine(imp))}</small></span>${projState(imp)}${other}</div>`);
  }
  if (imp.needPw) {
    out.push(`<form class="pwform" data-pwform="1"><input id="projPw" type="password" autocomplete="off" placeholder="${esc(t('Projektpasswort aus der ETS'))}">`
      + `<button type="submit" class="btn primary">${esc(t('Öffnen'))}</button></form>`);
  }
  if (imp.err) out.push(`<p class="err" id="projErr">${esc(imp.err)}</p>`);
  const p = imp.project;
  if (p) {
    const n = (o) => Object.keys(o ?? {}).length;
    const parts = [t('{n} Gruppenadressen', { n: fN(n(p.gas)) }), t('{n} Geräte', { n: fN(n(p.devices)) }), t('{n} Linien', { n: fN(n(p.lines)) })];
    if (p.unassigned) parts.push(t('{n} ohne Adresse', { n: fN(p.unassigned) }));
    out.push(`<p class="summary">${parts.map((s) => `<span>${esc(s)}</span>`).join('')}</p>`);
  }
  out.push('</section>');
  return out.join('');
}

function csvRowHtml(imp) {
  const got = imp.tel?.length
    ? `<span class="ok-t">${esc(t('✓ {file} · {n} Telegramme', { file: imp.telName, n: fN(imp.tel.length) }))}</span>`
      + `<button type="button" class="btn small" data-csvpick="1">${esc(t('Andere Datei'))}</button>`
    : `<button type="button" class="btn small" data-csvpick="1">${esc(t('Aufzeichnung importieren (CSV)'))}</button>`;
  const helpBtn = `<button type="button" class="link" data-csvhelp="1">${esc(imp.showCsv ? t('Hilfe ausblenden') : t('Woher bekomme ich die CSV?'))}</button>`;
  const helpText = imp.showCsv
    ? `<p class="muted small">${esc(t('Zum Testen ohne Collector: eine bereits aufgezeichnete Telegrammliste als CSV (z. B. Export aus einem anderen Busmonitor, max. 50.000 Telegramme).'))}</p>`
    : '';
  return `<div class="csvrow"><span class="muted">${esc(t('Keine Schnittstelle zur Hand?'))}</span>${got}${helpBtn}</div>${helpText}`;
}

// The background-recording checkbox: on the collector's computer when it can run as a service.
function svcHtml(imp) {
  const svc = COL.status?.service;
  if (!onCollectorPc() || !svc?.supported || inPhoneApp()) return '';
  const done = !!svc.installed;
  const note = done
    ? t('Ist bereits eingerichtet – startet mit dem Rechner, auch bei geschlossenem Fenster.')
    : t('Empfohlen für Rechner, die in der Anlage bleiben. Für mobile Notebooks besser aus lassen – dann wird nur bei offener App aufgezeichnet.');
  return `<label class="check"><input type="checkbox" id="onbSvc" data-f="svc"${done || imp.svc ? ' checked' : ''}${done ? ' disabled' : ''}>`
    + `<span><b>${esc(t('Dieser Rechner zeichnet dauerhaft im Hintergrund auf'))}</b><small class="muted">${esc(note)}</small></span></label>`;
}

export function ifaceCardHtml(imp) {
  const tabs = [['search', t('Im Netzwerk suchen')], ['manual', t('IP-Adresse eingeben')]];
  if (COL.on) tabs.push(['remote', t('Collector beim Kunden')]);
  const seg = tabs.map(([id, label]) => `<button type="button" data-iftab="${id}" aria-pressed="${imp.ifTab === id}">${esc(label)}</button>`).join('');
  let panel;
  if (imp.ifTab === 'remote') panel = hooks.remoteIfaceHtml ? hooks.remoteIfaceHtml(imp) : `<p class="muted">${esc(t('Noch nicht gebaut.'))}</p>`;
  else if (imp.ifTab === 'manual') panel = manualHtml();
  else panel = COL.on ? colSearchHtml() : noCollectorSearchHtml();
  const out = [`<section class="card" id="card3">${head(t('KNX-Schnittstelle'), t('Über sie kommen die Live-Telegramme. Empfohlen ist eine eigene IP-Schnittstelle oder ein freier Tunnel im Busmonitor-Modus.'))}`,
    `<div class="seg" role="group">${seg}</div><div class="if-panel">${panel}</div>`];
  if (imp.ifTab !== 'remote') out.push(csvRowHtml(imp), svcHtml(imp));
  if (imp.telErr) out.push(`<p class="err" id="csvErr">${esc(imp.telErr)}</p>`);
  out.push('</section>');
  return out.join('');
}
