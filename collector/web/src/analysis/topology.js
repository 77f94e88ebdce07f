// Coupler positions per line and the routing counter a telegram should arrive with.
// The settings live in the plant's notes under "topo:{line}" as {parent, dec}; `ctx` is
// {project, notes}.

const MAX_PATH = 10;
const MEDIA_WORDS = /medi|média|\brf\b|rf\+|funk|powerline|berker\.net/i;

// The line a line's coupler sits in when nothing is set: "a.0" for a line, "0.0" for an area line.
export function defParent(l) {
  const m = /^(\d+)\.(\d+)$/.exec(l || "");
  if (!m) return null;
  if (m[2] !== "0") return `${m[1]}.0`;
  return m[1] !== "0" ? "0.0" : null;
}

export function topoCfg(l, ctx) {
  return (ctx.notes && ctx.notes[`topo:${l}`]) || {};
}

export function topoSet(l, ctx) {
  const p = topoCfg(l, ctx).parent;
  return p != null && p !== "";
}

export function topoParent(l, ctx) {
  return topoSet(l, ctx) ? topoCfg(l, ctx).parent : defParent(l);
}

export function topoDec(l, ctx) {
  return topoCfg(l, ctx).dec !== false;
}

export function isMediaLine(l, ctx) {
  const p = ctx.project || {};
  const line = p.lines && p.lines[l];
  if (line && line.medium && line.medium !== "TP" && line.medium !== "IP") return true;
  const c = p.devices && p.devices[`${l}.0`];
  return !!c && (MEDIA_WORDS.test(c.product || "") || MEDIA_WORDS.test(c.name || ""));
}

// The line, its parent, the parent's parent, …; stops before a repeat and after 10 lines.
export function topoPath(l, ctx) {
  const path = [];
  for (let x = l; x && path.length < MAX_PATH && !path.includes(x); x = topoParent(x, ctx)) path.push(x);
  return path;
}

// {couplers, hop, unsure} for a telegram from line src seen on line mon.
export function expectedHop(src, mon, ctx) {
  if (!src || !mon) return { couplers: null, hop: null, unsure: false };
  const ps = topoPath(src, ctx);
  const pm = topoPath(mon, ctx);
  const meet = ps.find((x) => pm.includes(x));
  if (meet === undefined) return { couplers: null, hop: null, unsure: false };
  let couplers = 0;
  let unsure = false;
  for (const path of [ps, pm]) {
    for (const x of path) {
      if (x === meet) break;
      if (topoDec(x, ctx)) couplers++;
      if (!topoSet(x, ctx) && isMediaLine(x, ctx)) unsure = true;
    }
  }
  return { couplers, hop: Math.max(0, 6 - couplers), unsure };
}
