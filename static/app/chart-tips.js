// Extra lines in a chart's tooltip, by the category the pointer is on: the chart's own lines
// first, then what linesAt(index) gives (plain texts; charts.js escapes them).

// The category index a tooltip is shown for: axis tooltips pass a list of points, item tooltips
// of a heat map pass the cell [x, y, value].
function indexOf(params) {
  const p = Array.isArray(params) ? params[0] : params;
  if (!p) return null;
  if (!Array.isArray(params) && Array.isArray(p.value)) return p.value[0];
  return typeof p.dataIndex === 'number' ? p.dataIndex : null;
}

export function addTipLines(opt, linesAt) {
  const tip = opt.tooltip;
  if (!tip || typeof tip.formatter !== 'function') return;
  const own = tip.formatter;
  opt.tooltip = Object.assign({}, tip, {
    formatter: (params) => {
      const base = own(params);
      const i = indexOf(params);
      const more = i === null ? [] : linesAt(i);
      if (!more.length) return base;
      return [...(Array.isArray(base) ? base : [base]), ...more];
    },
  });
}

// The category axis a time chart runs along (its first x axis).
export function timeAxis(opt) {
  const x = Array.isArray(opt.xAxis) ? opt.xAxis[0] : opt.xAxis;
  return x && x.type === 'category' ? x : null;
}
