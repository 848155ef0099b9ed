// Drill-downs: a day of a daily chart opens that day by hours in Обзор (a week or a month opens
// its days), a site row opens that site, a zone opens its visits in Посетители. Each moves the
// filters in the address as a new entry of the browser's history, so "Назад" returns.
import { addChartHook } from './charts.js';
import { addTipLines, timeAxis } from './chart-tips.js';

export function navigate(patch, section) {
  window.dispatchEvent(new CustomEvent('vantelor:navigate', { detail: { patch, section } }));
}

// A site by its code (the site filter takes a code or a title), in the section shown now.
export function drillSite(code) {
  if (code) navigate({ site: code, zone: null, zone_next: null });
}

// The visits through a zone, or through the step from one zone to the next.
export function drillZone(zone, next) {
  if (zone) navigate({ zone, zone_next: next || null }, 'visitors');
}

// The category under the pointer in the plot of a chart with a time axis, or null.
function categoryAt(inst, spec, e) {
  if (!spec.timeSpans) return null;
  const pt = [e.offsetX, e.offsetY];
  try {
    if (!inst.containPixel({ gridIndex: 0 }, pt)) return null;
    const x = inst.convertFromPixel({ gridIndex: 0 }, pt);
    const i = Math.round(Array.isArray(x) ? x[0] : x);
    return i >= 0 && i < spec.timeSpans.length ? i : null;
  } catch (err) {
    return null;
  }
}

addChartHook({
  decorate(opt, option) {
    const spans = option.timeSpans;
    if (!spans || !timeAxis(opt)) return 0;
    addTipLines(opt, (i) => (spans[i] ? [spans[i][0] === spans[i][1] ? 'Щелчок — этот день по часам' : 'Щелчок — эти дни по отдельности'] : []));
    return 0;
  },
  click(inst, spec, e) {
    const i = categoryAt(inst, spec, e);
    if (i === null) return;
    const [from, to] = spec.timeSpans[i];
    navigate({ date_from: from, date_to: to }, 'overview');
  },
  hover(inst, spec, e) {
    if (spec.timeSpans) inst.getZr().setCursorStyle(categoryAt(inst, spec, e) === null ? 'default' : 'pointer');
  },
});
