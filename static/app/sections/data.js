// Данные: what the store holds, the import wizard (file → preview and mapping → commit),
// downloads, and clearing the data.
import { getJson, postJson, postJsonWithProgress } from '../api.js';
import { el, card, kpi, table, sectionHead, confirmDialog, progressBar } from '../ui.js';
import { fmtInt, fmtRange, countOf, W } from '../format.js';
import { TERMS } from '../terms.js';
import { healthCard } from '../health.js';
import { warningsPanel } from '../import-warnings.js';
import { notesCard } from '../notes.js';

const FIELDS = [
  ['datetime', 'Дата и время', true], ['gender', 'Пол', true], ['age', 'Возраст', true],
  ['site', 'Объект'], ['camera_id', 'Источник (камера)'], ['zone', 'Зона'], ['event_type', 'Тип события'],
  ['visitor_id', 'Код посетителя'], ['group_id', 'Код группы'], ['duration_sec', 'Длительность, с'],
  ['confidence', 'Качество данных'],
];
const ACCEPT = '.csv,.txt,.tsv,.json,.xlsx,.xlsm,.xls';
const LABEL = Object.fromEntries(FIELDS.map(([k, l]) => [k, l]));

// The server names fields by their keys ("…колонки: gender, age"); the user knows them by label.
const labelled = (message) => String(message).replace(/Не найдены обязательные колонки: (.+)$/, (_, list) =>
  'Не сопоставлены обязательные поля: ' + list.split(', ').map((k) => LABEL[k] || k).join(', '));

// Each card is drawn by a function of its own; render lays them out.

// Draws what the store holds into c; called again after an import or a clearing.
function stateShower(ctx, c) {
  return async () => {
    c.loading();
    try {
      const s = await getJson('/api/demo/state', null, ctx.signal);
      drawState(c, s);
      return s;
    } catch (e) {
      if (!ctx.signal.aborted) c.error(e.message);
      return null;
    }
  };
}

function downloadsCard(c) {
  c.content(el('div', { style: { display: 'flex', flexDirection: 'column', gap: '10px' } },
    el('a', { class: 'btn', href: '/api/reports/export.csv', download: 'vantelor_demo_export.csv', text: 'Экспорт всех событий (CSV)' }),
    el('a', { class: 'btn ghost', href: '/api/import/template.xlsx', download: 'vantelor_template.xlsx', text: 'Шаблон для загрузки (XLSX)' }),
    el('a', { class: 'btn ghost', href: '/api/import/sample.json', download: 'vantelor_sample.json', text: 'Пример файла (JSON)' }),
    el('div', { class: 'muted', text: 'Экспорт содержит до 200 000 самых ранних событий. Шаблон и пример можно заполнить и загрузить обратно.' })));
}

function clearCard(ctx, c, showState) {
  const clearMsg = el('div', { class: 'muted' });
  const clearBtn = el('button', { class: 'btn danger', type: 'button', text: 'Очистить все данные' });
  clearBtn.addEventListener('click', async () => {
    const yes = await confirmDialog('Очистить данные?', 'Все события, ошибки и журнал загрузок активной базы будут удалены. Подготовленный сценарий можно загрузить снова из панели демо.', 'Очистить');
    if (!yes) return;
    clearBtn.disabled = true;
    clearMsg.textContent = 'Очистка…';
    try {
      await postJson('/api/demo/clear', {});
      clearMsg.textContent = 'Данные удалены.';
      ctx.dataChanged({ keepSection: true, resetPeriod: true });
      await showState();
    } catch (e) {
      clearMsg.textContent = 'Ошибка: ' + e.message;
    } finally {
      clearBtn.disabled = false;
    }
  });
  c.content(el('div', { style: { display: 'flex', flexDirection: 'column', gap: '10px' } }, clearBtn, clearMsg));
}

