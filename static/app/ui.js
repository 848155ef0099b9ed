// Cards with their loading / empty / error states, definitions behind "ⓘ", CSV and PNG of a
// card, sortable tables, switches and the confirmation dialog. Number and date forms live in
// format.js.
import { el, present, download } from './dom.js';
import { fmtInt, fmt1, fmtPct, isNum, fmtDuration } from './format.js';
import { chartData, chartPngTitled } from './charts.js';
import { downloadCsv, fileName } from './export.js';

export { el } from './dom.js';

// ---- definitions behind "ⓘ" ------------------------------------------------------------------

let openTip = null;
function closeTip(focusBack) {
  if (!openTip) return;
  const { btn, tip } = openTip;
  tip.hidden = true;
  btn.setAttribute('aria-expanded', 'false');
  openTip = null;
  if (focusBack) btn.focus();
}
document.addEventListener('click', (e) => { if (openTip && !openTip.tip.contains(e.target)) closeTip(false); });
document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && openTip) { e.stopPropagation(); closeTip(true); } }, true);
window.addEventListener('resize', () => closeTip(false));

let tipNo = 0;
// A small "ⓘ" button that opens the definition of what is counted, as plain text.
export function infoButton(text, what) {
  if (!text) return null;
  const id = 'tip-' + (++tipNo);
  const tip = el('div', { class: 'info-tip', id, role: 'note', hidden: true, text });
  // "ⓘ" drawn as a ringed "i": not every system font has the character.
  const btn = el('button', { type: 'button', class: 'info', text: 'i', title: 'Что считается', 'aria-label': `Что считается: ${what}`, 'aria-expanded': 'false', 'aria-controls': id });
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    const was = openTip && openTip.btn === btn;
    closeTip(false);
    if (was) return;
    tip.hidden = false;
    btn.setAttribute('aria-expanded', 'true');
    // Placed under the button and kept inside the window: it never widens the page.
    const r = btn.getBoundingClientRect();
    const w = Math.min(320, window.innerWidth - 16);
    tip.style.width = w + 'px';
    tip.style.left = Math.max(8, Math.min(r.left - 12, window.innerWidth - w - 8)) + 'px';
    tip.style.top = (r.bottom + 6) + 'px';
    openTip = { btn, tip };
  });
  window.addEventListener('scroll', () => { if (openTip && openTip.btn === btn) closeTip(false); }, { passive: true });
  return el('span', { class: 'info-wrap' }, btn, tip);
}

// ---- cards -----------------------------------------------------------------------------------

export function deltaTag(value, suffix, digits) {
  if (!isNum(value)) return el('span', { class: 'delta flat', text: 'нет базы' });
  const cls = value > 0 ? 'up' : value < 0 ? 'down' : 'flat';
  const sign = value > 0 ? '+' : value < 0 ? '−' : '';
  const abs = Math.abs(value);
  const txt = digits === 0 ? fmtInt(abs) : fmt1(abs);
  return el('span', { class: 'delta ' + cls, text: `${sign}${txt}${suffix || ''}` });
}

export const GENDER_LABEL = { m: 'Мужчины', f: 'Женщины', u: 'Не определено', unknown: 'Не определено' };
export const ROLE_LABEL = { entry: 'вход', exit: 'выход', zone: 'зона' };

export function roleTag(role) {
  return el('span', { class: 'tag ' + (role || ''), text: ROLE_LABEL[role] || role || '—' });
}

// What the card offers as CSV: its (first) table, else its KPI tiles, else its chart.
export function cardData(body) {
  const t = body.querySelector('.paged, .table-box');
  if (t && t.exportData) return t.exportData();
  const tiles = [...body.querySelectorAll('.kpi')];
  if (tiles.length) return { columns: ['Показатель', 'Значение', 'Пояснение'], rows: tiles.map((k) => k.exportRow) };
  const box = body.querySelector('.chart');
  return box ? chartData(box) : null;
}

let filePeriod = () => '';
// The period and site that name downloaded files (set by the app shell).
export function setFilePeriod(f) { filePeriod = f; }

