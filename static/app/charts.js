// ECharts in the app's two themes: a registry of live charts, small option builders, Russian
// number forms in every tooltip, axis and label, and what a card exports of its chart.
//
// A chart is drawn from a builder (a function that returns the option), so that a change of
// theme or of width class redraws it from the same data without another request.
import { el } from './dom.js';
import { fmtInt, fmtNum, fmtCompact, fmtPct, isNum, NB } from './format.js';
import { currentTheme, onThemeChange } from './theme.js';

// The colours of series, marks and tags, by name: sections pick from these and type none of their own.
export const COLOR = {
  cyan: '#35d5df', green: '#58e6a6', violet: '#a98bff', amber: '#ffc56b', red: '#ff8e8e', blue: '#5b9dff',
  pink: '#f78fd1', lime: '#9be36c', sky: '#7fd3ff', sand: '#ffd98e', grey: '#90a9b4', silver: '#c9d6de',
};
// Series without a colour of their own take these in turn.
export const PALETTE = [COLOR.cyan, COLOR.green, COLOR.violet, COLOR.amber, COLOR.red, COLOR.blue, COLOR.pink, COLOR.lime, COLOR.sky, COLOR.sand];
export const GENDER_COLOR = { m: COLOR.blue, f: COLOR.pink, u: COLOR.grey, unknown: COLOR.grey };

const THEMES = {
  dark: {
    text: '#90a9b4', strong: '#eaf7fb', axis: 'rgba(255,255,255,.14)', split: 'rgba(255,255,255,.06)',
    tipBg: 'rgba(8,20,31,.96)', tipBorder: 'rgba(82,209,216,.35)', paper: '#0b1a28', onColor: '#031016',
    heat: ['rgba(53,213,223,.06)', '#1f8f9c', COLOR.cyan, COLOR.green, COLOR.amber], cellBorder: 'rgba(7,16,25,.9)',
    zoom: 'rgba(255,255,255,.08)',
  },
  light: {
    text: '#4a5d68', strong: '#0b1a28', axis: 'rgba(11,26,40,.22)', split: 'rgba(11,26,40,.08)',
    tipBg: 'rgba(255,255,255,.98)', tipBorder: 'rgba(20,120,130,.35)', paper: '#ffffff', onColor: '#031016',
    heat: ['#eef6f8', '#a9e4e8', COLOR.cyan, '#2bb58a', '#e39a2b'], cellBorder: '#ffffff',
    zoom: 'rgba(11,26,40,.08)',
  },
};
// The colours of the chart being built; builders read them while they run.
let T = THEMES[currentTheme()];
let env = { narrow: false, width: 800 };
export const themeColors = () => T;
const NARROW = 520;  // a chart box narrower than this draws fewer labels

const LIBRARY = '/static/vendor/echarts/echarts.min.js';
let library = null;
// The chart library loads beside the first report request instead of before it.
export function loadLibrary() {
  if (window.echarts) return Promise.resolve(window.echarts);
  if (!library) {
    library = new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = LIBRARY;
      s.onload = () => resolve(window.echarts || null);
      s.onerror = () => resolve(null);
      document.head.append(s);
    });
  }
  return library;
}

