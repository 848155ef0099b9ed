// The app shell: filters kept in the URL query, the section tabs kept in the URL hash, the
// theme switch, and the life of one section at a time (abort, dispose, draw, mark as drawn).
import { getJson, isAbort } from './api.js';
import { currentTheme, setTheme } from './theme.js';
import { disposeAll, warmUp } from './charts.js';
import { el, setFilePeriod } from './ui.js';
import {
  setClock, fmtDate, fmtRange, parseRuDate, addDays, mondayOf, monthOf, lastOfMonth, todayIso, ISO,
} from './format.js';
import * as overview from './sections/overview.js';
import './analyst.js';

const SECTIONS = [
  // The default section is in the module graph, so that its report request leaves before
  // anything else (the chart library's evaluation) takes the main thread.
  { id: 'overview', title: 'Обзор', load: () => Promise.resolve(overview) },
  { id: 'dynamics', title: 'Динамика', load: () => import('./sections/dynamics.js') },
  { id: 'zones', title: 'Зоны', load: () => import('./sections/zones.js') },
  { id: 'groups', title: 'Группы', load: () => import('./sections/groups.js') },
  { id: 'retention', title: 'Возвращаемость', load: () => import('./sections/retention.js') },
  { id: 'visitors', title: 'Посетители', load: () => import('./sections/visitors.js') },
  { id: 'data', title: 'Данные', load: () => import('./sections/data.js') },
];
// A section's module once it has come: a tab click then starts the section's requests in the
// same task, not after a round through the module loader.
const loaded = new Map([['overview', overview]]);
function loadSection(section) {
  return section.load().then((mod) => { loaded.set(section.id, mod); return mod; });
}
// Parameters the server's redirects write and every report request carries along.
const PASS_THROUGH = ['lang', 'tz_add', 'score_min'];
const SITE_ALL = '__all__';

const $ = (id) => document.getElementById(id);
const state = { meta: null, controller: null, renderNo: 0 };

function urlQuery() { return new URLSearchParams(location.search); }

export function currentFilters() {
  const q = urlQuery();
  return { site: q.get('site') || SITE_ALL, date_from: q.get('date_from') || '', date_to: q.get('date_to') || '' };
}

// The query every report request carries: the URL's filters as they are, nothing invented.
function reportParams() {
  const q = urlQuery();
  const out = {};
  for (const k of ['site', 'date_from', 'date_to', ...PASS_THROUGH]) if (q.get(k)) out[k] = q.get(k);
  if (!out.site) out.site = SITE_ALL;
  return out;
}

function setFilters(patch, replace) {
  const q = urlQuery();
  for (const [k, v] of Object.entries(patch)) {
    if (v === null || v === undefined || v === '') q.delete(k); else q.set(k, v);
  }
  const url = '?' + q.toString() + location.hash;
  if (replace) history.replaceState(null, '', url); else history.pushState(null, '', url);
}