// A card of the section grid. Its body is replaced by exactly one of: loading, empty, error, content.
export function card(parent, title, opts = {}) {
  const head = el('div', { class: 'card-head' }, el('h2', { text: title }), infoButton(opts.info, title));
  if (opts.hint) head.append(el('span', { class: 'hint', text: opts.hint }));
  const tools = el('div', { class: 'tools' });
  const csv = el('button', { type: 'button', class: 'mini', text: 'CSV', title: 'Скачать таблицу или ряды карточки (CSV)', 'aria-label': `Скачать CSV: ${title}`, hidden: true });
  const png = el('button', { type: 'button', class: 'mini', text: 'PNG', title: 'Скачать график как картинку (PNG)', 'aria-label': `Скачать PNG: ${title}`, hidden: true });
  const actions = el('div', { class: 'card-actions' }, csv, png);
  tools.append(actions);
  head.append(tools);
  const body = el('div', { class: 'card-body' });
  const root = el('section', { class: 'card ' + (opts.w ? 'w' + opts.w : ''), dataset: { card: opts.id || '' }, 'aria-label': title }, head, body);
  if (opts.cls) root.classList.add(...opts.cls.split(' '));
  parent.append(root);
  const name = (ext) => fileName(opts.id || 'card', filePeriod()) + '.' + ext;
  csv.addEventListener('click', async () => { const d = await cardData(body); if (d) downloadCsv(name('csv'), d); });
  png.addEventListener('click', async () => {
    const box = body.querySelector('.chart');
    const where = document.getElementById('print-head');
    const url = box && await chartPngTitled(box, [title, where ? where.textContent : '']);
    if (url) download(name('png'), url);
  });
  const refresh = () => {
    const ready = root.dataset.state === 'ready';
    csv.hidden = !(ready && !opts.noExport && body.querySelector('.paged, .table-box, .kpi, .chart'));
    png.hidden = !(ready && body.querySelector('.chart'));
  };
  new MutationObserver(refresh).observe(body, { childList: true, subtree: true });
  const c = {
    root, body, tools,
    setState(state, text, action) {
      root.dataset.state = state;
      body.replaceChildren();
      if (state === 'loading') {
        body.append(el('div', { class: 'state loading', role: 'status' }, el('div', { class: 'spinner' }), el('span', { text: text || 'Загрузка…' })));
      } else if (state === 'empty') {
        body.append(el('div', { class: 'state empty' }, el('span', { text: text || 'Нет данных за выбранный период' }),
          action ? el('button', { type: 'button', class: 'btn ghost', text: action.label, onclick: action.onClick }) : null));
      } else if (state === 'error') {
        body.append(el('div', { class: 'state error', role: 'alert', text: text || 'Ошибка' }));
      }
      refresh();
    },
    loading(text) { c.setState('loading', text); return c; },
    empty(text, action) { c.setState('empty', text, action); return c; },
    error(text) { c.setState('error', text); return c; },
    content(...nodes) {
      root.dataset.state = 'ready';
      body.replaceChildren(...present(nodes));
      // A chart is a picture to assistive technology: it is named after its card.
      for (const box of body.querySelectorAll('.chart:not([aria-label])')) box.setAttribute('aria-label', `График: ${title}`);
      refresh();
      return c;
    },
  };
  c.loading();
  return c;
}

export function sectionHead(root, title, sub) {
  const head = el('div', { class: 'section-head' }, el('h1', { text: title }));
  if (sub) head.append(el('span', { class: 'sub', text: sub }));
  root.append(head);
  return head;
}

// A figure tile. opts: small (long text value), info (its definition), raw (the number for CSV).
export function kpi(label, value, note, opts = {}) {
  const o = typeof opts === 'boolean' ? { small: opts } : opts;
  const tile = el('div', { class: 'kpi' },
    el('div', { class: 'k-label' }, el('span', { text: label }), infoButton(o.info, label)),
    el('div', { class: 'k-value' + (o.small ? ' small' : ''), text: value }),
    note ? el('div', { class: 'k-note' }, note) : null);
  tile.exportRow = [label, isNum(o.raw) ? o.raw : value, note ? (note.textContent || String(note)) : ''];
  return tile;
}

// ---- tables ----------------------------------------------------------------------------------

