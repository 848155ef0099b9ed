// Notes on dates: a promotion, a holiday, a closure. Loaded once per page (and again after each
// change), drawn as marks on every time chart with their text in the tooltip, and listed and
// edited in a card of Данные. The notes live on the server in a store of their own, so a
// scenario switch, a clear or an import leaves them as they are.
import { getJson, postJson } from './api.js';
import { addChartHook, redrawAll, COLOR } from './charts.js';
import { addTipLines, timeAxis } from './chart-tips.js';
import { el, card, table } from './ui.js';
import { fmtDate, fmtRange, countOf, ISO } from './format.js';
import { ruDateInput } from './date-input.js';

const KIND_COLOR = { promo: COLOR.amber, holiday: COLOR.violet, closed: COLOR.red, other: COLOR.blue };
export const NOTE_KINDS = [['promo', 'Акция'], ['holiday', 'Праздник'], ['closed', 'Закрыто'], ['other', 'Другое']];
const KIND_TITLE = Object.fromEntries(NOTE_KINDS);
const W_NOTES = ['заметка', 'заметки', 'заметок'];
const HOUR = /^\d{2}:00$/;
const INFO = 'Заметки к дням и периодам (акция, праздник, закрытие) видны на всех графиках по времени: линия в день начала, полоса на весь период, текст — в подсказке. Заметка без объекта относится ко всем объектам. Заметки хранятся отдельно от данных: их не стирают ни смена сценария, ни очистка, ни загрузка файла.';

let notes = [];
let loading = null;

// Loads the notes; charts already drawn are drawn again when there are notes to mark.
export function loadNotes() {
  loading = getJson('/api/notes').then((r) => {
    const had = notes.length;
    notes = Array.isArray(r.items) ? r.items : [];
    if (had || notes.length) redrawAll();
    return notes;
  }, () => notes);
  return loading;
}
export const notesReady = () => loading || loadNotes();

// The site the app shows: its title and its code, or null for all sites.
function currentSite() {
  const sel = document.getElementById('f-site');
  const value = new URLSearchParams(location.search).get('site') || '__all__';
  if (value === '__all__') return null;
  const opt = sel && sel.options[sel.selectedIndex];
  return { code: value, title: (opt && opt.dataset.title) || value };
}
const codeOf = (title) => title.trim().replace(/[ \-./\\_]/g, '_').replace(/[^\p{L}\p{N}_]/gu, '').replace(/^_+|_+$/g, '');

// The notes of the site shown (notes without a site belong to all).
export function visibleNotes() {
  const site = currentSite();
  return notes.filter((n) => !n.site || !site || n.site === site.title || n.site === site.code || codeOf(n.site) === site.code);
}

const noteLine = (n) => `${KIND_TITLE[n.kind] || n.kind_title}${n.site ? ' (' + n.site + ')' : ''}: ${n.text}`;
const overlaps = (n, span) => n.date_from <= span[1] && n.date_to >= span[0];

// The days each category of a chart covers: its time axis, or, for a period of one day, the
// hours of that day.
function spansOf(opt, option) {
  if (option.timeSpans) return option.timeSpans;
  const axis = timeAxis(opt);
  const q = new URLSearchParams(location.search);
  const day = q.get('date_from');
  if (!axis || !ISO.test(day || '') || q.get('date_to') !== day) return null;
  const labels = axis.data || [];
  return labels.length === 24 && labels.every((l) => HOUR.test(l)) ? labels.map(() => [day, day]) : null;
}

addChartHook({
  decorate(opt, option) {
    const shown = visibleNotes();
    if (!shown.length || !Array.isArray(opt.series) || !opt.series.length) return 0;
    const spans = spansOf(opt, option);
    if (!spans || !timeAxis(opt)) return 0;
    const lines = [], areas = [];
    for (const n of shown) {
      const hit = spans.map((s, i) => (overlaps(n, s) ? i : -1)).filter((i) => i >= 0);
      if (!hit.length) continue;
      const color = KIND_COLOR[n.kind] || KIND_COLOR.other;
      const first = hit[0], last = hit[hit.length - 1];
      lines.push({ xAxis: first, name: n.text, lineStyle: { color }, label: { formatter: KIND_TITLE[n.kind] || n.kind_title, color } });
      if (last > first) areas.push([{ xAxis: first, name: n.text, itemStyle: { color, opacity: 0.1 } }, { xAxis: last }]);
    }
    if (!lines.length) return 0;
    const s0 = Object.assign({}, opt.series[0]);
    s0.markLine = { silent: true, symbol: 'none', animation: false, lineStyle: { type: 'dashed', width: 1.5 }, label: { position: 'insideEndTop', fontSize: 10 }, data: lines };
    if (areas.length) s0.markArea = { silent: true, label: { show: false }, data: areas };
    opt.series = [s0, ...opt.series.slice(1)];
    addTipLines(opt, (i) => (spans[i] ? shown.filter((n) => overlaps(n, spans[i])).map((n) => '✎ ' + noteLine(n)) : []));
    return lines.length;
  },
});

// ---- the card of Данные ----------------------------------------------------------------------------