// The first chart of a kind pays for compiling the library's drawing code for it. Hidden charts of
// every kind the sections draw move that cost out of the time the user waits for: those of the
// first page while its first report is on its way, the others once that page is drawn.
const WARM_LABELS = ['a', 'b', 'c', 'd'];
const WARM_OPTIONS = {
  first: {
    legend: {}, tooltip: { trigger: 'axis' },
    grid: [{ left: 8, right: '55%', top: 30, bottom: 30, containLabel: true }, { left: '55%', right: 8, top: 30, bottom: 30, containLabel: true }],
    xAxis: [{ type: 'category', data: WARM_LABELS, gridIndex: 0, axisLabel: { hideOverlap: true } }, { type: 'category', data: WARM_LABELS, gridIndex: 1 }],
    yAxis: [{ type: 'value', gridIndex: 0 }, { type: 'category', data: WARM_LABELS, gridIndex: 1 }],
    dataZoom: [{ type: 'inside', xAxisIndex: 0 }, { type: 'slider', xAxisIndex: 0 }],
    visualMap: { min: 0, max: 4, seriesIndex: 3, orient: 'horizontal' },
    series: [
      { type: 'bar', data: [1, 2, 3, 4], stack: 's' },
      { type: 'line', data: [2, 1, 4, 3], smooth: 0.25, areaStyle: {}, lineStyle: { type: 'dashed' } },
      { type: 'pie', radius: ['20%', '30%'], data: [{ name: 'x', value: 1 }, { name: 'y', value: 2 }] },
      { type: 'heatmap', xAxisIndex: 1, yAxisIndex: 1, data: [[0, 0, 1], [1, 1, 2], [2, 2, 3]], label: { show: true } },
    ],
  },
  later: {
    tooltip: { trigger: 'item' },
    polar: { radius: ['8%', '30%'], center: ['20%', '50%'] },
    angleAxis: { type: 'category', data: WARM_LABELS },
    radiusAxis: {},
    series: [
      { type: 'bar', coordinateSystem: 'polar', stack: 'p', data: [1, 2, 3, 4] },
      ...['circular', 'force'].map((layout, i) => ({
        type: 'graph', layout, left: `${40 + 30 * i}%`, width: '25%', top: '10%', bottom: '50%',
        edgeSymbol: ['none', 'arrow'], label: { show: true }, lineStyle: { curveness: 0.2 },
        data: WARM_LABELS.map((name) => ({ name, value: 1 })), links: [{ source: 'a', target: 'b' }, { source: 'b', target: 'c' }],
      })),
      { type: 'funnel', left: '40%', width: '50%', top: '55%', bottom: '5%', data: [{ name: 'x', value: 2 }, { name: 'y', value: 1 }] },
    ],
  },
};
export async function warmUp(which = 'first') {
  const echarts = await loadLibrary();
  if (!echarts) return;
  const box = el('div', { 'aria-hidden': 'true', style: { position: 'absolute', left: '-10000px', top: '0', width: '480px', height: '320px' } });
  document.body.append(box);
  try {
    const inst = echarts.init(box, null, { renderer: 'canvas' });
    inst.setOption(Object.assign({ animation: false }, WARM_OPTIONS[which]));
    dispose(inst);
  } catch (e) {
    // a failed warm-up only costs the time it would have saved
  }
  box.remove();
}

// A long paint continues in the next animation frame, and that continuation fails on a disposed
// chart. An empty chart painted at once first makes any pending continuation stand down.
function dispose(inst) {
  try {
    inst.clear();
    inst.getZr().refreshImmediately();
  } catch (e) {
    // nothing left to paint
  }
  inst.dispose();
}

const live = new Set();
const specs = new WeakMap();  // chart box → { build, narrow, exportData }
const resizer = typeof ResizeObserver === 'function'
  ? new ResizeObserver((entries) => {
    for (const e of entries) {
      const inst = window.echarts && window.echarts.getInstanceByDom(e.target);
      if (!inst || e.contentRect.width <= 0) continue;
      // Observing a box reports its size at once: a chart already drawn at that size is not
      // laid out again (a resize redraws every chart from scratch).
      if (Math.round(e.contentRect.width) === inst.getWidth() && Math.round(e.contentRect.height) === inst.getHeight()) continue;
      const spec = specs.get(e.target);
      inst.resize();
      // A box much wider or narrower than when it was drawn is drawn anew: what labels fit (cell
      // numbers, tick forms) depends on the width.
      if (spec && Math.abs(e.contentRect.width - spec.width) > spec.width * 0.1) apply(e.target, inst, spec);
    }
  })
  : null;

export function chartBox(size) {
  return el('div', { class: 'chart' + (size ? ' ' + size : ''), role: 'img' });
}

