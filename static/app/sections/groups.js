// Группы: visitors who came together, their sizes and routes, and one group in detail.
import { chartBox, chartIn, draw, categoryOption, COLOR } from '../charts.js';
import { el, card, kpi, table, pagedTable, sectionHead, segmented, reveal, GENDER_LABEL } from '../ui.js';
import { fmtInt, fmt1, fmt2, fmtDuration, fmtDate, fmtMsTime, fmtMsDateTime, countOf, W } from '../format.js';
import { TERMS } from '../terms.js';

const GA = '/api/reports/group_analytics/';
const NO_GROUPS = 'Групп за выбранный период нет';
const LIST_PAGE = 20;
export const GROUP_TYPES = {
  couple: 'Пара', family_with_child: 'Семья с ребёнком', mixed_adult_friends: 'Смешанная компания',
  adult_family_or_relatives: 'Взрослые родственники', female_friends_group: 'Подруги', male_friends_group: 'Друзья',
};
const KINSHIP = { weak: 'слабая', likely: 'вероятная', strong: 'сильная', very_strong: 'очень сильная' };

// Each card is drawn by a function of its own, which returns the promise of its chart (or
// nothing); render calls them as their answers come.

// The summary tiles and, beside them, the shape of the groups (the server's estimate).
function summaryCards(sumCard, shapeCard, s) {
  sumCard.content(el('div', { class: 'kpis' },
    kpi('Группы', fmtInt(s.confirmed_groups), 'код группы за день', { raw: s.confirmed_groups, info: TERMS.groups }),
    kpi('Участия в группах', fmtInt(s.grouped_visitors), `посетителей всего ${fmtInt(s.entry_visitors_total)}`, { raw: s.grouped_visitors, info: TERMS.groupMemberships }),
    kpi('Посетители минус участия', fmtInt(s.solo_visitors), 'расчёт, не число людей', { raw: s.solo_visitors, info: TERMS.notInGroups }),
    kpi('Средний размер', fmt2(s.avg_group_size), `максимум ${fmtInt(s.max_group_size)}`, { raw: s.avg_group_size, info: TERMS.groupSize }),
    kpi('Длительность группы', fmtDuration(s.avg_group_duration_sec), `медиана ${fmtDuration(s.p50_group_duration_sec)} · 90-й процентиль ${fmtDuration(s.p90_group_duration_sec)}`, { raw: s.avg_group_duration_sec, info: TERMS.groupDuration }),
  ));
  return chartIn(shapeCard, () => categoryOption(
    ['Вход и выход', 'С входом', 'С выходом', 'Объединились внутри', 'Разделились внутри'],
    [{ name: '≈ Группы', data: [s.groups_full_entry_exit, s.groups_with_entry, s.groups_with_exit, s.groups_joined_inside, s.groups_split_inside], color: COLOR.violet }],
    { horizontal: true }));
}

const sizeChart = (sizeCard, items) => chartIn(sizeCard, () => categoryOption(items.map((i) => i.group_size + '\u00a0чел.'), [
  { name: 'Группы', data: items.map((i) => i.groups_count), color: COLOR.cyan },
  { name: 'Участники (размер × группы)', data: items.map((i) => i.visitors_count), color: COLOR.green },
]));

// Routes of usual or unusual quality, each asked for when chosen.
function routesCard(ctx, c) {
  const holder = el('div');
  const load = async (quality) => {
    holder.replaceChildren(el('div', { class: 'state loading' }, el('div', { class: 'spinner' }), 'Загрузка…'));
    try {
      const data = await ctx.get(GA + 'routes', { route_quality: quality });
      const items = data.items || [];
      if (!items.length) {
        holder.replaceChildren(el('div', { class: 'state empty', text: quality === 'unusual' ? 'Необычных маршрутов нет' : 'Маршрутов нет' }));
        return;
      }
      const box = chartBox();
      holder.replaceChildren(box, table([
        { key: 'route_signature', label: 'Маршрут' },
        { key: 'groups_count', label: 'Групп', num: true, fmt: fmtInt },
        { key: 'visitors_count', label: 'Посетителей', num: true, fmt: fmtInt },
        { key: 'avg_group_size', label: 'Ср. размер', num: true, fmt: fmt1 },
        { key: 'avg_duration_sec', label: 'Ср. время', num: true, fmt: fmtDuration },
        { key: 'route_flags', label: 'Тип', fmt: (v) => (Array.isArray(v) ? v.join(', ') : '—') },
      ], items, { maxHeight: '300px' }));
      const top = items.slice(0, 10);
      await draw(box, () => categoryOption(top.map((i) => i.route_signature), [{ name: 'Группы', data: top.map((i) => i.groups_count), color: COLOR.violet }], { horizontal: true }));
    } catch (e) {
      if (!ctx.signal.aborted) holder.replaceChildren(el('div', { class: 'state error', role: 'alert', text: e.message }));
    }
  };
  c.tools.append(segmented([['normal', 'Обычные'], ['unusual', 'Необычные']], 'normal', load));
  c.content(holder);
  return load('normal');
}