// The list with its form: add, edit (the row's "Изменить" fills the form) and delete.
export function notesCard(ctx, grid) {
  const c = card(grid, 'Заметки к датам', { w: 12, id: 'data-notes', info: INFO });
  const listBox = el('div');
  const status = el('div', { class: 'muted', role: 'status' });
  let editing = null;

  const from = ruDateInput('Первый день заметки, ДД.ММ.ГГГГ');
  const to = ruDateInput('Последний день заметки, ДД.ММ.ГГГГ (необязательно)');
  const kind = el('select', { class: 'input', 'aria-label': 'Вид заметки' }, NOTE_KINDS.map(([k, t]) => el('option', { value: k, text: t })));
  const site = el('select', { class: 'input', 'aria-label': 'Объект заметки' });
  const text = el('input', { class: 'input', type: 'text', maxlength: '500', placeholder: 'Текст заметки', 'aria-label': 'Текст заметки' });
  const save = el('button', { class: 'btn', type: 'button', text: 'Добавить заметку' });
  const cancel = el('button', { class: 'btn ghost', type: 'button', text: 'Отмена' });
  const del = el('button', { class: 'btn danger', type: 'button', text: 'Удалить заметку' });
  const editMode = (on) => { for (const b of [cancel, del]) b.style.display = on ? '' : 'none'; };
  const fillSites = () => {
    const items = (ctx.meta && ctx.meta.site_items) || [];
    site.replaceChildren(el('option', { value: '', text: 'Все объекты' }), ...items.map((s) => el('option', { value: s.site_title, text: s.site_title })));
  };
  const reset = () => {
    editing = null;
    const f = ctx.filters();
    from.value = ISO.test(f.date_from) ? f.date_from : '';
    to.value = '';
    kind.value = 'promo';
    site.value = '';
    text.value = '';
    save.textContent = 'Добавить заметку';
    editMode(false);
  };
  const edit = (n) => {
    editing = n.id;
    from.value = n.date_from;
    to.value = n.date_to === n.date_from ? '' : n.date_to;
    kind.value = n.kind;
    if (n.site && ![...site.options].some((o) => o.value === n.site)) site.append(el('option', { value: n.site, text: n.site }));
    site.value = n.site || '';
    text.value = n.text;
    save.textContent = 'Сохранить заметку';
    editMode(true);
    status.textContent = `Изменение заметки ${fmtRange(n.date_from, n.date_to)}`;
    text.focus();
  };
  const drawList = (items) => {
    c.tools.querySelectorAll('.hint').forEach((h) => h.remove());
    c.tools.prepend(el('span', { class: 'hint', text: countOf(items.length, W_NOTES) }));
    listBox.replaceChildren(items.length ? table([
      { key: 'date_from', label: 'С', fmt: fmtDate },
      { key: 'date_to', label: 'По', fmt: fmtDate },
      { key: 'kind', label: 'Вид', fmt: (v) => KIND_TITLE[v] || v },
      { key: 'site', label: 'Объект', fmt: (v) => v || 'все объекты' },
      { key: 'text', label: 'Текст' },
    ], items, { maxHeight: '320px', label: 'Заметки к датам', onRow: edit }) : el('div', { class: 'state empty', text: 'Заметок пока нет: добавьте первую формой ниже.' }));
  };
  const refresh = async () => drawList(await loadNotes());
  const remove = async () => {
    try {
      await postJson('/api/notes/delete', { id: editing });
      reset();
      status.textContent = 'Заметка удалена.';
      await refresh();
    } catch (e) {
      status.textContent = 'Ошибка: ' + e.message;
    }
  };
  save.addEventListener('click', async () => {
    const first = from.value, last = to.value;
    if (!first || last === null) {
      status.textContent = 'Укажите первый день заметки (и, если нужно, последний) в виде ДД.ММ.ГГГГ.';
      return;
    }
    const body = { date_from: first, date_to: last || first, kind: kind.value, site: site.value, text: text.value };
    save.disabled = true;
    try {
      if (editing) await postJson('/api/notes/update', Object.assign({ id: editing }, body));
      else await postJson('/api/notes/add', body);
      status.textContent = editing ? 'Заметка сохранена.' : 'Заметка добавлена.';
      reset();
      await refresh();
    } catch (e) {
      status.textContent = 'Ошибка: ' + e.message;
    } finally {
      save.disabled = false;
    }
  });
  cancel.addEventListener('click', () => { reset(); status.textContent = ''; });
  del.addEventListener('click', remove);
  const form = el('div', { class: 'note-form' },
    el('label', {}, el('span', { text: 'С' }), from.node), el('label', {}, el('span', { text: 'По (необязательно)' }), to.node),
    el('label', {}, el('span', { text: 'Вид' }), kind), el('label', {}, el('span', { text: 'Объект' }), site),
    el('label', { class: 'wide' }, el('span', { text: 'Текст' }), text),
    el('div', { class: 'row' }, save, cancel, del));
  fillSites();
  reset();
  ctx.after(notesReady().then(async () => {
    await ctx.metaReady;  // the site list of the form
    fillSites();
    drawList(notes);
    c.content(listBox, form, status);
  }));
  return c;
}