// A chart as the whole content of card c; the promise of its drawing.
export function chartIn(c, build, size) {
  const box = chartBox(size);
  c.content(box);
  return draw(box, build);
}

// Non-zero numeric values of every series: what the chart actually shows.
function countDrawn(option) {
  let points = 0, nonzero = 0;
  const visit = (v) => {
    if (Array.isArray(v)) { const last = v[v.length - 1]; if (typeof last === 'number') { points++; if (last !== 0) nonzero++; } return; }
    if (v && typeof v === 'object') { visit(v.value); return; }
    if (typeof v === 'number') { points++; if (v !== 0) nonzero++; }
  };
  const series = Array.isArray(option.series) ? option.series : option.series ? [option.series] : [];
  for (const s of series) {
    for (const d of s.data || []) visit(d);
    for (const l of s.links || []) visit(l);
  }
  return { points, nonzero };
}

// ECharts puts a formatter's answer into the page as HTML. Our formatters answer text (or lines
// of text, each optionally led by ECharts' own colour marker), and only here does it become
// HTML: every text escaped, so a name from the data can never become markup.
function tooltipHtml(answer, encode) {
  const lines = Array.isArray(answer) ? answer : [answer];
  return lines.map((l) => {
    if (l && typeof l === 'object') return (l.marker || '') + encode(String(l.text));
    return encode(l === null || l === undefined ? '' : String(l));
  }).join('<br>');
}
function safeTooltip(tooltip, encode) {
  if (!tooltip || typeof tooltip.formatter !== 'function') return tooltip;
  const own = tooltip.formatter;
  return Object.assign({}, tooltip, { formatter: (p) => tooltipHtml(own(p), encode) });
}

// Hooks of other modules (notes on time axes, drill-down clicks): decorate(opt, option) may add
// to the option of every chart before it is drawn and answers how many marks it added;
// click(inst, spec, event) hears clicks anywhere on a chart.
const hooks = [];
export function addChartHook(hook) { hooks.push(hook); }
// Redraws every live chart (a hook's data changed).
export function redrawAll() { restyleAll(); }

// The option of a builder in the present theme and width, with the app's common parts.
function fullOption(build, echarts) {
  const option = typeof build === 'function' ? build() : build;
  const base = {
    backgroundColor: 'transparent',
    color: PALETTE,
    textStyle: { color: T.text, fontFamily: 'Inter, "Segoe UI", Arial, sans-serif' },
    // No entry animation: a report is read at once, and it is drawn in one frame.
    animation: false,
    tooltip: {
      trigger: 'axis', backgroundColor: T.tipBg, borderColor: T.tipBorder, textStyle: { color: T.strong }, confine: true,
      valueFormatter: (v) => fmtNum(v, 2),
    },
    legend: { top: 0, textStyle: { color: T.text }, itemWidth: 12, itemHeight: 8, type: 'scroll', pageTextStyle: { color: T.text }, pageIconColor: T.text },
    grid: { left: 8, right: 18, top: 34, bottom: 8, containLabel: true },
  };
  const opt = Object.assign({}, base, option);
  delete opt.exportData;
  delete opt.timeSpans;
  delete opt.onItemClick;
  if (option.tooltip) opt.tooltip = Object.assign({}, base.tooltip, option.tooltip);
  if (option.legend) opt.legend = Object.assign({}, base.legend, option.legend);
  else if (option.legend === undefined && !(Array.isArray(option.series) && option.series.length > 1)) opt.legend = { show: false };
  let marks = 0;
  for (const h of hooks) if (h.decorate) marks += h.decorate(opt, option) || 0;
  opt.tooltip = safeTooltip(opt.tooltip, echarts.format.encodeHTML);
  return { opt, exportData: option.exportData || null, marks, timeSpans: option.timeSpans || null, onItemClick: option.onItemClick || null };
}

