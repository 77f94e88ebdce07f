// Review state of a deviation from its note. A deviation marked "fixed" counts as open again
// once it occurred after the status was set; "ok" and "ign" stay done.
const since = (n) => n.stAt ?? n.at ?? 0;

export function reoccurred(d, notes) {
  const n = notes?.[d.key];
  return !!n && n.st === 'fixed' && d.last != null && d.last > since(n);
}

export function devDone(d, notes) {
  const n = notes?.[d.key];
  if (!n || !n.st) return null;
  return reoccurred(d, notes) ? null : n.st;
}
