// Возвращаемость: who comes back, after how long, when, where and with whom; weekly cohorts.
import { chartBox, chartIn, draw, categoryOption, heatOption, graphOption, valAxis, pctAxis, themeColors, PALETTE, COLOR } from '../charts.js';
import { el, card, kpi, table, sectionHead, deltaTag } from '../ui.js';
import { fmtInt, fmtPct, fmt1, fmt2, fmtDuration, fmtDate, fmtRange, fmtDays, countOf, W } from '../format.js';
import { TERMS } from '../terms.js';
import { grouped, groupingSwitch } from '../series.js';

const DAYS = ['Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб', 'Вс'];
const CATEGORY_NAMES = { root: 'Вернувшиеся', interval: 'Интервал', segment: 'Сегмент', group: 'Группы', zone: 'Зона' };

// Each card is drawn by a function of its own, which returns the promise of its chart (or
// nothing); render calls them in the order of the page.

function summaryCard(main, s) {
  main.content(el('div', { class: 'kpis' },
    kpi('Посетители с кодом', fmtInt(s.unique_visitors), 'события без кода не входят', { raw: s.unique_visitors, info: TERMS.retPersons }),
    kpi('Вернувшиеся', fmtInt(s.returning_visitors), `${fmtPct(s.returning_pct)} посетителей`, { raw: s.returning_visitors, info: TERMS.retReturning }),
    kpi('Новые', fmtInt(s.new_visitors), 'один день, раньше не бывали', { raw: s.new_visitors, info: TERMS.retNew }),
    kpi('Повторные посетители', fmtInt(s.repeat_within_period), `бывали до периода: ${fmtInt(s.returning_from_history)}`, { raw: s.repeat_within_period, info: TERMS.retRepeat }),
    kpi('Интервал возврата', fmtDays(s.avg_return_interval_days), `медиана ${fmtDays(s.median_return_interval_days)}`, { raw: s.avg_return_interval_days, info: TERMS.retInterval }),
    kpi('Постоянные', fmtInt(s.regular_visitors), 'три дня и больше', { raw: s.regular_visitors, info: TERMS.retRegular }),
    kpi('Вернулись через 60+ дней', fmtInt(s.reactivated_60_days), `всего ${countOf(s.intervals_count, W.intervals)}`, { raw: s.reactivated_60_days, info: TERMS.retReactivated }),
  ));
}

function dailyCard(grid, data) {
  const daily = card(grid, 'Новые и вернувшиеся по дням', { w: 8, id: 'ret-daily', info: TERMS.retDaily });
  const rows = data.daily || [];
  if (!rows.some((r) => r.visitors > 0)) {
    daily.empty();
    return null;
  }
  let by = 'day';
  // By week or month the days' counts add up to visits; the share is of their sums.
  const build = () => {
    const g = grouped(rows.map((r) => r.date), [rows.map((r) => r.new), rows.map((r) => r.returning), rows.map((r) => r.visitors)], by);
    const share = g.values[2].map((v, i) => (v ? Math.round(g.values[1][i] * 1000 / v) / 10 : 0));
    const opt = categoryOption(g.labels, [
      { name: by === 'day' ? 'Новые' : 'Визиты новых', data: g.values[0], stack: 'd', color: COLOR.green },
      { name: by === 'day' ? 'Вернувшиеся' : 'Визиты вернувшихся', data: g.values[1], stack: 'd', color: COLOR.cyan },
      { name: 'Доля вернувшихся, %', data: share, type: 'line', color: COLOR.amber, yAxisIndex: 1 },
    ], { dataZoom: true, fullLabels: g.full });
    opt.yAxis = [valAxis(), pctAxis({ max: 100, splitLine: { show: false } })];
    return opt;
  };
  const box = chartBox('tall');
  groupingSwitch(daily, (x) => { by = x; draw(box, build); });
  daily.content(box);
  return draw(box, build);
}

function intervalsCard(grid, ib) {
  const buckets = card(grid, 'Интервалы возврата', { w: 4, id: 'ret-intervals', info: TERMS.retIntervals });
  if (!ib.length) {
    buckets.empty('Повторных визитов нет');
    return null;
  }
  return chartIn(buckets, () => categoryOption(ib.map((b) => b.label), [{ name: 'Интервалы', data: ib.map((b) => b.value), color: COLOR.violet }]), 'tall');
}

