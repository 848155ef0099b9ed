// Посетители: visits of visitors who came alone, their routes, transitions, dwell and the
// step time line of one visit.
import { chartBox, chartIn, draw, categoryOption, heatOption, GENDER_COLOR, COLOR } from '../charts.js';
import { el, card, kpi, table, pagedTable, sectionHead, roleTag, reveal, GENDER_LABEL } from '../ui.js';
import {
  fmtInt, fmtPct, fmt2, fmtDuration, fmtDate, fmtRange, fmtMsTime, fmtRoute, countOf, isNum, W,
} from '../format.js';
import { TERMS } from '../terms.js';
import { zoneVisitsCard } from '../zone-visits.js';

const SOLO = '/api/reports/solo_analytics/';
// Visit records the section asks for with its figures: one page of the list. The first
// FIRST_LIMIT come at the first search, sort, page turn or CSV; the whole list is one click away.
const PAGE = 20;
const FIRST_LIMIT = 5000;
const G3 = [['f', 'Женщины'], ['m', 'Мужчины'], ['unknown', 'Не определено']];
const QUALITY = { full: 'полный', entry_only: 'только вход', partial: 'частичный' };

// Each card is drawn by a function of its own, which returns the promise of its chart (or
// nothing); render calls them in the order of the page.

function summaryCard(main, s) {
  main.content(el('div', { class: 'kpis' },
    kpi('Посетители без групп', fmtInt(s.solo_visitors), `${fmtPct(s.solo_percent_of_entry_visitors)} всех посетителей (${fmtInt(s.visitors_total)})`, { raw: s.solo_visitors, info: TERMS.soloPersons }),
    kpi('Визиты', fmtInt(s.solo_visits), `шагов в среднем ${fmt2(s.avg_steps_per_visit)}`, { raw: s.solo_visits, info: TERMS.soloVisits }),
    kpi('С выходом', fmtInt(s.visits_with_exit), `полных ${fmtInt(s.visits_full_entry_exit)}`, { raw: s.visits_with_exit, info: TERMS.soloExit }),
    kpi('Возраст известен', fmtInt(s.age_known_visitors), 'визитов', { raw: s.age_known_visitors, info: TERMS.soloAge }),
    kpi('Длительность визита', fmtDuration(s.p50_duration_sec), `медиана · 75-й процентиль ${fmtDuration(s.p75_duration_sec)} · 90-й процентиль ${fmtDuration(s.p90_duration_sec)}`, { raw: s.p50_duration_sec, info: TERMS.soloDuration }),
  ));
}

// The list of visits and, beside it, the route of the visit chosen in it.
function visitsCards(ctx, grid, data) {
  const list = card(grid, 'Визиты', { w: 7, id: 'solo-visits', info: TERMS.soloList });
  const detail = card(grid, 'Маршрут визита', { w: 5, id: 'solo-detail', info: TERMS.soloDetail });
  detail.empty('Выберите визит в списке');
  const firstVisits = async () => ((await ctx.get(SOLO + 'export_json', { visitor_limit: FIRST_LIMIT })).visitors || {}).items || [];
  drawVisitList(ctx, list, detail, data.visitors || {}, firstVisits);
}

function routesCard(grid, data) {
  const routes = card(grid, 'Маршруты', { w: 7, id: 'solo-routes', info: TERMS.soloRoutes });
  const ri = (data.routes && data.routes.items) || [];
  if (!ri.length) {
    routes.empty('Маршрутов нет');
    return null;
  }
  const box = chartBox();
  routes.tools.append(el('span', { class: 'hint', text: `всего ${countOf(data.routes.total, W.routes)}` }));
  routes.content(box, table([
    { key: 'route_signature', label: 'Маршрут', fmt: fmtRoute },
    { key: 'visits_count', label: 'Визиты', num: true, fmt: fmtInt },
    { key: 'visitors_count', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'full_entry_exit', label: 'Полные', num: true, fmt: fmtInt },
    { key: 'p50_duration_sec', label: 'Медиана', num: true, fmt: fmtDuration },
  ], ri, { maxHeight: '260px' }));
  const top = ri.slice(0, 8);
  return draw(box, () => categoryOption(top.map((r) => fmtRoute(r.route_signature)), [{ name: 'Визиты', data: top.map((r) => r.visits_count), color: COLOR.cyan }], { horizontal: true }));
}

