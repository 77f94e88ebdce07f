// The QR dialog "Auf Smartphone oder Tablet öffnen": the collector's address as a QR code.
import { qrTargets } from '../col/cp.js';
import { esc } from '../shell/format.js';
import { overlay } from '../shell/overlay.js';
import { clicks, hooks } from '../shell/registry.js';
import { COL } from '../shell/state.js';
import { t } from '../shell/t.js';

// The SVG of a QR code (error correction "M", type number chosen by size): a quiet zone of four
// modules, a white square and one path of dark modules. make: the qrcode-generator factory.
export function qrSvg(text, px = 6, make = globalThis.qrcode) {
  const qr = make(0, 'M');
  qr.addData(text);
  qr.make();
  const n = qr.getModuleCount();
  const side = (n + 8) * px;
  let d = '';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${(c + 4) * px} ${(r + 4) * px}h${px}v${px}h-${px}z`;
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" class="qr" width="${side}" height="${side}" viewBox="0 0 ${side} ${side}" role="img" aria-label="${esc(t('QR-Code'))}">`
    + `<rect width="${side}" height="${side}" fill="#fff"/><path d="${d}" fill="#0b1517"/></svg>`;
}

const pageBase = () => (typeof window !== 'undefined' ? `${window.BV_ROOT ?? ''}${window.BV_BASE ?? ''}` : '');

export function qrDialogHtml(lan, base) {
  const addrs = qrTargets(lan, base);
  const head = `<h2>${esc(t('Auf Smartphone oder Tablet öffnen'))}</h2>`;
  if (!addrs.length) {
    return `${head}<p>${esc(t('Der Collector hat keine Netzwerkadresse gefunden. Ist dieser Rechner mit einem Netzwerk verbunden?'))}</p>`;
  }
  const [main, ...more] = addrs;
  return `${head}<p class="muted">${esc(t('Mit der Kamera scannen. Das Gerät muss im selben Netz sein (WLAN oder VPN).'))}</p>`
    + `<div class="qr-box">${qrSvg(main)}</div><p class="qr-addr">${esc(main)}</p>`
    + (more.length ? `<p class="muted qr-more">${esc(t('Weitere Adressen: '))}${esc(more.join(' · '))}</p>` : '')
    + `<p class="qr-note">${t('<b>Als App auf den Home-Bildschirm:</b> iPhone/iPad: in Safari auf <b>Teilen</b> → <b>„Zum Home-Bildschirm“</b>. Android: in Chrome im Menü <b>„Zum Startbildschirm hinzufügen“</b>. Busvane startet danach wie eine App, ohne Browserleisten.')}</p>`;
}

export function showQR() {
  overlay(`<div class="qr-dlg">${qrDialogHtml(COL.status?.lan, pageBase())}</div>`, { label: t('Auf anderem Gerät öffnen') });
}

clicks.qr = () => showQR();
hooks.showQR = showQR;