function polarCard(grid, data, ib) {
  const polar = card(grid, 'Интервалы возврата по сегментам', { w: 6, id: 'ret-polar', info: TERMS.retPolar });
  const ps = data.polar_segments || [];
  if (!ps.length) {
    polar.empty('Повторных визитов нет');
    return null;
  }
  return chartIn(polar, () => polarOption(ps, ib.map((b) => b.bucket)), 'tall');
}

function genderAgeCard(grid, data) {
  const ga = card(grid, 'Вернувшиеся: пол и возраст', { w: 6, id: 'ret-gender-age', info: TERMS.retGenderAge });
  const gaRows = (data.gender_age || []).slice().sort((a, b) => b.value - a.value).slice(0, 14);
  if (!gaRows.length) {
    ga.empty('Повторных визитов нет');
    return null;
  }
  return chartIn(ga, () => categoryOption(gaRows.map((r) => r.label), [{ name: 'Вернувшиеся', data: gaRows.map((r) => r.value), color: COLOR.cyan }], { horizontal: true }), 'tall');
}

function heatCard(grid, data) {
  const heat = card(grid, 'Вернувшиеся: день недели × час', { w: 6, id: 'ret-heat', info: TERMS.retHeat });
  const cells = data.hour_week_heatmap || [];
  if (!cells.length) {
    heat.empty('Повторных визитов нет');
    return null;
  }
  const hours = Array.from({ length: 24 }, (_, h) => String(h).padStart(2, '0'));
  return chartIn(heat, () => heatOption(hours, DAYS, cells.map((c) => [c.hour, c.weekday, c.value]),
    { fullLabels: { x: hours.map((h) => h + ':00') }, xName: 'Час', yName: 'День недели', name: 'Вернувшиеся' }));
}

function cohortsCard(grid, data) {
  const cohort = card(grid, 'Когорты по неделям', { w: 6, id: 'ret-cohorts', hint: '% от размера когорты', info: TERMS.retCohorts });
  const co = data.cohorts || [];
  if (!co.length) {
    cohort.empty();
    return null;
  }
  const weeks = [...new Set(co.map((r) => r.week_index))].sort((a, b) => a - b);
  const keys = [...new Set(co.map((r) => r.cohort_week))];
  const sizes = new Map(co.map((r) => [r.cohort_week, r.cohort_size]));
  const yl = keys.map((k) => `${fmtDate(k).slice(0, 5)} · ${fmtInt(sizes.get(k))}`);
  const yFull = keys.map((k) => `неделя с ${fmtDate(k)} (${countOf(sizes.get(k), W.persons)})`);
  const values = co.map((r) => [weeks.indexOf(r.week_index), keys.indexOf(r.cohort_week), Math.round(r.retention_pct * 10) / 10]);
  return chartIn(cohort, () => heatOption(weeks.map((w) => 'Нед.\u00a0' + w), yl, values,
    { labels: true, fmt: (v) => fmt1(v), unit: '\u00a0%', fullLabels: { y: yFull }, xName: 'Неделя', yName: 'Когорта', name: 'Вернулись, %' }));
}

function graphCard(grid, data) {
  const graph = card(grid, 'Связи вернувшихся', { w: 7, id: 'ret-graph', info: TERMS.retGraph });
  const g = (data.series && data.series.graph) || { nodes: data.series && data.series.graph_nodes, links: data.series && data.series.graph_links };
  const nodes = (g.nodes || []);
  if (nodes.length <= 1) {
    graph.empty('Недостаточно данных для графа');
    return null;
  }
  const cats = [...new Set(nodes.map((n) => n.category))];
  return chartIn(graph, () => graphOption(
    nodes.map((n) => ({ id: n.id, name: n.name, value: n.value, category: cats.indexOf(n.category) })),
    g.links || [],
    { layout: 'force', categories: cats.map((c) => ({ name: CATEGORY_NAMES[c] || c })), curveness: 0.1 }), 'xtall');
}

