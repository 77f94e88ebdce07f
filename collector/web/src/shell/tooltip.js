// Hover tooltip for text cut off with an ellipsis: after 250 ms the whole text shows below the
// element (above it near the bottom edge), kept 8 px inside the window.
let timer = 0;
let tip = null;

const hide = () => {
  clearTimeout(timer);
  tip?.remove();
  tip = null;
};

// The element (itself or one of its three nearest ancestors) whose text is cut off.
function clipped(start) {
  let el = start;
  for (let i = 0; el && i < 4; i++, el = el.parentElement) {
    if (!(el instanceof HTMLElement) || el.closest('svg')) return null;
    const cs = getComputedStyle(el);
    if (cs.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth) return el.title ? null : el;
  }
  return null;
}

function show(el) {
  const r = el.getBoundingClientRect();
  tip = document.createElement('div');
  tip.className = 'cliptip';
  tip.textContent = el.textContent.replace(/\s+/g, ' ').trim();
  document.body.appendChild(tip);
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  let top = r.bottom + 6;
  if (top + h > innerHeight - 8) top = r.top - 6 - h;
  const left = Math.max(8, Math.min(r.left, innerWidth - 8 - w));
  tip.style.left = `${left}px`;
  tip.style.top = `${Math.max(8, top)}px`;
}

export function installTooltip() {
  document.addEventListener('mouseover', (ev) => {
    hide();
    const el = clipped(ev.target);
    if (el) timer = setTimeout(() => show(el), 250);
  });
  document.addEventListener('scroll', hide, true);
}
