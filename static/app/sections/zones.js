// Зоны: visit chains through zones, transitions, roles by hour, durations, the route funnel
// and the four visit scenarios.
import { postJson } from '../api.js';
import { chartBox, chartIn, draw, categoryOption, graphOption, funnelOption, pieOption, PALETTE, COLOR } from '../charts.js';
import { el, card, kpi, table, sectionHead } from '../ui.js';
import { fmtInt, fmtPct, fmtDuration, isNum, countOf, addDays, W } from '../format.js';
import { TERMS } from '../terms.js';
import { grouped, groupingSwitch } from '../series.js';
import { drillZone } from '../drill.js';

const ZA = '/api/reports/zone_analytics/';
const MAX_STEPS = 10;

// Each card is drawn by a function of its own, which returns the promise of its chart (or
// nothing); render calls them as their answers come.

async function summaryCard(ctx, sumCard, data, coverage, scenP) {
  const s = data.summary || {};
  if (!s.visits_total) return ctx.emptyPeriod(sumCard);
  const cov = await coverage.catch(() => null);
  // Repeat visitors are people: their share has the period's visitors as its base, as in
  // "Сценарии визитов". "без входа"/"без выхода" are both the visits of the count beside
  // them that lack the other end.
  const sc = await scenP.catch(() => null);
  const persons = sc && sc.summary ? sc.summary.entry_visit_days : null;
  const full = s.visits_full_entry_exit;
  sumCard.content(el('div', { class: 'kpis' },
    kpi('Визиты', fmtInt(s.visits_total), cov ? countOf(cov.events, W.detections) : null, { raw: s.visits_total, info: TERMS.zoneVisits }),
    kpi('Полный вход → выход', fmtInt(s.visits_full_entry_exit), `${fmtPct(s.full_visit_percent)} визитов`, { raw: s.visits_full_entry_exit, info: TERMS.zoneFull }),
    kpi('С входом', fmtInt(s.visits_with_entry), `без выхода ${fmtInt(isNum(full) ? s.visits_with_entry - full : null)}`, { raw: s.visits_with_entry, info: TERMS.zoneEntry }),
    kpi('С выходом', fmtInt(s.visits_with_exit), `без входа ${fmtInt(isNum(full) ? s.visits_with_exit - full : null)}`, { raw: s.visits_with_exit, info: TERMS.zoneExit }),
    kpi('Только зоны', fmtInt(s.zone_only_visits), 'ни входа, ни выхода', { raw: s.zone_only_visits, info: TERMS.zoneOnly }),
    kpi('Длительность визита', fmtDuration(s.avg_duration_sec), `медиана ${fmtDuration(s.p50_duration_sec)} · 90-й процентиль ${fmtDuration(s.p90_duration_sec)}`, { raw: s.avg_duration_sec, info: TERMS.zoneDuration }),
    kpi('Повторные посетители', fmtInt(s.visitors_returning), persons ? `${fmtPct(s.visitors_returning / persons * 100)} от числа посетителей (${fmtInt(persons)})` : 'в двух и более днях периода', { raw: s.visitors_returning, info: TERMS.zoneRepeat }),
  ));
}

// The graph of transitions and, beside it, their times.
function pairsCards(pairsCard, pairsTable, items) {
  const weight = new Map();
  for (const p of items) {
    weight.set(p.from_zone_title, (weight.get(p.from_zone_title) || 0) + p.visitors_count);
    weight.set(p.to_zone_title, (weight.get(p.to_zone_title) || 0) + p.visitors_count);
  }
  const nodes = [...weight].map(([name, value]) => ({ id: name, name, value }));
  const links = items.map((p) => ({ source: p.from_zone_id, target: p.to_zone_id, value: p.visitors_count }));
  const job = chartIn(pairsCard, () => Object.assign(graphOption(nodes, links, { layout: nodes.length > 12 ? 'force' : 'circular', valueName: 'Визиты' }),
    { onItemClick: (p) => { if (p.dataType === 'node') drillZone(p.data.id); } }), 'xtall');
  pairsTable.content(table([
    { key: (r) => `${r.from_zone_title} → ${r.to_zone_title}`, label: 'Переход' },
    { key: 'visitors_count', label: 'Визиты', num: true, fmt: fmtInt },
    { key: 'avg_time_sec', label: 'Среднее', num: true, fmt: fmtDuration },
    { key: 'p50_time_sec', label: 'Медиана', num: true, fmt: fmtDuration },
    { key: 'p90_time_sec', label: '90-й процентиль', num: true, fmt: fmtDuration },
  ], items, { maxHeight: '440px', onRow: (r) => drillZone(r.from_zone_title, r.to_zone_title) }));
  return job;
}

