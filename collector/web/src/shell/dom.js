// DOM helpers: element lookup, toasts, localStorage.
import { srv } from './srv.js';

export const $ = (selector, root = document) => root.querySelector(selector);

// A transient message; collector texts are translated, and the text never becomes markup.
export function toast(msg) {
  const el = document.createElement('div');
  el.className = 'toast';
  el.setAttribute('role', 'status');
  el.textContent = srv(msg);
  document.body.appendChild(el);
  setTimeout(() => el.remove(), 2600);
}

// localStorage with JSON values; a disabled storage or bad JSON yields the default.
export const store = {
  get(key, dflt) {
    try {
      const v = localStorage.getItem(key);
      return v == null ? dflt : JSON.parse(v);
    } catch {
      return dflt;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      /* storage full or disabled: the page goes on with what it has */
    }
  },
};
