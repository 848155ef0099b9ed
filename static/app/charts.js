// ECharts on the app's dark glass: one theme, one registry of live charts, small option builders.
import { el, fmtInt } from './ui.js';

export const PALETTE = ['#35d5df', '#58e6a6', '#a98bff', '#ffc56b', '#ff8e8e', '#5b9dff', '#f78fd1', '#9be36c', '#7fd3ff', '#ffd98e'];
export const GENDER_COLOR = { m: '#5b9dff', f: '#f78fd1', u: '#90a9b4', unknown: '#90a9b4' };
const TEXT = '#90a9b4';
const AXIS = 'rgba(255,255,255,.14)';
const SPLIT = 'rgba(255,255,255,.06)';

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

// The first chart of a page pays for compiling the library's drawing code. Drawing one small
// hidden chart of every kind while the first report is still on its way moves that cost out of
// the time the user waits for.
export async function warmUp() {
  const echarts = await loadLibrary();
  if (!echarts) return;
  const box = el('div', { 'aria-hidden': 'true', style: { position: 'absolute', left: '-10000px', top: '0', width: '480px', height: '320px' } });
  document.body.append(box);
  try {
    const labels = ['a', 'b', 'c', 'd'];
    const inst = echarts.init(box, null, { renderer: 'canvas' });
    inst.setOption({
      animation: false,
      legend: {}, tooltip: { trigger: 'axis' },
      grid: [{ left: 8, right: '55%', top: 30, bottom: 30, containLabel: true }, { left: '55%', right: 8, top: 30, bottom: 30, containLabel: true }],
      xAxis: [{ type: 'category', data: labels, gridIndex: 0, axisLabel: { hideOverlap: true } }, { type: 'category', data: labels, gridIndex: 1 }],
      yAxis: [{ type: 'value', gridIndex: 0 }, { type: 'category', data: labels, gridIndex: 1 }],
      dataZoom: [{ type: 'inside', xAxisIndex: 0 }, { type: 'slider', xAxisIndex: 0 }],
      visualMap: { min: 0, max: 4, seriesIndex: 3, orient: 'horizontal' },
      series: [
        { type: 'bar', data: [1, 2, 3, 4], stack: 's' },
        { type: 'line', data: [2, 1, 4, 3], smooth: 0.25, areaStyle: {} },
        { type: 'pie', radius: ['20%', '30%'], data: [{ name: 'x', value: 1 }, { name: 'y', value: 2 }] },
        { type: 'heatmap', xAxisIndex: 1, yAxisIndex: 1, data: [[0, 0, 1], [1, 1, 2], [2, 2, 3]], label: { show: true } },
      ],
    });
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
const resizer = typeof ResizeObserver === 'function'
  ? new ResizeObserver((entries) => {
    for (const e of entries) {
      const inst = window.echarts && window.echarts.getInstanceByDom(e.target);
      if (inst && e.contentRect.width > 0) inst.resize();
    }
  })
  : null;

export function chartBox(size) {
  return el('div', { class: 'chart' + (size ? ' ' + size : ''), role: 'img' });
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

// Draws the option into the box; resolves when ECharts reports the first full render.
export async function draw(box, option) {
  const echarts = await loadLibrary();
  if (!echarts) {
    box.replaceChildren(el('div', { class: 'state error', text: 'Библиотека графиков не загрузилась' }));
    return;
  }
  let inst = echarts.getInstanceByDom(box);
  if (!inst) {
    inst = echarts.init(box, null, { renderer: 'canvas' });
    live.add(inst);
    if (resizer) resizer.observe(box);
  }
  const base = {
    backgroundColor: 'transparent',
    color: PALETTE,
    textStyle: { color: TEXT, fontFamily: 'Inter, "Segoe UI", Arial, sans-serif' },
    // No entry animation: a report is read at once, and it is drawn in one frame.
    animation: false,
    tooltip: { trigger: 'axis', backgroundColor: 'rgba(8,20,31,.95)', borderColor: 'rgba(82,209,216,.35)', textStyle: { color: '#eaf7fb' }, confine: true },
    legend: { top: 0, textStyle: { color: TEXT }, itemWidth: 12, itemHeight: 8, type: 'scroll', pageTextStyle: { color: TEXT } },
    grid: { left: 8, right: 14, top: 34, bottom: 8, containLabel: true },
  };
  const opt = Object.assign({}, base, option);
  if (option.tooltip) opt.tooltip = Object.assign({}, base.tooltip, option.tooltip);
  if (option.legend) opt.legend = Object.assign({}, base.legend, option.legend);
  else if (option.legend === undefined && !(Array.isArray(option.series) && option.series.length > 1)) opt.legend = { show: false };
  opt.tooltip = safeTooltip(opt.tooltip, echarts.format.encodeHTML);
  const drawn = countDrawn(opt);
  box.dataset.points = String(drawn.points);
  box.dataset.nonzero = String(drawn.nonzero);
  await new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      inst.off('finished', finish);
      resolve();
    };
    inst.on('finished', finish);
    inst.setOption(opt, true);
    setTimeout(finish, 2500);
  });
}

