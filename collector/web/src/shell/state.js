// The page state S, the collector-client state COL and the capture modes offered to the user.
import { t } from './t.js';

export const initialFilter = () => ({
  tokens: [], types: { W: true, R: true, A: true }, changes: false, range: 'all', around: null, hl: null,
});

export const S = {
  project: null,
  tel: [],
  telSource: '',
  view: 'live',
  drawer: null,
  filter: initialFilter(),
  gaStat: new Map(),
  paStat: new Map(),
  devs: [],
  devByKey: new Map(),
  monitorLine: null,
  monitorManual: false,
  obsLine: null,
  obsSeg: null,
  hasHop: false,
  hopL: null,
  hopP: null,
  repL: null,
  gaps: [],
  recMs: 0,
  coverage: 1,
  neverPending: [],
  analyseMs: 0,
  R: null,
  recs: [],
  abwFilter: 'all',
  gaFilter: 'all',
  gaSort: { k: 'ga', dir: 1 },
  gaTree: null,
  devView: null,
  etsFilter: null,
  cmpAt: null,
  tick: null,
  sb: null,
  sendPending: null,
  sendResult: null,
  readWatch: null,
  dauerTarget: null,
  phone: false,
};

export const COL = {
  on: false,
  status: null,
  ws: null,
  dev: null,
  events: [],
  sent: [],
  notes: {},
  analyseTimer: null,
  analyseWaitVisible: false,
  fetchingFile: false,
  devLoading: false,
  devTried: null,
};

export const MODES = {
  busmon: {
    title: t('Busmonitor'),
    text: t('Sieht jedes Telegramm inkl. Wiederholungen und Routingzähler. Belegt einen Tunnel.'),
    recommended: true,
  },
  tunnel: {
    title: t('Tunneling'),
    text: t('Belegt einen Tunnel. Wiederholungen werden von der Schnittstelle gefiltert.'),
    recommended: false,
  },
  routing: {
    title: t('Routing'),
    text: t('Passiv per Multicast, belegt keinen Tunnel. Nur mit IP-Routern.'),
    recommended: false,
  },
};
