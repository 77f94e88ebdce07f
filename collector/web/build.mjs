// Builds the page: six self-contained documents, dist/index.html (German) and
// dist/build/index.{en,nl,fr,it,es}.html. The script is bundled once with every text replaced
// by a token; each copy then fills in its texts, number locale and message table, so the copies
// cannot differ in anything else. Libraries go in unchanged, fonts and icon as data URLs.
//
//   node build.mjs [--out DIR]
import * as esbuild from 'esbuild';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { patternSource } from './src/shell/srvpat.js';
import { CONTEXT } from './src/shell/t.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const LANGS = ['de', 'en', 'nl', 'fr', 'it', 'es'];
export const LOCALES = { de: 'de-AT', en: 'en-GB', nl: 'nl-NL', fr: 'fr-FR', it: 'it-IT', es: 'es-ES' };

export class BuildError extends Error {}

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
// A JavaScript string literal that can stand inside a <script> element.
const jsStr = (s) => JSON.stringify(s).replace(/</g, '\\u003c');

// ---- texts ------------------------------------------------------------------------------------

// Collects the texts of one module and puts a token in place of each literal of t("…").
// `texts` maps a German text to its number. Comments are gone (esbuild's transform runs first),
// so only calls remain. A call whose argument is not one string literal is refused.
export function tokenizeTexts(code, file, texts) {
  const out = [];
  let last = 0;
  const call = /(?<![\w$.])t\(\s*/g;
  for (let m; (m = call.exec(code));) {
    if (/function\s+$/.test(code.slice(Math.max(0, m.index - 12), m.index))) continue;
    const start = call.lastIndex;
    const q = code[start];
    const lit = q === '"' || q === "'" || q === '`' ? readLiteral(code, start) : null;
    if (!lit || !/^\s*[,)]/.test(code.slice(lit.end)) || (q === '`' && lit.text.includes('${'))) {
      const line = code.slice(0, m.index).split('\n').length;
      throw new BuildError(`${file}:${line}: t() needs one literal German text: ${code.slice(m.index, m.index + 60)}`);
    }
    // eslint-disable-next-line no-new-func
    const text = new Function(`return ${lit.text}`)();
    if (!texts.has(text)) texts.set(text, texts.size);
    out.push(code.slice(last, start), `"@@BVT${texts.get(text)}@@"`);
    last = lit.end;
  }
  out.push(code.slice(last));
  return out.join('');
}

function readLiteral(code, start) {
  const q = code[start];
  for (let i = start + 1; i < code.length; i++) {
    if (code[i] === '\\') i++;
    else if (code[i] === q) return { text: code.slice(start, i + 1), end: i + 1 };
    else if (code[i] === '\n' && q !== '`') return null;
  }
  return null;
}

// Skeleton texts of the HTML template are written {{German text}}; where one German word has two
// meanings, {{German text#context}} (or t("German text#context")) gives the second its own entry in
// the tables. The context is one word, so "#{hex}" in a text stays.
const german = (key) => key.replace(CONTEXT, '');

export function tokenizeTemplate(html, htmlTexts) {
  return html.replace(/\{\{([^{}]+)\}\}/g, (_, text) => {
    if (!htmlTexts.has(text)) htmlTexts.set(text, htmlTexts.size);
    return `@@BVH${htmlTexts.get(text)}@@`;
  });
}

const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');

// Every text in every language, with the same named placeholders. Returns lang → text → translation.
export function checkTranslations(allTexts, dicts) {
  const problems = [];
  for (const lang of LANGS.slice(1)) {
    for (const text of allTexts) {
      const tr = dicts[lang]?.[text];
      if (typeof tr !== 'string' || tr === '') problems.push(`${lang}: missing translation of ${JSON.stringify(text)}`);
      else if (placeholders(tr) !== placeholders(text)) problems.push(`${lang}: placeholders differ in ${JSON.stringify(tr)}`);
    }
  }
  if (problems.length) throw new BuildError(`translations:\n  ${problems.join('\n  ')}`);
}

// ---- collector messages -----------------------------------------------------------------------

// i18n/srv.json: [{de, en, nl, fr, it, es}, …] in table order. Refuses a pattern that an earlier
// one already catches (it could never match), a missing translation and a capture number out of
// range. Returns lang → [[regex source, translation], …] (empty for German).
export function srvTables(entries) {
  const problems = [];
  const seen = [];
  entries.forEach((e, i) => {
    const n = e.de.split('{}').length - 1;
    const sample = e.de.split('{}').reduce((a, part, k) => a + `\u2063${k}\u2063` + part);
    const hit = seen.find((p) => new RegExp(patternSource(p.de), 's').test(sample));
    if (hit) problems.push(`pattern ${i + 1} ${JSON.stringify(e.de)} is shadowed by the earlier ${JSON.stringify(hit.de)}`);
    for (const lang of LANGS.slice(1)) {
      const tr = e[lang];
      if (typeof tr !== 'string' || tr === '') { problems.push(`${lang}: missing translation of ${JSON.stringify(e.de)}`); continue; }
      const refs = [...tr.matchAll(/\$(\d)/g)].map((m) => +m[1]);
      if (refs.some((k) => k < 1 || k > n) || new Set(refs).size !== n) {
        problems.push(`${lang}: ${JSON.stringify(tr)} must use $1 … $${n} of ${JSON.stringify(e.de)}`);
      }
    }
    seen.push(e);
  });
  if (problems.length) throw new BuildError(`srv.json:\n  ${problems.join('\n  ')}`);
  const tables = { de: [] };
  for (const lang of LANGS.slice(1)) tables[lang] = entries.map((e) => [patternSource(e.de), e[lang]]);
  return tables;
}