function dwellCard(grid, data) {
  const dwell = card(grid, 'Время в зонах', { w: 5, id: 'solo-dwell', info: TERMS.soloDwell });
  const di = (data.zone_dwell && data.zone_dwell.items) || [];
  if (!di.length) {
    dwell.empty();
    return;
  }
  dwell.content(table([
    { key: 'zone_title', label: 'Зона' },
    { key: 'role', label: 'Роль', fmt: roleTag },
    { key: 'visitors_count', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'avg_dwell_sec', label: 'Среднее', num: true, fmt: fmtDuration },
    { key: 'p90_dwell_sec', label: '90-й процентиль', num: true, fmt: fmtDuration },
  ], di, { maxHeight: '520px' }));
}

function transitionsCard(grid, data) {
  const trans = card(grid, 'Переходы', { w: 12, id: 'solo-transitions', info: TERMS.soloTransitions });
  const ti = (data.transitions && data.transitions.items) || [];
  if (!ti.length) {
    trans.empty('Переходов нет');
    return;
  }
  trans.tools.append(el('span', { class: 'hint', text: `всего ${countOf(data.transitions.total, W.transitions)}` }));
  trans.content(table([
    { key: 'from_zone_title', label: 'Откуда' },
    { key: 'from_role', label: '', fmt: roleTag },
    { key: 'to_zone_title', label: 'Куда' },
    { key: 'to_role', label: '', fmt: roleTag },
    { key: 'transitions_count', label: 'Переходы', num: true, fmt: fmtInt },
    { key: 'visitors_count', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'p50_time_sec', label: 'Медиана', num: true, fmt: fmtDuration },
    { key: 'p90_time_sec', label: '90-й процентиль', num: true, fmt: fmtDuration },
  ], ti, { maxHeight: '320px' }));
}

// Series of one figure split by gender, stacked.
const byGender = (genders, stack) => G3.map(([g, n]) => ({ name: n, data: genders[g] || [], stack, color: GENDER_COLOR[g] }));

function ageGenderCard(grid, ag) {
  const ageGender = card(grid, 'Визиты: возраст и пол', { w: 6, id: 'solo-age-gender', info: TERMS.soloAgeGender });
  if (!(ag.age_gender && ag.age_gender.genders)) {
    ageGender.empty();
    return null;
  }
  return chartIn(ageGender, () => categoryOption(ag.age_gender.age_buckets.map((b) => (b === 'unknown' ? 'н/д' : b)), byGender(ag.age_gender.genders, 'g')));
}

function durationCard(grid, ag) {
  const dur = card(grid, 'Визиты по длительности', { w: 6, id: 'solo-duration', info: TERMS.soloDurationBands });
  if (ag.duration_gender_buckets && ag.duration_gender_buckets.genders) {
    return chartIn(dur, () => categoryOption(ag.duration_gender_buckets.buckets, byGender(ag.duration_gender_buckets.genders, 'd')));
  }
  if (ag.duration_buckets) {
    const items = ag.duration_buckets.items || [];
    return chartIn(dur, () => categoryOption(items.map((i) => i.bucket), [{ name: 'Визиты', data: items.map((i) => i.visits_count) }]));
  }
  dur.empty();
  return null;
}

function hourlyCard(grid, ag) {
  const hourly = card(grid, 'Визиты по часу начала', { w: 6, id: 'solo-hourly', info: TERMS.soloHours });
  if (ag.hourly_gender && ag.hourly_gender.genders) {
    return chartIn(hourly, () => categoryOption(ag.hourly_gender.hours, byGender(ag.hourly_gender.genders, 'h')));
  }
  if (ag.hourly) return chartIn(hourly, () => categoryOption(ag.hourly.hours, [{ name: 'Визиты', data: ag.hourly.visits }]));
  hourly.empty();
  return null;
}

function ageHourCard(grid, ag) {
  const ageHour = card(grid, 'Визиты: возраст × час', { w: 6, id: 'solo-age-hour', info: TERMS.soloAgeHour });
  if (!(ag.age_hour && Array.isArray(ag.age_hour.values))) {
    ageHour.empty();
    return null;
  }
  return chartIn(ageHour, () => heatOption(ag.age_hour.hours.map((h) => h.slice(0, 2)), ag.age_hour.age_buckets.map((b) => (b === 'unknown' ? 'н/д' : b)), ag.age_hour.values,
    { fullLabels: { x: ag.age_hour.hours }, xName: 'Час', yName: 'Возраст', name: 'Визиты' }));
}