const roleHoursChart = (hourlyCard, items) => chartIn(hourlyCard, () => categoryOption(items.map((i) => i.label), [
  { name: 'Вход', data: items.map((i) => i.entry), stack: 'r', color: COLOR.cyan },
  { name: 'Зона', data: items.map((i) => i.zone), stack: 'r', color: COLOR.green },
  { name: 'Выход', data: items.map((i) => i.exit), stack: 'r', color: COLOR.violet },
  { name: 'Посетители', data: items.map((i) => i.unique), type: 'line', color: COLOR.amber },
]));

const completenessChart = (qualityCard, items) => chartIn(qualityCard, () => categoryOption(items.map((i) => i.title), [
  { name: 'Визиты', data: items.map((i) => i.count), itemStyle: { color: (p) => PALETTE[p.dataIndex % PALETTE.length] } },
], { horizontal: true }));

const durationChart = (durCard, items) => chartIn(durCard, () => pieOption(items.filter((i) => i.count > 0).map((i) => ({ name: i.label, value: i.count })), { name: 'Визиты' }));

export async function render(ctx) {
  sectionHead(ctx.root, 'Зоны', 'визит — детекции одного посетителя за день');
  const grid = el('div', { class: 'grid' });
  ctx.root.append(grid);
  const sumCard = card(grid, 'Визиты', { w: 12, id: 'zone-summary', info: TERMS.zoneVisits });
  const pairsCard = card(grid, 'Переходы между зонами', { w: 7, id: 'zone-pairs', info: TERMS.pairs });
  const pairsTable = card(grid, 'Переходы: время', { w: 5, id: 'zone-pairs-table', info: TERMS.pairTimes });
  const hourlyCard = card(grid, 'Детекции по часам и ролям', { w: 8, id: 'zone-hourly', info: TERMS.roleHours });
  const qualityCard = card(grid, 'Полнота визитов', { w: 4, id: 'zone-quality', info: TERMS.completeness });
  const durCard = card(grid, 'Длительность визитов', { w: 5, id: 'zone-duration', info: TERMS.durationBands });
  const funnelCard = card(grid, 'Конструктор маршрута', { w: 7, id: 'zone-funnel', info: TERMS.funnel });
  const scenCard = card(grid, 'Сценарии визитов', { w: 12, id: 'scenarios', info: TERMS.scenarios });
  const scenHours = card(grid, 'Сценарии по часам (оценка)', { w: 6, id: 'scenarios-hours', info: TERMS.scenarioHours });
  const scenDaily = card(grid, 'Сценарии по дням (оценка)', { w: 6, id: 'scenarios-daily', info: TERMS.scenarioDays });

  const coverage = ctx.get(ZA + 'coverage');
  coverage.catch(() => {});  // only ever read for its words; a failure shows in the cards
  // The API's own words for an empty period (the coverage warning), else a plain fallback.
  const emptyText = async (fallback) => {
    try { const c = await coverage; return c.warning || fallback || 'Нет данных за выбранный период'; } catch (e) { return fallback || 'Нет данных за выбранный период'; }
  };
  const jobs = [];

  const pairsP = ctx.get(ZA + 'pairs');
  const scenP = ctx.get('/api/reports/scenarios');
  const fills = [
    // First of the cards that wait for the pairs: its own request then runs while the graph is drawn.
    ctx.fill(funnelCard, pairsP, async (pairs) => buildFunnel(ctx, funnelCard, pairs.items || [], jobs)),

    ctx.fill(sumCard, ctx.get(ZA + 'summary'), (data) => summaryCard(ctx, sumCard, data, coverage, scenP)),

    ctx.fill(pairsCard, pairsP, async (data) => {
      const items = data.items || [];
      if (!items.length) {
        const t = await emptyText('Переходов между зонами нет');
        pairsTable.empty(t);
        return pairsCard.empty(t);
      }
      jobs.push(pairsCards(pairsCard, pairsTable, items));
    }),

    ctx.fill(hourlyCard, ctx.get(ZA + 'hourly'), async (data) => {
      const items = data.items || [];
      if (!items.some((i) => i.entry || i.exit || i.zone)) return hourlyCard.empty(await emptyText());
      jobs.push(roleHoursChart(hourlyCard, items));
    }),

    ctx.fill(qualityCard, ctx.get(ZA + 'quality'), async (data) => {
      const items = data.items || [];
      if (!items.some((i) => i.count > 0)) return qualityCard.empty(await emptyText());
      jobs.push(completenessChart(qualityCard, items));
    }),

    ctx.fill(durCard, ctx.get(ZA + 'duration_distribution'), async (data) => {
      const items = data.items || [];
      if (!items.some((i) => i.count > 0)) return durCard.empty(await emptyText());
      jobs.push(durationChart(durCard, items));
    }),

    ctx.fill(scenCard, scenP, async (data) => drawScenarios(data, scenCard, scenHours, scenDaily, jobs, await emptyText())),
  ];
  // Cards that share one answer share its failure too.
  pairsP.catch((e) => { if (!ctx.signal.aborted) pairsTable.error(e.message); });
  scenP.catch((e) => { if (!ctx.signal.aborted) { scenHours.error(e.message); scenDaily.error(e.message); } });
  await Promise.all(fills);
  await Promise.all(jobs);
}

