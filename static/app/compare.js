// Comparisons beyond the previous period: the same days a year before or a period the user picks
// (a switch beside "Сравнение с предыдущим периодом" in Динамика, the choice kept in the address),
// and, in Обзор of all sites, each site against the average of all sites (100 = the average).
import { chartBox, draw, categoryOption, COLOR } from './charts.js';
import { el, card, kpi, table, segmented, deltaTag } from './ui.js';
import { fmtInt, fmt1, fmtPct, fmtNum, fmtDate, fmtRange, dayTick, isNum, ISO } from './format.js';
import { navigate, drillSite } from './drill.js';
import { previousPeriod } from './series.js';
import { ruDateInput } from './date-input.js';

const BASES = [['previous', 'Предыдущий период'], ['year', 'Год назад'], ['custom', 'Свой период']];
const COMPARE_INFO = 'Выбранный период против базы: тех же дней годом раньше (29 февраля — против 28 февраля) или периода, выбранного вами. Детекции и посетители — итоги каждого периода; «Посетители в день» — среднее число разных посетителей за день периода, его можно сравнивать и для периодов разной длины. Доля повторных — посетители с кодом, встреченные в двух и более днях периода, от всех посетителей периода. Когда в базе нет событий за базовый период, изменения не считаются.';
const INDEX_INFO = 'Каждый объект против среднего по всем объектам базы за выбранный период: индекс = значение объекта × 100 / среднее по объектам; 100 — средний объект, 150 — в полтора раза больше среднего. Объекты без событий за период входят в среднее с нулём. Щелчок по строке открывает объект.';

function chosenBase() {
  const q = new URLSearchParams(location.search);
  const kind = ['year', 'custom'].includes(q.get('cmp')) ? q.get('cmp') : 'previous';
  const from = q.get('cmp_from'), to = q.get('cmp_to');
  return { kind, from: ISO.test(from || '') ? from : '', to: ISO.test(to || '') ? to : '' };
}

// The period the app shows, for the picker's first guess.
function shownPeriod(ctx) {
  const f = ctx.filters(), b = ctx.bounds();
  const from = ISO.test(f.date_from) ? f.date_from : b && b.date_from;
  const to = ISO.test(f.date_to) ? f.date_to : b && b.date_to;
  return from && to ? { from, to } : null;
}

// Two date fields and "Сравнить": the base period of the user's choice.
function basePicker(ctx, base) {
  const guess = shownPeriod(ctx);
  const prev = guess ? previousPeriod(guess.from, guess.to) : null;
  const from = ruDateInput('Начало базового периода, ДД.ММ.ГГГГ', base.from || (prev ? prev.from : ''));
  const to = ruDateInput('Конец базового периода, ДД.ММ.ГГГГ', base.to || (prev ? prev.to : ''));
  const go = el('button', { class: 'btn', type: 'button', text: 'Сравнить' });
  go.addEventListener('click', () => {
    const x = from.value, y = to.value;
    if (!x || !y) return;
    const [a, b] = x <= y ? [x, y] : [y, x];
    navigate({ cmp: 'custom', cmp_from: a, cmp_to: b });
  });
  return el('div', { class: 'base-picker row' }, el('span', { class: 'muted', text: 'База:' }), from.node, el('span', { text: '–' }), to.node, go);
}

const deltaNote = (x, base, digits) => el('span', {}, deltaTag(x.delta, '', digits), ' · ', deltaTag(x.delta_pct, '\u00a0%'), ` · база ${base}`);

// The days of both periods side by side, day 1 with day 1: distinct persons a day.
function dailyChart(data) {
  const s = data.series || {};
  const days = s.current_days || [], baseDays = s.base_days || [];
  const cur = (s.unique && s.unique.current) || [], base = (s.unique && s.unique.base) || [];
  const full = days.map(fmtDate);
  return () => {
    const opt = categoryOption(days.map(dayTick), [
      { name: 'Посетители за день', data: cur, type: 'line', color: COLOR.green, area: true },
      { name: 'База', data: days.map((_, i) => (i < base.length ? base[i] : null)), type: 'line', color: COLOR.amber },
    ], { fullLabels: full, dataZoom: true });
    opt.series[1].lineStyle = Object.assign({}, opt.series[1].lineStyle, { type: 'dashed' });
    opt.tooltip.formatter = (params) => {
      const ps = Array.isArray(params) ? params : [params];
      if (!ps.length) return '';
      const i = ps[0].dataIndex;
      const lines = [full[i]];
      lines.push({ marker: ps[0].marker, text: `Посетители за день: ${fmtInt(cur[i])}` });
      lines.push(i < base.length ? `База ${fmtDate(baseDays[i])}: ${fmtInt(base[i])}` : 'База: дня нет');
      return lines;
    };
    return opt;
  };
}

