// DOM building, number and time formats, cards with their loading / empty / error states, tables.

export function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k === 'style' && typeof v === 'object') Object.assign(e.style, v);
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

const intFmt = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 0 });
const dec1 = new Intl.NumberFormat('ru-RU', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const dec2 = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 2 });

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
export const fmtInt = (v) => (isNum(v) ? intFmt.format(v) : '—');
export const fmt1 = (v) => (isNum(v) ? dec1.format(v) : '—');
export const fmt2 = (v) => (isNum(v) ? dec2.format(v) : '—');
export const fmtPct = (v) => (isNum(v) ? dec1.format(v) + ' %' : '—');

export function fmtDuration(sec) {
  if (!isNum(sec)) return '—';
  const s = Math.round(sec);
  if (s < 60) return s + ' с';
  const m = Math.floor(s / 60), r = s % 60;
  if (m < 5) return r ? `${m} мин ${r} с` : `${m} мин`;
  if (m < 60) return `${Math.round(s / 60)} мин`;
  const h = Math.floor(m / 60), mm = m % 60;
  return mm ? `${h} ч ${mm} мин` : `${h} ч`;
}

const pad = (n) => String(n).padStart(2, '0');

// Dates travel as YYYY-MM-DD; users read them as DD.MM.YYYY.
export function fmtDate(iso) {
  if (!iso || typeof iso !== 'string' || iso.length < 10) return iso || '—';
  return `${iso.slice(8, 10)}.${iso.slice(5, 7)}.${iso.slice(0, 4)}`;
}