function demographicsCard(grid, data) {
  const demo = card(grid, 'Пол и возраст: время визита', { w: 6, id: 'solo-demographics', info: TERMS.soloDemographics });
  const dg = data.demographics || {};
  const demoRows = [
    ...(dg.gender || []).map((r) => Object.assign({ kind: GENDER_LABEL[r.bucket] || r.bucket }, r)),
    ...(dg.age_bucket || []).map((r) => Object.assign({ kind: r.bucket === 'unknown' ? 'Возраст не определён' : r.bucket }, r)),
  ];
  if (!demoRows.length) {
    demo.empty();
    return;
  }
  demo.content(table([
    { key: 'kind', label: 'Группа' },
    { key: 'visitors_count', label: 'Посетители', num: true, fmt: fmtInt },
    { key: 'p50_duration_sec', label: 'Медиана', num: true, fmt: fmtDuration },
    { key: 'p90_duration_sec', label: '90-й процентиль', num: true, fmt: fmtDuration },
  ], demoRows, { maxHeight: '320px' }));
}

function segmentsCard(grid, ag) {
  const segs = card(grid, 'Сегменты визитов', { w: 6, id: 'solo-segments', info: TERMS.soloSegments });
  const si = (ag.segments && ag.segments.items) || [];
  if (!si.length) {
    segs.empty();
    return;
  }
  segs.content(table([
    { key: 'age_bucket', label: 'Возраст', fmt: (v) => (v === 'unknown' ? 'н/д' : v) },
    { key: 'gender', label: 'Пол', fmt: (v) => GENDER_LABEL[v] || v },
    { key: 'route_type', label: 'Тип маршрута' },
    { key: 'visits_count', label: 'Визиты', num: true, fmt: fmtInt },
  ], si, { maxHeight: '320px' }));
}

export async function render(ctx) {
  const head = sectionHead(ctx.root, 'Посетители', 'визиты посетителей без групп');
  const grid = el('div', { class: 'grid' });
  ctx.root.append(grid);
  zoneVisitsCard(ctx, grid);
  const main = card(grid, 'Сводка', { w: 12, id: 'solo-summary', info: TERMS.soloPersons });
  let data;
  try {
    data = await ctx.get(SOLO + 'export_json', { visitor_limit: PAGE });
  } catch (e) {
    if (!ctx.signal.aborted) main.error(e.message);
    return;
  }
  if (ctx.signal.aborted) return;
  const s = data.summary || {};
  if (!s.solo_visits) {
    if (data.perf && data.perf.rows) main.empty('Все посетители периода приходили в группах');
    else await ctx.emptyPeriod(main);
    return;
  }
  head.append(el('span', { class: 'sub', text: fmtRange(s.date_from, s.date_to) }));
  summaryCard(main, s);
  const ag = data.aggregates || {};
  visitsCards(ctx, grid, data);
  const jobs = [
    routesCard(grid, data), dwellCard(grid, data), transitionsCard(grid, data), ageGenderCard(grid, ag), durationCard(grid, ag),
    hourlyCard(grid, ag), ageHourCard(grid, ag), demographicsCard(grid, data), segmentsCard(grid, ag),
  ];
  await Promise.all(jobs);
}