function zonesCard(grid, data) {
  const zones = card(grid, 'Зоны: посетители и вернувшиеся', { w: 5, id: 'ret-zones', info: TERMS.retZones });
  const zr = data.zone_returning || [];
  if (!zr.length) {
    zones.empty((data.debug && data.debug.zone_status) || 'Нет зон');
    return;
  }
  zones.content(table([
    { key: 'zone_title', label: 'Зона' },
    { key: 'visitors', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'returning', label: 'Вернувшиеся', num: true, fmt: fmtInt },
    { key: 'returning_pct', label: 'Доля', num: true, fmt: fmtPct },
  ], zr, { maxHeight: '440px' }));
}

function behaviourCard(grid, beh) {
  const behCard = card(grid, 'Дни визита: новые и вернувшиеся', { w: 7, id: 'ret-behavior', info: TERMS.retBehaviour });
  const bs = beh.summary || {};
  if (!(bs.new || bs.returning)) {
    behCard.empty();
    return null;
  }
  const rowsB = [['Новые', bs.new || {}], ['Вернувшиеся', bs.returning || {}]].map(([name, x]) => Object.assign({ name }, x));
  const box = chartBox('short');
  behCard.content(table([
    { key: 'name', label: '' },
    { key: 'people', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'visit_days', label: 'Дни визита', num: true, fmt: fmtInt },
    { key: 'avg_events', label: 'Детекций за день', num: true, fmt: fmt2 },
    { key: 'avg_span_sec', label: 'Время за день', num: true, fmt: fmtDuration },
    { key: 'p50_span_sec', label: 'Медиана', num: true, fmt: fmtDuration },
    { key: 'p90_span_sec', label: '90-й процентиль', num: true, fmt: fmtDuration },
  ], rowsB), box);
  const hours = beh.hours || [];
  return draw(box, () => categoryOption(hours.map((h) => String(h.hour).padStart(2, '0') + ':00'), [
    { name: 'Новые', data: hours.map((h) => h.new), type: 'line', color: COLOR.green },
    { name: 'Вернувшиеся', data: hours.map((h) => h.returning), type: 'line', color: COLOR.cyan },
  ]));
}

function segmentShareCard(grid, beh) {
  const segCard = card(grid, 'Сегменты: доля вернувшихся', { w: 5, id: 'ret-segments', info: TERMS.retSegments });
  const bseg = beh.segments || [];
  if (!bseg.length) {
    segCard.empty();
    return;
  }
  segCard.content(table([
    { key: 'segment', label: 'Сегмент' },
    { key: 'new', label: 'Новые', num: true, fmt: fmtInt },
    { key: 'returning', label: 'Вернувшиеся', num: true, fmt: fmtInt },
    { key: 'returning_share_pct', label: 'Доля', num: true, fmt: fmtPct },
    { key: 'lift_vs_total_pp', label: 'К среднему', num: true, fmt: (v) => deltaTag(v, ' п.п.') },
  ], bseg, { maxHeight: '360px' }));
}

function groupsCard(grid, data) {
  const groups = card(grid, 'Вернувшиеся в группах', { w: 4, id: 'ret-groups', info: TERMS.retGroups });
  const gt = (data.groups && data.groups.types) || data.group_returning || [];
  const gs = (data.groups && data.groups.summary) || {};
  if (!gt.length) {
    groups.empty((data.debug && data.debug.group_status) === 'no_group_ids' ? 'В событиях нет кодов групп' : 'Групп с вернувшимися нет');
    return;
  }
  groups.content(el('dl', { class: 'kv' },
    el('dt', { text: 'Групп с вернувшимися' }), el('dd', { text: fmtInt(gs.groups_with_returning) }),
    el('dt', { text: 'Вернувшихся в группах' }), el('dd', { text: fmtInt(gs.returning_members) }),
    el('dt', { text: 'Регулярные типы групп' }), el('dd', { text: fmtInt(gs.regular_groups) })),
  table([{ key: 'label', label: 'Тип' }, { key: 'value', label: 'Вернувшиеся', num: true, fmt: fmtInt }], gt));
}