const rawOf = (c, r) => (typeof c.key === 'function' ? c.key(r) : r[c.key]);
const sortOf = (c, r) => (c.sort ? c.sort(r) : rawOf(c, r));
const unitOf = (c) => (c.unit !== undefined ? c.unit : c.fmt === fmtDuration ? 'с' : c.fmt === fmtPct ? '%' : '');

// Rows in the order of a column: numbers by value, texts in Russian order, empty values last.
function sortRows(rows, c, dir) {
  const cmp = (a, b) => {
    const x = sortOf(c, a), y = sortOf(c, b);
    const ex = x === null || x === undefined || x === '', ey = y === null || y === undefined || y === '';
    if (ex || ey) return ex === ey ? 0 : ex ? 1 : -1;
    if (typeof x === 'number' && typeof y === 'number') return (x - y) * dir;
    return String(x).localeCompare(String(y), 'ru', { numeric: true }) * dir;
  };
  return rows.slice().sort(cmp);
}

// CSV of rows: numbers as numbers (with their unit in the head), other cells as shown.
function tableData(columns, rows) {
  return {
    columns: columns.map((c) => (unitOf(c) ? `${c.label || c.csvLabel || ''}, ${unitOf(c)}` : (c.label || c.csvLabel || ''))),
    rows: rows.map((r) => columns.map((c) => {
      const v = rawOf(c, r);
      if (c.csv) return c.csv(v, r);
      if (isNum(v) && (c.num || !c.fmt)) return v;
      if (c.num && (v === null || v === undefined || v === '')) return '';
      const shown = c.fmt ? c.fmt(v, r) : v;
      if (shown instanceof Node) return shown.textContent;
      return shown === null || shown === undefined ? '' : String(shown);
    })),
  };
}

// Columns: {key, label, num, fmt(value, row), sort(row), unit, csv}. Rows are plain objects
// from the API. Headers sort; the first column stays in view while the rest scrolls, and a
// marker shows that more columns lie to the right.
export function table(columns, rows, opts = {}) {
  let order = opts.order || { col: -1, dir: 1 };
  const box = el('div', { class: 'table-box' });
  const wrap = el('div', { class: 'table-wrap', style: opts.maxHeight ? { maxHeight: opts.maxHeight } : null, tabindex: '0', role: 'region', 'aria-label': opts.label || 'Таблица' });
  const more = el('button', { type: 'button', class: 'more-right', text: '→', title: 'Ещё колонки справа', 'aria-label': 'Показать колонки справа', hidden: true });
  more.addEventListener('click', () => wrap.scrollBy({ left: wrap.clientWidth * 0.8, behavior: 'smooth' }));
  const checkMore = () => { more.hidden = wrap.scrollWidth - wrap.clientWidth - wrap.scrollLeft <= 2; };
  wrap.addEventListener('scroll', checkMore, { passive: true });
  if (typeof ResizeObserver === 'function') new ResizeObserver(checkMore).observe(wrap);

  const draw = () => {
    const shown = !opts.onSort && order.col >= 0 ? sortRows(rows, columns[order.col], order.dir) : rows;
    const thead = el('thead', {}, el('tr', {}, columns.map((c, i) => {
      const sorted = order.col === i;
      const th = el('th', { class: c.num ? 'num' : '', scope: 'col', 'aria-sort': sorted ? (order.dir > 0 ? 'ascending' : 'descending') : null });
      if (c.label && c.sortable !== false) {
        th.append(el('button', {
          type: 'button', class: 'th-sort', title: 'Сортировать',
          onclick: () => {
            order = { col: i, dir: sorted ? -order.dir : (c.num ? -1 : 1) };
            if (opts.onSort) opts.onSort(order); else draw();
          },
        }, c.label, el('span', { class: 'arrow', 'aria-hidden': 'true', text: sorted ? (order.dir > 0 ? ' ▲' : ' ▼') : '' })));
      } else th.textContent = c.label || '';
      return th;
    })));
    const tbody = el('tbody');
    for (const r of shown) {
      const tr = el('tr', { class: opts.onRow ? 'click' : '' },
        columns.map((c) => {
          const v = rawOf(c, r);
          const out = c.fmt ? c.fmt(v, r) : (v === null || v === undefined || v === '' ? '—' : v);
          const td = el('td', { class: c.num ? 'num' : 'txt' }, out instanceof Node ? out : String(out));
          if (!c.num && !(out instanceof Node)) td.title = String(out);
          return td;
        }));
      if (opts.onRow) {
        tr.tabIndex = 0;
        const pick = () => {
          tbody.querySelectorAll('tr.sel').forEach((x) => { x.classList.remove('sel'); x.removeAttribute('aria-current'); });
          tr.classList.add('sel');
          tr.setAttribute('aria-current', 'true');
          opts.onRow(r, tr);
        };
        tr.addEventListener('click', pick);
        tr.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); pick(); } });
      }
      tbody.append(tr);
    }
    wrap.replaceChildren(el('table', { class: 't' }, thead, tbody));
    requestAnimationFrame(checkMore);
  };
  draw();
  box.append(wrap, more);
  box.exportData = () => tableData(columns, opts.onSort || order.col < 0 ? rows : sortRows(rows, columns[order.col], order.dir));
  return box;
}

