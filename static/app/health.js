// Data health, a card of Данные: each camera's events by day over the period shown, days without
// data marked, and the cameras that fell silent in the last days of the period.
import { chartBox, draw, heatOption, timeSpansOf } from './charts.js';
import { el, card, table } from './ui.js';
import { fmtInt, fmtDate, fmtRange, dayTick, countOf, plural, W, NB } from './format.js';

const INFO = 'События каждой камеры по дням выбранного периода. Красная клетка — день, когда камера не прислала ни одного события. «Замолчали» — камеры, у которых были события в периоде, но нет ни одного за последние 3 дня, в которые данные есть хотя бы от одной камеры. Камера — объект и название источника; события без источника собраны под «Не указана». Щелчок по дню открывает этот день по часам.';
const W_CAMERAS = ['камера', 'камеры', 'камер'];

// Consecutive days as ranges: "05.05.2026, 07.05.2026 – 09.05.2026".
function dayRanges(days) {
  const out = [];
  for (const d of days) {
    const last = out[out.length - 1];
    const next = last && new Date(Date.parse(last[1]) + 86400000).toISOString().slice(0, 10);
    if (last && next === d) last[1] = d; else out.push([d, d]);
  }
  return out.map(([a, b]) => fmtRange(a, b)).join(', ');
}

function heatmap(data) {
  const days = data.days || [], cams = data.cameras || [];
  const values = [];
  cams.forEach((c, y) => c.counts.forEach((v, x) => values.push([x, y, v])));
  return () => {
    const opt = heatOption(days.map(dayTick), cams.map((c) => c.label), values, {
      fmt: (v) => (v > 0 ? fmtInt(v) : 'нет данных'), fullLabels: { x: days.map(fmtDate) }, inverseY: true,
      xName: 'День', yName: 'Камера', name: 'События',
    });
    // Days without data lie below the scale's first value and take the colour of a gap.
    opt.visualMap = Object.assign({}, opt.visualMap, { min: 1, outOfRange: { color: ['rgba(255,110,110,.78)'] } });
    opt.timeSpans = timeSpansOf(days);
    return opt;
  };
}

function drawHealth(c, data, jobs) {
  const cams = data.cameras || [], silent = data.silent || [];
  if (!data.last_data_day) {
    c.empty(`За ${fmtRange(data.date_from, data.date_to)} нет событий ни от одной камеры.`);
    return;
  }
  const gaps = cams.map((cam) => ({
    label: cam.label,
    days: (data.days || []).filter((_, i) => cam.counts[i] === 0),
  })).filter((g) => g.days.length);
  const empty = data.empty_days || [];
  const box = chartBox();
  box.style.height = Math.max(220, 90 + 20 * cams.length) + 'px';
  const shown = cams.length < data.cameras_total ? ` (показаны ${fmtInt(cams.length)} самых активных)` : '';
  c.tools.prepend(el('span', { class: 'hint', text: `${fmtRange(data.date_from, data.date_to)} · ${countOf(data.cameras_total, W_CAMERAS)}${shown}` }));
  c.content(
    el('div', { class: 'muted', text: `Последний день с данными: ${fmtDate(data.last_data_day)}. Дней без данных ни от одной камеры: ${fmtInt(empty.length)}${empty.length ? ' (' + dayRanges(empty) + ')' : ''}.` }),
    box,
    el('h3', { class: 'sub-head', text: `Замолчали в последние ${data.silent_days}${NB}${plural(data.silent_days, W.days)} (с ${fmtDate(data.window_from)} по ${fmtDate(data.last_data_day)})` }),
    silent.length ? table([
      { key: 'label', label: 'Камера' },
      { key: 'last_day', label: 'Последние данные', fmt: fmtDate },
      { key: 'days_silent', label: 'Дней без данных', num: true, fmt: fmtInt },
      { key: 'events', label: 'События за период', num: true, fmt: fmtInt },
    ], silent, { label: 'Замолчавшие камеры', maxHeight: '240px' }) : el('div', { class: 'state empty', dataset: { silent: '0' }, text: 'Все камеры передавали данные в последние дни периода.' }),
    el('h3', { class: 'sub-head', text: 'Дни без данных по камерам' }),
    gaps.length ? table([
      { key: 'label', label: 'Камера' },
      { key: (g) => g.days.length, label: 'Дней без данных', num: true, fmt: fmtInt },
      { key: (g) => dayRanges(g.days), label: 'Дни' },
    ], gaps, { label: 'Дни без данных', maxHeight: '240px' }) : el('div', { class: 'state empty', text: 'Пропусков нет: каждая камера присылала события каждый день периода.' }));
  jobs.push(draw(box, heatmap(data)));
}

// The card asks for its report when it comes into view (or is asked to show at once): the rest
// of Данные is drawn without waiting for a heat map of every camera and day.
export function healthCard(ctx, grid) {
  const c = card(grid, 'Состояние данных по камерам', { w: 12, id: 'data-health', info: INFO });
  let started = null;
  const load = () => {
    if (!started) {
      observer.disconnect();
      c.loading();
      started = ctx.fill(c, ctx.get('/api/reports/data_health'), async (data) => {
        const jobs = [];
        drawHealth(c, data, jobs);
        await Promise.all(jobs);
      });
    }
    return started;
  };
  const observer = new IntersectionObserver((entries) => { if (entries.some((e) => e.isIntersecting)) load(); });
  c.empty('Пропуски и молчащие камеры за выбранный период покажутся, когда карточка окажется на экране.', { label: 'Показать сейчас', onClick: load });
  c.root.loadNow = load;
  observer.observe(c.root);
  ctx.signal.addEventListener('abort', () => observer.disconnect());
  return c;
}