export async function render(ctx) {
  sectionHead(ctx.root, 'Данные', 'загрузка, выгрузка и очистка');
  const grid = el('div', { class: 'grid' });
  ctx.root.append(grid);
  const stateCard = card(grid, 'Сейчас в базе', { w: 12, id: 'data-state', info: TERMS.store });
  const wizard = card(grid, 'Загрузка файла', { w: 8, id: 'data-import' });
  const side = el('div', { class: 'card w4', style: { display: 'flex', flexDirection: 'column', gap: '14px', padding: '0', border: '0', background: 'none', boxShadow: 'none' } });
  grid.append(side);
  const downloads = card(side, 'Выгрузка и образцы', { id: 'data-downloads' });
  const clear = card(side, 'Очистка', { id: 'data-clear' });
  downloads.root.style.gridColumn = 'auto';
  clear.root.style.gridColumn = 'auto';
  healthCard(ctx, grid);
  notesCard(ctx, grid);

  const showState = stateShower(ctx, stateCard);
  const stateP = showState();
  downloadsCard(downloads);
  clearCard(ctx, clear, showState);
  importWizard(ctx, wizard, showState);
  await stateP;
}

function drawState(c, s) {
  const items = s.site_items || [];
  const names = (s.sites || []).slice(0, 3).join(', ') + ((s.sites || []).length > 3 ? '…' : '');
  c.content(el('div', { class: 'kpis' },
    kpi('Событий', fmtInt(s.count), s.has_data ? 'в активной базе' : 'база пуста', { raw: s.count }),
    kpi('Период', s.has_data ? fmtRange(s.date_from, s.date_to) : '—', s.has_data ? null : 'нет загруженных данных', { small: true }),
    kpi('Объектов', fmtInt(items.length), names || null, { raw: items.length })),
  items.length ? el('div', { style: { marginTop: '12px' } }, table([
    { key: 'site_title', label: 'Объект' },
    { key: 'site_code', label: 'Код' },
    { key: 'events_count', label: 'Событий', num: true, fmt: fmtInt },
  ], items, { maxHeight: '240px' })) : null);
}

function readAsBase64(file, onProgress) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded / e.total); };
    r.onerror = () => reject(new Error('Не удалось прочитать файл'));
    r.onload = () => {
      const s = String(r.result || '');
      const comma = s.indexOf(',');
      resolve(comma >= 0 ? s.slice(comma + 1) : '');
    };
    r.readAsDataURL(file);
  });
}

// The import wizard: a file, then its columns mapped to the fields, then the result. Its stages
// take turns in one area of the card; wiz holds that area and the ways between the stages.
function importWizard(ctx, c, showState) {
  const steps = el('div', { class: 'wizard-steps' },
    el('span', { text: '1. Файл' }), el('span', { text: '2. Сопоставление' }), el('span', { text: '3. Результат' }));
  const stage = el('div');
  c.content(steps, stage);
  const wiz = {
    ctx, stage, showState,
    setStep: (n) => [...steps.children].forEach((s, i) => s.classList.toggle('on', i === n)),
    pick: (message) => pickStage(wiz, message),
    mapping: (p) => mappingStage(wiz, p),
    result: (p, res) => resultStage(wiz, p, res),
  };
  wiz.pick();
}

function pickStage(wiz, message) {
  wiz.setStep(0);
  const input = el('input', { type: 'file', accept: ACCEPT, hidden: true, 'aria-label': 'Файл для загрузки', id: 'import-file' });
  const drop = el('label', { class: 'drop', for: 'import-file', tabindex: '0', role: 'button', 'aria-label': 'Выбрать файл для загрузки' },
    el('div', { style: { fontWeight: '800', color: 'var(--text)', marginBottom: '6px' }, text: 'Выберите или перетащите файл' }),
    el('div', { text: 'CSV или TXT с любым разделителем, JSON, XLSX, XLS. Колонки сопоставляются автоматически.' }));
  const status = el('div');
  if (message) status.append(el('div', { class: 'result bad', role: 'alert', text: message }));
  wiz.stage.replaceChildren(input, drop, status);
  const start = (file) => { if (file) upload(wiz, file, status); };
  input.addEventListener('change', () => start(input.files[0]));
  drop.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); input.click(); } });
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => { e.preventDefault(); drop.classList.remove('over'); start(e.dataTransfer.files[0]); });
}

