// Обзор: traffic, audience, demographics, quality, cameras and sites from /api/reports/data.
import { chartBox, chartIn, draw, categoryOption, pieOption, heatOption, GENDER_COLOR, COLOR } from '../charts.js';
import { el, card, kpi, table, sectionHead, roleTag, GENDER_LABEL } from '../ui.js';
import { ISO, fmtInt, fmtPct, fmtDate, fmtRange, dayTick, countOf, W } from '../format.js';
import { TERMS } from '../terms.js';
import { grouped, previousPeriod, periodDays, isDaily, groupingSwitch } from '../series.js';
import { siteIndexCard } from '../compare.js';
import { drillSite } from '../drill.js';

const NEEDED = ['kpis', 'insights', 'series', 'details'];

// Bucket labels of a period: ДД.ММ on the axis, the whole date in tooltips and CSV.
export const dayLabel = dayTick;
export const fullLabel = (l) => (/^\d{4}-\d{2}-\d{2}$/.test(l) ? fmtDate(l) : l);

// The previous period of the same length is a request of its own; it leaves at once when the
// address names both days, else when the answer has resolved them.
function previousAsker(ctx) {
  const prev = { range: null, answer: null };
  prev.ask = (a, b) => {
    const r = previousPeriod(a < b ? a : b, a < b ? b : a);
    if (prev.range && prev.range.from === r.from && prev.range.to === r.to) return;
    prev.range = r;
    prev.answer = ctx.get('/api/reports/data', { date_from: r.from, date_to: r.to }).catch(() => null);
  };
  const f = ctx.filters();
  if (ISO.test(f.date_from) && ISO.test(f.date_to)) prev.ask(f.date_from, f.date_to);
  return prev;
}

// The core answer, with the heavy blocks of a second request when it left them; null when the
// section was left or the summary card shows the error.
async function loadData(ctx, main) {
  try {
    const data = await ctx.get('/api/reports/data', { mode: 'core' });
    if (data.has_data && data.heavy_pending && NEEDED.some((k) => !data[k])) {
      const heavy = await ctx.get('/api/reports/data', { mode: 'heavy' });
      for (const k of NEEDED) if (heavy[k]) data[k] = heavy[k];
    }
    return ctx.signal.aborted ? null : data;
  } catch (e) {
    if (!ctx.signal.aborted) main.error(e.message);
    return null;
  }
}

// Each card is drawn by a function of its own, which returns the promise of its chart (or
// nothing); render calls them in the order of the page.

function summaryCard(main, data) {
  const k = data.kpis || {}, ins = data.insights || {};
  main.root.classList.add('kpis-card');
  main.content(el('div', { class: 'kpis' },
    kpi('Детекции', fmtInt(k.detections), 'события базы за период', { raw: k.detections, info: TERMS.detections }),
    kpi('Посетители', fmtInt(k.unique_persons), 'разные посетители', { raw: k.unique_persons, info: TERMS.persons }),
    kpi('Впервые в базе', fmtInt(k.new_only), 'первое появление — в периоде', { raw: k.new_only, info: TERMS.firstInStore }),
    kpi('Бывали до периода', fmtInt(k.returned_unique), 'первое появление — раньше', { raw: k.returned_unique, info: TERMS.knownBefore }),
    kpi('Повторные посетители', fmtInt(k.returning_total), 'в двух и более днях периода', { raw: k.returning_total, info: TERMS.repeatPersons }),
    kpi('Пик посещаемости', ins.peak_bucket_label ? fullLabel(ins.peak_bucket_label) : '—', countOf(ins.peak_bucket_unique, W.persons), { small: true, info: TERMS.peak }),
    kpi('Доля женщин в детекциях', fmtPct(ins.female_share_pct), `чаще всего возраст ${ins.dominant_age_bin || '—'}`, { raw: ins.female_share_pct, info: TERMS.femaleShare }),
    kpi('Качество распознавания', fmtPct(k.avg_face_quality), `медиана ${fmtPct(k.quality_median)}`, { raw: k.avg_face_quality, info: TERMS.quality }),
    kpi('Лучший объект', ins.top_object_label || '—', countOf(ins.top_object_unique, W.persons), { small: true, info: TERMS.topSite }),
  ));
}

