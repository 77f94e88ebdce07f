// Translation of the collector's German messages. A pattern is one German message in which "{}"
// stands for a run-time value; the translation names the values $1 … $9 in their order.

// Regular-expression source of a pattern: anchored, "{}" as a lazy group, everything else literal.
export function patternSource(pattern) {
  const lit = (s) => s.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&');
  return '^' + pattern.split('{}').map(lit).join('(.*?)') + '$';
}

// The srv function of a table of [regex source, translation] pairs: the first whole-text match
// wins; each captured value is itself passed through srv, so a message inside a message is
// translated too. Without a match the text comes back unchanged.
export function makeSrv(table) {
  const rules = table.map(([src, tr]) => [new RegExp(src, 's'), tr]);
  const srv = (m) => {
    const s = m == null ? '' : String(m);
    for (const [re, tr] of rules) {
      const g = re.exec(s);
      if (g) return tr.replace(/\$([1-9])/g, (_, k) => srv(g[+k] ?? ''));
    }
    return s;
  };
  return srv;
}