// Paged, sortable, optionally searchable list over rows already in memory.
// A table shown a page at a time, with an optional search. When opts.loadAll is given, `rows` is
// only the first page of opts.total rows: every row is asked for once, at the first search, sort,
// page turn or export, so that a list of thousands costs nothing until someone looks past it.
export function pagedTable(columns, rows, opts = {}) {
  const perPage = opts.perPage || 25;
  let page = 0, filtered = rows, order = { col: -1, dir: 1 };
  let loaded = !opts.loadAll, loading = loaded ? Promise.resolve() : null;
  // A list held only in part searches on the server (opts.find): `found` then holds what it
  // answered, which sorts and turns pages like the rest.
  let found = false, searchNo = 0;
  // Every search, sort and page turn waits for this, so nothing is filtered or sorted before it.
  const complete = () => {
    if (!loading) {
      loading = opts.loadAll().then((all) => { rows = all; if (!found) filtered = all; loaded = true; }, (e) => { loading = null; throw e; });
    }
    return loading;
  };
  const holder = el('div');
  const info = el('span', { 'aria-live': 'polite' });
  const prev = el('button', { class: 'btn ghost', type: 'button', text: '←', 'aria-label': 'Предыдущая страница' });
  const next = el('button', { class: 'btn ghost', type: 'button', text: '→', 'aria-label': 'Следующая страница' });
  const search = opts.search
    ? el('input', { class: 'input', type: 'search', placeholder: opts.placeholder || 'Поиск', 'aria-label': opts.placeholder || 'Поиск' })
    : null;
  const ordered = () => (order.col >= 0 ? sortRows(filtered, columns[order.col], order.dir) : filtered);
  // Runs a change once every row is here; a failed load is told in the pager line.
  // The first of them loads the whole list (a second, for thousands of rows): the pager says so.
  const after = (change) => {
    if (!loaded) { info.textContent = 'Загрузка всего списка…'; holder.setAttribute('aria-busy', 'true'); }
    return complete().then(() => { holder.removeAttribute('aria-busy'); change(); draw(); }, (e) => { holder.removeAttribute('aria-busy'); info.textContent = e.message || String(e); });
  };
  const draw = () => {
    const all = ordered();
    const count = loaded || found ? all.length : (opts.total ?? all.length);
    const pages = Math.max(1, Math.ceil(count / perPage));
    page = Math.min(page, pages - 1);
    const slice = all.slice(page * perPage, page * perPage + perPage);
    holder.replaceChildren(slice.length
      ? table(columns, slice, { onRow: opts.onRow, maxHeight: 'none', order, onSort: (o) => after(() => { order = o; page = 0; }), label: opts.label })
      : el('div', { class: 'state empty', text: opts.emptyText || 'Ничего не найдено' }));
    info.textContent = `${fmtInt(count ? page * perPage + 1 : 0)}–${fmtInt(page * perPage + slice.length)} из ${fmtInt(count)}`;
    // A server search lists its first matches; the pager says how many there are in all.
    if (found && filtered.matched > filtered.length) info.textContent += ` · найдено ${fmtInt(filtered.matched)}, показаны первые`;
    prev.disabled = page === 0;
    next.disabled = page >= pages - 1;
  };
  prev.addEventListener('click', () => after(() => { page--; }));
  next.addEventListener('click', () => after(() => { page++; }));
  if (search) {
    let t = null;
    const run = () => {
      const needle = search.value.trim().toLowerCase();
      const no = ++searchNo;
      if (needle && opts.find) {
        info.textContent = 'Поиск…';
        opts.find(needle).then((hits) => {
          if (no !== searchNo) return;
          found = true;
          filtered = hits;
          page = 0;
          draw();
        }, (e) => { if (no === searchNo) info.textContent = e.message || String(e); });
        return;
      }
      after(() => {
        if (no !== searchNo) return;
        found = false;
        filtered = needle ? rows.filter((r) => opts.search(r).toLowerCase().includes(needle)) : rows;
        page = 0;
      });
    };
    search.addEventListener('input', () => { clearTimeout(t); t = setTimeout(run, 120); });
    if (opts.searchText) { search.value = opts.searchText; run(); }
  }
  draw();
  const node = el('div', { class: 'paged' }, holder, el('div', { class: 'pager' }, info, prev, next));
  node.exportData = () => complete().then(() => tableData(columns, ordered()));
  return { search, node };
}