export function disposeAll() {
  for (const inst of live) {
    if (resizer) { const dom = inst.getDom(); if (dom) resizer.unobserve(dom); }
    dispose(inst);
  }
  live.clear();
}

const axisLabel = { color: TEXT, hideOverlap: true };
export function catAxis(labels, extra) {
  return Object.assign({ type: 'category', data: labels, axisLine: { lineStyle: { color: AXIS } }, axisTick: { show: false }, axisLabel }, extra || {});
}
export function valAxis(extra) {
  return Object.assign({ type: 'value', splitLine: { lineStyle: { color: SPLIT } }, axisLabel: { color: TEXT, formatter: (v) => fmtInt(v) } }, extra || {});
}

// Bars or lines over category labels. series: [{name, data, type?, stack?, color?, area?}]
export function categoryOption(labels, series, opts = {}) {
  const horizontal = !!opts.horizontal;
  const out = {
    xAxis: horizontal ? valAxis({ splitNumber: 3 }) : catAxis(labels, opts.xAxis),
    yAxis: horizontal ? catAxis(labels, { inverse: true, axisLabel: Object.assign({}, axisLabel, { width: 170, overflow: 'truncate' }) }) : valAxis(opts.yAxis),
    series: series.map((s) => ({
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
    })),
  };
  if (opts.dataZoom && labels.length > 45) {
    out.dataZoom = [{ type: 'inside' }, { type: 'slider', height: 16, bottom: 4, borderColor: 'transparent', textStyle: { color: TEXT } }];
    out.grid = { left: 8, right: 14, top: 34, bottom: 30, containLabel: true };
  }
  if (horizontal) out.tooltip = { trigger: 'axis', axisPointer: { type: 'shadow' } };
  return out;
}

export function pieOption(items, opts = {}) {
  return {
    tooltip: { trigger: 'item', formatter: (p) => `${p.name}: ${fmtInt(p.value)} (${p.percent.toLocaleString('ru-RU')} %)` },
    legend: { bottom: 0, top: 'auto' },
    series: [{
      type: 'pie',
      radius: opts.radius || ['46%', '72%'],
      center: ['50%', '46%'],
      itemStyle: { borderColor: '#0b1a28', borderWidth: 2, borderRadius: 6 },
      label: { position: 'inside', color: '#031016', fontWeight: 700, formatter: (p) => Math.round(p.percent) + ' %' },
      labelLine: { show: false },
      minShowLabelAngle: 12,
      data: items.map((i) => ({ name: i.name, value: i.value, itemStyle: i.color ? { color: i.color } : undefined })),
    }],
  };
}