function currentSection() {
  const id = location.hash.replace(/^#\/?/, '');
  return SECTIONS.find((s) => s.id === id) || SECTIONS[0];
}

// ---- dates ------------------------------------------------------------------------------------

// The store's first and last day; none for an empty store (its bounds are only today's date).
function bounds() {
  const b = state.meta && state.meta.date_bounds;
  if (!b || b.min_ts === null || b.max_ts === null) return null;
  return ISO.test(b.date_from || '') && ISO.test(b.date_to || '') ? b : null;
}
function clampDate(iso) {
  const b = bounds();
  if (!b || !ISO.test(iso)) return iso;
  if (iso < b.date_from) return b.date_from;
  if (iso > b.date_to) return b.date_to;
  return iso;
}

// The calendar presets count back from today on the machine's calendar (a period without data
// says so on its button); the others count the data's last days and are named so.
const CALENDAR = new Set(['yesterday', 'lastweek', 'lastmonth']);
function quickRange(kind) {
  const b = bounds();
  if (!b) return null;
  if (kind === 'all') return [b.date_from, b.date_to];
  const anchor = todayIso();
  if (kind === 'yesterday') { const y = addDays(anchor, -1); return [y, y]; }
  if (kind === 'lastweek') { const mon = addDays(mondayOf(anchor), -7); return [mon, addDays(mon, 6)]; }
  if (kind === 'lastmonth') { const first = monthOf(addDays(monthOf(anchor), -1)); return [first, lastOfMonth(first)]; }
  const days = kind === 'day' ? 1 : Number(kind);
  return [clampDate(addDays(b.date_to, -(days - 1))), b.date_to];
}

function syncFilterInputs() {
  const f = currentFilters();
  const b = bounds();
  const from = $('f-from'), to = $('f-to');
  from.value = f.date_from || (b ? b.date_from : '');
  to.value = f.date_to || (b ? b.date_to : '');
  for (const input of [from, to]) {
    input.min = b ? b.date_from : '';
    input.max = b ? b.date_to : '';
    const text = $(input.id + '-text');
    text.value = input.value ? fmtDate(input.value) : '';
    text.classList.remove('bad');
    text.removeAttribute('aria-invalid');
  }
  const sel = $('f-site');
  const opt = [...sel.options].find((o) => o.value === f.site || o.dataset.title === f.site);
  if (opt) sel.value = opt.value;
  else {
    sel.append(el('option', { value: f.site, text: f.site }));
    sel.value = f.site;
  }
  // Where a preset gives the whole period (data of fewer days than it counts), only
  // "Весь период" lights.
  const whole = quickRange('all');
  const isWhole = !!whole && whole[0] === from.value && whole[1] === to.value;
  for (const btn of $('f-quick').querySelectorAll('button')) {
    const kind = btn.dataset.range;
    const r = quickRange(kind);
    const on = !!r && r[0] === from.value && r[1] === to.value && (kind === 'all' || !isWhole);
    btn.classList.toggle('on', on);
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
    const empty = !!r && CALENDAR.has(kind) && (r[1] < b.date_from || r[0] > b.date_to);
    btn.classList.toggle('none', empty);
    let word = btn.querySelector('.none-word');
    if (empty && !word) btn.append(word = el('span', { class: 'none-word', text: ' · нет данных' }));
    if (!empty && word) word.remove();
    btn.title = r ? fmtRange(r[0], r[1]) + (empty ? ' — за эти дни данных нет' : '') : 'Нет данных';
  }
  const siteText = sel.options[sel.selectedIndex] ? sel.options[sel.selectedIndex].textContent : '';
  $('print-head').textContent = `${currentSection().title} · ${siteText || 'Все объекты'} · ${from.value ? fmtRange(from.value, to.value) : 'весь период'}`;
}

function fillSites(meta) {
  const sel = $('f-site');
  // The API lists sites by event count; a picker reads better in name order (Магазин 1, 2, …).
  const items = ((meta && Array.isArray(meta.site_items)) ? meta.site_items : [])
    .slice().sort((a, b) => String(a.site_title).localeCompare(String(b.site_title), 'ru', { numeric: true }));
  sel.replaceChildren(el('option', { value: SITE_ALL, text: 'Все объекты' }),
    ...items.map((s) => el('option', { value: s.site_code, text: s.site_title, dataset: { title: s.site_title } })));
}

function bindFilters() {
  $('filters').addEventListener('submit', (e) => e.preventDefault());
  $('f-site').addEventListener('change', (e) => {
    setFilters({ site: e.target.value });
    renderSection();
  });
  const onDate = () => {
    let a = clampDate($('f-from').value), b = clampDate($('f-to').value);
    if (!ISO.test(a) || !ISO.test(b)) return;
    if (b < a) [a, b] = [b, a];
    setFilters({ date_from: a, date_to: b });
    renderSection();
  };
  $('f-from').addEventListener('change', onDate);
  $('f-to').addEventListener('change', onDate);
  // The dates are typed as ДД.ММ.ГГГГ whatever the browser's language; the calendar button
  // opens the browser's own picker on the hidden date field beside it.
  for (const id of ['f-from', 'f-to']) {
    const native = $(id), text = $(id + '-text');
    const take = () => {
      const iso = parseRuDate(text.value);
      text.classList.toggle('bad', !iso);
      if (!iso) { text.setAttribute('aria-invalid', 'true'); text.title = 'Дата в виде ДД.ММ.ГГГГ'; return; }
      text.removeAttribute('aria-invalid');
      if (native.value !== iso) { native.value = iso; onDate(); } else text.value = fmtDate(iso);
    };
    text.addEventListener('change', take);
    text.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); take(); } });
    document.querySelector(`.cal[data-for="${id}"]`).addEventListener('click', () => {
      try { native.showPicker(); } catch (e) { native.focus(); }
    });
  }
  $('f-quick').addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-range]');
    if (!btn) return;
    const r = quickRange(btn.dataset.range);
    if (!r) return;
    setFilters({ date_from: r[0], date_to: r[1] });
    renderSection();
  });
  const theme = $('theme-switch');
  const showTheme = () => {
    const light = currentTheme() === 'light';
    theme.textContent = light ? 'Тёмная тема' : 'Светлая тема';
    theme.title = light ? 'Включить тёмную тему (выбор запоминается)' : 'Включить светлую тему (выбор запоминается)';
  };
  theme.addEventListener('click', () => { setTheme(currentTheme() === 'light' ? 'dark' : 'light'); showTheme(); });
  showTheme();
  $('print-btn').addEventListener('click', () => window.print());
}