function drawComparison(c, data, jobs) {
  const p = data.period || {}, b = data.base || {}, k = data.cards || {};
  c.tools.prepend(el('span', { class: 'hint', text: `${fmtRange(p.date_from, p.date_to)} против ${fmtRange(b.date_from, b.date_to)}` }));
  if (!b.has_data) {
    const st = data.store || {};
    const where = st.date_from ? ` В базе есть события за ${fmtRange(st.date_from, st.date_to)}.` : ' База пуста.';
    c.empty(`Нет данных для базы: за ${fmtRange(b.date_from, b.date_to)} в базе нет событий, сравнивать не с чем.${where}`);
    return;
  }
  const det = k.detections || {}, uni = k.unique || {}, day = k.daily_unique || {}, ret = k.returning_share || {}, q = k.avg_quality || {};
  const box = chartBox();
  const lengths = p.days !== b.days ? el('div', { class: 'muted', text: `Периоды разной длины (${fmtInt(p.days)} и ${fmtInt(b.days)} дн.): итоги — за свой период каждый, по дням — день с днём от начала.` }) : null;
  c.content(
    el('div', { class: 'kpis' },
      kpi('Детекции', fmtInt(det.current), deltaNote(det, fmtInt(det.base), 0), { raw: det.current }),
      kpi('Посетители', fmtInt(uni.current), deltaNote(uni, fmtInt(uni.base), 0), { raw: uni.current }),
      kpi('Посетители в день', fmt1(day.current), deltaNote(day, fmt1(day.base)), { raw: day.current }),
      kpi('Доля повторных посетителей', fmtPct(ret.current_pct), el('span', {}, deltaTag(ret.delta_pp, '\u00a0п.п.'), ` · база ${fmtPct(ret.base_pct)}`), { raw: ret.current_pct }),
      kpi('Качество распознавания', fmtPct(q.current), el('span', {}, deltaTag(q.delta, '\u00a0п.п.'), ` · база ${fmtPct(q.base)}`), { raw: q.current })),
    lengths, box,
    (data.sites || []).length > 1 ? table([
      { key: 'site_title', label: 'Объект' },
      { key: 'current_unique', label: 'Посетители', num: true, fmt: fmtInt },
      { key: 'base_unique', label: 'База', num: true, fmt: fmtInt },
      { key: 'unique_delta_pct', label: 'Δ посетителей', num: true, fmt: (v) => deltaTag(v, ' %'), unit: '%' },
      { key: 'current_detections', label: 'Детекции', num: true, fmt: fmtInt },
      { key: 'base_detections', label: 'База, детекции', num: true, fmt: fmtInt },
      { key: 'detections_delta_pct', label: 'Δ детекций', num: true, fmt: (v) => deltaTag(v, ' %'), unit: '%' },
    ], data.sites, { label: 'Объекты: период и база', onRow: (r) => drillSite(r.site_code) }) : null);
  jobs.push(draw(box, dailyChart(data)));
}

// The switch of bases in the tools of the card `beside`; for a base other than the previous
// period, a card of its own right after it.
export function compareWith(ctx, grid, beside) {
  const base = chosenBase();
  beside.tools.prepend(segmented(BASES, base.kind, (v) => {
    if (v === 'previous') navigate({ cmp: null, cmp_from: null, cmp_to: null });
    else navigate({ cmp: v });
  }, 'База сравнения'));
  if (base.kind === 'previous') return null;
  const title = base.kind === 'year' ? 'Сравнение с тем же периодом год назад' : 'Сравнение с выбранным периодом';
  const c = card(grid, title, { w: 12, id: 'dyn-compare', info: COMPARE_INFO });
  beside.root.after(c.root);
  if (base.kind === 'custom') c.tools.prepend(basePicker(ctx, base));
  if (base.kind === 'custom' && (!base.from || !base.to)) {
    c.empty('Выберите базовый период и нажмите «Сравнить».');
    return c;
  }
  const jobs = [];
  const params = base.kind === 'year' ? { base: 'year' } : { base: 'custom', base_from: base.from, base_to: base.to };
  ctx.after(ctx.fill(c, ctx.get('/api/reports/compare', params), async (data) => {
    drawComparison(c, data, jobs);
    await Promise.all(jobs);
  }));
  return c;
}

// ---- each site against the average -------------------------------------------------------------

function indexCell(v) {
  if (!isNum(v)) return '—';
  // 100 (the average) is 30 px; 200 and above fill the 60 px of the bar
  return el('span', { class: 'index-cell' }, el('i', { style: { width: Math.min(60, v * 0.3) + 'px' }, class: v >= 100 ? 'up' : 'down' }), fmtNum(v, 0));
}

// Обзор of all sites: the table of sites with their indices; a row opens its site.
export function siteIndexCard(ctx, grid, data) {
  if (ctx.filters().site !== '__all__') return null;
  const sites = Array.isArray(data.sites) ? data.sites : [];
  if (sites.length < 2) return null;
  const byLabel = new Map(((data.details && data.details.object_rows) || []).map((r) => [r.label, r]));
  const rows = sites.map((s) => {
    const r = byLabel.get(String(s.site_title).trim()) || {};
    return { site_code: s.site_code, site_title: s.site_title, unique: r.unique || 0, detections: r.detections || 0 };
  });
  const mean = (key) => rows.reduce((a, r) => a + r[key], 0) / rows.length;
  const mu = mean('unique'), md = mean('detections');
  const index = (v, m) => (m > 0 ? Math.round(v * 1000 / m) / 10 : null);
  for (const r of rows) {
    r.unique_index = index(r.unique, mu);
    r.detections_index = index(r.detections, md);
  }
  rows.sort((a, b) => (b.unique_index || 0) - (a.unique_index || 0));
  const c = card(grid, 'Объекты против среднего', { w: 12, id: 'site-index', info: INDEX_INFO });
  c.tools.prepend(el('span', { class: 'hint', text: `100 = среднее: ${fmt1(mu)} посетителей, ${fmt1(md)} детекций на объект` }));
  c.content(table([
    { key: 'site_title', label: 'Объект' },
    { key: 'unique', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'unique_index', label: 'Индекс посетителей', num: true, fmt: indexCell, unit: '' },
    { key: 'detections', label: 'Детекции', num: true, fmt: fmtInt },
    { key: 'detections_index', label: 'Индекс детекций', num: true, fmt: indexCell, unit: '' },
  ], rows, { label: 'Объекты против среднего', onRow: (r) => drillSite(r.site_code) }));
  return c;
}