function apply(box, inst, spec) {
  const width = box.clientWidth || 800;
  spec.width = width;
  spec.narrow = width < NARROW;
  env = { narrow: spec.narrow, width };
  const { opt, exportData, marks, timeSpans, onItemClick } = fullOption(spec.build, window.echarts);
  env = { narrow: false, width: 800 };
  spec.exportData = exportData || (() => exportFromOption(opt));
  Object.assign(spec, { timeSpans, onItemClick });
  if (marks) box.dataset.marks = String(marks); else delete box.dataset.marks;
  if (timeSpans) box.dataset.time = '1'; else delete box.dataset.time;
  const drawn = countDrawn(opt);
  box.dataset.points = String(drawn.points);
  box.dataset.nonzero = String(drawn.nonzero);
  inst.setOption(opt, true);
  return opt;
}

// Draws a builder's option into the box; resolves when ECharts reports the first full render.
export async function draw(box, build) {
  const echarts = await loadLibrary();
  if (!echarts) {
    box.replaceChildren(el('div', { class: 'state error', text: 'Библиотека графиков не загрузилась' }));
    return;
  }
  let inst = echarts.getInstanceByDom(box);
  if (!inst) {
    inst = echarts.init(box, null, { renderer: 'canvas' });
    live.add(inst);
    const chart = inst;
    chart.on('click', (p) => { const sp = specs.get(box); if (sp && sp.onItemClick) sp.onItemClick(p); });
    chart.getZr().on('click', (e) => { const sp = specs.get(box); if (sp) for (const h of hooks) if (h.click) h.click(chart, sp, e); });
    chart.getZr().on('mousemove', (e) => { const sp = specs.get(box); if (sp) for (const h of hooks) if (h.hover) h.hover(chart, sp, e); });
    if (resizer) resizer.observe(box);
  }
  const spec = { build, narrow: false, width: 0, exportData: null };
  specs.set(box, spec);
  await new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      inst.off('finished', finish);
      resolve();
    };
    inst.on('finished', finish);
    apply(box, inst, spec);
    setTimeout(finish, 2500);
  });
}

// Redraws every live chart in the present theme (after a switch, and around printing).
function restyleAll() {
  for (const inst of live) {
    const box = inst.getDom();
    const spec = box && specs.get(box);
    if (!spec) continue;
    apply(box, inst, spec);
    inst.getZr().refreshImmediately();
  }
}
onThemeChange((name) => { T = THEMES[name] || THEMES.dark; restyleAll(); });
// Paper is white: charts print in the light colours, and come back after.
window.addEventListener('beforeprint', () => { if (T !== THEMES.light) { T = THEMES.light; restyleAll(); } });
window.addEventListener('afterprint', () => { const t = THEMES[currentTheme()]; if (T !== t) { T = t; restyleAll(); } });

export function disposeAll() {
  for (const inst of live) {
    if (resizer) { const dom = inst.getDom(); if (dom) resizer.unobserve(dom); }
    dispose(inst);
  }
  live.clear();
}

// ---- what a card exports of its chart --------------------------------------------------------

// {columns, rows} of the chart in the box: its category rows, pie slices, heat-map cells or
// graph links, with the values as numbers.
export function chartData(box) {
  const spec = specs.get(box);
  return spec && spec.exportData ? spec.exportData() : null;
}

