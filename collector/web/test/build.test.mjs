import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  BuildError, checkAttrQuotes, checkNoScriptEnd, checkSameShape, checkTranslations, fillCopy, srvTables,
  tokenizeTexts,
} from '../build.mjs';

const all = (de, tr) => ({ en: { [de]: tr }, nl: { [de]: tr }, fr: { [de]: tr }, it: { [de]: tr }, es: { [de]: tr } });
const srvRow = (de, tr) => ({ de, en: tr, nl: tr, fr: tr, it: tr, es: tr });

test('the build refuses what would give a broken or untranslated copy', () => {
  const refusals = [
    ['missing translation', () => checkTranslations(['Hilfe'], { ...all('Hilfe', 'Help'), fr: {} }), /fr: missing translation of "Hilfe"/],
    ['placeholder lost', () => checkTranslations(['{n} Tage'], all('{n} Tage', '{x} days')), /placeholders differ/],
    ['shadowed SRV pattern', () => srvTables([srvRow('Kunden-Collector {} – {}', '$1 – $2'),
      srvRow('Kunden-Collector nicht erreichbar – VPN verbunden? ({})', '($1)')]), /shadowed by the earlier "Kunden-Collector \{\} – \{\}"/],
    ['SRV capture dropped', () => srvTables([srvRow('Prüfen fehlgeschlagen: {}', 'Check failed')]), /must use \$1/],
    ['single-quoted attribute', () => checkAttrQuotes('view.js', "const h = `<button type=\"button\" data-go='live'>`;"), /view\.js:1: single-quoted HTML attribute/],
    ['non-literal t()', () => tokenizeTexts('const a = t(name);', 'x.js', new Map()), /x\.js:1: t\(\) needs one literal/],
    ['t() with a joined text', () => tokenizeTexts('t("a" + b);', 'x.js', new Map()), /needs one literal/],
    ['"</script" in inlined text', () => checkNoScriptEnd('zip.js', 'a="</SCRIPT>"'), /zip\.js contains/],
    ['copies differing beyond texts', () => checkSameShape([
      { lang: 'de', ...fillCopy('a"@@BVT0@@"b', { text: () => '"x"' }) },
      { lang: 'en', ...fillCopy('a"@@BVT0@@"c', { text: () => '"y"' }) }]), /copy en differs/],
  ];
  for (const [what, fn, msg] of refusals) assert.throws(fn, (e) => e instanceof BuildError && msg.test(e.message), what);
});

test('texts are collected from literals only, and attributes in double quotes pass', () => {
  const texts = new Map();
  const out = tokenizeTexts('function t(x) {}\nx.t(y); t("Hilfe"); t(\'Hilfe\', { n }); t(`{n} Tage`, { n });', 'x.js', texts);
  assert.deepEqual([...texts.keys()], ['Hilfe', '{n} Tage']);
  assert.equal(out, 'function t(x) {}\nx.t(y); t("@@BVT0@@"); t("@@BVT0@@", { n }); t("@@BVT1@@", { n });');
  checkAttrQuotes('ok.js', 'const h = `<button type="button" data-go="live" title="it\'s">`; if (a<b && c==\'d\') {}');
});
