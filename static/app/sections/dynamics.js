// Динамика: the chosen period against the one before it, site rankings and anomalous days.
import { getJson } from '../api.js';
import { chartBox, chartIn, draw, categoryOption, heatOption, pctAxis, COLOR } from '../charts.js';
import { el, card, kpi, table, sectionHead, segmented, deltaTag } from '../ui.js';
import {
  fmtInt, fmtPct, fmt1, fmtNum, fmtDate, fmtRange, dayTick, isNum, addDays, countOf, plural, W,
} from '../format.js';
import { TERMS } from '../terms.js';
import { compareWith } from '../compare.js';
import { drillSite } from '../drill.js';

const RANKINGS = [
  ['top_growth', 'Рост', 'unique_delta', 'Прирост посетителей', fmtInt],
  ['top_decline', 'Спад', 'unique_delta', 'Изменение посетителей', fmtInt],
  ['normalized', 'На камеру', 'unique_per_camera', 'Посетителей на камеру', fmt1],
  ['returning_share', 'Повторные', 'current_returning_share_pct', 'Доля повторных посетителей, %', fmt1],
  ['quality_objects', 'Качество', 'avg_face_quality', 'Качество распознавания, %', fmt1],
];

// Events per day of the period, to give each day's deviation its direction: the anomaly report
// scores |events − median|, the chart draws above or below the median. Three days and more come
// from the daily traffic series; two days from the comparison of the second day with the first.
async function eventsByDay(ctx, timeline) {
  const out = new Map();
  if (timeline.length < 2) return out;
  const first = timeline[0].date, last = timeline[timeline.length - 1].date;
  if (addDays(first, 1) === last && timeline.length === 2) {
    const a = await getJson('/api/reports/analytics', Object.assign(ctx.params(), { date_from: last, date_to: last }), ctx.signal);
    out.set(first, a.cards.detections.previous);
    out.set(last, a.cards.detections.current);
    return out;
  }
  const data = await ctx.get('/api/reports/data', { mode: 'core' });
  const labels = (data.series && data.series.traffic && data.series.traffic.labels) || [];
  const counts = (data.series && data.series.traffic && data.series.traffic.detections) || [];
  if (data.bucket_kind === 'day') labels.forEach((l, i) => out.set(l, counts[i]));
  return out;
}

function median(values) {
  const a = values.slice().sort((x, y) => x - y);
  const n = a.length;
  if (!n) return null;
  return n % 2 ? a[(n - 1) / 2] : (a[n / 2 - 1] + a[n / 2]) / 2;
}

// Each card is drawn by a function of its own, which returns the promise of its chart (or
// nothing); render calls them as their answers come.

function comparisonCard(cards, data) {
  const c = data.cards || {};
  const det = c.detections || {}, uni = c.unique || {}, ret = c.returning_share || {}, q = c.avg_quality || {};
  // A previous period without events is no base: no change is drawn against it.
  const noBase = !(det.previous > 0);
  const baseNote = () => el('span', {}, deltaTag(null), ' · в предыдущем периоде нет данных');
  const pctNote = (x) => (noBase ? baseNote() : el('span', {}, deltaTag(x.delta, '', 0), ' · ', deltaTag(x.delta_pct, ' %'), ` · было ${fmtInt(x.previous)}`));
  const ppNote = (delta, previous) => (noBase ? baseNote() : el('span', {}, deltaTag(delta, '\u00a0п.п.'), ` · было ${fmtPct(previous)}`));
  cards.content(el('div', { class: 'kpis' },
    kpi('Детекции', fmtInt(det.current), pctNote(det), { raw: det.current, info: TERMS.detections }),
    kpi('Посетители', fmtInt(uni.current), pctNote(uni), { raw: uni.current, info: TERMS.persons }),
    kpi('Доля повторных посетителей', fmtPct(ret.current_pct), ppNote(ret.delta_pp, ret.previous_pct), { raw: ret.current_pct, info: TERMS.repeatShare }),
    kpi('Качество распознавания', fmtPct(q.current), ppNote(isNum(q.current) && isNum(q.previous) ? q.delta : null, q.previous), { raw: q.current, info: TERMS.qualityCompare }),
  ));
}

