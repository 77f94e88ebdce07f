// Dropping files: anywhere on the window (with the overlay "Datei loslassen …") and onto the two
// targets of the form, which take only their kind of file and light up while something is dragged
// over them.
import { $ } from '../shell/dom.js';
import { hooks } from '../shell/registry.js';

let depth = 0;
const hasFiles = (ev) => [...(ev.dataTransfer?.types ?? [])].includes('Files');
const overlayEl = () => $('#gdrop');

function showOverlay(on) {
  const o = overlayEl();
  if (o) o.hidden = !on;
}

export function installGlobalDrop(win) {
  win.addEventListener('dragenter', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    depth++;
    showOverlay(true);
  });
  win.addEventListener('dragleave', (ev) => {
    if (!hasFiles(ev)) return;
    depth = Math.max(0, depth - 1);
    if (!depth) showOverlay(false);
  });
  win.addEventListener('dragover', (ev) => {
    if (hasFiles(ev)) ev.preventDefault();
  });
  win.addEventListener('drop', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    depth = 0;
    showOverlay(false);
    const f = ev.dataTransfer.files?.[0];
    if (f) hooks.handleFile?.(f);
  });
}

// target: element; hint: "proj" or "csv" for handleFile.
function bindTarget(el, hint) {
  if (!el || el.dataset.dropBound) return;
  el.dataset.dropBound = '1';
  const on = (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    el.classList.add('over');
    showOverlay(false);
  };
  el.addEventListener('dragenter', on);
  el.addEventListener('dragover', on);
  el.addEventListener('dragleave', (ev) => {
    if (!el.contains(ev.relatedTarget)) el.classList.remove('over');
  });
  el.addEventListener('drop', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    ev.stopPropagation();
    depth = 0;
    showOverlay(false);
    el.classList.remove('over');
    const f = ev.dataTransfer.files?.[0];
    if (f) hooks.handleFile?.(f, hint);
  });
}

export function bindDropTargets(root) {
  bindTarget(root.querySelector('#projDrop'), 'proj');
  bindTarget(root.querySelector('#card3'), 'csv');
}
