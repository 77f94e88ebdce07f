// Settings cards of this part: several plants, this computer as a permanent recorder (server
// mode) and continuous recording on another device.
import { colPoll } from '../client/col.js';
import { companionConnect, onIOS } from '../col/companion.js';
import { lanHosts } from '../col/cp.js';
import { toast } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { isLocalCollector, loopbackPage } from '../shell/plant.js';
import { cards, clicks, hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';
import { composeText, DEPLOY, deployTargets, piCommands, pickTarget, randomPassword, withDauerLink } from './deploy.js';

const RELOAD_MS = 6000;
const redraw = () => hooks.renderOnb?.();

export function plantsCardHtml() {
  if (!COL.on || !isLocalCollector()) return '';
  return `<section class="card"><h3>${esc(t('Mehrere Anlagen'))}</h3>`
    + `<p class="muted">${esc(t('Für jeden Kunden eine eigene Anlage – mit eigenem ETS-Projekt, eigener Schnittstelle bzw. eigenem Collector beim Kunden und eigener Aufzeichnung. Umschalten jederzeit oben links über den Anlagennamen („Anlagen ▾“).'))}</p>`
    + `<div class="card-acts"><button type="button" class="btn" data-plantnew2="1">${esc(t('+ Weitere Anlage anlegen'))}</button>`
    + `<button type="button" class="btn" data-plantlist="1">${esc(t('Anlagen anzeigen und wechseln'))}</button></div></section>`;
}

const serverModeShown = () => COL.on && loopbackPage() && !onIOS() && (!COL.status?.headless || !!COL.status?.serverMode);

export function serverModeCardHtml() {
  if (!serverModeShown()) return '';
  const st = COL.status;
  const on = !!st.serverMode;
  const out = [`<section class="card" id="srvCard"><h3>${esc(t('Dieser Rechner zeichnet dauerhaft auf'))}</h3>`,
    `<p class="muted">${esc(t('Für einen Rechner, der beim Kunden ohnehin rund um die Uhr läuft (z. B. Visualisierung, Server). Busvane läuft dann als Benutzerdienst, der mit dem Rechner startet – im Hintergrund, auch ohne Fenster – und lässt sich aus dem Netz des Kunden bzw. über VPN (HOOC, ISE …) mit deinem Zugangskennwort öffnen. Der Kunde braucht nichts zu bedienen.'))}</p>`,
    `<div class="srv-state ${on ? 'on' : ''}"><b>${esc(on ? t('Dauerbetrieb ist eingeschaltet') : t('Dauerbetrieb ist aus'))}</b>`
    + `<span class="muted">${esc(on ? t('Startet als Benutzerdienst mit dem Rechner und zeichnet im Hintergrund auf.') : t('Aufgezeichnet wird, solange die App bzw. der Hintergrunddienst läuft.'))}</span></div>`];
  if (on) {
    const hosts = lanHosts(st.lan);
    const where = hosts.length ? hosts.join(' · ') : `${t('Adresse dieses Rechners mit')} :${location.port || '8780'}`;
    out.push(`<p>${esc(st.lockLocal ? t('Auch an diesem Rechner selbst nur mit Zugangskennwort – der Kunde kann die Aufzeichnung nicht öffnen oder verstellen.') : t('An diesem Rechner selbst ohne Kennwort, aus dem Netz nur mit Zugangskennwort.'))} `
      + `${esc(t('Der Collector läuft unabhängig von der App: Du kannst die App jetzt löschen, die Aufzeichnung läuft weiter. Bleibt die App installiert, übernimmt der Collector ihre Updates automatisch.'))}</p>`,
    `<p>${esc(t('So öffnest du diesen Rechner von deinem Mac/PC aus (Anlagen-Menü → „Andere Busvane öffnen“): '))}<code>${esc(where)}</code>${esc(t(' – über VPN die Adresse, unter der dein VPN diesen Rechner erreicht.'))}</p>`,
    `<div class="card-acts"><button type="button" class="btn" data-servermode="off">${esc(t('Dauerbetrieb ausschalten'))}</button></div>`);
  } else {
    const pw = !!st.accessPw;
    out.push(`<ol class="srv-steps"><li>${pw ? esc(t('✓ Zugangskennwort ist gesetzt.')) : t('<b>Zuerst ein Zugangskennwort setzen</b> (Reiter „Verbindung“) – sonst kann jeder im Netz des Kunden die Aufzeichnung öffnen.')}</li>`
      + `<li>${esc(t('Energiesparen so einstellen, dass der Rechner nicht in den Ruhezustand geht (Bildschirm darf aus).'))}</li>`
      + `<li>${t('Damit der Dienst schon beim Hochfahren startet, auch ohne Anmeldung: einmal <code>loginctl enable-linger</code> im Terminal ausführen.')}</li></ol>`,
    `<label class="chk"><input type="checkbox" id="srvLock" checked> <span>${t('<b>Auch an diesem Rechner nur mit Kennwort</b> – für Rechner beim Kunden: Der Kunde kann die Aufzeichnung dann weder öffnen noch verstellen.')}</span></label>`,
    `<p class="muted">${esc(t('Der Collector wird dabei als eigenes Programm eingerichtet. Danach kannst du die App von diesem Rechner löschen – die Aufzeichnung läuft weiter.'))}</p>`,
    `<div class="card-acts"><button type="button" class="btn primary" data-servermode="on"${pw ? '' : ' disabled'}>${esc(t('Dauerbetrieb einschalten'))}</button></div>`);
  }
  out.push('</section>');
  return out.join('');
}

export async function setServerMode(on) {
  const lock = document.getElementById('srvLock');
  const lockLocal = on ? (lock ? lock.checked : true) : false;
  try {
    const r = await fetch('/api/server-mode', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ enabled: on, lockLocal }),
    });
    const j = await r.json().catch(() => ({ error: t('HTTP {status}', { status: r.status }) }));
    if (j.error) {
      toast(srv(j.error));
      return;
    }
    toast(on ? t('Dauerbetrieb eingeschaltet – Busvane startet neu im Hintergrund …') : t('Dauerbetrieb ausgeschaltet'));
    if (j.restart) setTimeout(() => location.reload(), RELOAD_MS);
    else {
      await colPoll();
      redraw();
    }
  } catch {
    toast(t('Keine Verbindung zum Collector'));
  }
}

