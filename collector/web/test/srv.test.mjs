import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { srvTables } from '../build.mjs';
import { makeSrv } from '../src/shell/srvpat.js';

const entries = JSON.parse(readFileSync(new URL('../i18n/srv.json', import.meta.url), 'utf8'));
const tables = srvTables(entries);

test('a message inside a message is translated at both levels; values pass unchanged', () => {
  const cases = [
    ['en', 'Verbindung abgelehnt: 10.0.0.9 (Zeitüberschreitung)', 'Connection refused: 10.0.0.9 (Timeout)'],
    ['fr', 'Verbindung abgelehnt: 10.0.0.9 (Zeitüberschreitung)', 'Connexion refusée : 10.0.0.9 (Délai dépassé)'],
    ['en', 'Kunden-Collector 10.1.2.3 – Falsches Kennwort', 'Customer collector 10.1.2.3 – Wrong password'],
    ['en', 'Kunden-Collector nicht erreichbar – VPN verbunden? (x)', 'Customer collector not reachable – VPN connected? (x)'],
    ['en', 'Keine Antwort von Unit-ID 3 (Zeitüberschreitung)', 'No answer from unit ID 3 (timeout)'],
    ['en', 'Keine Antwort von 10.0.0.9:3671 (Zeitüberschreitung)', 'No answer from 10.0.0.9:3671 (timeout)'],
    ['nl', 'Verbunden mit 127.0.0.1:3671 (Busmonitor) · Tunneladresse 1.1.255',
      'Verbonden met 127.0.0.1:3671 (Busmonitor) · tunneladres 1.1.255'],
    ['es', 'Keine Antwort von 10.0.0.9:3671 (Zeitüberschreitung) · neuer Versuch in 4 s',
      'Sin respuesta de 10.0.0.9:3671 (tiempo agotado) · nuevo intento en 4 s'],
    ['it', 'Spannung L1-N', 'Tensione L1-N'],
    ['en', 'eine unbekannte Meldung', 'eine unbekannte Meldung'],
    ['en', null, ''],
    ['de', 'Verbindung abgelehnt: 10.0.0.9 (Zeitüberschreitung)', 'Verbindung abgelehnt: 10.0.0.9 (Zeitüberschreitung)'],
  ];
  for (const [lang, msg, want] of cases) assert.equal(makeSrv(tables[lang])(msg), want, `${lang}: ${msg}`);
});

test('every pattern of the table can be reached', () => {
  // srvTables refuses shadowed patterns; here each pattern with sample values must come back
  // as its own translation (with the values).
  const srv = makeSrv(tables.en);
  entries.forEach((e) => {
    const msg = e.de.split('{}').reduce((a, part, k) => `${a}<v${k}>${part}`);
    let want = e.en;
    for (let k = 1; k <= 9; k++) want = want.split(`$${k}`).join(`<v${k}>`);
    assert.equal(srv(msg), want, e.de);
  });
});
