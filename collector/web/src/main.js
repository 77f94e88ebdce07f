// The page's script. The base-path shim comes first, before anything can call fetch.
import './shell/base.js';
import { setNumberLocale } from './codec/num.js';
import { decode, parseDpt } from './codec/index.js';
import { importKnxproj, parseCsv } from './import/index.js';
import { LOCALE } from './shell/lang.js';
import './shell/analyse.js';
import './live/overview.js';
import './table/view.js';
import './table/search.js';
import { installDispatcher } from './shell/dispatch.js';
import { hooks } from './shell/registry.js';
import { S } from './shell/state.js';
import { openPlant, start } from './shell/start.js';
import './views/page/rec.js';
import './views/page/bus.js';
import './views/page/ets.js';
import './onb/index.js';
import './views/addr/ga.js';
import './views/addr/dev.js';
import './views/addr/drawer.js';
import './views/abw/abw.js';
import './send/unlock.js';
import './send/bar.js';
import './phone/index.js';
import './help/index.js';
import './tour/index.js';
import './mb/index.js';
import './col/index.js';
import './col/companion.js';
import './qr/index.js';
import './plants/menu.js';
import './plants/remote.js';
import './plants/cards.js';

setNumberLocale(LOCALE);
installDispatcher();
start().finally(() => {
  window.__bv = {
    S, openPlant,
    importKnxproj, parseCsv, decode, parseDpt, analyse: hooks.analyse, handleFile: hooks.handleFile,
  };
});
