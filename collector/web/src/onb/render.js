// Drawing the onboarding and settings view from the form state.
import { $, store } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { plantTitle } from '../shell/plant.js';
import { cards, clicks, hooks, views } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { ifaceCardHtml, plantCardHtml, projectCardHtml } from './cards.js';
import { colConnectedTo, updateColBox } from './iface.js';
import { step3Done, tabOrFirst } from './pure.js';
import { imp, inPhoneApp, onCollectorPc, tabsNow } from './state.js';
import { bindDropTargets } from './drop.js';

// The cards of this view; other parts add theirs to the registry. `tabs` naming "onb" are also
// drawn in the onboarding, which has no tabs.
const OWN = {
  plant: { tabs: ['anlage', 'onb'], order: 20, html: plantCardHtml },
  project: { tabs: ['anlage', 'onb'], order: 30, html: projectCardHtml },
  iface: { tabs: ['verbindung', 'onb'], order: 40, html: ifaceCardHtml },
};
Object.assign(cards, OWN);

const ACTION_TABS = ['anlage', 'verbindung'];

const canFinish = () => !!imp.name.trim() && !imp.busy;

function stepsHtml() {
  const host = imp.iface.host.trim();
  const done = [!!imp.name.trim(), !!imp.project,
    step3Done({ tel: imp.tel, host, col: COL.on, connectedTo: colConnectedTo(host) })];
  const labels = [t('Anlage'), t('ETS-Projekt'), t('KNX-Schnittstelle')];
  return `<ol class="steps" id="onbSteps">${labels.map((l, i) => `<li class="${done[i] ? 'done' : ''}"><span class="num">${done[i] ? '✓' : i + 1}</span>${esc(l)}</li>`).join('')}</ol>`;
}

function tabsHtml() {
  const tabs = tabsNow();
  return `<div class="settabs" role="tablist">${tabs.map(([id, label]) => `<button type="button" role="tab" data-settab="${id}" aria-selected="${imp.tab === id}">${esc(label)}</button>`).join('')}</div>`;
}

function actionsHtml() {
  const out = [];
  if (imp.edit) {
    out.push(`<button type="button" class="btn" data-go="live">${esc(t('Abbrechen'))}</button>`);
  } else {
    if (S.project) out.push(`<button type="button" class="btn" data-go="live">${esc(t('Zurück zu {plant}', { plant: plantTitle() }))}</button>`);
    else if (hooks.newPlantAbortHtml) out.push(hooks.newPlantAbortHtml());
    out.push(`<button type="button" class="btn" data-onbsample="1">${esc(t('Beispielanlage ansehen'))}</button>`);
  }
  const label = imp.finishing ? t('Lädt Telegramme …') : imp.edit ? t('Speichern') : t('Anlage anlegen');
  out.push(`<button type="button" class="btn primary" id="onbFinish" data-onbfinish="1"${canFinish() && !imp.finishing ? '' : ' disabled'}>${esc(label)}</button>`);
  return `<div class="onb-actions">${out.join('')}</div>`;
}

function cardsHtml() {
  const want = imp.edit ? imp.tab : 'onb';
  const list = Object.entries(cards).filter(([, c]) => c.tabs?.includes(want)).sort(([, a], [, b]) => (a.order ?? 0) - (b.order ?? 0));
  return list.map(([id, c]) => {
    let html = '';
    try {
      html = c.html(imp) ?? '';
    } catch {
      html = '';
    }
    return html ? `<div class="card-slot" data-card="${esc(id)}">${html}</div>` : '';
  }).join('');
}

function mountCards(root) {
  for (const slot of root.querySelectorAll('.card-slot')) {
    try {
      cards[slot.dataset.card]?.mount?.(slot, imp);
    } catch {
      /* a card that fails to mount leaves the others working */
    }
  }
}

// The phone app's own start page stands in for the onboarding until "Einrichten" was chosen.
const phoneStart = () => !imp.edit && !imp.phoneLocal && inPhoneApp() && S.phone && !!hooks.phoneStartHtml;

