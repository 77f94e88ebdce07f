// Page texts. German is the source: every user text is written as t("…") with a literal German
// text and named placeholders, e.g. t("{n} Telegramme", { n }). The build replaces each literal
// with its translation from i18n/{lang}.json, so at run time t only fills in the placeholders.
export function t(text, vars) {
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
}
