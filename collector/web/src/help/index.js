// In-place help: the "?" buttons, their dialog and the help view.
import { esc } from '../shell/format.js';
import { overlay } from '../shell/overlay.js';
import { clicks, hooks, views } from '../shell/registry.js';
import { COL } from '../shell/state.js';
import { t } from '../shell/t.js';
import { FAQ, FIRST_STEPS, HELP } from './texts.js';

// Where this system keeps its logs and data by default (XDG state and data folders).
const APP_LOG = '~/.local/state/Busvane/app.log';
const SERVICE_LOG = '~/.local/state/Busvane/collector.log';
const DATA_DIR = '~/.local/share/Busvane';

export function helpBtn(key) {
  const title = HELP[key]?.[0] ?? '';
  return `<button type="button" class="help" data-help="${esc(key)}" title="${esc(t('Erklärung'))}" `
    + `aria-label="${esc(t('Erklärung: {title}', { title }))}">?</button>`;
}

export function showHelp(key) {
  const h = HELP[key];
  if (!h) return;
  const [title, text] = h;
  overlay(`<div class="helpdlg"><h3>${esc(title)}</h3><div class="help-text">${text}</div>`
    + `<div class="dlg-acts"><button type="button" class="btn primary" data-closeov="1" autofocus>${esc(t('Verstanden'))}</button></div></div>`,
  { label: title });
}

const row = (k, v) => `<div class="hrow"><span class="muted">${esc(k)}</span><code>${esc(v)}</code></div>`;

export function renderHelp(el) {
  const st = COL.on ? COL.status : null;
  const steps = FIRST_STEPS.map((s) => `<li>${esc(s)}</li>`).join('');
  const terms = Object.entries(HELP).map(([k, [title]]) => `<button type="button" class="btn" data-help="${esc(k)}">${esc(title)}</button>`).join('');
  const faq = FAQ.map(([q, a]) => `<details class="faq"><summary>${esc(q)}</summary><p>${esc(a)}</p></details>`).join('');
  el.innerHTML = `<div class="helpview"><h2>${esc(t('Hilfe'))}</h2>`
    + `<p class="lead">${esc(t('Kurz erklärt, was Busvane zeigt und wie man es bedient. An vielen Stellen in der App führt ein kleines '))}`
    + `<span class="help" aria-hidden="true">?</span>${esc(t(' direkt zur passenden Erklärung.'))}</p>`
    + `<section class="panel"><h3>${esc(t('Erste Schritte'))}</h3><ol class="help-steps">${steps}</ol>`
    + `<button type="button" class="btn" data-tour="0">${esc(t('Einführung noch einmal ansehen'))}</button></section>`
    + `<section class="panel"><h3>${esc(t('Begriffe'))}</h3><div class="terms">${terms}</div></section>`
    + `<section class="panel"><h3>${esc(t('Häufige Fragen'))}</h3>${faq}</section>`
    + `<section class="panel"><h3>${esc(t('Fehlersuche'))}</h3>`
    + `<p class="muted">${esc(t('Bei Problemen bitte diese Angaben und Protokolle mitschicken:'))}</p>`
    + row(t('Version'), st?.version || '–')
    + row(t('Startprotokoll der App'), APP_LOG)
    + row(t('Protokoll des Hintergrunddienstes'), SERVICE_LOG)
    + row(t('Daten'), st?.dbPath || DATA_DIR)
    + '</section></div>';
}

views.help = renderHelp;
clicks.help = (el) => showHelp(el.dataset.help);
hooks.helpBtn = helpBtn;
hooks.showHelp = showHelp;
