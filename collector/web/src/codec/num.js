// Locale number formatting shared by the page. The copy's locale is set once at start-up
// (the German copy keeps "de-AT"); formatters are created once per kind and kept, because
// creating one per call made the page slow on large recordings.
let locale = "de-AT";
const cache = new Map();

export function setNumberLocale(l) {
  locale = l;
  cache.clear();
}

export function numberLocale() {
  return locale;
}

function formatter(d, grouping) {
  const key = d + (grouping ? "g" : "p");
  let f = cache.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale, { maximumFractionDigits: d, useGrouping: grouping });
    cache.set(key, f);
  }
  return f;
}

// Number with at most d fraction digits, grouped.
export function fNum(v, d = 2) {
  return formatter(d, true).format(v);
}

// Number with at most d fraction digits, without grouping (limits in input hints).
export function fPlain(v, d = 2) {
  return formatter(d, false).format(v);
}
