// Onboarding, settings and the page's file intake.
//
// Where other parts plug in (shell/registry.js):
//   cards[id]                     settings cards ({tabs, order, html(imp), mount?}); tabs naming 'onb'
//                                 also show in the onboarding. Orders here: plant 20, project 30,
//                                 interface 40, access 70, language 90, updates 95, data 100.
//   hooks.phoneStartHtml()        the phone app's start page in place of the onboarding
//                                 (data-phonelocal leaves it, data-phoneback returns)
//   hooks.newPlantBack(true)      onboarding: the back link above the stepper
//   hooks.newPlantAbortHtml()     onboarding: the action row's abort button when no plant is open
//   hooks.remoteIfaceHtml(imp), hooks.remoteIfaceMount(el, imp)   card 3's "Collector beim Kunden" panel
//   hooks.startTour()             600 ms after the first plant was created
// and what they may call: hooks.renderOnb (hooks.redrawSettings), hooks.startOnb(edit),
// hooks.openSettings(tab), hooks.finishOnb, hooks.handleFile(f, hint), hooks.reconnectNow,
// hooks.lanBlockedHtml(remote), hooks.ifaceChips(d); iface.js for colConnect and colConnectedTo.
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