// A usual path through the transitions: from the zone that visits leave most and enter least
// (an entrance, as a rule), the busiest way on, up to three zones, none twice. The builder
// starts from it.
function busiestPath(pairs) {
  if (!pairs.length) return [];
  const flow = new Map();
  for (const p of pairs) {
    flow.set(p.from_zone_title, (flow.get(p.from_zone_title) || 0) + p.visitors_count);
    flow.set(p.to_zone_title, (flow.get(p.to_zone_title) || 0) - p.visitors_count);
  }
  const start = [...flow].reduce((best, z) => (z[1] > best[1] ? z : best))[0];
  const path = [start];
  while (path.length < 3) {
    const next = pairs.find((p) => p.from_zone_title === path[path.length - 1] && !path.includes(p.to_zone_title));
    if (!next) break;
    path.push(next.to_zone_title);
  }
  return path;
}

// The route builder: zones of the period in order, counted over the period's visits by the
// server's route funnel. Zone names come from the period's zones; any name may be typed.
function buildFunnel(ctx, c, pairs, jobs) {
  const listId = 'zone-names-' + Math.random().toString(36).slice(2, 8);
  const list = el('datalist', { id: listId });
  const steps = el('div', { class: 'steps-edit' });
  const renumber = () => [...steps.children].forEach((r, i) => {
    r.querySelector('.n').textContent = String(i + 1);
    r.querySelector('input').setAttribute('aria-label', `Зона шага ${i + 1}`);
  });
  const addStep = (zone) => {
    if (steps.children.length >= MAX_STEPS) return;
    const row = el('div', { class: 'step-row' },
      el('span', { class: 'n' }),
      el('input', { class: 'input', value: zone || '', placeholder: 'Зона', list: listId, maxlength: '200' }),
      el('button', { class: 'btn ghost', type: 'button', text: '✕', title: 'Убрать шаг', 'aria-label': 'Убрать шаг', onclick: () => { row.remove(); renumber(); } }));
    steps.append(row);
    renumber();
    return row;
  };
  const out = el('div', { class: 'panel' });
  const go = el('button', { class: 'btn', type: 'button', text: 'Построить воронку' });
  const add = el('button', { class: 'btn ghost', type: 'button', text: '+ Шаг', onclick: () => { const r = addStep(''); if (r) r.querySelector('input').focus(); } });
  const offerZones = (zones) => list.replaceChildren(...zones.map((z) => el('option', { value: z.zone, label: `${z.zone} · ${countOf(z.visits, W.visits)}` })));
  const box = chartBox();
  const run = async () => {
    const wanted = [...steps.querySelectorAll('input')].map((i) => i.value.trim()).filter(Boolean);
    if (!wanted.length) {
      out.replaceChildren(el('div', { class: 'state error', role: 'alert', text: 'Укажите хотя бы одну зону маршрута' }));
      return;
    }
    go.disabled = true;
    out.replaceChildren(el('div', { class: 'state loading', role: 'status' }, el('div', { class: 'spinner' }), 'Расчёт…'));
    try {
      const data = await postJson(ZA + 'route_funnel', { steps: wanted }, ctx.params(), ctx.signal);
      offerZones(data.zones || []);
      const items = data.steps || [];
      out.replaceChildren(
        el('div', { class: 'muted', text: `Визиты периода: ${fmtInt(data.visits_total)} · начинают маршрут: ${fmtInt(items[0].visits)}` }),
        box,
        table([
          { key: 'step', label: 'Шаг', num: true },
          { key: 'zone', label: 'Зона', fmt: (v, r) => (r.known ? v : `${v} — нет в периоде`) },
          { key: 'visits', label: 'Визиты', num: true, fmt: fmtInt },
          { key: 'share_of_first_pct', label: 'От первого шага', num: true, fmt: fmtPct },
          { key: 'conversion_pct', label: 'Конверсия', num: true, fmt: fmtPct },
          { key: 'median_time_from_prev_sec', label: 'Время от пред. шага (медиана)', num: true, fmt: fmtDuration },
        ], items, { label: 'Воронка маршрута' }));
      await draw(box, () => funnelOption(items.map((i) => ({ name: `${i.step}. ${i.zone}`, value: i.visits }))));
    } catch (e) {
      if (!ctx.signal.aborted) out.replaceChildren(el('div', { class: 'state error', role: 'alert', text: e.message }));
    } finally {
      go.disabled = false;
    }
  };
  go.addEventListener('click', run);
  steps.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.target.matches('input')) { e.preventDefault(); run(); } });
  const start = busiestPath(pairs);
  for (const z of start) addStep(z);
  if (!start.length) addStep('');
  offerZones([...new Set(pairs.flatMap((p) => [p.from_zone_title, p.to_zone_title]))].map((z) => ({ zone: z, visits: 0 })));
  c.content(list, el('div', { class: 'row', style: { marginBottom: '10px' } }, add, go), steps, out);
  if (start.length) jobs.push(run());
  else out.replaceChildren(el('div', { class: 'state empty', text: 'Переходов между зонами нет: выберите зону шага' }));
}

