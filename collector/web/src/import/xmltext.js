// Attribute values taken from XML text by pattern, for the large master data and catalogue files
// where a full parse would cost too much.

const ENTITIES = { amp: "&", quot: '"', lt: "<", gt: ">", apos: "'" };

export function decodeEntities(s) {
  return s.replace(/&(?:#x([0-9a-f]+)|#(\d+)|(amp|quot|lt|gt|apos));/gi, (m, hex, dec, name) => {
    if (name) return ENTITIES[name.toLowerCase()];
    const cp = hex ? parseInt(hex, 16) : Number(dec);
    return cp <= 0x10ffff ? String.fromCodePoint(cp) : m;
  });
}

// The attributes of every start tag `tag` in text, as objects of decoded values.
export function* tagsOf(text, tag) {
  const re = new RegExp(`<${tag}\\b([^>]*)>`, "g");
  for (let m; (m = re.exec(text)); ) yield attrsOf(m[1]);
}

export function attrsOf(s) {
  const out = {};
  const re = /([\w:.-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;
  for (let m; (m = re.exec(s)); ) out[m[1]] = decodeEntities(m[2] ?? m[3]);
  return out;
}