export function renderOnb() {
  const el = $('#view');
  if (!imp || S.view !== 'onb' || !el) return;
  if (phoneStart()) {
    el.innerHTML = hooks.phoneStartHtml();
    return;
  }
  if (imp.edit) imp.tab = tabOrFirst(imp.tab, tabsNow());
  const sub = imp.edit ? plantTitle() : t('Name, ETS-Projekt, Schnittstelle – danach siehst du sofort, was auf dem Bus passiert.');
  const out = [`<div class="onb${imp.edit ? ' edit' : ''}"><header class="onb-head"><small class="brandline">Busvane</small>`
    + `<h2>${esc(imp.edit ? t('Einstellungen') : t('Neue Anlage anlegen'))}</h2><p class="muted">${esc(sub)}</p></header>`];
  if (imp.edit) out.push(tabsHtml());
  else {
    if (onCollectorPc() && !inPhoneApp()) {
      out.push(`<div class="callout take"><p>${t('Rechner gewechselt? <b>Anlage von einem anderen Rechner übernehmen</b> – mit der Exportdatei (.bva) des alten Rechners.')}</p>`
        + `<button type="button" class="btn small" data-bvaimport="1">${esc(t('Exportdatei wählen …'))}</button></div>`);
    }
    const back = [];
    if (imp.phoneLocal && inPhoneApp() && hooks.phoneStartHtml) {
      back.push(`<button type="button" class="link" data-phoneback="1">${esc(t('← Zurück'))}</button>`);
    }
    if (hooks.newPlantBack) back.push(hooks.newPlantBack(true));
    if (back.join('')) out.push(`<div class="onb-back">${back.join('')}</div>`);
    out.push(stepsHtml());
  }
  out.push(cardsHtml());
  if (!imp.edit || ACTION_TABS.includes(imp.tab)) out.push(actionsHtml());
  out.push(`<p class="privacy muted small">${esc(t('Alle Daten bleiben auf diesem Rechner. Projektdatei, Passwort und Telegramme werden nicht ins Internet übertragen, das Passwort wird nicht gespeichert.'))}</p></div>`);
  el.innerHTML = out.join('');
  mountCards(el);
  if (imp.ifTab === 'remote') {
    const panel = el.querySelector('#card3 .if-panel');
    if (panel) hooks.remoteIfaceMount?.(panel, imp);
  }
  afterDraw(el);
}

function afterDraw(el) {
  if (imp.scrollTo) {
    const id = imp.scrollTo;
    imp.scrollTo = null;
    setTimeout(() => document.getElementById(id)?.scrollIntoView({ block: 'start', behavior: 'smooth' }), 60);
  }
  if (imp.needPw) $('#projPw')?.focus();
  else if (!imp.focused && !imp.name && !imp.file) $('#onbName')?.focus();
  imp.focused = true;
  bindDropTargets(el);
}

// Parts that follow typing without a redraw: the stepper and the buttons.
export function updateOnbState() {
  if (!imp || S.view !== 'onb') return;
  const steps = $('#onbSteps');
  if (steps) steps.outerHTML = stepsHtml();
  const fin = $('#onbFinish');
  if (fin) fin.disabled = !canFinish() || !!imp.finishing;
  const con = $('#ifConnect');
  if (con && !imp.connecting) con.disabled = !imp.iface.host.trim();
}

views.onb = () => {
  if (!imp) hooks.openSettings?.();
  else renderOnb();
};
hooks.renderOnb = renderOnb;
hooks.redrawSettings = renderOnb;
hooks.onbState = updateOnbState;

clicks.phonelocal = () => {
  imp.phoneLocal = true;
  renderOnb();
};
clicks.phoneback = () => {
  imp.phoneLocal = false;
  renderOnb();
};

clicks.settab = (el) => {
  const tab = el.dataset.settab;
  store.set('bv-settab', tab);
  if (S.view !== 'onb' || !imp?.edit) return hooks.openSettings?.(tab);
  imp.tab = tab;
  return renderOnb();
};
clicks.csvhelp = () => {
  imp.showCsv = !imp.showCsv;
  renderOnb();
};

// Typing into the form writes into it at once.
const FIELDS = {
  name(v) { imp.name = v; },
  place(v) { imp.place = v; },
  host(v) { imp.iface.host = v; },
  port(v) { imp.iface.port = v; },
  nets(v) { store.set('bv-nets', v); },
};
if (typeof document !== 'undefined') {
  document.addEventListener('input', (ev) => {
    const f = ev.target?.dataset?.f;
    if (!imp || !f || !ev.target.closest('#view')) return;
    if (f === 'svc') imp.svc = ev.target.checked;
    else FIELDS[f]?.(ev.target.value);
    updateOnbState();
  });
}

// While the view is open the status poll keeps the collector box and the stepper current.
const prevAfterPoll = hooks.afterPoll;
hooks.afterPoll = () => {
  prevAfterPoll?.();
  if (S.view === 'onb') updateColBox();
};
