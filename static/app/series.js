// Daily series by day, calendar week (from Monday) or month, and the same series over the
// previous period, day by day beside the current one.
import { fmtDate, fmtRange, dayTick, mondayOf, monthOf, monthName, lastOfMonth, addDays, daysBetween, ISO } from './format.js';
import { segmented } from './ui.js';

export const GROUPINGS = [['day', 'День'], ['week', 'Неделя'], ['month', 'Месяц']];

// Groups consecutive days: [{from, to, index: [day positions]}]. Weeks and months are calendar
// ones, cut to the days of the period.
function groupsOf(dates, by) {
  const out = [];
  dates.forEach((d, i) => {
    const key = by === 'week' ? mondayOf(d) : by === 'month' ? monthOf(d) : d;
    const last = out[out.length - 1];
    if (last && last.key === key) { last.to = d; last.index.push(i); } else out.push({ key, from: d, to: d, index: [i] });
  });
  return out;
}

// The series of a period grouped. dates: the period's days (YYYY-MM-DD); series: lists of
// daily values (null stays null in a day view and counts 0 in a sum); prevDates: the previous
// period's days, the same number of them, or none.
export function grouped(dates, series, by, prevDates) {
  const groups = groupsOf(dates, by);
  const sum = (values) => groups.map((g) => g.index.reduce((a, i) => a + (values[i] || 0), 0));
  // A week or month the period cuts says so: its sum is of fewer days than its name.
  const partial = (g) => (by === 'week' ? g.from !== g.key || g.to !== addDays(g.key, 6)
    : by === 'month' ? g.from !== g.key || g.to !== lastOfMonth(g.key) : false);
  const cut = (g) => (partial(g) ? '\u00a0(неполн.)' : '');
  const label = (g) => (by === 'day' ? dayTick(g.from) : by === 'week' ? `нед.\u00a0${dayTick(g.key)}${cut(g)}` : monthName(g.key) + cut(g));
  return {
    labels: groups.map(label),
    full: groups.map((g) => (by === 'day' ? fmtDate(g.from) : fmtRange(g.from, g.to) + (partial(g) ? (by === 'week' ? ', неполная неделя' : ', неполный месяц') : ''))),
    prevLabels: prevDates ? groups.map((g) => fmtRange(prevDates[g.index[0]], prevDates[g.index[g.index.length - 1]])) : null,
    values: series.map((values) => (by === 'day' ? values.slice() : sum(values))),
    sumOf: (values) => (by === 'day' ? values.slice() : sum(values)),
  };
}

// The days of the period before d1..d2 with as many days: it ends the day before d1.
export function previousPeriod(d1, d2) {
  const days = daysBetween(d1, d2) + 1;
  const to = addDays(d1, -1);
  return { from: addDays(to, -(days - 1)), to, days };
}

export function periodDays(from, days) {
  return Array.from({ length: days }, (_, i) => addDays(from, i));
}

export const isDaily = (labels) => labels.length > 0 && labels.every((l) => ISO.test(l));

// The switch "День / Неделя / Месяц" of a card with daily series: redraw(by) draws it anew.
export function groupingSwitch(card, redraw) {
  card.tools.append(segmented(GROUPINGS, 'day', redraw, 'Шаг графика'));
}