// The buckets of the period's series and the previous period beside them. view(series, by) is
// a daily chart by day, week or month; `before` holds the previous period's series once they
// have come.
function periodView(data, prev) {
  const labels = (data.series && data.series.traffic && data.series.traffic.labels) || data.bucket_labels || [];
  const byHour = data.bucket_kind === 'hour';
  const daily = !byHour && isDaily(labels);
  const prevDays = periodDays(prev.range.from, prev.range.days);
  const prevText = fmtRange(prev.range.from, prev.range.to);
  return {
    labels, byHour, daily, prevText, before: null,
    view(series, by) {
      if (!daily) {
        return { labels: labels.map(dayLabel), full: labels.map(fullLabel), prevLabels: labels.map((l) => `${prevText}, ${l}`), values: series, sumOf: (v) => v };
      }
      return grouped(labels, series, by, prevDays);
    },
  };
}

// A card whose daily chart switches between day, week and month; card.redraw draws it again
// (with the previous period, once that has come).
function groupedChart(c, pv, box, build) {
  let by = 'day';
  const redraw = () => draw(box, () => build(by));
  if (pv.daily) groupingSwitch(c, (x) => { by = x; redraw(); });
  c.content(box);
  c.redraw = redraw;
}

function trafficCard(grid, s, pv) {
  const traffic = card(grid, 'Трафик: детекции и визиты', { w: 8, id: 'traffic', hint: pv.byHour ? 'по часам суток' : null, info: TERMS.traffic });
  if (!s.traffic) {
    traffic.empty();
    return traffic;
  }
  groupedChart(traffic, pv, chartBox('tall'), (by) => {
    const v = pv.view([s.traffic.detections, s.traffic.unique], by);
    const p = pv.before && pv.before.traffic;
    return categoryOption(v.labels, [
      { name: 'Детекции', data: v.values[0], color: COLOR.cyan, prev: p ? v.sumOf(p.detections) : null },
      { name: pv.byHour ? 'Посетители за час' : 'Визиты', data: v.values[1], type: 'line', color: COLOR.green, area: true, prev: p ? v.sumOf(p.unique) : null },
    ], { dataZoom: true, fullLabels: v.full, prevLabels: p ? v.prevLabels : null });
  });
  return traffic;
}

function genderCard(grid, s) {
  const gender = card(grid, 'Детекции по полу', { w: 4, id: 'gender', info: TERMS.gender });
  const pie = (s.gender_pie || []).filter((g) => g.value > 0);
  if (!pie.length) {
    gender.empty();
    return null;
  }
  return chartIn(gender, () => pieOption(pie.map((g) => ({ name: g.name, value: g.value, color: GENDER_COLOR[g.key] }))), 'tall');
}

const SEGMENT_KINDS = [['new', 'Первый день в базе', COLOR.green], ['returned', 'Бывал раньше', COLOR.cyan], ['main', 'Без даты первого появления', COLOR.blue], ['other', 'Без кода посетителя', COLOR.grey]];

function segmentsCard(grid, s, pv) {
  const seg = card(grid, 'Визиты по первому появлению', { w: 8, id: 'segments', hint: pv.byHour ? 'по часам суток' : null, info: TERMS.visitKinds });
  const kinds = s.segments ? SEGMENT_KINDS.filter(([key]) => Array.isArray(s.segments[key]) && s.segments[key].some((v) => v > 0)) : [];
  if (!kinds.length) {
    seg.empty();
    return seg;
  }
  groupedChart(seg, pv, chartBox(), (by) => {
    const v = pv.view(kinds.map(([key]) => s.segments[key]), by);
    const p = pv.before && pv.before.segments;
    const series = kinds.map(([, name, color], i) => ({ name, data: v.values[i], stack: 'seg', color }));
    // The previous period is one dashed line of all its visits, beside the line of the
    // current total (the top of the stack): stacked kinds are compared as a whole.
    if (p) {
      const sum = (lists) => lists[0].map((_, j) => lists.reduce((t, l) => t + (Number(l[j]) || 0), 0));
      const prevKinds = ['new', 'returned', 'main', 'other'].filter((k) => Array.isArray(p[k])).map((k) => v.sumOf(p[k]));
      if (prevKinds.length) {
        series.push({ name: 'Все визиты', type: 'line', data: sum(v.values), color: COLOR.silver, prev: sum(prevKinds) });
      }
    }
    return categoryOption(v.labels, series, { dataZoom: true, fullLabels: v.full, prevLabels: p ? v.prevLabels : null });
  });
  return seg;
}

