// File intake of the whole page: the pickers, the ETS project import with its password form, CSV
// recordings and take-over archives.
import { importKnxproj, parseCsv } from '../import/index.js';
import { persist } from '../client/col.js';
import { runAnalysis, redrawLate } from '../client/live.js';
import { refreshChrome } from '../shell/chrome.js';
import { $, toast } from '../shell/dom.js';
import { fN } from '../shell/format.js';
import { clicks, hooks } from '../shell/registry.js';
import { S } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';
import { setView } from '../shell/views.js';
import { fileKind, fSize } from './pure.js';
import { imp } from './state.js';
import { confirmImport } from './transfer.js';

const redraw = () => hooks.renderOnb?.();

// The form of the open plant (settings) or of a new one, shown unless it is shown already.
function showForm() {
  if (S.view === 'onb' && imp) return;
  hooks.startOnb?.(!!S.project);
}

export async function runProjImport(file, pw) {
  Object.assign(imp, { file, err: '', status: t('Wird gelesen …'), busy: true, project: null });
  redraw();
  try {
    const project = await importKnxproj(file, pw, (step) => {
      imp.status = `${step} …`;
      const line = $('#projLine');
      if (line) line.textContent = `${fSize(file.size)} · ${imp.status}`;
    });
    imp.project = project;
    imp.needPw = false;
    if (!imp.name.trim()) imp.name = project.name;
    if (imp.edit) toast(t('ETS-Projekt gelesen ({n} GAs) – mit „Speichern“ übernehmen', { n: Object.keys(project.gas ?? {}).length }));
  } catch (e) {
    if (e?.code === 'PW') {
      imp.needPw = true;
      imp.err = e.wrong ? String(e.message) : '';
    } else {
      imp.needPw = false;
      imp.err = t('Import fehlgeschlagen: {message}', { message: srv(e?.message ?? String(e)) });
    }
  }
  imp.busy = false;
  redraw();
}

async function takeCsv(f) {
  let rows;
  try {
    rows = parseCsv(await f.text());
    if (!rows.length) throw new Error(t('Die Datei enthält keine lesbaren Telegramme.'));
  } catch (e) {
    showForm();
    imp.telErr = srv(e?.message ?? String(e));
    imp.scrollTo = 'card3';
    return redraw();
  }
  if (S.project && S.view !== 'onb') {
    S.tel = rows;
    S.telSource = f.name;
    runAnalysis(redrawLate);
    persist();
    refreshChrome();
    setView(S.view);
    return toast(t('{n} Telegramme geladen', { n: fN(rows.length) }));
  }
  showForm();
  Object.assign(imp, { tel: rows, telName: f.name, telErr: '' });
  return redraw();
}

// f: a File; hint: "proj" or "csv" when it came through that picker or drop target.
export async function handleFile(f, hint) {
  switch (fileKind(f?.name, hint)) {
    case 'bva': return confirmImport(f);
    case 'proj':
      showForm();
      imp.needPw = false;
      imp.scrollTo = 'card2';
      return runProjImport(f);
    case 'csv': return takeCsv(f);
    default: return toast(t('Bitte eine .knxproj- oder .csv-Datei verwenden'));
  }
}

hooks.handleFile = handleFile;

clicks.projpick = () => $('#fileProj')?.click();
clicks.csvpick = () => $('#fileCsv')?.click();
clicks.bvaimport = () => $('#fileAny')?.click();

// The two pickers of the form; the general one (#fileAny) is the shell's. Each forgets its value,
// so the same file can be chosen again.
export function installPickers() {
  for (const [sel, hint] of [['#fileProj', 'proj'], ['#fileCsv', 'csv']]) {
    $(sel)?.addEventListener('change', (ev) => {
      const f = ev.target.files?.[0];
      ev.target.value = '';
      if (f) handleFile(f, hint).catch((e) => toast(e?.message ?? String(e)));
    });
  }
  document.addEventListener('submit', (ev) => {
    const form = ev.target;
    if (!form?.dataset?.pwform) return;
    ev.preventDefault();
    const pw = $('#projPw')?.value ?? '';
    if (imp?.file && pw) runProjImport(imp.file, pw);
  });
}
