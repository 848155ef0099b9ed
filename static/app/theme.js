// Light or dark: the system's setting until the user picks one with the switch, which is then
// remembered in this browser. The theme lives on <html data-theme>, where both the app's and
// the toolbar's styles read it.
const KEY = 'vantelor:theme';
const system = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;
const listeners = new Set();

function stored() {
  try { const v = localStorage.getItem(KEY); return v === 'light' || v === 'dark' ? v : null; } catch (e) { return null; }
}
export const currentTheme = () => document.documentElement.dataset.theme === 'light' ? 'light' : 'dark';

function apply(name) {
  if (document.documentElement.dataset.theme === name) return;
  document.documentElement.dataset.theme = name;
  for (const f of listeners) f(name);
}

export function onThemeChange(f) { listeners.add(f); }

export function setTheme(name) {
  try { localStorage.setItem(KEY, name); } catch (e) { /* the choice lasts for this page only */ }
  apply(name);
}

// Applied as soon as the module runs, before the first card is drawn.
apply(stored() || (system && system.matches ? 'light' : 'dark'));
if (system) system.addEventListener('change', () => { if (!stored()) apply(system.matches ? 'light' : 'dark'); });