// values: [[xIndex, yIndex, value], ...]
export function heatOption(xLabels, yLabels, values, opts = {}) {
  let max = 0;
  for (const v of values) if (v[2] > max) max = v[2];
  return {
    tooltip: { trigger: 'item', formatter: (p) => `${yLabels[p.value[1]]} · ${xLabels[p.value[0]]}: ${opts.fmt ? opts.fmt(p.value[2]) : fmtInt(p.value[2])}` },
    grid: { left: 8, right: 14, top: 10, bottom: 46, containLabel: true },
    xAxis: catAxis(xLabels, { splitArea: { show: false } }),
    yAxis: catAxis(yLabels, { inverse: !!opts.inverseY }),
    visualMap: {
      min: 0, max: Math.max(1, max), calculable: false, orient: 'horizontal', left: 'center', bottom: 0,
      itemHeight: 120, itemWidth: 10, textStyle: { color: TEXT },
      inRange: { color: ['rgba(53,213,223,.06)', '#1f8f9c', '#35d5df', '#58e6a6', '#ffc56b'] },
    },
    series: [{
      type: 'heatmap', data: values, progressive: 0,
      label: { show: !!opts.labels, color: '#eaf7fb', fontSize: 10, formatter: (p) => (opts.fmt ? opts.fmt(p.value[2]) : p.value[2]) },
      itemStyle: { borderColor: 'rgba(7,16,25,.9)', borderWidth: 1, borderRadius: 3 },
    }],
  };
}

// Directed graph; links naming a node that is not in the list are left out (ECharts cannot draw them).
export function graphOption(nodes, links, opts = {}) {
  const ids = new Set(nodes.map((n) => n.id));
  const cats = opts.categories || [];
  const max = Math.max(1, ...nodes.map((n) => n.value || 0));
  return {
    tooltip: { trigger: 'item', formatter: (p) => (p.dataType === 'edge' ? `${p.data.source} → ${p.data.target}: ${fmtInt(p.data.value)}` : `${p.name}: ${fmtInt(p.value)}`) },
    legend: cats.length ? { data: cats.map((c) => c.name), bottom: 0, top: 'auto' } : { show: false },
    series: [{
      type: 'graph',
      layout: opts.layout || 'circular',
      circular: { rotateLabel: false },
      force: { repulsion: 260, edgeLength: [60, 160] },
      roam: true,
      draggable: true,
      edgeSymbol: ['none', 'arrow'],
      edgeSymbolSize: 8,
      label: { show: true, color: '#eaf7fb', fontSize: 11, position: 'right', width: 130, overflow: 'truncate' },
      lineStyle: { color: 'source', opacity: 0.55, curveness: opts.curveness === undefined ? 0.22 : opts.curveness },
      categories: cats,
      data: nodes.map((n) => Object.assign({}, n, { symbolSize: 12 + 30 * Math.sqrt((n.value || 0) / max) })),
      links: links.filter((l) => ids.has(l.source) && ids.has(l.target)).map((l) => {
        const w = 1 + 6 * Math.sqrt((l.value || 0) / max);
        return Object.assign({}, l, { lineStyle: { width: Math.min(8, w) } });
      }),
      emphasis: { focus: 'adjacency', lineStyle: { width: 4 } },
    }],
  };
}

export function funnelOption(items) {
  return {
    tooltip: { trigger: 'item', formatter: (p) => `${p.name}: ${fmtInt(p.value)}` },
    legend: { show: false },
    series: [{
      type: 'funnel', left: '8%', right: '8%', top: 10, bottom: 10, minSize: '8%', sort: 'none', gap: 3,
      label: { position: 'inside', color: '#031016', fontWeight: 700, formatter: (p) => `${p.name}: ${fmtInt(p.value)}` },
      itemStyle: { borderColor: 'transparent' },
      data: items.map((i, k) => ({ name: i.name, value: i.value, itemStyle: { color: PALETTE[k % PALETTE.length] } })),
    }],
  };
}