async function upload(wiz, file, status) {
  const label = el('div', { class: 'muted', text: `Чтение файла ${file.name}…` });
  const bar = progressBar(false);
  status.replaceChildren(label, bar.node);
  try {
    const b64 = await readAsBase64(file, (x) => bar.set(x * 0.3));
    label.textContent = `Отправка ${file.name}…`;
    const preview = await postJsonWithProgress('/api/import/preview', { filename: file.name, content_b64: b64 }, (x) => {
      bar.set(0.3 + x * 0.7);
      if (x >= 1) { label.textContent = 'Разбор файла на сервере…'; bar.node.classList.add('indet'); }
    });
    wiz.mapping(preview);
  } catch (e) {
    wiz.pick(labelled(e.message));
  }
}

// One select of the file's columns per field, set to the server's guess.
function fieldSelects(p) {
  const headers = p.headers || [];
  const selects = {};
  const grid = el('div', { class: 'map-grid' }, FIELDS.map(([key, label, req]) => {
    const sel = el('select', { class: 'input', dataset: { field: key }, 'aria-label': label },
      el('option', { value: '', text: '— нет —' }),
      headers.map((h) => el('option', { value: h, text: h || '(без названия)' })));
    sel.value = (p.mapping && p.mapping[key]) || '';
    selects[key] = sel;
    return el('label', { class: req ? 'req' : '' }, el('span', { text: label }), sel);
  }));
  return { grid, selects };
}

// What the commit will change with the mapping chosen now, counted over the whole file; asked
// again at every change of the mapping, and only the last answer is shown.
function changesPanel(p, currentMapping) {
  const node = el('div', { class: 'import-changes' });
  let asked = 0;
  const show = async () => {
    const n = ++asked;
    node.replaceChildren(el('div', { class: 'muted', text: 'Проверка значений файла…' }));
    try {
      const r = await postJson('/api/import/warnings', { token: p.token, mapping: currentMapping() });
      if (n === asked) node.replaceChildren(warningsPanel(r.warnings, true));
    } catch (e) {
      if (n === asked) node.replaceChildren(el('div', { class: 'muted', text: 'Не удалось проверить значения: ' + e.message }));
    }
  };
  return { node, show };
}

function mappingStage(wiz, p) {
  wiz.setStep(1);
  const headers = p.headers || [];
  const { grid, selects } = fieldSelects(p);
  // Adding to the data is the default; replacing them is asked for and confirmed.
  const replace = el('input', { type: 'checkbox', id: 'import-replace' });
  const warn = el('div', { class: 'warn', role: 'status' });
  const rows = p.preview || [];
  const commit = el('button', { class: 'btn', type: 'button', text: 'Загрузить' });
  // A required field without a column cannot be loaded: the button waits for it.
  const checkRequired = () => {
    const missing = FIELDS.filter(([k, , r]) => r && !selects[k].value);
    for (const [k, , r] of FIELDS) if (r) selects[k].parentElement.classList.toggle('missing', !selects[k].value);
    warn.textContent = missing.length ? 'Сопоставьте обязательные поля: ' + missing.map(([, l]) => l).join(', ') : '';
    commit.disabled = missing.length > 0;
  };
  const currentMapping = () => Object.fromEntries(FIELDS.map(([k]) => [k, selects[k].value || null]));
  const changes = changesPanel(p, currentMapping);
  Object.values(selects).forEach((s) => s.addEventListener('change', checkRequired));
  Object.values(selects).forEach((s) => s.addEventListener('change', changes.show));
  changes.show();
  const back = el('button', { class: 'btn ghost', type: 'button', text: 'Другой файл', onclick: () => wiz.pick() });
  const status = el('div');
  checkRequired();
  commit.addEventListener('click', () => commitImport(wiz, p, { replace, commit, back, status, currentMapping, checkRequired }));
  wiz.stage.replaceChildren(
    el('div', { class: 'row' },
      el('strong', { text: p.filename }),
      el('span', { class: 'muted', text: `${countOf(p.rows_total, W.rows)} · ${countOf(headers.length, W.columns)}` })),
    grid, warn, changes.node,
    rows.length ? el('div', { class: 'panel' }, el('div', { class: 'muted', text: `Первые строки файла: ${rows.length}` }),
      table(headers.map((h) => ({ key: (r) => previewCell(r[h]), label: h || '(без названия)' })), rows, { maxHeight: '260px' }))
      : el('div', { class: 'state empty', text: 'В файле нет строк данных' }),
    el('div', { class: 'row', style: { marginTop: '14px' } },
      el('label', { class: 'switch', for: 'import-replace' }, replace, 'Заменить все данные (иначе строки добавятся к базе)'),
      el('span', { class: 'spacer' }), back, commit),
    status);
}

