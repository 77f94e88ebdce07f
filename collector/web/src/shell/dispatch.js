// The page's event listeners: one per event type on the document. Controls carry data
// attributes; the parts register what an attribute does in the registry.
import { copyText } from './copy.js';
import { $, toast } from './dom.js';
import { isLocalCollector } from './plant.js';
import { changes, clicks, hooks } from './registry.js';
import { t } from './t.js';
import { setView } from './views.js';
import { installTooltip } from './tooltip.js';

// The attributes a click looks for, after data-ga and data-pa, in this order.
const CLICK_ATTRS = [
  'view', 'go', 'close', 'ctx', 'show', 'rmtok', 'rmaround', 'type', 'chg', 'range', 'clear', 'gaf', 'tsel',
  'sort', 'devf', 'devr', 'dsort', 'abwf', 'st', 'notebtn', 'editplant', 'reconnect', 'sendlocked', 'accessoff',
  'settab', 'updcheck', 'iftab', 'ifsearch', 'pick', 'ifconnect', 'mode', 'csvhelp', 'bvaexport', 'bvaimport',
  'plantdel', 'plantnew2', 'plantlist', 'plantabort', 'rsconnect', 'servermode', 'dauer', 'ifremote', 'rcisearch', 'rcipick', 'rcimode',
  'rciconnect', 'rcioff', 'rciupd', 'cpsearch', 'cppick', 'cpmode', 'cpgo', 'cpoff', 'cpfull', 'companionforget',
  'phonelocal', 'phoneback', 'qr', 'copy', 'etsf', 'etsset', 'etsexport', 'help', 'tour', 'tickclear', 'tickchg',
  'sendcfg', 'sendsmall', 'sendval', 'sendread', 'sendgo', 'sendcancel', 'sbga', 'sbread', 'sbwrite', 'sb1',
  'sbtoggle', 'sbgo', 'sbcancel', 'cmpat', 'topo', 'svc', 'mb', 'sp', 'onbfinish', 'onbsample', 'projpick', 'csvpick',
];
const CHANGE_ATTRS = ['askset', 'awake', 'rciauto'];
const ds = (name) => name.replace(/-(\w)/g, (_, c) => c.toUpperCase());

// What the shell itself does; the other attributes belong to the parts that draw them.
const builtin = {
  view(el) {
    const v = el.dataset.view;
    if (v === 'onb' && hooks.openSettings) return hooks.openSettings();
    hooks.closeDrawer?.();
    setView(v);
  },
  go(el) { setView(el.dataset.go); },
  close() { hooks.closeDrawer?.(); },
  async copy(el) {
    toast((await copyText(el.dataset.copy)) ? t('Kopiert') : t('Kopieren nicht möglich'));
  },
};

async function onClick(ev) {
  const ext = ev.target.closest?.('a[data-extlink]');
  if (ext && isLocalCollector()) {
    ev.preventDefault();
    fetch('/api/open-url', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ url: ext.href }),
    }).catch(() => {});
    return;
  }
  const inSearch = !!ev.target.closest?.('#searchBox');
  const el = ev.target.closest?.('button,[data-ga],[data-pa]');
  const sugg = $('#sugg');
  if (!el) {
    if (!inSearch && sugg) sugg.hidden = true;
    return;
  }
  if (el.dataset.si != null) return hooks.pickSuggestion?.(+el.dataset.si);
  if (!inSearch && sugg) sugg.hidden = true;
  if (el.dataset.ga != null || el.dataset.pa != null) {
    const kind = el.dataset.ga != null ? 'ga' : 'pa';
    return hooks.openDrawer?.(kind, el.dataset[kind]);
  }
  switch (el.id) {
    case 'btnLoadTel': return $('#fileAny').click();
    case 'btnNew': return hooks.newPlant ? hooks.newPlant() : toast(t('Noch nicht gebaut.'));
    case 'livePause': return clicks.livePause?.(el, ev);
    case 'btnReport': return clicks.btnReport?.(el, ev);
    default: break;
  }
  for (const a of CLICK_ATTRS) {
    if (el.dataset[ds(a)] == null) continue;
    const fn = builtin[a] ?? clicks[a];
    if (fn) return fn(el, ev);
    return undefined;
  }
  return undefined;
}

async function onChange(ev) {
  const el = ev.target;
  if (el.id === 'fileAny') {
    const f = el.files?.[0];
    el.value = '';
    if (f) return hooks.handleFile ? hooks.handleFile(f) : toast(t('Der Import ist noch nicht gebaut.'));
    return undefined;
  }
  if (el.id === 'langSel') {
    const r = await fetch('/api/lang', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ lang: el.value }),
    }).catch(() => null);
    if (r?.ok) location.reload();
    else toast((await r?.json().catch(() => null))?.error ?? t('Keine Verbindung zum Collector'));
    return undefined;
  }
  for (const a of CHANGE_ATTRS) {
    if (el.dataset?.[ds(a)] != null) return changes[a]?.(el, ev);
  }
  return undefined;
}

export function installDispatcher() {
  document.addEventListener('click', (ev) => { onClick(ev).catch((e) => toast(e?.message ?? String(e))); });
  document.addEventListener('change', (ev) => { onChange(ev).catch((e) => toast(e?.message ?? String(e))); });
  document.addEventListener('keydown', (ev) => {
    const proj = ev.target.closest?.('#proj[role=button]');
    if (proj && (ev.key === 'Enter' || ev.key === ' ')) {
      ev.preventDefault();
      hooks.openPlantMenu?.();
    }
  });
  $('#proj').addEventListener('click', () => { if ($('#proj').getAttribute('role') === 'button') hooks.openPlantMenu?.(); });
  installTooltip();
}