// ---- sections ---------------------------------------------------------------------------------

// The tabs are made once and only marked afterwards, so that a tab chosen from the keyboard
// keeps the focus.
function drawTabs() {
  const cur = currentSection();
  const nav = $('tabs');
  if (!nav.children.length) {
    nav.append(...SECTIONS.map((s) => el('a', { href: '#' + s.id, text: s.title, dataset: { section: s.id } })));
    // On a narrow screen the strip scrolls: a faded edge shows that more tabs lie beyond it.
    const edges = () => {
      nav.classList.toggle('more-after', nav.scrollWidth - nav.clientWidth - nav.scrollLeft > 2);
      nav.classList.toggle('more-before', nav.scrollLeft > 2);
    };
    nav.addEventListener('scroll', edges, { passive: true });
    // A new width (the first drawing too) brings the chosen tab into view.
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => { showChosenTab(nav); edges(); }).observe(nav);
  }
  for (const a of nav.children) {
    const on = a.dataset.section === cur.id;
    a.classList.toggle('on', on);
    if (on) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
    // Only a strip that overflows (its edge classes say so without a layout) brings the chosen
    // tab into view, in the next frame: the section's drawing does not wait for a layout.
    if (on && (nav.classList.contains('more-after') || nav.classList.contains('more-before'))) {
      requestAnimationFrame(() => showChosenTab(nav));
    }
  }
}

function showChosenTab(nav) {
  const a = nav.querySelector('a.on');
  if (!a || nav.scrollWidth <= nav.clientWidth) return;
  const left = a.offsetLeft - nav.offsetLeft, right = left + a.offsetWidth;
  if (left < nav.scrollLeft || right > nav.scrollLeft + nav.clientWidth) nav.scrollLeft = left - 24;
}

function showNotice(text) {
  const n = $('app-notice');
  n.hidden = !text;
  n.textContent = text || '';
}

async function loadMeta() {
  const f = currentFilters();
  try {
    state.meta = await getJson('/api/reports/meta', { site: f.site === SITE_ALL ? SITE_ALL : f.site });
    showNotice('');
  } catch (e) {
    state.meta = null;
    if (!isAbort(e)) showNotice('Не удалось загрузить список объектов и период: ' + e.message);
  }
  fillSites(state.meta);
}

// What a card says when the chosen period has nothing: an empty store is named as such, a
// period without events shows where the data are and offers the whole period.
async function emptyPeriod(c, what) {
  await state.metaReady;
  const b = bounds();
  const f = currentFilters();
  if (!b) {
    c.empty('В базе нет событий. Загрузите файл в разделе «Данные» или выберите сценарий.',
      { label: 'Перейти к загрузке', onClick: () => { location.hash = '#data'; } });
    return;
  }
  const period = f.date_from ? fmtRange(f.date_from, f.date_to || f.date_from) : 'выбранный период';
  c.empty(`${what || 'Нет событий'} за ${period}. В базе есть события за ${fmtRange(b.date_from, b.date_to)}.`,
    { label: 'Показать весь период', onClick: () => { setFilters({ date_from: b.date_from, date_to: b.date_to }); renderSection(); } });
}

