// Динамика: the chosen period against the one before it, site rankings and anomalous days.
import { chartBox, draw, categoryOption, heatOption } from '../charts.js';
import { el, card, kpi, table, sectionHead, segmented, deltaTag, fmtInt, fmtPct, fmt1, fmt2, fmtDate, isNum } from '../ui.js';
import { dayLabel } from './overview.js';

const RANKINGS = [
  ['top_growth', 'Рост', 'unique_delta', 'Прирост посетителей', fmtInt],
  ['top_decline', 'Спад', 'unique_delta', 'Изменение посетителей', fmtInt],
  ['normalized', 'На камеру', 'unique_per_camera', 'Посетителей на камеру', fmt1],
  ['returning_share', 'Вернувшиеся', 'current_returning_share_pct', 'Доля вернувшихся, %', fmt1],
  ['quality_objects', 'Качество', 'avg_face_quality', 'Качество данных, %', fmt1],
];

export async function render(ctx) {
  const head = sectionHead(ctx.root, 'Динамика');
  const grid = el('div', { class: 'grid' });
  ctx.root.append(grid);
  const cards = card(grid, 'Сравнение с предыдущим периодом', { w: 12, id: 'dyn-cards' });
  const rank = card(grid, 'Рейтинг объектов', { w: 7, id: 'dyn-rank' });
  const heat = card(grid, 'Дни недели по объектам', { w: 5, id: 'dyn-heat', hint: 'события' });
  const objects = card(grid, 'Объекты: текущий и предыдущий период', { w: 12, id: 'dyn-objects' });
  const timeline = card(grid, 'Аномалии посещаемости', { w: 8, id: 'anomaly-timeline' });
  const anomalyList = card(grid, 'Отмеченные дни', { w: 4, id: 'anomaly-items' });

  const analytics = ctx.get('/api/reports/analytics');
  const anomalies = ctx.get('/api/reports/anomalies');
  const jobs = [];

  const a = ctx.fill(cards, analytics, async (data) => {
    const p = data.period || {};
    head.append(el('span', { class: 'sub', text: `${fmtDate(p.date_from)} – ${fmtDate(p.date_to)} против ${fmtDate(p.previous_from)} – ${fmtDate(p.previous_to)}` }));
    const c = data.cards || {};
    const det = c.detections || {}, uni = c.unique || {}, ret = c.returning_share || {}, q = c.avg_quality || {};
    const pctNote = (x) => el('span', {}, deltaTag(x.delta, '', 0), ' · ', deltaTag(x.delta_pct, ' %'), ` · было ${fmtInt(x.previous)}`);
    cards.content(el('div', { class: 'kpis' },
      kpi('Детекции', fmtInt(det.current), pctNote(det)),
      kpi('Уникальные посетители', fmtInt(uni.current), pctNote(uni)),
      kpi('Доля вернувшихся', fmtPct(ret.current_pct), el('span', {}, deltaTag(ret.delta_pp, ' п.п.'), ` · было ${fmtPct(ret.previous_pct)}`)),
      kpi('Качество данных', fmtPct(q.current), el('span', {}, deltaTag(isNum(q.current) && isNum(q.previous) ? q.delta : null, ' п.п.'), ` · было ${fmtPct(q.previous)}`)),
    ));

    const rows = data.object_changes || [];
    if (!rows.length) {
      for (const x of [rank, heat, objects]) x.empty('В базе нет объектов');
      return;
    }
    // Rankings: one chart, a switch between the server's sorted lists.
    const box = chartBox('tall');
    const drawRank = (key) => {
      const [listKey, , field, name, f] = RANKINGS.find((r) => r[0] === key);
      const list = (data[listKey] || []).slice(0, 15);
      return draw(box, Object.assign(categoryOption(list.map((r) => r.label), [{
        name, data: list.map((r) => (isNum(r[field]) ? r[field] : 0)),
        itemStyle: { color: (p) => (p.value < 0 ? '#ff8e8e' : '#58e6a6') },
      }], { horizontal: true }), { tooltip: { trigger: 'axis', axisPointer: { type: 'shadow' }, valueFormatter: (v) => f(v) } }));
    };
    rank.tools.append(segmented(RANKINGS.map((r) => [r[0], r[1]]), 'top_growth', (v) => drawRank(v)));
    rank.content(box);
    jobs.push(drawRank('top_growth'));

    const hm = data.heatmap || {};
    if ((hm.values || []).some((v) => v[2] > 0)) {
      const hbox = chartBox('tall');
      heat.content(hbox);
      jobs.push(draw(hbox, heatOption(hm.x_labels, hm.y_labels, hm.values, { labels: (hm.y_labels || []).length <= 8 })));
    } else heat.empty('Нет событий за период');

    objects.content(table([
      { key: 'label', label: 'Объект' },
      { key: 'current_unique', label: 'Посетители', num: true, fmt: fmtInt },
      { key: 'previous_unique', label: 'Было', num: true, fmt: fmtInt },
      { key: 'unique_delta_pct', label: 'Δ %', num: true, fmt: (v) => deltaTag(v, ' %') },
      { key: 'current_detections', label: 'Детекции', num: true, fmt: fmtInt },
      { key: 'detections_delta_pct', label: 'Δ %', num: true, fmt: (v) => deltaTag(v, ' %') },
      { key: 'current_returning_share_pct', label: 'Вернувшиеся', num: true, fmt: fmtPct },
      { key: 'returning_share_delta_pp', label: 'Δ п.п.', num: true, fmt: (v) => deltaTag(v, '') },
      { key: 'active_cameras', label: 'Камер', num: true, fmt: fmtInt },
      { key: 'unique_per_camera', label: 'На камеру', num: true, fmt: fmt1 },
      { key: 'avg_face_quality', label: 'Качество', num: true, fmt: fmtPct },
    ], rows));
  });
  // Rankings, heat map and the table come from the same answer: share its failure.
  analytics.catch((e) => { if (!ctx.signal.aborted) for (const x of [rank, heat, objects]) x.error(e.message); });

  const b = anomalies.then((data) => {
    const sum = data.summary || {};
    const tl = (data.series && data.series.timeline) || [];
    const items = data.items || [];
    if (!tl.length) {
      timeline.empty('Нет событий за период');
      anomalyList.empty('Нет событий за период');
      return;
    }
    if (items.length) anomalyList.tools.append(el('span', { class: 'hint', text: `медиана ${fmt2(items[0].baseline)} событий в день` }));
    timeline.tools.append(el('span', { class: 'hint', text: `средний балл ${fmt1(sum.score)} · отмечено ${fmtInt(sum.anomaly_count)} (высокие ${fmtInt(sum.high)}, средние ${fmtInt(sum.medium)}) · база: ${(data.baseline && data.baseline.method) || '—'}` }));
    const box = chartBox('tall');
    timeline.content(box);
    const flagged = new Map(items.map((i) => [i.date, i]));
    const labels = tl.map((t) => dayLabel(t.date));
    const option = categoryOption(labels, [
      { name: 'Отклонение, %', data: tl.map((t) => t.score), type: 'line', color: '#35d5df', area: true },
      {
        name: 'Аномалия', type: 'scatter',
        data: tl.map((t) => (flagged.has(t.date) ? t.score : '-')),
      },
    ], { dataZoom: true });
    option.series[1].symbolSize = 11;
    option.series[1].itemStyle = { color: (p) => ((flagged.get(tl[p.dataIndex].date) || {}).severity === 'high' ? '#ff8e8e' : '#ffc56b') };
    option.yAxis.axisLabel = { color: '#90a9b4', formatter: (v) => v + ' %' };
    option.tooltip = { trigger: 'axis', valueFormatter: (v) => (v === null || v === undefined ? '—' : fmt1(v) + ' %') };
    jobs.push(draw(box, option));
    if (!items.length) {
      anomalyList.empty('Дней с сильным отклонением нет');
      return;
    }
    anomalyList.content(table([
      { key: 'date', label: 'День', fmt: fmtDate },
      { key: 'current', label: 'События', num: true, fmt: fmtInt },
      { key: 'delta_pct', label: 'Δ %', num: true, fmt: (v) => deltaTag(v, ' %') },
      { key: 'severity', label: 'Уровень', fmt: (v) => el('span', { class: 'tag ' + v, text: v === 'high' ? 'высокий' : 'средний' }) },
    ], items, { maxHeight: '380px' }));
  }).catch((e) => {
    if (ctx.signal.aborted) return;
    timeline.error(e.message);
    anomalyList.error(e.message);
  });

  await Promise.all([a, b]);
  await Promise.all(jobs);
}
