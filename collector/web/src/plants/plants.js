// Small rules of the plant list and the collector links. Pure: no DOM, no page state.
import { t } from '../shell/t.js';

// The address of a plant: the ingress prefix, the plant's base and "/".
export const plantHref = (base, root = '') => `${root}${base ?? ''}/`;

// The base of the plant a status document names ("" for "main").
export const baseOf = (plantId) => (!plantId || plantId === 'main' ? '' : `/p/${plantId}`);

// The second line of a plant entry.
export function plantLine(p) {
  if (p.state === 'connected') return p.host ? t('zeichnet auf · {host}', { host: p.host }) : t('zeichnet auf');
  if (p.host) return t('nicht verbunden · {host}', { host: p.host });
  return t('keine Schnittstelle');
}

// A link's address as a page address: "10.8.0.12:8780" → "http://10.8.0.12:8780/".
export function linkHref(url) {
  let s = String(url ?? '').trim();
  if (!s) return '';
  if (!/^https?:\/\//i.test(s)) s = `http://${s}`;
  return s.endsWith('/') ? s : `${s}/`;
}

// Where "Abbrechen" on a new plant leads: the remembered origin when it was this plant's, else the
// first plant.
export const abortTarget = (memory, plantId) => (memory && memory.id === plantId ? memory.base ?? '' : '');

// A new plant is deleted on abort only while it holds no telegram.
export const mayDelete = (status) => !((status?.db?.count ?? 0) > 0);

// The collector links after adding {name, url}; the name defaults to the address. null without address.
export function addLink(list, name, url) {
  const u = String(url ?? '').trim();
  if (!u) return null;
  return [...(list ?? []), { name: String(name ?? '').trim() || u, url: u }];
}