// Rankings: one chart, a switch between the server's sorted lists.
function rankingCard(rank, data) {
  const box = chartBox('tall');
  const rankHolder = el('div');
  const drawRank = (key) => {
    const [listKey, , field, name, f] = RANKINGS.find((r) => r[0] === key);
    // Growth and decline need the site's previous period: a site without it has no bar.
    const change = field === 'unique_delta';
    const list = (data[listKey] || []).filter((r) => !change || r.previous_unique > 0).slice(0, 15);
    if (change && !list.length) {
      rankHolder.replaceChildren(el('div', { class: 'state empty', text: 'нет базы: в предыдущем периоде у объектов нет данных' }));
      return Promise.resolve();
    }
    rankHolder.replaceChildren(box);
    return draw(box, () => categoryOption(list.map((r) => r.label), [{
      name, data: list.map((r) => (isNum(r[field]) ? r[field] : 0)),
      itemStyle: { color: (pp) => (pp.value < 0 ? COLOR.red : COLOR.green) },
    }], { horizontal: true, valueFmt: f }));
  };
  rank.tools.append(segmented(RANKINGS.map((r) => [r[0], r[1]]), 'top_growth', (v) => drawRank(v), 'Порядок объектов'));
  rank.content(rankHolder);
  return drawRank('top_growth');
}

function siteWeekdayCard(heat, data) {
  const hm = data.heatmap || {};
  if (!(hm.values || []).some((v) => v[2] > 0)) {
    heat.empty('Нет событий за период');
    return null;
  }
  return chartIn(heat, () => heatOption(hm.x_labels, hm.y_labels, hm.values,
    { labels: (hm.y_labels || []).length <= 8, xName: 'День недели', yName: 'Объект', name: 'Детекции' }), 'tall');
}

function objectsCard(objects, rows) {
  objects.content(table([
    { key: 'label', label: 'Объект' },
    { key: 'current_unique', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'previous_unique', label: 'Было', num: true, fmt: fmtInt },
    { key: 'unique_delta_pct', label: 'Δ посетителей', num: true, fmt: (v) => deltaTag(v, ' %'), unit: '%' },
    { key: 'current_detections', label: 'Детекции', num: true, fmt: fmtInt },
    { key: 'detections_delta_pct', label: 'Δ детекций', num: true, fmt: (v) => deltaTag(v, ' %'), unit: '%' },
    { key: 'current_returning_share_pct', label: 'Повторные', num: true, fmt: fmtPct },
    { key: 'returning_share_delta_pp', label: 'Δ п.п.', num: true, fmt: (v) => deltaTag(v, '') },
    { key: 'active_cameras', label: 'Камер', num: true, fmt: fmtInt },
    { key: 'unique_per_camera', label: 'Посетителей на камеру', num: true, fmt: fmt1 },
    { key: 'avg_face_quality', label: 'Качество', num: true, fmt: fmtPct },
  ], rows, { label: 'Объекты', onRow: (r) => drillSite(r.site_code) }));
}

// Each day's deviation with its direction (the size is the server's rounded score), the median
// it is measured from, and the days the report flags.
async function deviations(ctx, tl, items) {
  const counts = await eventsByDay(ctx, tl);
  const base = items.length ? items[0].baseline : median(tl.map((t) => counts.get(t.date)).filter(isNum));
  const flagged = new Map(items.map((i) => [i.date, i]));
  const signed = tl.map((t) => {
    const f = flagged.get(t.date);
    const c = f ? f.current : counts.get(t.date);
    const dir = isNum(c) && isNum(base) ? Math.sign(c - base) : 1;
    return dir < 0 ? -t.score : t.score;
  });
  return { base, flagged, signed };
}

