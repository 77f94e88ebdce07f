// Where the views and the later parts of the page plug into the shell. A part that is not built
// leaves its entry empty; the shell then shows a placeholder or does nothing.
//   views[id](el)        draws view id into the view element
//   clicks[attr](el, ev) handles a click on a control carrying data-{attr}
//   changes[attr](el, ev) handles a change of a control carrying data-{attr}
//   hooks.name(...)      single functions (analysis, drawer, file handling, …)
//   cards[id]            settings cards of other parts: { tabs: ['daten', …], order, html(imp), mount?(el, imp) };
//                        the settings view draws those of its current tab, sorted by order; the
//                        onboarding draws those whose tabs name 'onb'. html returns '' to stay hidden.
export const views = {};
export const clicks = {};
export const changes = {};
export const hooks = {};
export const cards = {};