// ---- controls --------------------------------------------------------------------------------

// A segmented switch; onChange(value) fires on a new choice.
export function segmented(options, value, onChange, label) {
  const wrap = el('div', { class: 'seg', role: 'group', 'aria-label': label || null });
  for (const [v, text] of options) {
    const b = el('button', { type: 'button', class: v === value ? 'on' : '', text, dataset: { value: v }, 'aria-pressed': v === value ? 'true' : 'false' });
    b.addEventListener('click', () => {
      if (b.classList.contains('on')) return;
      wrap.querySelectorAll('button').forEach((x) => { x.classList.toggle('on', x === b); x.setAttribute('aria-pressed', x === b ? 'true' : 'false'); });
      onChange(v);
    });
    wrap.append(b);
  }
  return wrap;
}

// A modal question: Esc or "Отмена" answers false; focus stays inside while it is open and
// returns to where it was.
export function confirmDialog(title, text, okLabel) {
  return new Promise((resolve) => {
    const before = document.activeElement;
    const titleId = 'dlg-' + (++tipNo);
    const close = (v) => {
      back.remove();
      document.removeEventListener('keydown', onKey, true);
      if (before && before.focus) before.focus();
      resolve(v);
    };
    const cancel = el('button', { class: 'btn ghost', type: 'button', text: 'Отмена', onclick: () => close(false) });
    const ok = el('button', { class: 'btn danger', type: 'button', text: okLabel || 'Подтвердить', onclick: () => close(true) });
    const back = el('div', { class: 'modal-back' },
      el('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId },
        el('h3', { id: titleId, text: title }),
        el('p', { text }),
        el('div', { class: 'row' }, cancel, ok)));
    const onKey = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(false); }
      else if (e.key === 'Tab') {
        e.preventDefault();
        (document.activeElement === ok ? cancel : ok).focus();
      }
    };
    back.addEventListener('click', (e) => { if (e.target === back) close(false); });
    document.addEventListener('keydown', onKey, true);
    document.body.append(back);
    cancel.focus();
  });
}

export function progressBar(indeterminate) {
  const fill = el('i');
  const bar = el('div', { class: 'progress' + (indeterminate ? ' indet' : ''), role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, fill);
  return {
    node: bar,
    set(share) {
      const pct = Math.round(Math.max(0, Math.min(1, share)) * 100);
      bar.classList.remove('indet');
      fill.style.width = pct + '%';
      bar.setAttribute('aria-valuenow', String(pct));
    },
  };
}

// Brings a card into view when it lies outside the window (a detail opened on a narrow screen
// sits below the list that opened it).
export function reveal(node) {
  const r = node.getBoundingClientRect();
  if (r.top < 0 || r.top > window.innerHeight - 80) node.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

