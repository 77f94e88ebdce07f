// Base-path shim: the page calls root paths ("/api/…"); under a plant base or an ingress prefix
// (window.BV_BASE, set by the collector) those calls are moved under the base. Runs first.

// "/api/x" → base + "/api/x" for a string beginning with "/"; anything else unchanged.
export const basedUrl = (base, url) => (typeof url === 'string' && url.startsWith('/') ? base + url : url);

// "ws://host/api/live" → "ws://host" + base + "/api/live" (first "/api" only).
export function basedWs(base, url) {
  const s = String(url);
  if (!/^wss?:\/\//i.test(s)) return url;
  const i = s.indexOf('/api', s.indexOf('//') + 2);
  return i < 0 ? url : s.slice(0, i) + base + s.slice(i);
}

export function installBase(win) {
  if (!win.BV_BASE) return;
  const base = String(win.BV_BASE).replace(/\/$/, '');
  const fetch0 = win.fetch.bind(win);
  win.fetch = (input, init) => fetch0(basedUrl(base, input), init);
  const WS = win.WebSocket;
  function BasedWebSocket(url, protocols) {
    return protocols === undefined ? new WS(basedWs(base, url)) : new WS(basedWs(base, url), protocols);
  }
  BasedWebSocket.prototype = WS.prototype;
  for (const k of ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED']) BasedWebSocket[k] = WS[k];
  win.WebSocket = BasedWebSocket;
  win.document.addEventListener('click', (ev) => {
    const a = ev.target.closest?.('a[href^="/api"]');
    if (a && !a.hasAttribute('data-based')) {
      a.setAttribute('href', base + a.getAttribute('href'));
      a.setAttribute('data-based', '');
    }
  }, true);
}

if (typeof window !== 'undefined') installBase(window);