function segmentRowsCard(grid, data) {
  const segRows = Array.isArray(data.segments) ? data.segments : [];
  const detail = card(grid, 'Сегменты вернувшихся', { w: 8, id: 'ret-segment-rows', info: TERMS.retSegmentRows });
  if (!segRows.length) {
    detail.empty('Повторных визитов нет');
    return;
  }
  detail.content(table([
    { key: 'segment', label: 'Сегмент' },
    { key: 'visitors', label: 'Вернувшиеся', num: true, fmt: fmtInt },
    { key: 'share_pct', label: 'Доля', num: true, fmt: fmtPct },
    { key: 'avg_return_interval_days', label: 'Интервал, дн.', num: true, fmt: fmt1 },
    { key: 'median_return_interval_days', label: 'Медиана, дн.', num: true, fmt: fmt1 },
    { key: 'top_zones', label: 'Главные зоны (детекции)', fmt: (v) => (v || []).map((z) => `${z.zone_title} (${fmtInt(z.value)})`).join(', ') || '—' },
  ], segRows, { maxHeight: '320px' }));
}

export async function render(ctx) {
  const head = sectionHead(ctx.root, 'Возвращаемость');
  const grid = el('div', { class: 'grid' });
  ctx.root.append(grid);
  const main = card(grid, 'Сводка', { w: 12, id: 'ret-summary', info: TERMS.retReturning });
  let data;
  try {
    data = await ctx.get('/api/reports/retention');
  } catch (e) {
    if (!ctx.signal.aborted) main.error(e.message);
    return;
  }
  if (ctx.signal.aborted) return;
  const s = data.summary || {};
  if ((data.debug && data.debug.mode === 'empty') || !s.unique_visitors) {
    if (s.unique_visitors === 0 && data.perf && data.perf.rows) main.empty('В событиях периода нет кодов посетителей');
    else await ctx.emptyPeriod(main);
    return;
  }
  head.append(el('span', { class: 'sub', text: fmtRange(data.date_from, data.date_to) }));
  summaryCard(main, s);
  const ib = data.interval_buckets || [];
  const beh = data.behavior || {};
  const jobs = [
    dailyCard(grid, data), intervalsCard(grid, ib), polarCard(grid, data, ib), genderAgeCard(grid, data), heatCard(grid, data),
    cohortsCard(grid, data), graphCard(grid, data), zonesCard(grid, data), behaviourCard(grid, beh), segmentShareCard(grid, beh),
    groupsCard(grid, data), segmentRowsCard(grid, data),
  ];
  await Promise.all(jobs);
}

// Stacked polar bars: one ring sector per interval bucket, one colour per segment (largest eight).
function polarOption(rows, bucketOrder) {
  const T = themeColors();
  const buckets = bucketOrder.length ? bucketOrder : [...new Set(rows.map((r) => r.bucket))];
  const totals = new Map();
  for (const r of rows) totals.set(r.segment, (totals.get(r.segment) || 0) + r.value);
  const top = [...totals].sort((a, b) => b[1] - a[1]).slice(0, 8).map((x) => x[0]);
  const other = 'Прочие сегменты';
  const names = totals.size > top.length ? [...top, other] : top;
  const cell = new Map();
  for (const r of rows) {
    const name = top.includes(r.segment) ? r.segment : other;
    const key = name + '|' + r.bucket;
    cell.set(key, (cell.get(key) || 0) + r.value);
  }
  return {
    tooltip: { trigger: 'item', formatter: (p) => `${p.seriesName} · ${p.name}: ${fmtInt(p.value)}` },
    legend: { bottom: 0, top: 'auto' },
    angleAxis: { type: 'category', data: buckets, axisLine: { lineStyle: { color: T.axis } }, axisLabel: { color: T.text } },
    radiusAxis: { axisLabel: { show: false }, splitLine: { lineStyle: { color: T.split } }, axisLine: { show: false } },
    polar: { radius: ['8%', '68%'], center: ['50%', '44%'] },
    series: names.map((n, i) => ({
      type: 'bar', coordinateSystem: 'polar', stack: 'p', name: n,
      data: buckets.map((b) => cell.get(n + '|' + b) || 0),
      itemStyle: { color: PALETTE[i % PALETTE.length] },
      emphasis: { focus: 'series' },
    })),
  };
}