// The commit of the previewed file with the chosen mapping; a replacement of the data is
// confirmed first. A failure or a cancel leaves the mapping stage as it was.
async function commitImport(wiz, p, { replace, commit, back, status, currentMapping, checkRequired }) {
  if (replace.checked && !(await confirmDialog('Заменить все данные?',
    'Все события, ошибки и журнал загрузок активной базы будут удалены, в базе останутся только строки этого файла.', 'Заменить'))) return;
  commit.disabled = true;
  back.disabled = true;
  const bar = progressBar(true);
  const line = el('div', { class: 'muted import-progress', text: `Импорт: ${countOf(p.rows_total, W.rows)}…` });
  status.replaceChildren(line, bar.node);
  const watch = watchCommit(p.token, line, bar, status);
  try {
    const res = await postJson('/api/import/commit', { token: p.token, clear: replace.checked, mapping: currentMapping() });
    watch.stop();
    wiz.result(p, res);
  } catch (e) {
    watch.stop();
    const text = watch.cancelled() ? 'Загрузка отменена: данные в базе не изменились. Файл можно загрузить снова.' : labelled(e.message);
    status.replaceChildren(el('div', { class: watch.cancelled() ? 'result' : 'result bad', role: 'alert', text }));
    back.disabled = false;
    checkRequired();
  }
}

async function resultStage(wiz, p, res) {
  wiz.setStep(2);
  const st = res.state || {};
  const ok = el('div', { class: 'result', dataset: { importResult: '1' } },
    el('div', { style: { fontWeight: '800', marginBottom: '6px' }, text: `Файл ${p.filename} загружен` }),
    el('dl', { class: 'kv' },
      el('dt', { text: 'Строк в файле' }), el('dd', { text: fmtInt(res.rows_total) }),
      el('dt', { text: 'Принято' }), el('dd', { text: fmtInt(res.rows_ok), dataset: { rowsOk: String(res.rows_ok) } }),
      el('dt', { text: 'Отклонено' }), el('dd', { text: fmtInt(res.rows_error), dataset: { rowsError: String(res.rows_error) } }),
      el('dt', { text: 'Данные в базе' }), el('dd', { class: 'import-period', text: st.has_data ? `${fmtRange(st.date_from, st.date_to)} · ${countOf(st.count, W.events)}` : 'база пуста' })),
    res.rows_error > 0 ? rejectedRows(res) : null, keptWarnings(res));
  const show = el('button', { class: 'btn', type: 'button', text: 'Открыть отчёты за этот период' });
  show.addEventListener('click', () => {
    location.hash = '#overview';
    wiz.ctx.dataChanged({ resetPeriod: true });
  });
  wiz.stage.replaceChildren(ok, el('div', { class: 'row', style: { marginTop: '12px' } },
    st.has_data ? show : null,
    el('button', { class: 'btn ghost', type: 'button', text: 'Загрузить ещё файл', onclick: () => wiz.pick() })));
  wiz.ctx.dataChanged({ keepSection: true });
  await wiz.showState();
}

