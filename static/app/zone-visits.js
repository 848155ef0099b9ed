// The visits behind a zone of Зоны, shown at the top of Посетители when the address names the
// zone (and, for a transition, the zone after it): the server counts and pages them over every
// visit of the period.
import { el, card, table } from './ui.js';
import { fmtInt, fmtDate, fmtDuration, countOf, W } from './format.js';
import { navigate } from './drill.js';

const PAGE = 20;
const INFO = 'Визиты выбранного периода, в которых посетитель побывал в зоне (для перехода — перешёл из первой зоны сразу во вторую). Визит — все детекции одного посетителя за день, как в разделе «Зоны», посетители в группах тоже входят. Время начала и конца — как записано в базе; «Время» — от первой до последней детекции визита. Маршрут — зоны визита по порядку.';

function drawPage(ctx, c, params, offset) {
  return ctx.get('/api/reports/zone_analytics/zone_visits', Object.assign({ limit: PAGE, offset }, params)).then((data) => {
    const what = data.next ? `переход «${data.zone}» → «${data.next}»` : `зону «${data.zone}»`;
    if (!data.zone_known) {
      c.empty(data.next ? `Перехода «${data.zone}» → «${data.next}» в выбранном периоде нет.` : `Зоны «${data.zone}» в выбранном периоде нет.`);
      return;
    }
    if (!data.total) {
      c.empty(`Визитов через ${what} в выбранном периоде нет.`);
      return;
    }
    const items = data.items || [];
    const info = el('span', { text: `${fmtInt(offset + 1)}–${fmtInt(offset + items.length)} из ${fmtInt(data.total)}` });
    const prev = el('button', { class: 'btn ghost', type: 'button', text: '←', 'aria-label': 'Предыдущая страница', disabled: offset === 0 });
    const next = el('button', { class: 'btn ghost', type: 'button', text: '→', 'aria-label': 'Следующая страница', disabled: offset + items.length >= data.total });
    prev.addEventListener('click', () => drawPage(ctx, c, params, Math.max(0, offset - PAGE)).catch((e) => c.error(e.message)));
    next.addEventListener('click', () => drawPage(ctx, c, params, offset + PAGE).catch((e) => c.error(e.message)));
    c.content(
      el('div', { class: 'muted', dataset: { total: String(data.total) }, text: `Через ${what} прошли ${countOf(data.total, W.visits)} из ${fmtInt(data.visits_total)} за период.` }),
      table([
        { key: 'day', label: 'День', fmt: fmtDate },
        { key: 'start', label: 'Начало' },
        { key: 'end', label: 'Конец' },
        { key: 'person', label: 'Посетитель' },
        { key: 'site', label: 'Объект' },
        { key: (v) => v.route.join(' → '), label: 'Маршрут' },
        { key: 'span_sec', label: 'Время', num: true, fmt: fmtDuration },
        { key: 'events', label: 'Детекций', num: true, fmt: fmtInt },
      ], items, { label: `Визиты через ${what}`, maxHeight: 'none' }),
      el('div', { class: 'pager' }, info, prev, next));
  });
}

// The card, when the address names a zone; nothing otherwise.
export function zoneVisitsCard(ctx, grid) {
  const q = new URLSearchParams(location.search);
  const zone = q.get('zone');
  if (!zone) return null;
  const next = q.get('zone_next') || '';
  const title = next ? `Визиты с переходом ${zone} → ${next}` : `Визиты через зону ${zone}`;
  const c = card(grid, title, { w: 12, id: 'zone-visits', info: INFO });
  grid.prepend(c.root);
  c.tools.prepend(el('button', {
    class: 'btn ghost', type: 'button', text: 'Снять фильтр по зоне',
    onclick: () => navigate({ zone: null, zone_next: null }),
  }));
  const params = next ? { zone, next } : { zone };
  ctx.after(drawPage(ctx, c, params, 0).catch((e) => { if (!ctx.signal.aborted) c.error(e.message); }));
  return c;
}