// The first page only; the whole list comes when someone searches, sorts or turns the page.
function listCards(ctx, listCard, detailCard, data) {
  const items = data.items || [];
  listCard.tools.append(el('span', { class: 'hint', text: `всего ${countOf(data.total, W.groups)}` }));
  const pt = pagedTable([
    { key: 'id', label: '№', num: true },
    { key: 'day', label: 'День', fmt: fmtDate },
    { key: 'member_count', label: 'Участников', num: true, fmt: fmtInt },
    { key: 'group_type', label: 'Тип (демо)', fmt: (v) => GROUP_TYPES[v] || v },
    { key: 'route_signature', label: 'Маршрут' },
    { key: 'duration_sec', label: 'Время', num: true, fmt: fmtDuration },
  ], items, {
    perPage: LIST_PAGE,
    total: data.total,
    loadAll: async () => (await ctx.get(GA + 'groups')).items || [],
    search: (r) => `${r.group_uid} ${r.route_signature} ${GROUP_TYPES[r.group_type] || r.group_type} ${(r.members || []).map((m) => m.visitor_id).join(' ')}`,
    placeholder: 'Поиск по коду, маршруту, участнику',
    onRow: (r) => showDetail(ctx, detailCard, r),
  });
  listCard.tools.append(pt.search);
  listCard.content(pt.node);
}

export async function render(ctx) {
  sectionHead(ctx.root, 'Группы', 'посетители, пришедшие вместе');
  const grid = el('div', { class: 'grid' });
  ctx.root.append(grid);
  const sumCard = card(grid, 'Сводка', { w: 12, id: 'group-summary', info: TERMS.groups });
  const sizeCard = card(grid, 'Размер групп', { w: 5, id: 'group-size', info: TERMS.groupSizes });
  const shapeCard = card(grid, 'Структура групп (оценка)', { w: 7, id: 'group-shape', info: TERMS.groupShape });
  const routes = card(grid, 'Маршруты групп', { w: 12, id: 'group-routes', info: TERMS.groupRoutes });
  const listCard = card(grid, 'Список групп', { w: 7, id: 'group-list', info: TERMS.groupList });
  const detailCard = card(grid, 'Группа', { w: 5, id: 'group-detail', info: TERMS.groupDetail });
  detailCard.empty('Выберите группу в списке');
  const jobs = [];

  const fills = [
    ctx.fill(sumCard, ctx.get(GA + 'summary'), async (data) => {
      const s = data.summary || {};
      if (!s.confirmed_groups) { shapeCard.empty(NO_GROUPS); return sumCard.empty(NO_GROUPS); }
      jobs.push(summaryCards(sumCard, shapeCard, s));
    }),

    ctx.fill(sizeCard, ctx.get(GA + 'size_distribution'), async (data) => {
      const items = data.items || [];
      if (!items.length) return sizeCard.empty(NO_GROUPS);
      jobs.push(sizeChart(sizeCard, items));
    }),

    ctx.fill(routes, Promise.resolve(), async () => { jobs.push(routesCard(ctx, routes)); }),

    ctx.fill(listCard, ctx.get(GA + 'groups', { limit: LIST_PAGE }), async (data) => {
      if (!(data.items || []).length) return listCard.empty(NO_GROUPS);
      listCards(ctx, listCard, detailCard, data);
    }),
  ];
  await Promise.all(fills);
  await Promise.all(jobs);
}

async function showDetail(ctx, c, row) {
  c.loading();
  reveal(c.root);
  try {
    const data = await ctx.get(GA + 'group_detail', { group_id: row.group_uid, day: row.day });
    const g = data.group || {};
    const members = data.members || [];
    const visit = (data.visits || [])[0] || {};
    let profile = null;
    try { profile = JSON.parse(row.semantic_profile_json || 'null'); } catch (e) { profile = null; }
    c.content(
      el('dl', { class: 'kv' },
        el('dt', { text: 'Группа' }), el('dd', { text: g.group_id || g.id || '—' }),
        el('dt', { text: 'День' }), el('dd', { text: fmtDate(row.day) }),
        el('dt', { text: 'Тип (демо)' }), el('dd', { text: GROUP_TYPES[row.group_type] || row.group_type || '—' }),
        el('dt', { text: 'Родство (демо)' }), el('dd', { text: `${KINSHIP[row.kinship_best_level] || row.kinship_best_level || '—'} · ${fmt2(row.kinship_best_similarity)}` }),
        el('dt', { text: 'Маршрут' }), el('dd', { text: g.route_signature || visit.route_signature || '—' }),
        el('dt', { text: 'Длительность' }), el('dd', { text: fmtDuration(visit.duration_sec) }),
        profile && profile.ages ? el('dt', { text: 'Возраст' }) : null,
        profile && profile.ages ? el('dd', { text: profile.ages.map((a) => (a === null ? '—' : a)).join(', ') }) : null),
      el('div', { class: 'panel' },
        el('div', { class: 'muted', text: 'Участники: первая и последняя детекция периода' }),
        members.length ? table([
          { key: 'visitor_id', label: 'Код' },
          { key: 'gender', label: 'Пол', fmt: (v) => GENDER_LABEL[v] || v || '—' },
          { key: 'age', label: 'Возраст', num: true },
          { key: 'first_seen_ms', label: 'Впервые', fmt: fmtMsDateTime },
          { key: 'last_seen_ms', label: 'Последний раз', fmt: fmtMsDateTime },
        ], members, { maxHeight: '220px' }) : el('div', { class: 'state empty', text: 'Участников нет' })),
    );
  } catch (e) {
    if (!ctx.signal.aborted) c.error(e.message);
  }
}