// A commit that takes longer than a second shows its progress (rows done of all, rows a second,
// time left), polled from the server, and a button that cancels it.
function watchCommit(token, line, bar, status) {
  let stopped = false;
  let cancelled = false;
  let timer = null;
  const cancel = el('button', { class: 'btn ghost', type: 'button', text: 'Отменить загрузку' });
  cancel.addEventListener('click', async () => {
    cancel.disabled = true;
    cancelled = true;
    line.textContent = 'Отмена загрузки…';
    try { await postJson('/api/import/cancel', { token }); } catch (e) { /* the commit's own answer tells */ }
  });
  const poll = async () => {
    if (stopped) return;
    try {
      const r = await getJson('/api/import/progress', { token });
      if (stopped) return;
      if (r.running && !cancelled) {
        const total = r.rows_total;
        const parts = [`Импорт: ${fmtInt(r.rows_done)}${total !== null ? ' из ' + countOf(total, W.rows) : ' ' + W.rows[2]}`];
        if (r.rows_per_sec > 0) parts.push(`${fmtInt(r.rows_per_sec)} строк/с`);
        if (total !== null && r.rows_done >= total) parts.push('запись на диск…');
        else if (r.seconds_left !== null) parts.push(`осталось ≈ ${fmtInt(Math.ceil(r.seconds_left))} с`);
        line.textContent = parts.join(' · ');
        line.dataset.rowsDone = String(r.rows_done);
        if (total) bar.set(r.rows_done / total);
        cancel.disabled = total !== null && r.rows_done >= total;  // the rows are in: only the write is left
        if (!cancel.isConnected) status.append(cancel);
      }
    } catch (e) { /* the next poll tries again */ }
    if (!stopped) timer = setTimeout(poll, 400);
  };
  timer = setTimeout(poll, 1000);
  return {
    stop() { stopped = true; clearTimeout(timer); cancel.remove(); },
    cancelled: () => cancelled,
  };
}

// What the import changed, as kept for its batch.
function keptWarnings(res) {
  const box = el('div');
  getJson('/api/import/warnings', { batch_id: res.batch_id })
    .then((r) => box.replaceChildren(warningsPanel(r.warnings, false)))
    .catch(() => box.replaceChildren());
  return box;
}

// Which rows were turned away and why, from the import's own record of them.
function rejectedRows(res) {
  const box = el('div', { class: 'panel rejected' }, el('div', { class: 'muted', text: 'Загрузка отклонённых строк…' }));
  getJson('/api/import/errors', { batch_id: res.batch_id }).then((r) => {
    const items = r.items || [];
    const dtColumn = res.mapping && res.mapping.datetime;
    const valueOf = (row) => {
      try { const o = JSON.parse(row); return dtColumn && o && dtColumn in o ? o[dtColumn] : null; } catch (e) { return null; }
    };
    const reason = (e) => (e === 'не определена дата/время' ? 'не распознаны дата и время' : e);
    box.replaceChildren(
      el('div', { class: 'muted', text: `Отклонено ${countOf(r.total, W.rows)}: строка не попадает в базу без даты и времени.${r.total > items.length ? ` Показаны первые ${items.length}.` : ''}` }),
      table([
        { key: 'row_no', label: 'Строка файла', num: true, fmt: fmtInt },
        { key: 'error', label: 'Причина', fmt: reason },
        { key: (x) => valueOf(x.row), label: `Значение «${LABEL.datetime}»`, fmt: (v) => (v === null || v === undefined || v === '' ? 'пусто' : String(v)) },
      ], items, { maxHeight: '220px', label: 'Отклонённые строки' }));
  }).catch((e) => box.replaceChildren(el('div', { class: 'muted', text: 'Не удалось показать отклонённые строки: ' + e.message })));
  return box;
}

function previewCell(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}