// ---- continuous recording on another device --------------------------------------------------------

let composePw = '';
const password = () => {
  if (!composePw) composePw = randomPassword((n) => crypto.getRandomValues(new Uint8Array(n)));
  return composePw;
};

const code = (text) => `<div class="codebox"><pre>${esc(text)}</pre><button type="button" class="btn small" data-copy="${esc(text)}">${esc(t('Kopieren'))}</button></div>`;

function stepsHtml(target) {
  if (target === 'nas') {
    return [`<li>${esc(t('Am NAS „Container Manager“ (Synology) bzw. „Container Station“ (QNAP) öffnen. Falls nicht vorhanden: im Paket-Zentrum installieren.'))}</li>`,
      `<li>${t('„Projekt“ → „Erstellen“: Name <code>busvane</code>, Pfad z. B. <code>/docker/busvane</code>, Quelle „docker-compose.yml erstellen“ – und diesen Text einfügen:')}${code(composeText(DEPLOY.image, password()))}`
      + `<p class="muted">${esc(t('Zugangskennwort dieses Collectors: {password} – bitte notieren (ändern geht bei BV_PASSWORD).', { password: password() }))}</p></li>`,
      `<li>${esc(t('„Weiter“ → „Fertig“. Das NAS lädt Busvane und startet es; nach einem Neustart läuft es automatisch wieder.'))}</li>`,
      `<li>${t('Im Browser die Adresse <code>&lt;IP-des-NAS&gt;:8780</code> öffnen – die Einrichtung ist dieselbe wie hier.')}</li>`];
  }
  if (target === 'pi') {
    const [get, run] = piCommands(DEPLOY.piScript);
    return [`<li>${esc(t('Raspberry Pi OS (64-Bit) installieren, mit dem Netz verbinden und SSH einschalten (Raspberry Pi Imager: „Einstellungen bearbeiten“).'))}</li>`,
      `<li>${t('Am Mac/PC ein Terminal öffnen, mit <code>ssh pi@&lt;IP-des-Pi&gt;</code> am Pi anmelden und das Installationsprogramm laden:')}${code(get)}</li>`,
      `<li>${esc(t('Dann das geladene Programm ausführen:'))}${code(run)}</li>`,
      `<li>${t('Am Ende zeigt der Pi die Adresse an, z. B. <code>192.168.1.50:8780</code> – im Browser öffnen.')}</li>`];
  }
  return [`<li>${esc(t('In Home Assistant: „Einstellungen“ → „Add-ons“ → „Add-on Store“ → oben rechts ⋮ → „Repositories“.'))}</li>`,
    `<li>${esc(t('Diese Adresse hinzufügen:'))}${code(DEPLOY.haRepo)}</li>`,
    `<li>${esc(t('„Busvane“ in der Liste wählen → „Installieren“ → „Starten“ → „In Seitenleiste anzeigen“.'))}</li>`,
    `<li>${esc(t('Busvane erscheint in der Seitenleiste von Home Assistant.'))}</li>`];
}

