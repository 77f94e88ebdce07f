// Deviation categories in list order, with grade, title and explanation; plausible value ranges.
import { t } from "../shell/t.js";

export const CATS = [
  { id: "ga-unknown", grade: "sicher", ets: true, title: t("Gruppenadresse fehlt im ETS-Projekt"),
    why: t("Auf dem Bus wurden Telegramme an Gruppenadressen beobachtet, die im importierten ETS-Projekt nicht existieren. Typisch: Visualisierung, Logikmodul, altes Projekt oder nachträgliche Bastelei.") },
  { id: "pa-unknown", grade: "sicher", ets: true, title: t("Sender fehlt im ETS-Projekt"),
    why: t("Diese physikalischen Adressen senden auf den Bus, sind aber im ETS-Projekt keinem Gerät zugeordnet. Häufig Visualisierungen, Server, IP-Schnittstellen oder Fremdgeräte.") },
  { id: "pa-swap", grade: "wahrscheinlich", ets: true, title: t("Vermutete Adressverwechslung"),
    why: t("Eine physikalische Adresse, die nicht im ETS-Projekt steht, sendet genau die Gruppenadressen, die in der ETS einem anderen Gerät als sendende Adressen zugeordnet sind – und dieses Gerät sendet selbst nie. Sehr wahrscheinlich ist das Gerät mit einer anderen physikalischen Adresse programmiert als im Projekt hinterlegt (Tippfehler, Gerät getauscht, Projekt nicht aktualisiert).") },
  { id: "unlinked", grade: "sicher", title: t("Gerät schreibt auf eine nicht verknüpfte GA"),
    why: t("Ein im ETS-Projekt bekanntes Gerät sendet Werte oder Antworten an eine Gruppenadresse, mit der es laut Projekt nicht verknüpft ist. Hinweis auf veralteten Download, Bastelei oder ein Projekt, das nicht dem Anlagenstand entspricht.") },
  { id: "size", grade: "sicher", title: t("Datenlänge passt nicht zum ETS-Datenpunkttyp"),
    why: t("Die Länge der Nutzdaten widerspricht dem im ETS-Projekt hinterlegten DPT. Der Wert kann deshalb nicht korrekt dekodiert werden. Typisch: Visualisierung oder Logik mit falschem Datentyp.") },
  { id: "multi-resp", grade: "sicher", title: t("Mehrere Geräte antworten auf Leseanfragen"),
    why: t("Auf eine Leseanfrage antworten mehrere Geräte. Das Lese-Flag ist wahrscheinlich bei mehr als einem Kommunikationsobjekt gesetzt; die Antworten können sich widersprechen.") },
  { id: "hop", grade: "sicher", title: t("Routingzähler passt nicht zur Topologie"),
    why: t("Am Beobachtungspunkt kam ein Telegramm mit einem anderen Routingzähler an, als die ETS-Topologie erwarten lässt. Hinweis auf ein Gerät mit falscher physikalischer Adresse (physisch in einer anderen Linie) oder einen Koppler, der anders zählt.") },
  { id: "silent", grade: "wahrscheinlich", title: t("Verstummt"),
    why: t("Diese Gruppenadressen haben zuvor regelmäßig gesendet und sind seit deutlich mehr als dem üblichen Intervall still. Mögliche Ursachen: Gerät ausgefallen, Parameter geändert, Linie gestört – oder eine bewusste Umstellung.") },
  { id: "range", grade: "wahrscheinlich", title: t("Unplausibler Wert für den Datenpunkttyp"),
    why: t("Der Wert ist technisch dekodierbar, liegt aber weit außerhalb dessen, was dieser Datenpunkttyp in einer Anlage üblicherweise liefert.") },
  { id: "multi-writer", grade: "hinweis", title: t("Mehrere Sender schreiben dieselbe GA"),
    why: t("Oft gewollt (mehrere Taster, Zentralfunktionen). Auffällig wird es, wenn ein Sender nicht verknüpft ist oder sich Werte widersprechen.") },
  { id: "no-dpt", grade: "hinweis", title: t("Aktive GA ohne Datenpunkttyp im ETS-Projekt"),
    why: t("Diese Gruppenadressen sind auf dem Bus aktiv, haben im ETS-Projekt aber keinen DPT. Werte können nur roh angezeigt werden.") },
  { id: "unlinked-ph", grade: "hinweis", title: t("Platzhaltergerät schreibt auf nicht verknüpfte GA"),
    why: t("Das sendende Gerät ist in der ETS nur als Platzhalter angelegt (z. B. Dummy für EIBPORT, Logikserver oder Fremdsystem) oder hat gar keine Verknüpfungen. Dass seine Gruppenadressen dort nicht verknüpft sind, ist meist gewollt – eine Pflege in der ETS verbessert aber die Dokumentation.") },
  { id: "never", grade: "hinweis", title: t("ETS-Gruppenadressen ohne Telegramm im Zeitraum"),
    why: t("Im geladenen Zeitraum kam auf diese Gruppenadressen kein einziges Telegramm. Bei kurzen Aufzeichnungen normal (seltene Ereignisse); über Wochen ein Hinweis auf Projektleichen.") },
];

export const CAT = Object.fromEntries(CATS.map((c, i) => [c.id, { ...c, order: i }]));

// Plausible values per datapoint type, bounds inclusive.
export const RANGE = {
  "9.001": [-45, 95],
  "9.007": [0, 100],
  "9.004": [0, 200000],
  "9.005": [0, 70],
  "14.056": [-1000000, 1000000],
};