function exportFromOption(opt) {
  const series = (Array.isArray(opt.series) ? opt.series : [opt.series]).filter(Boolean);
  if (!series.length) return null;
  const s0 = series[0];
  if (s0.type === 'pie' || s0.type === 'funnel') {
    return { columns: ['Название', s0.name || 'Значение'], rows: (s0.data || []).map((d) => [d.name, d.value]) };
  }
  if (s0.type === 'graph') {
    return { columns: ['Откуда', 'Куда', 'Значение'], rows: (s0.links || []).map((l) => [l.source, l.target, l.value]) };
  }
  const axes = (a) => (Array.isArray(a) ? a : a ? [a] : []);
  if (s0.type === 'heatmap') {
    const x = axes(opt.xAxis)[0] || {}, y = axes(opt.yAxis)[0] || {};
    return { columns: ['Строка', 'Столбец', 'Значение'], rows: (s0.data || []).map((d) => [(y.data || [])[d[1]], (x.data || [])[d[0]], d[2]]) };
  }
  const cat = [...axes(opt.xAxis), ...axes(opt.yAxis), ...axes(opt.angleAxis)].find((a) => a.type === 'category');
  if (!cat) return null;
  const labels = cat.data || [];
  const value = (d) => (d && typeof d === 'object' && !Array.isArray(d) ? d.value : d);
  return {
    columns: ['', ...series.map((s) => s.name || '')],
    rows: labels.map((l, i) => [l, ...series.map((s) => { const v = value((s.data || [])[i]); return isNum(v) ? v : null; })]),
  };
}

export function chartPng(box) {
  const inst = window.echarts && window.echarts.getInstanceByDom(box);
  return inst ? inst.getDataURL({ type: 'png', pixelRatio: 2, backgroundColor: T.paper }) : null;
}

// The chart as a picture that says what it shows: its title above, then the section, site and
// period, on the chart's own background.
export async function chartPngTitled(box, lines) {
  const url = chartPng(box);
  if (!url) return null;
  const img = new Image();
  await new Promise((resolve, reject) => { img.onload = resolve; img.onerror = reject; img.src = url; });
  const ratio = 2, pad = 12 * ratio, line = 20 * ratio;
  const canvas = document.createElement('canvas');
  canvas.width = img.width;
  canvas.height = img.height + pad * 2 + line * lines.length;
  const g = canvas.getContext('2d');
  g.fillStyle = T.paper;
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = T.text;
  g.textBaseline = 'top';
  lines.forEach((text, i) => {
    g.font = `${i === 0 ? 700 : 400} ${(i === 0 ? 15 : 12) * ratio}px Inter, "Segoe UI", Arial, sans-serif`;
    g.fillText(String(text), pad, pad + i * line, canvas.width - pad * 2);
  });
  g.drawImage(img, 0, pad * 2 + line * lines.length - pad);
  return canvas.toDataURL('image/png');
}

// ---- option builders ---------------------------------------------------------------------------

const axisLabel = () => ({ color: T.text, hideOverlap: true });
export function catAxis(labels, extra) {
  return Object.assign({
    type: 'category', data: labels, axisLine: { lineStyle: { color: T.axis } }, axisTick: { show: false },
    axisLabel: axisLabel(),
  }, extra || {});
}
// Counts take whole ticks only: small data never shows 0, 1, 1, 2, 2. Narrow charts write
// thousands short ("20 тыс."), so that neighbouring ticks never run together.
export function valAxis(extra) {
  const narrow = env.narrow;
  const label = { color: T.text, hideOverlap: true, formatter: (v) => (narrow ? fmtCompact(v) : fmtNum(v, 2)) };
  const a = Object.assign({ type: 'value', minInterval: 1, splitLine: { lineStyle: { color: T.split } }, axisLabel: label }, extra || {});
  if (extra && extra.axisLabel) a.axisLabel = Object.assign(label, extra.axisLabel);
  return a;
}
export const pctAxis = (extra) => valAxis(Object.assign({ minInterval: 0, axisLabel: { formatter: (v) => fmtNum(v) + NB + '%' } }, extra || {}));

function change(cur, prev) {
  if (!isNum(cur) || !isNum(prev)) return '';
  if (prev === 0) return cur === 0 ? ' (без изменений)' : ' (пред. 0)';
  const d = (cur - prev) * 100 / prev;
  return ` (пред. ${fmtNum(prev, 2)}, ${d > 0 ? '+' : ''}${fmtPct(d)})`;
}