// The visit list: `visitors` holds its first page when loadFirst is given (which then gives the
// first FIRST_LIMIT visits), else every visit it shows.
function drawVisitList(ctx, list, detail, visitors, loadFirst, searchText) {
  const items = visitors.items || [];
  const total = visitors.total || items.length;
  if (!items.length) { list.empty('Визитов нет'); return; }
  const shown = loadFirst ? Math.min(total, FIRST_LIMIT) : items.length;
  // A list held in part searches all visits of the period on the server.
  const find = shown < total
    ? async (needle) => {
      const v = (await ctx.get(SOLO + 'export_json', { visitor_limit: FIRST_LIMIT, visitor_search: needle })).visitors || {};
      const hits = v.items || [];
      hits.matched = v.matched;
      return hits;
    }
    : null;
  const pt = pagedTable([
    { key: 'local_day', label: 'День', fmt: fmtDate },
    { key: 'started_ms', label: 'Начало', fmt: fmtMsTime },
    { key: 'person_guid', label: 'Посетитель' },
    { key: 'route_signature', label: 'Маршрут', fmt: fmtRoute },
    { key: 'route_quality', label: 'Полнота', fmt: (v) => QUALITY[v] || v },
    { key: 'duration_sec', label: 'Время', num: true, fmt: fmtDuration },
    { key: 'gender', label: 'Пол', fmt: (v) => GENDER_LABEL[v] || v },
    { key: 'age', label: 'Возраст', num: true },
  ], items, {
    perPage: PAGE,
    total: shown,
    loadAll: loadFirst && shown > items.length ? loadFirst : null,
    search: (r) => `${r.person_guid} ${fmtRoute(r.route_signature)} ${r.site} ${r.local_day} ${fmtDate(r.local_day)}`,
    find,
    searchText,
    placeholder: 'Поиск по коду, маршруту, дню',
    onRow: (r) => showVisit(ctx, detail, r),
  });
  list.tools.append(pt.search);
  list.content(pt.node);
  if (total > shown) {
    const more = el('button', { class: 'btn ghost', type: 'button', text: `Загрузить все ${countOf(total, W.visits)}` });
    more.addEventListener('click', async () => {
      more.disabled = true;
      more.textContent = 'Загрузка…';
      try {
        const all = await ctx.get(SOLO + 'export_json', { visitor_limit: total });
        const typed = pt.search ? pt.search.value : '';
        list.tools.replaceChildren();
        drawVisitList(ctx, list, detail, all.visitors || {}, null, typed);
      } catch (e) {
        if (!ctx.signal.aborted) { more.disabled = false; more.textContent = 'Ошибка: ' + e.message; }
      }
    });
    list.body.append(el('div', { class: 'pager' }, `Показаны первые ${countOf(shown, W.visits)}, всего ${fmtInt(total)}`, more));
  }
}

async function showVisit(ctx, c, row) {
  c.loading();
  reveal(c.root);
  try {
    const data = await ctx.get(SOLO + 'visitor_detail', { person_guid: row.person_guid, day: row.local_day });
    const v = data.visit || {};
    const steps = data.steps || [];
    // The gap before a step is measured from the steps' own first times.
    const gap = (i) => (i > 0 && isNum(steps[i].first_seen_ms) && isNum(steps[i - 1].first_seen_ms)
      ? (steps[i].first_seen_ms - steps[i - 1].first_seen_ms) / 1000 : null);
    c.content(
      el('dl', { class: 'kv' },
        el('dt', { text: 'Посетитель' }), el('dd', { text: v.person_guid || row.person_guid }),
        el('dt', { text: 'День' }), el('dd', { text: fmtDate(row.local_day) }),
        el('dt', { text: 'Маршрут' }), el('dd', { text: v.route_signature || '—' }),
        el('dt', { text: 'Шагов' }), el('dd', { text: fmtInt(v.steps_count) }),
        el('dt', { text: 'Длительность визита' }), el('dd', { text: fmtDuration(row.duration_sec) }),
        el('dt', { text: 'Сумма времени в зонах' }), el('dd', { text: fmtDuration(v.duration_sec), title: 'Сумма длительностей детекций шагов; зоны могут перекрываться во времени' })),
      steps.length
        ? el('div', { class: 'timeline', dataset: { items: String(steps.length) } }, steps.map((st, i) => el('div', { class: 'ev' },
          el('div', { class: 'when', text: `${fmtMsTime(st.first_seen_ms)} – ${fmtMsTime(st.last_seen_ms)}` }),
          el('div', { class: 'what' }, `${st.step_no}. ${st.zone_title} `, roleTag(st.role)),
          el('div', { class: 'muted', text: `в зоне ${fmtDuration(st.dwell_sec)}${gap(i) === null ? '' : ' · от предыдущего шага ' + fmtDuration(gap(i))}` }))))
        : el('div', { class: 'state empty', text: 'Шагов нет' }),
    );
  } catch (e) {
    if (!ctx.signal.aborted) c.error(e.message);
  }
}