function anomalyTimelineCard(timeline, sum, tl, dev) {
  const { flagged, signed } = dev;
  timeline.tools.append(el('span', { class: 'hint', text: `отмечено ${countOf(sum.anomaly_count, ['день', 'дня', 'дней'])}: высокий уровень ${fmtInt(sum.high)}, средний ${fmtInt(sum.medium)}` }));
  const labels = tl.map((t) => dayTick(t.date));
  return chartIn(timeline, () => {
    const option = categoryOption(labels, [
      { name: 'Отклонение от медианы', data: signed, type: 'line', color: COLOR.cyan, area: true },
      { name: 'Аномалия', type: 'scatter', data: tl.map((t, i) => (flagged.has(t.date) ? signed[i] : '-')) },
    ], { dataZoom: true, fullLabels: tl.map((t) => fmtDate(t.date)), valueFmt: (v) => (isNum(v) ? (v > 0 ? '+' : '') + fmtPct(v) : '—') });
    option.series[1].symbolSize = 11;
    option.series[1].itemStyle = { color: (p) => ((flagged.get(tl[p.dataIndex].date) || {}).severity === 'high' ? COLOR.red : COLOR.amber) };
    option.yAxis = pctAxis();
    return option;
  }, 'tall');
}

function anomalyListCard(anomalyList, items, base) {
  if (isNum(base)) anomalyList.tools.append(el('span', { class: 'hint', text: `медиана ${fmtNum(base, 1)} ${plural(base, W.detections)} в день` }));
  if (!items.length) {
    anomalyList.empty('Дней с сильным отклонением нет');
    return;
  }
  anomalyList.content(table([
    { key: 'date', label: 'День', fmt: fmtDate },
    { key: 'current', label: 'Детекции', num: true, fmt: fmtInt },
    { key: 'delta_pct', label: 'Δ %', num: true, fmt: (v) => deltaTag(v, ' %'), unit: '%' },
    { key: 'severity', label: 'Уровень', fmt: (v) => el('span', { class: 'tag ' + v, text: v === 'high' ? 'высокий' : 'средний' }) },
  ], items, { maxHeight: '380px', label: 'Отмеченные дни' }));
}

export async function render(ctx) {
  const head = sectionHead(ctx.root, 'Динамика');
  const grid = el('div', { class: 'grid' });
  ctx.root.append(grid);
  const cards = card(grid, 'Сравнение с предыдущим периодом', { w: 12, id: 'dyn-cards', info: TERMS.compare });
  compareWith(ctx, grid, cards);
  const rank = card(grid, 'Рейтинг объектов', { w: 7, id: 'dyn-rank', info: TERMS.ranking });
  const heat = card(grid, 'Детекции: объект × день недели', { w: 5, id: 'dyn-heat', info: TERMS.weekdaySites });
  const objects = card(grid, 'Объекты: текущий и предыдущий период', { w: 12, id: 'dyn-objects', info: TERMS.siteCompare });
  const timeline = card(grid, 'Аномалии: детекции за день', { w: 8, id: 'anomaly-timeline', info: TERMS.anomalies });
  const anomalyList = card(grid, 'Отмеченные дни', { w: 4, id: 'anomaly-items', info: TERMS.anomalyDays });

  const analytics = ctx.get('/api/reports/analytics');
  const anomalies = ctx.get('/api/reports/anomalies');
  const jobs = [];

  const a = ctx.fill(cards, analytics, async (data) => {
    const p = data.period || {};
    head.append(el('span', { class: 'sub', text: `${fmtRange(p.date_from, p.date_to)} против ${fmtRange(p.previous_from, p.previous_to)}` }));
    comparisonCard(cards, data);
    const rows = data.object_changes || [];
    if (!rows.length) {
      for (const x of [rank, heat, objects]) x.empty('В базе нет объектов');
      return;
    }
    jobs.push(rankingCard(rank, data), siteWeekdayCard(heat, data));
    objectsCard(objects, rows);
  });
  // Rankings, heat map and the table come from the same answer: share its failure.
  analytics.catch((e) => { if (!ctx.signal.aborted) for (const x of [rank, heat, objects]) x.error(e.message); });

  const b = anomalies.then(async (data) => {
    const tl = (data.series && data.series.timeline) || [];
    const items = data.items || [];
    if (!tl.length) {
      await ctx.emptyPeriod(timeline);
      anomalyList.empty('Нет событий за период');
      return;
    }
    const dev = await deviations(ctx, tl, items);
    jobs.push(anomalyTimelineCard(timeline, data.summary || {}, tl, dev));
    anomalyListCard(anomalyList, items, dev.base);
  }).catch((e) => {
    if (ctx.signal.aborted) return;
    timeline.error(e.message);
    anomalyList.error(e.message);
  });

  await Promise.all([a, b]);
  await Promise.all(jobs);
}