// The days each category of a time axis covers, [from, to] as YYYY-MM-DD, read from its full
// labels ("ДД.ММ.ГГГГ", "ДД.ММ.ГГГГ – ДД.ММ.ГГГГ" or "YYYY-MM-DD"); null for any other axis.
const RU_DAY = /^(\d{2})\.(\d{2})\.(\d{4})$/;
const isoOf = (t) => { const m = RU_DAY.exec(t); return m ? `${m[3]}-${m[2]}-${m[1]}` : /^\d{4}-\d{2}-\d{2}$/.test(t) ? t : null; };
export function timeSpansOf(labels) {
  if (!labels || !labels.length) return null;
  const spans = [];
  for (const l of labels) {
    const parts = String(l).split(' – ').map(isoOf);
    if (parts.length > 2 || parts.some((p) => !p)) return null;
    spans.push([parts[0], parts[parts.length - 1]]);
  }
  return spans;
}

// Bars or lines over category labels. series: [{name, data, type?, stack?, color?, area?,
// prev?}] where prev is the same series over the previous period, drawn dashed, with the change
// in the tooltip. opts: horizontal, dataZoom, fullLabels (tooltip and CSV), prevLabels,
// valueFmt, yAxis, xAxis.
export function categoryOption(labels, series, opts = {}) {
  const horizontal = !!opts.horizontal;
  const vf = opts.valueFmt || ((v) => fmtNum(v, 2));
  const full = opts.fullLabels || labels;
  const out = {
    xAxis: horizontal ? valAxis({ splitNumber: env.narrow ? 2 : 4, axisLabel: { alignMaxLabel: 'right' } }) : catAxis(labels, opts.xAxis),
    yAxis: horizontal
      // Short names wrap onto a second line instead of losing their end; long ones (routes)
      // are cut, their whole text in the tooltip.
      ? catAxis(labels, { inverse: true, axisLabel: Object.assign(axisLabel(), { width: env.narrow ? 110 : 170, overflow: labels.every((l) => String(l).length <= 34) ? 'break' : 'truncate', lineHeight: 14 }) })
      : (opts.yAxis || valAxis()),
    series: [],
  };
  const prevOf = new Map();
  for (const s of series) {
    const main = {
      name: s.name,
      type: s.type || 'bar',
      data: s.data,
      stack: s.stack,
      smooth: s.type === 'line' ? 0.25 : undefined,
      showSymbol: s.type === 'line' ? labels.length < 40 : undefined,
      symbolSize: 6,
      barMaxWidth: 34,
      yAxisIndex: s.yAxisIndex,
      itemStyle: Object.assign({ color: s.color, borderRadius: s.stack ? 0 : (horizontal ? [0, 6, 6, 0] : [6, 6, 0, 0]) }, s.itemStyle || {}),
      lineStyle: s.type === 'line' ? { width: 2.5, color: s.color } : undefined,
      areaStyle: s.area ? { opacity: 0.12 } : undefined,
      markPoint: s.markPoint,
      emphasis: { focus: 'series' },
    };
    out.series.push(main);
    if (s.prev) {
      prevOf.set(s.name, s.prev);
      out.series.push({
        name: `${s.name} · пред. период`, type: 'line', data: s.prev, yAxisIndex: s.yAxisIndex, showSymbol: false,
        smooth: 0.25, lineStyle: { type: 'dashed', width: 1.8, color: s.color, opacity: 0.9 }, itemStyle: { color: s.color },
        emphasis: { focus: 'series' }, z: 3,
      });
    }
  }
  const isPrev = (p) => / · пред\. период$/.test(p.seriesName) && prevOf.has(p.seriesName.replace(/ · пред\. период$/, ''));
  out.tooltip = {
    trigger: 'axis',
    axisPointer: { type: horizontal ? 'shadow' : 'line' },
    formatter: (params) => {
      const ps = Array.isArray(params) ? params : [params];
      if (!ps.length) return '';
      const i = ps[0].dataIndex;
      const head = opts.prevLabels && opts.prevLabels[i] ? `${full[i]} · пред. ${opts.prevLabels[i]}` : String(full[i]);
      const lines = [head];
      for (const p of ps) {
        if (isPrev(p)) continue;
        const v = Array.isArray(p.value) ? p.value[p.value.length - 1] : p.value;
        const prev = prevOf.get(p.seriesName);
        lines.push({ marker: p.marker, text: `${p.seriesName}: ${vf(v)}${prev ? change(v, prev[i]) : ''}` });
      }
      return lines;
    },
  };
  if (opts.dataZoom && labels.length > 45) {
    out.dataZoom = [{ type: 'inside' }, {
      type: 'slider', height: 16, bottom: 4, borderColor: 'transparent', textStyle: { color: T.text },
      backgroundColor: T.zoom, labelFormatter: (_, v) => v,
    }];
    out.grid = { left: 8, right: 18, top: 34, bottom: 30, containLabel: true };
  }
  if (!horizontal) out.timeSpans = timeSpansOf(full);
  out.exportData = () => ({
    columns: ['', ...out.series.map((s) => s.name)],
    rows: full.map((l, i) => [l, ...out.series.map((s) => {
      const d = (s.data || [])[i];
      const v = d && typeof d === 'object' && !Array.isArray(d) ? d.value : d;
      return isNum(v) ? v : null;
    })]),
  });
  return out;
}

