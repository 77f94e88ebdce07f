// Onboarding, settings and the page's file intake.
import './render.js';
import './start.js';
import { installGlobalDrop } from './drop.js';
import { installPickers } from './files.js';
import { installPill } from './pill.js';
import { installSettings } from './settings.js';

export { startOnb, finishOnb, openSettings } from './start.js';
export { handleFile, runProjImport } from './files.js';

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  installGlobalDrop(window);
  installPickers();
  installPill();
  installSettings();
}