// The previous period joins the charts of `cards` when it comes.
function joinPrevious(ctx, prev, pv, cards) {
  return prev.answer.then((p) => {
    if (!p || ctx.signal.aborted || !p.series || !p.series.traffic) return null;
    if (!p.has_data) {
      for (const c of cards) c.tools.prepend(el('span', { class: 'hint', text: `${pv.prevText}: нет данных для сравнения` }));
      return null;
    }
    if ((p.series.traffic.detections || []).length !== pv.labels.length) return null;
    pv.before = p.series;
    return Promise.all(cards.map((c) => c.redraw && c.redraw()));
  });
}

function ageCard(grid, s) {
  const age = card(grid, 'Детекции по возрасту', { w: 4, id: 'age', info: TERMS.ageDetections });
  if (!(s.age_bar && s.age_bar.values && s.age_bar.values.some((v) => v > 0))) {
    age.empty('Возраст не определён ни в одном событии');
    return null;
  }
  return chartIn(age, () => categoryOption(s.age_bar.bins, [{ name: 'Детекции', data: s.age_bar.values, color: COLOR.violet }]));
}

function ageGenderCard(grid, s) {
  const matrix = card(grid, 'Детекции: возраст × пол', { w: 6, id: 'age-gender', info: TERMS.ageGender });
  const dm = s.demographics_matrix;
  if (!(dm && dm.genders)) {
    matrix.empty();
    return null;
  }
  // A row of zeros (no event without a gender, as a rule) is left out.
  const gkeys = ['m', 'f', 'u'].filter((g) => dm.genders[g] && (dm.age_bins || []).some((b) => dm.genders[g][b] > 0));
  const values = [];
  gkeys.forEach((g, y) => (dm.age_bins || []).forEach((b, x) => values.push([x, y, dm.genders[g][b] || 0])));
  if (!values.some((v) => v[2] > 0)) {
    matrix.empty();
    return null;
  }
  return chartIn(matrix, () => heatOption(dm.age_bins, gkeys.map((g) => GENDER_LABEL[g]), values, { labels: true, xName: 'Возраст', yName: 'Пол', name: 'Детекции' }));
}

function weekdayHourCard(grid, s) {
  const wh = card(grid, 'Детекции: день недели × час', { w: 6, id: 'weekday-hour', info: TERMS.weekdayHour });
  const dwh = s.demographics_weekday_hour;
  if (!(dwh && Array.isArray(dwh.values))) {
    wh.empty();
    return null;
  }
  const values = [];
  dwh.values.forEach((row, y) => row.forEach((v, x) => values.push([x, y, v])));
  if (!values.some((v) => v[2] > 0)) {
    wh.empty();
    return null;
  }
  return chartIn(wh, () => heatOption(dwh.hours.map((h) => h.slice(0, 2)), dwh.days, values,
    { fullLabels: { x: dwh.hours }, xName: 'Час', yName: 'День недели', name: 'Детекции' }));
}