export function pieOption(items, opts = {}) {
  const vf = opts.valueFmt || fmtInt;
  return {
    tooltip: { trigger: 'item', formatter: (p) => `${p.name}: ${vf(p.value)} (${fmtPct(p.percent)})` },
    legend: { bottom: 0, top: 'auto' },
    series: [{
      type: 'pie',
      name: opts.name || 'Значение',
      radius: opts.radius || ['46%', '72%'],
      center: ['50%', '46%'],
      itemStyle: { borderColor: T.paper, borderWidth: 2, borderRadius: 6 },
      label: { position: 'inside', color: T.onColor, fontWeight: 700, formatter: (p) => fmtNum(Math.round(p.percent)) + NB + '%' },
      labelLine: { show: false },
      minShowLabelAngle: 12,
      data: items.map((i) => ({ name: i.name, value: i.value, itemStyle: i.color ? { color: i.color } : undefined })),
    }],
  };
}

// values: [[xIndex, yIndex, value], ...]. Cell numbers are shown only where they fit.
export function heatOption(xLabels, yLabels, values, opts = {}) {
  let max = 0;
  for (const v of values) if (v[2] > max) max = v[2];
  const f = opts.fmt || fmtInt;
  const widest = values.reduce((w, v) => Math.max(w, f(v[2]).length), 1);
  const cellWidth = (env.width - (env.narrow ? 70 : 110)) / Math.max(1, xLabels.length);
  const labels = !!opts.labels && widest * 6.6 + 4 <= cellWidth;
  const full = (labelsOf, i) => (opts.fullLabels && opts.fullLabels[labelsOf] ? opts.fullLabels[labelsOf][i] : (labelsOf === 'x' ? xLabels : yLabels)[i]);
  return {
    tooltip: { trigger: 'item', formatter: (p) => `${full('y', p.value[1])} · ${full('x', p.value[0])}: ${f(p.value[2])}${opts.unit || ''}` },
    grid: { left: 8, right: 18, top: 10, bottom: 46, containLabel: true },
    xAxis: catAxis(xLabels, { splitArea: { show: false } }),
    yAxis: catAxis(yLabels, { inverse: !!opts.inverseY }),
    visualMap: {
      min: 0, max: Math.max(1, max), calculable: false, orient: 'horizontal', left: 'center', bottom: 0,
      itemHeight: 120, itemWidth: 10, textStyle: { color: T.text }, formatter: (v) => f(v),
      inRange: { color: T.heat },
    },
    series: [{
      type: 'heatmap', name: opts.name || 'Значение', progressive: 0,
      // On the dark theme the brightest cells take dark digits.
      data: labels ? values.map((v) => ({ value: v, label: { color: T === THEMES.dark && v[2] > max * 0.5 ? T.onColor : T.strong } })) : values,
      label: { show: labels, color: T.strong, fontSize: 10, formatter: (p) => f(p.value[2]) },
      itemStyle: { borderColor: T.cellBorder, borderWidth: 1, borderRadius: 3 },
    }],
    exportData: () => ({
      columns: [opts.yName || 'Строка', opts.xName || 'Столбец', opts.name || 'Значение'],
      rows: values.map((v) => [full('y', v[1]), full('x', v[0]), v[2]]),
    }),
  };
}