async function renderSection() {
  const section = currentSection();
  const no = ++state.renderNo;
  state.shown = location.search + location.hash;
  if (state.controller) state.controller.abort();
  const controller = new AbortController();
  state.controller = controller;
  disposeAll();
  drawTabs();
  syncFilterInputs();
  const root = $('section');
  root.replaceChildren();
  root.dataset.section = section.id;
  root.dataset.render = String(no);
  root.dataset.ready = '';
  document.documentElement.dataset.ready = '';
  const started = performance.now();
  const extra = [];  // cards that sections' hooks add, drawn before the section counts as drawn
  const ctx = {
    root,
    signal: controller.signal,
    get meta() { return state.meta; },
    get metaReady() { return state.metaReady; },
    params: reportParams,
    filters: currentFilters,
    bounds,
    // Answers wait for the machine's clock too (asked once, beside the first report), so that
    // every time they carry is read by the machine's zone.
    get: (path, extra) => Promise.all([getJson(path, Object.assign(reportParams(), extra || {}), controller.signal), state.clockReady])
      .then(([answer]) => answer),
    // Loads into a card: errors become the card's error state; never rejects.
    fill: async (card, promise, drawFn) => {
      try {
        const data = await promise;
        if (controller.signal.aborted) return;
        await drawFn(data);
      } catch (e) {
        if (isAbort(e) || controller.signal.aborted) return;
        card.error(e.message || String(e));
      }
    },
    emptyPeriod,
    setFilters: (patch) => { setFilters(patch); renderSection(); },
    dataChanged: (detail) => window.dispatchEvent(new CustomEvent('vantelor:data-changed', { detail: detail || {} })),
    after: (job) => { extra.push(job); },
  };
  try {
    const mod = loaded.get(section.id) || await loadSection(section);
    if (no !== state.renderNo) return;
    await mod.render(ctx);
    await Promise.all(extra);
  } catch (e) {
    if (isAbort(e) || no !== state.renderNo) return;
    root.append(el('div', { class: 'state error', role: 'alert', text: e.message || String(e) }));
  }
  if (no !== state.renderNo) return;
  const ms = Math.round(performance.now() - started);
  root.dataset.ready = '1';
  root.dataset.drawMs = String(ms);
  root.dataset.readyAt = String(Math.round(performance.now()));
  document.documentElement.dataset.ready = section.id;
}

async function boot() {
  // The toolbar is taking the page back to a link kept over a login: nothing to draw here.
  if (window.vantelorLeaving) return;
  bindFilters();
  drawTabs();
  setFilePeriod(() => {
    const f = currentFilters(), b = bounds();
    return [f.site === SITE_ALL ? '' : f.site, f.date_from || (b && b.date_from), f.date_to || (b && b.date_to)].filter(Boolean).join('_');
  });
  // A tab click fires both events; one render per new address is enough.
  const onNavigate = () => { if (location.search + location.hash !== state.shown) renderSection(); };
  window.addEventListener('hashchange', onNavigate);
  window.addEventListener('popstate', onNavigate);
  // A drill-down moves the filters and the section in one step, one entry of the history.
  window.addEventListener('vantelor:navigate', (e) => {
    const d = (e && e.detail) || {};
    const q = urlQuery();
    for (const [k, v] of Object.entries(d.patch || {})) {
      if (v === null || v === undefined || v === '') q.delete(k); else q.set(k, v);
    }
    history.pushState(null, '', '?' + q.toString() + (d.section ? '#' + d.section : location.hash));
    renderSection();
  });
  // The demo toolbar and the data section announce new data (scenario reload, import, clearing).
  window.addEventListener('vantelor:data-changed', async (e) => {
    const d = (e && e.detail) || {};
    state.metaReady = loadMeta();
    await state.metaReady;
    if (d.resetPeriod) {
      const b = bounds();
      setFilters({ site: SITE_ALL, date_from: b ? b.date_from : '', date_to: b ? b.date_to : '' }, true);
    }
    if (!d.keepSection) await renderSection();
    else syncFilterInputs();
  });
  // The section does not wait for the site list: the requests run at once.
  state.clockReady = getJson('/api/clock').then(setClock, () => {});
  const first = renderSection();
  state.metaReady = loadMeta();
  warmUp();
  await Promise.all([state.metaReady, state.clockReady]);
  syncFilterInputs();
  await first;
  // The other sections' code and charts, while the user reads the first one: no tab waits for
  // its module or pays for a chart kind's first drawing.
  for (const s of SECTIONS) loadSection(s).catch(() => {});
  warmUp('later');
}

boot();