function qualityCard(grid, s, d) {
  const quality = card(grid, 'Качество распознавания', { w: 6, id: 'quality', info: TERMS.qualityHist });
  const qs = d.quality_summary || {};
  if (!(s.quality_hist && s.quality_hist.values && s.quality_hist.values.some((v) => v > 0))) {
    quality.empty('Нет оценок качества');
    return null;
  }
  const box = chartBox('short');
  quality.content(box, el('dl', { class: 'kv' },
    el('dt', { text: 'Детекций с оценкой' }), el('dd', { text: fmtInt(qs.count) }),
    el('dt', { text: 'Среднее / медиана' }), el('dd', { text: `${fmtPct(qs.avg)} / ${fmtPct(qs.median)}` }),
    el('dt', { text: 'Минимум / максимум' }), el('dd', { text: `${fmtPct(qs.min)} / ${fmtPct(qs.max)}` })));
  return draw(box, () => categoryOption(s.quality_hist.bins.map((b) => b + '\u00a0%'), [{ name: 'Детекции', data: s.quality_hist.values, color: COLOR.amber }]));
}

function camerasCard(grid, d) {
  const cams = card(grid, 'Камеры', { w: 6, id: 'cameras', info: TERMS.cameras });
  const camRows = d.camera_rows || [];
  if (!camRows.length) {
    cams.empty();
    return;
  }
  cams.content(table([
    { key: 'label', label: 'Камера' },
    { key: 'camera_role', label: 'Роль', fmt: (v) => roleTag(v) },
    { key: 'detections', label: 'Детекции', num: true, fmt: fmtInt },
    { key: 'unique', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'avg_face_quality', label: 'Качество', num: true, fmt: fmtPct },
  ], camRows, { label: 'Камеры' }));
}

function sitesCard(grid, d) {
  const sites = card(grid, 'Объекты', { w: 12, id: 'sites', info: TERMS.sites });
  const siteRows = d.object_rows || [];
  if (!siteRows.length) {
    sites.empty();
    return null;
  }
  const box = siteRows.length > 1 ? chartBox('short') : null;
  sites.content(box, table([
    { key: 'label', label: 'Объект' },
    { key: 'detections', label: 'Детекции', num: true, fmt: fmtInt },
    { key: 'unique', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'active_cameras', label: 'Камер в выборе', num: true, fmt: fmtInt },
    { key: 'avg_face_quality', label: 'Качество', num: true, fmt: fmtPct },
  ], siteRows, { label: 'Объекты', onRow: (r) => drillSite(r.site_code) }));
  if (!box) return null;
  return draw(box, () => categoryOption(siteRows.map((r) => r.label), [
    { name: 'Посетители', data: siteRows.map((r) => r.unique), color: COLOR.green },
    { name: 'Детекции', data: siteRows.map((r) => r.detections), color: COLOR.cyan },
  ]));
}

export async function render(ctx) {
  const root = ctx.root;
  const head = sectionHead(root, 'Обзор');
  const grid = el('div', { class: 'grid' });
  root.append(grid);
  const main = card(grid, 'Сводка', { w: 12, id: 'overview-kpis' });
  const prev = previousAsker(ctx);
  const data = await loadData(ctx, main);
  if (!data) return;
  head.append(el('span', { class: 'sub', text: `${fmtRange(data.date_from_ui, data.date_to_ui)} · ${data.site_title || 'все объекты'}` }));
  if (!data.has_data) {
    await ctx.emptyPeriod(main);
    return;
  }
  summaryCard(main, data);
  const s = data.series || {}, d = data.details || {};
  prev.ask(data.date_from_ui, data.date_to_ui);
  const pv = periodView(data, prev);
  const traffic = trafficCard(grid, s, pv);
  const gender = genderCard(grid, s);
  const seg = segmentsCard(grid, s, pv);
  const jobs = [
    traffic.redraw && traffic.redraw(), gender, seg.redraw && seg.redraw(), joinPrevious(ctx, prev, pv, [traffic, seg]),
    ageCard(grid, s), ageGenderCard(grid, s), weekdayHourCard(grid, s), qualityCard(grid, s, d), camerasCard(grid, d), sitesCard(grid, d),
  ];
  siteIndexCard(ctx, grid, data);
  await Promise.all(jobs);
}