// Directed graph; links naming a node that is not in the list are left out (ECharts cannot draw them).
export function graphOption(nodes, links, opts = {}) {
  const ids = new Set(nodes.map((n) => n.id));
  const names = new Map(nodes.map((n) => [n.id, n.name]));
  const cats = opts.categories || [];
  const max = Math.max(1, ...nodes.map((n) => n.value || 0));
  const kept = links.filter((l) => ids.has(l.source) && ids.has(l.target));
  const vf = opts.valueFmt || fmtInt;
  return {
    tooltip: {
      trigger: 'item',
      formatter: (p) => (p.dataType === 'edge'
        ? `${names.get(p.data.source)} → ${names.get(p.data.target)}: ${vf(p.data.value)}`
        : `${p.name}: ${vf(p.value)}`),
    },
    legend: cats.length ? { data: cats.map((c) => c.name), bottom: 0, top: 'auto' } : { show: false },
    series: [{
      type: 'graph',
      layout: opts.layout || 'circular',
      // room on the right for the labels of the outermost nodes
      left: '6%', right: env.narrow ? '26%' : '14%', top: '8%', bottom: cats.length ? '14%' : '8%',
      circular: { rotateLabel: false },
      force: { repulsion: env.narrow ? 160 : 260, edgeLength: env.narrow ? [40, 100] : [60, 160] },
      roam: true,
      draggable: true,
      edgeSymbol: ['none', 'arrow'],
      edgeSymbolSize: 8,
      label: { show: true, color: T.strong, fontSize: 11, position: 'right', width: env.narrow ? 80 : 130, overflow: 'break', lineHeight: 13 },
      lineStyle: { color: 'source', opacity: 0.55, curveness: opts.curveness === undefined ? 0.22 : opts.curveness },
      categories: cats,
      data: nodes.map((n) => Object.assign({}, n, { symbolSize: 12 + 30 * Math.sqrt((n.value || 0) / max) })),
      links: kept.map((l) => {
        const w = 1 + 6 * Math.sqrt((l.value || 0) / max);
        return Object.assign({}, l, { lineStyle: { width: Math.min(8, w) } });
      }),
      emphasis: { focus: 'adjacency', lineStyle: { width: 4 } },
    }],
    exportData: () => ({
      columns: ['Откуда', 'Куда', opts.valueName || 'Значение'],
      rows: kept.map((l) => [names.get(l.source), names.get(l.target), l.value]),
    }),
  };
}

export function funnelOption(items, opts = {}) {
  return {
    tooltip: { trigger: 'item', formatter: (p) => `${p.name}: ${fmtInt(p.value)}` },
    legend: { show: false },
    series: [{
      type: 'funnel', name: opts.name || 'Визиты', left: '8%', right: '8%', top: 10, bottom: 10, minSize: '8%', sort: 'none', gap: 3,
      label: {
        position: 'inside', color: T.onColor, fontWeight: 700, width: env.narrow ? 200 : 320, overflow: 'truncate',
        lineHeight: 15, formatter: (p) => `${p.name}\n${fmtInt(p.value)}`,
      },
      itemStyle: { borderColor: 'transparent' },
      data: items.map((i, k) => ({ name: i.name, value: i.value, itemStyle: { color: PALETTE[k % PALETTE.length] } })),
    }],
  };
}