// ---- build settings -----------------------------------------------------------------------------

// Where the continuous-recording assistant sends people: the container image, the Raspberry Pi
// install script and the Home Assistant add-on repository. Empty unless the build names them.
export const DEPLOY_SETTINGS = ['BV_DEPLOY_IMAGE', 'BV_DEPLOY_PI_SCRIPT', 'BV_DEPLOY_HA_REPO'];
export const deployDefines = (env) => Object.fromEntries(DEPLOY_SETTINGS.map((k) => [k, JSON.stringify(String(env[k] ?? '').trim())]));

// ---- checks on the document -------------------------------------------------------------------

export function checkNoScriptEnd(name, text) {
  if (/<\/script/i.test(text)) throw new BuildError(`${name} contains "</script" and cannot be inlined`);
}

// Attributes are written with double quotes only (esc escapes both quotes, but one rule is
// easier to check than two).
export function checkAttrQuotes(name, text) {
  const m = /<[a-zA-Z][\w-]*(?:\s+[\w:.@-]+(?:\s*=\s*(?:"[^"]*"|[^\s"'>]+))?)*\s+[\w:.@-]+\s*=\s*'/.exec(text);
  if (m) {
    const line = text.slice(0, m.index).split('\n').length;
    throw new BuildError(`${name}:${line}: single-quoted HTML attribute: ${m[0].slice(-60)}`);
  }
}

// Fills one copy from the skeleton. Returns the text and the pieces between the filled-in values;
// the pieces must be the same in every copy.
export function fillCopy(skeleton, values) {
  const pieces = [];
  let last = 0;
  const text = skeleton.replace(/"@@BV(T\d+|LANG|LOCALE|SRV)@@"|@@BV(H\d+|LANGATTR)@@/g, (m, js, html, at) => {
    pieces.push(skeleton.slice(last, at));
    last = at + m.length;
    const key = js ?? html;
    if (key === 'LANG' || key === 'LOCALE' || key === 'SRV' || key === 'LANGATTR') return values[key];
    return values.text(key[0], +key.slice(1));
  });
  pieces.push(skeleton.slice(last));
  return { text, pieces };
}

export function checkSameShape(copies) {
  const [first, ...rest] = copies;
  for (const c of rest) {
    const i = c.pieces.findIndex((p, k) => p !== first.pieces[k]);
    if (i >= 0 || c.pieces.length !== first.pieces.length) {
      throw new BuildError(`copy ${c.lang} differs from ${first.lang} beyond its texts (piece ${i})`);
    }
  }
}

// ---- assets -----------------------------------------------------------------------------------

const read = (p) => readFileSync(p, 'utf8');
const dataUrl = (type, bytes) => `data:${type};base64,${Buffer.from(bytes).toString('base64')}`;

function fontFaces(nm) {
  const faces = [];
  for (const pkg of ['geist', 'geist-mono']) {
    const dir = path.join(nm, '@fontsource-variable', pkg);
    const css = read(path.join(dir, 'index.css'));
    for (const block of css.split(/(?=\/\* )/)) {
      if (!/-latin(-ext)?-wght-normal \*\//.test(block)) continue;
      faces.push(block.replace(/url\(\.\/files\/([^)]+)\)/, (_, f) =>
        `url(${dataUrl('font/woff2', readFileSync(path.join(dir, 'files', f)))})`).trim());
    }
  }
  if (faces.length !== 4) throw new BuildError('font files of Geist and Geist Mono not found (npm ci)');
  return faces.join('\n');
}

function licences(nm) {
  const qr = read(path.join(nm, 'qrcode-generator', 'qrcode.js')).split('var qrcode')[0]
    .replace(/^\/\/-*\s*$/gm, '').replace(/^\/\/ ?/gm, '').trim();
  const text = [
    'Busvane page. Embedded third-party software and fonts:',
    '', '== zip.js 2.24.0 ==', read(path.join(nm, '@zip.js', 'zip.js', 'LICENSE')).trim(),
    '', '== qrcode-generator 1.4.4 ==', qr,
    '', '== Geist, Geist Mono (fonts) ==', read(path.join(nm, '@fontsource-variable', 'geist', 'LICENSE')).trim(),
  ].join('\n');
  return `<!--\n${text.replace(/--/g, '- -')}\n-->`;
}

// ---- build ------------------------------------------------------------------------------------

const SRC_JS = /[\\/]src[\\/].*\.js$/;

export async function build({ root = HERE, out = path.join(root, 'dist'), log = console.log } = {}) {
  const src = path.join(root, 'src');
  const nm = path.join(root, 'node_modules');
  const texts = new Map();
  const tokenize = {
    name: 'bv-texts',
    setup(b) {
      b.onLoad({ filter: SRC_JS }, async (args) => {
        if (args.path.endsWith(`${path.sep}shell${path.sep}lang.js`)) {
          return { contents: 'export const LANG = "@@BVLANG@@"; export const LOCALE = "@@BVLOCALE@@";\n'
            + 'export const SRV_TABLE = "@@BVSRV@@";\n', loader: 'js' };
        }
        const plain = (await esbuild.transform(read(args.path), { loader: 'js', format: 'esm', legalComments: 'none' })).code;
        return { contents: tokenizeTexts(plain, path.relative(root, args.path), texts), loader: 'js' };
      });
    },
  };
  const bundle = await esbuild.build({
    entryPoints: [path.join(src, 'main.js')], bundle: true, format: 'iife', write: false,
    target: 'es2020', legalComments: 'none', charset: 'utf8', plugins: [tokenize], define: deployDefines(process.env),
  });
  const app = bundle.outputFiles[0].text;
  // The shell's style sheet first, then the sheets of the parts (src/{part}/*.css) by name.
  const partSheets = readdirSync(src, { recursive: true }).filter((f) => f.endsWith('.css') && f.includes(path.sep)).sort();
  const style = [read(path.join(src, 'style.css')), ...partSheets.map((f) => read(path.join(src, f)))].join('\n');
  const htmlTexts = new Map();
  const template = tokenizeTemplate(read(path.join(src, 'index.html')), htmlTexts);
  checkAttrQuotes('src/index.html', template);
  checkAttrQuotes('application script', app);

  const libs = {
    zip: read(path.join(nm, '@zip.js', 'zip.js', 'dist', 'zip.min.js')),
    qrcode: read(path.join(nm, 'qrcode-generator', 'qrcode.js')),
  };
  for (const [name, text] of Object.entries({ ...libs, 'application script': app, 'style.css': style })) {
    checkNoScriptEnd(name, text);
  }
  const parts = {
    '@@LICENCES@@': licences(nm),
    '@@FONTS@@': fontFaces(nm),
    '@@ICON@@': dataUrl('image/png', readFileSync(path.join(root, 'icons', 'icon-180.png'))),
    '@@ZIPJS@@': libs.zip,
    '@@QRCODE@@': libs.qrcode,
    '@@STYLE@@': style,
    '@@APP@@': app,
  };
  const skeleton = template.replace(/@@(LICENCES|FONTS|ICON|ZIPJS|QRCODE|STYLE|APP)@@/g, (m) => parts[m]);

  const dicts = {};
  for (const lang of LANGS.slice(1)) dicts[lang] = JSON.parse(read(path.join(root, 'i18n', `${lang}.json`)));
  const jsList = [...texts.keys()];
  const htmlList = [...htmlTexts.keys()];
  checkTranslations([...new Set([...jsList, ...htmlList])], dicts);
  const srv = srvTables(JSON.parse(read(path.join(root, 'i18n', 'srv.json'))));
  const used = new Set([...jsList, ...htmlList]);
  for (const lang of LANGS.slice(1)) {
    const unused = Object.keys(dicts[lang]).filter((k) => !used.has(k));
    if (unused.length) log(`note: i18n/${lang}.json has ${unused.length} unused text(s), e.g. ${JSON.stringify(unused[0])}`);
  }

  const copies = LANGS.map((lang) => {
    const tr = (text) => (lang === 'de' ? german(text) : dicts[lang][text]);
    const c = fillCopy(skeleton, {
      LANG: jsStr(lang), LOCALE: jsStr(LOCALES[lang]), SRV: JSON.stringify(srv[lang]).replace(/</g, '\\u003c'),
      LANGATTR: lang === 'de' ? '' : ` lang="${lang}"`,
      text: (kind, n) => (kind === 'T' ? jsStr(tr(jsList[n])) : esc(tr(htmlList[n]))),
    });
    return { lang, ...c };
  });
  checkSameShape(copies);

  mkdirSync(path.join(out, 'build'), { recursive: true });
  for (const c of copies) {
    const file = c.lang === 'de' ? path.join(out, 'index.html') : path.join(out, 'build', `index.${c.lang}.html`);
    writeFileSync(file, c.text);
    log(`${path.relative(process.cwd(), file).padEnd(32)} ${(Buffer.byteLength(c.text) / 1024).toFixed(1)} KiB`);
  }
  return copies;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf('--out');
  try {
    await build(i > 0 ? { out: path.resolve(process.argv[i + 1]) } : {});
  } catch (e) {
    if (!(e instanceof BuildError)) throw e;
    console.error(`build refused: ${e.message}`);
    process.exit(1);
  }
}