const TARGETS = {
  nas: () => t('NAS (Synology, QNAP, Unraid)'),
  pi: () => t('Raspberry Pi (4 oder 5, 64-Bit)'),
  ha: () => t('Home Assistant'),
};

const dauerShown = () => COL.on && isLocalCollector() && !onIOS() && !COL.status?.headless;

export function dauerCardHtml() {
  if (!dauerShown()) return '';
  const list = deployTargets();
  const target = pickTarget(S.dauerTarget ?? 'nas');
  const out = [`<section class="card" id="dauerCard"><h3>${esc(t('Daueraufzeichnung auf einem anderen Gerät'))}</h3>`,
    `<p class="muted">${esc(t('Busvane läuft rund um die Uhr auf einem Gerät in der Anlage – einem NAS, einem Raspberry Pi oder in Home Assistant – und zeichnet auch auf, wenn dein Mac/PC aus ist. Du öffnest es von jedem Gerät im Netz im Browser oder hier in der App.'))}</p>`];
  if (target) {
    out.push(`<div class="seg dauer-seg">${list.map((k) => `<button type="button" data-dauer="${k}" aria-pressed="${k === target}">${esc(TARGETS[k]())}</button>`).join('')}</div>`,
      `<h4>${esc(t('1. Installieren'))} · ${esc(TARGETS[target]())}</h4><ol class="dauer-steps">${stepsHtml(target).join('')}</ol>`,
      `<p class="muted">${t('Läuft es beim Kunden: ein Zugangskennwort verwenden – beim NAS steht es bei <code>BV_PASSWORD=</code>, in Home Assistant in den Add-on-Optionen –, sonst kann jeder im Netz des Kunden die Aufzeichnung öffnen. Beim Pi: nach der Installation im Browser unter Einstellungen → Verbindung → Zugangskennwort.')}</p>`);
  }
  out.push(`<h4>${esc(t('2. Anlage übertragen'))} <small class="muted">${esc(t('(optional)'))}</small></h4>`,
    `<p class="muted">${esc(t('Name, ETS-Projekt, Schnittstelle, Notizen und die bisherige Aufzeichnung als Datei exportieren und auf dem neuen Gerät unter „Neue Anlage anlegen“ → „Exportdatei wählen …“ übernehmen. Danach diese Anlage hier von der Schnittstelle trennen, damit nicht zwei Geräte gleichzeitig einen Tunnel belegen.'))}</p>`,
    `<div class="card-acts"><button type="button" class="btn" data-bvaexport="1">${esc(t('Anlage exportieren'))}</button></div>`,
    `<h4>${esc(t('3. Von hier aus verbinden'))}</h4>`,
    `<form class="dauer-go" data-dauergo="1"><input name="addr" placeholder="${esc(t('z. B. 192.168.1.50:8780'))}" autocomplete="off" spellcheck="false"><button type="submit" class="btn">${esc(t('Verbinden'))}</button></form>`,
    `<p class="muted">${esc(t('Die App zeigt dann die Daueraufzeichnung an. Über „⇄ Verbindung“ kommst du jederzeit hierher zurück.'))}</p></section>`);
  return out.join('');
}

// Adds the address to the collector links (unless there) and connects to it without keeping it
// as the companion.
export async function dauerConnect(address) {
  const a = String(address ?? '').trim();
  if (!a) return;
  try {
    const r = await fetch('/api/remotes', { cache: 'no-store' });
    const list = r.ok ? (await r.json())?.remotes ?? [] : null;
    const next = list && withDauerLink(list, a, t('Daueraufzeichnung {address}', { address: a }));
    if (next) {
      await fetch('/api/remotes', { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ remotes: next }) });
    }
  } catch {
    /* the link is a convenience; connecting goes on */
  }
  await companionConnect(a, false);
}

cards.plants = { tabs: ['anlage'], order: 10, html: plantsCardHtml };
cards.servermode = { tabs: ['dauer'], order: 10, html: serverModeCardHtml };
cards.dauer = { tabs: ['dauer'], order: 20, html: dauerCardHtml };
clicks.servermode = (el) => setServerMode(el.dataset.servermode === 'on');
clicks.dauer = (el) => {
  S.dauerTarget = el.dataset.dauer;
  redraw();
};
if (typeof document !== 'undefined') {
  document.addEventListener('submit', (ev) => {
    const f = ev.target.closest?.('[data-dauergo]');
    if (!f) return;
    ev.preventDefault();
    dauerConnect(f.elements.addr.value);
  });
}
