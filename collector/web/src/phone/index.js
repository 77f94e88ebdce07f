// The phone layout: S.phone follows the width, the views switch with it, and the phone views
// follow the live feed.
import { hooks, views } from '../shell/registry.js';
import { S } from '../shell/state.js';
import { setView } from '../shell/views.js';
import { phoneHome, refreshHome } from './home.js';
import { renderMore } from './more.js';
import { paintTicker, renderTicker } from './ticker.js';

export const PHONE_QUERY = '(max-width: 640px)';
const PHONE_ONLY = ['ticker', 'more'];

const onHome = () => S.phone && S.view === 'live' && !!document.querySelector('#phChanges');

// After live rows were appended.
export function phoneRefresh() {
  if (onHome()) refreshHome({ status: false });
  else if (S.view === 'ticker' && S.phone) paintTicker();
}

// The width crossed the phone limit: the open view is drawn anew in the other layout; the phone
// views give way to the overview. The settings keep what is being typed.
export function layoutChanged(phone) {
  if (S.phone === phone) return;
  S.phone = phone;
  if (!S.project || S.view === 'onb') return;
  hooks.closeDrawer?.();
  setView(!phone && PHONE_ONLY.includes(S.view) ? 'live' : S.view);
}

views.phoneHome = phoneHome;
views.ticker = renderTicker;
views.more = renderMore;
hooks.phoneRefresh = phoneRefresh;

// The overview's refresh after an analysis and after a status poll reach the home too.
const overviewRefresh = hooks.overviewRefresh;
hooks.overviewRefresh = () => (onHome() ? refreshHome() : overviewRefresh?.());
const afterPoll = hooks.afterPoll;
hooks.afterPoll = () => {
  afterPoll?.();
  if (onHome()) refreshHome();
};

if (typeof matchMedia === 'function') {
  const mq = matchMedia(PHONE_QUERY);
  S.phone = mq.matches;
  mq.addEventListener('change', () => layoutChanged(mq.matches));
}