// Epoch milliseconds of a stored local time, shown as local wall-clock time.
export function fmtMsTime(ms) {
  if (!isNum(ms)) return '—';
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
export function fmtMsDateTime(ms) {
  if (!isNum(ms)) return '—';
  const d = new Date(ms);
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()} ${fmtMsTime(ms)}`;
}

export function deltaTag(value, suffix, digits) {
  if (!isNum(value)) return el('span', { class: 'delta flat', text: 'нет базы' });
  const cls = value > 0 ? 'up' : value < 0 ? 'down' : 'flat';
  const sign = value > 0 ? '+' : value < 0 ? '−' : '';
  const abs = Math.abs(value);
  const txt = digits === 0 ? intFmt.format(abs) : dec1.format(abs);
  return el('span', { class: 'delta ' + cls, text: `${sign}${txt}${suffix || ''}` });
}

export const GENDER_LABEL = { m: 'Мужчины', f: 'Женщины', u: 'Не определено', unknown: 'Не определено' };
export const ROLE_LABEL = { entry: 'вход', exit: 'выход', zone: 'зона' };

export function roleTag(role) {
  return el('span', { class: 'tag ' + (role || ''), text: ROLE_LABEL[role] || role || '—' });
}

// A card of the section grid. Its body is replaced by exactly one of: loading, empty, error, content.
export function card(parent, title, opts = {}) {
  const head = el('div', { class: 'card-head' }, el('h2', { text: title }));
  if (opts.hint) head.append(el('span', { class: 'hint', text: opts.hint }));
  const tools = el('div', { class: 'tools' });
  head.append(tools);
  const body = el('div', { class: 'card-body' });
  const root = el('section', { class: 'card ' + (opts.w ? 'w' + opts.w : ''), dataset: { card: opts.id || '' } }, head, body);
  if (opts.cls) root.classList.add(...opts.cls.split(' '));
  parent.append(root);
  const c = {
    root, body, tools,
    setState(state, text) {
      root.dataset.state = state;
      body.replaceChildren();
      if (state === 'loading') {
        body.append(el('div', { class: 'state loading' }, el('div', { class: 'spinner' }), el('span', { text: text || 'Загрузка…' })));
      } else if (state === 'empty') {
        body.append(el('div', { class: 'state empty', text: text || 'Нет данных за выбранный период' }));
      } else if (state === 'error') {
        body.append(el('div', { class: 'state error', role: 'alert', text: text || 'Ошибка' }));
      }
    },
    loading(text) { c.setState('loading', text); return c; },
    empty(text) { c.setState('empty', text); return c; },
    error(text) { c.setState('error', text); return c; },
    content(...nodes) { root.dataset.state = 'ready'; body.replaceChildren(...nodes.flat()); return c; },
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

export function kpi(label, value, note, small) {
  return el('div', { class: 'kpi' },
    el('div', { class: 'k-label', text: label }),
    el('div', { class: 'k-value' + (small ? ' small' : ''), text: value }),
    note ? el('div', { class: 'k-note' }, note) : null);
}

// Columns: {key, label, num, fmt(value, row), cls}. Rows are plain objects from the API.
export function table(columns, rows, opts = {}) {
  const thead = el('thead', {}, el('tr', {}, columns.map((c) => el('th', { class: c.num ? 'num' : '', text: c.label }))));
  const tbody = el('tbody');
  for (const r of rows) {
    const tr = el('tr', { class: opts.onRow ? 'click' : '' },
      columns.map((c) => {
        const v = typeof c.key === 'function' ? c.key(r) : r[c.key];
        const shown = c.fmt ? c.fmt(v, r) : (v === null || v === undefined || v === '' ? '—' : v);
        return el('td', { class: c.num ? 'num' : '' }, shown instanceof Node ? shown : String(shown));
      }));
    if (opts.onRow) tr.addEventListener('click', () => {
      tbody.querySelectorAll('tr.sel').forEach((x) => x.classList.remove('sel'));
      tr.classList.add('sel');
      opts.onRow(r, tr);
    });
    tbody.append(tr);
  }
  return el('div', { class: 'table-wrap', style: opts.maxHeight ? { maxHeight: opts.maxHeight } : null },
    el('table', { class: 't' }, thead, tbody));
}

// A segmented switch; onChange(value) fires on a new choice.
export function segmented(options, value, onChange) {
  const wrap = el('div', { class: 'seg', role: 'group' });
  for (const [v, label] of options) {
    const b = el('button', { type: 'button', class: v === value ? 'on' : '', text: label, dataset: { value: v } });
    b.addEventListener('click', () => {
      if (b.classList.contains('on')) return;
      wrap.querySelectorAll('button').forEach((x) => x.classList.toggle('on', x === b));
      onChange(v);
    });
    wrap.append(b);
  }
  return wrap;
}

export function confirmDialog(title, text, okLabel) {
  return new Promise((resolve) => {
    const close = (v) => { back.remove(); resolve(v); };
    const ok = el('button', { class: 'btn danger', type: 'button', text: okLabel || 'Подтвердить', onclick: () => close(true) });
    const back = el('div', { class: 'modal-back', role: 'dialog', 'aria-modal': 'true' },
      el('div', { class: 'modal' },
        el('h3', { text: title }),
        el('p', { text }),
        el('div', { class: 'row' },
          el('button', { class: 'btn ghost', type: 'button', text: 'Отмена', onclick: () => close(false) }),
          ok)));
    back.addEventListener('click', (e) => { if (e.target === back) close(false); });
    document.body.append(back);
    ok.focus();
  });
}

export function progressBar(indeterminate) {
  const fill = el('i');
  const bar = el('div', { class: 'progress' + (indeterminate ? ' indet' : '') }, fill);
  return { node: bar, set(share) { bar.classList.remove('indet'); fill.style.width = Math.round(Math.max(0, Math.min(1, share)) * 100) + '%'; } };
}

// Paged, optionally searchable list over rows already in memory.
export function pagedTable(columns, rows, opts = {}) {
  const perPage = opts.perPage || 25;
  let page = 0, filtered = rows;
  const holder = el('div');
  const info = el('span');
  const prev = el('button', { class: 'btn ghost', type: 'button', text: '←' });
  const next = el('button', { class: 'btn ghost', type: 'button', text: '→' });
  const search = opts.search
    ? el('input', { class: 'input', type: 'search', placeholder: opts.placeholder || 'Поиск', 'aria-label': 'Поиск' })
    : null;
  const draw = () => {
    const pages = Math.max(1, Math.ceil(filtered.length / perPage));
    page = Math.min(page, pages - 1);
    const slice = filtered.slice(page * perPage, page * perPage + perPage);
    holder.replaceChildren(slice.length
      ? table(columns, slice, { onRow: opts.onRow, maxHeight: 'none' })
      : el('div', { class: 'state empty', text: opts.emptyText || 'Ничего не найдено' }));
    info.textContent = `${fmtInt(filtered.length ? page * perPage + 1 : 0)}–${fmtInt(page * perPage + slice.length)} из ${fmtInt(filtered.length)}`;
    prev.disabled = page === 0;
    next.disabled = page >= pages - 1;
  };
  prev.addEventListener('click', () => { page--; draw(); });
  next.addEventListener('click', () => { page++; draw(); });
  if (search) {
    let t = null;
    search.addEventListener('input', () => {
      clearTimeout(t);
      t = setTimeout(() => {
        const needle = search.value.trim().toLowerCase();
        filtered = needle ? rows.filter((r) => opts.search(r).toLowerCase().includes(needle)) : rows;
        page = 0;
        draw();
      }, 120);
    });
  }
  draw();
  return {
    search,
    node: el('div', { class: 'paged' }, holder, el('div', { class: 'pager' }, info, prev, next)),
  };
}
