// Page texts. German is the source: every user text is written as t("…") with a literal German
// text and named placeholders, e.g. t("{n} Telegramme", { n }). The build replaces each literal
// with its translation from i18n/{lang}.json, so at run time t only fills in the placeholders.
// Where one German text has two meanings, "Weiter#Tour" names the second; the German copy shows
// "Weiter" (the build strips the context, and so does t for the unbuilt sources).
export const CONTEXT = /#[A-Za-z][\w-]*$/;

export function t(text0, vars) {
  const text = text0.replace(CONTEXT, '');
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
}