// A tile's share on the base of what it counts: visits of all visits, people of all visitors.
function tileShare(i, sum) {
  if (i.basis_label === 'визиты' && sum.route_visits > 0) return { pct: (i.value / sum.route_visits) * 100, base: 'от визитов' };
  return { pct: i.share_pct, base: i.basis_label === 'визиты' ? 'от визитов' : 'от числа посетителей' };
}
function shareNote(i, sum) {
  const t = tileShare(i, sum);
  return `${fmtPct(t.pct)} ${t.base}`;
}

function drawScenarios(data, tilesCard, hoursCard, dailyCard, jobs, emptyText) {
  const items = data.scenarios || [];
  const sum = data.summary || {};
  if (!sum.route_visits && !items.some((i) => i.value > 0)) {
    tilesCard.empty(emptyText);
    hoursCard.empty(emptyText);
    dailyCard.empty(emptyText);
    return;
  }
  tilesCard.tools.append(el('span', { class: 'hint', text: `${countOf(sum.route_visits, W.visits)} · ${countOf(sum.entry_visit_days, W.persons)}` }));
  tilesCard.content(el('div', { class: 'tiles' }, items.map((i) => el('div', { class: 'tile', dataset: { scenario: i.key } },
    el('div', { class: 't-title', text: i.title }),
    el('div', { class: 't-value', text: fmtInt(i.value) }),
    el('div', { class: 't-note', text: shareNote(i, sum) }),
    isNum(i.avg_span_sec) ? el('div', { class: 't-note', text: `в среднем ${fmtDuration(i.avg_span_sec)}, медиана ${fmtDuration(i.p50_span_sec)}` }) : null,
    el('div', { class: 't-note', text: i.note || '' }),
    el('div', { class: 'bar-inline' }, el('i', { style: { width: Math.min(100, Math.max(0, tileShare(i, sum).pct || 0)) + '%' } }))))));
  // The first series of each chart is counted; the others are the server's fixed shares of it,
  // marked "≈" (see the card's definition).
  const estimated = [['returning_visit', '≈ Повторные'], ['full_entry_exit', '≈ Вход → выход'], ['entry_no_exit', '≈ Вход без выхода'], ['zone_only', '≈ Только зоны'], ['repeat_period', '≈ Повтор в периоде']];
  const hours = (data.series && data.series.hours) || [];
  const daily = (data.series && data.series.daily) || [];
  const hbox = chartBox(), dbox = chartBox();
  hoursCard.content(hbox);
  jobs.push(draw(hbox, () => categoryOption(hours.map((h) => String(h.hour).padStart(2, '0') + ':00'),
    [['new_visit', 'Детекции'], ...estimated].map(([k, n]) => ({ name: n, data: hours.map((h) => h[k]), type: 'line' })))));
  if (daily.length) {
    // Only days with events are listed: the days between are filled with zeros first.
    const byDate = new Map(daily.map((d) => [d.date, d]));
    const dates = [];
    for (let x = daily[0].date; x <= daily[daily.length - 1].date; x = addDays(x, 1)) dates.push(x);
    const lines = [['new_visit', 'Посетители'], ...estimated].filter(([k]) => k in daily[0]);
    let by = 'day';
    const build = () => {
      const g = grouped(dates, lines.map(([k]) => dates.map((x) => (byDate.has(x) ? byDate.get(x)[k] : 0))), by);
      return categoryOption(g.labels, lines.map(([, n], i) => ({ name: by === 'day' || i > 0 ? n : 'Визиты', data: g.values[i], type: 'line' })),
        { dataZoom: true, fullLabels: g.full });
    };
    groupingSwitch(dailyCard, (x) => { by = x; draw(dbox, build); });
    dailyCard.content(dbox);
    jobs.push(draw(dbox, build));
  } else dailyCard.empty(emptyText);
}
