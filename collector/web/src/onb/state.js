// The form of the onboarding and settings view: `imp`, made fresh by startOnb and kept only while
// the view is shown.
import { COL, S } from '../shell/state.js';
import { store } from '../shell/dom.js';
import { isLocalCollector, loopbackPage } from '../shell/plant.js';
import { DEFAULT_PORT, phoneOrTablet, settingsTabs } from './pure.js';

export let imp = null;

export const newIface = () => ({ host: '', port: DEFAULT_PORT, mode: 'busmon' });

// The page runs inside the phone app (its own collector reports a mobile platform).
export const inPhoneApp = () => ['ios', 'android'].includes(COL.status?.platform);

export const phoneDevice = () =>
  typeof navigator !== 'undefined' && phoneOrTablet(navigator.userAgent, navigator.maxTouchPoints ?? 0);

// The collector serves this page on its own computer (loopback address, or a headless recorder).
export const onCollectorPc = isLocalCollector;

export const tabsNow = () => settingsTabs({ col: COL.on, app: inPhoneApp(), loopback: loopbackPage() });

export function freshForm(edit) {
  imp = {
    edit, tab: store.get('bv-settab', 'anlage'), name: '', place: '', file: null, needPw: false, err: '',
    status: '', busy: false, project: null, tel: null, telName: '', telErr: '', iface: newIface(),
    ifTab: 'search', searched: false, searching: false, found: [], nets: [], blocked: false, showCsv: false,
    svc: !phoneDevice(), phoneLocal: false, rci: null, rcErr: '', focused: false, scrollTo: null,
    connecting: false,
  };
  return imp;
}

// The form is for a plant open in the page (settings) rather than a new one.
export const editing = () => !!imp?.edit && !!S.project;
