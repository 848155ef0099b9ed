// Names from an imported file reach chart tooltips as text: a site, zone or camera named like
// markup is shown literally and never becomes an element of the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, importText, openAt, openSection } from '../lib.mjs';

const SITE = '<img src=x onerror=window.__xss=1>ТЦ';
const ENTRY = 'Вход <img src=x onerror=window.__xss=2>';
const ZONE = '<svg onload=window.__xss=3>Атриум';
const EXIT = 'Выход<img src=x onerror=window.__xss=4>';
const HEADER = 'ДатаВремя;Пол;Возраст;Объект;Источник;Зона;Тип события;Код посетителя;Код группы;Длительность;Качество данных';

// Three days, four visitors, one of them back on the third day, a pair that came together.
function hostileCsv() {
  const rows = [];
  const visit = (day, hour, who, group, gender, age) => {
    rows.push(`2026-05-${day} ${hour}:00:00;${gender};${age};${SITE};${ENTRY};${ENTRY};вход;${who};${group};600;0,9`);
    rows.push(`2026-05-${day} ${hour}:04:00;${gender};${age};${SITE};${ZONE};${ZONE};зона;${who};${group};600;0,8`);
    rows.push(`2026-05-${day} ${hour}:09:00;${gender};${age};${SITE};${EXIT};${EXIT};выход;${who};${group};600;0,85`);
  };
  visit(10, 10, 'x1', 'g1', 'женщина', 34);
  visit(10, 10, 'x2', 'g1', 'мужчина', 36);
  visit(11, 12, 'x3', '', 'женщина', 22);
  visit(12, 15, 'x1', '', 'женщина', 34);
  visit(12, 16, 'x4', '', 'мужчина', 51);
  return [HEADER, ...rows].join('\n') + '\n';
}

let browser, page;
before(async () => {
  ({ browser, page } = await signedIn('mall'));
  const res = await importText(page, 'hostile.csv', hostileCsv());
  assert.equal(res.ok, true, JSON.stringify(res));
  assert.equal(res.rows_ok, 15);
});
after(async () => { if (browser) await browser.close(); });

// Shows the tooltip of every data item of every chart of the section, through ECharts' own
// action (as a pointer would), and reports what the tooltips held.
function hoverEveryChart() {
  return page.evaluate(async () => {
    const out = { kinds: new Set(), shown: 0, literal: 0, injected: 0 };
    for (const box of document.querySelectorAll('#section .chart')) {
      const inst = window.echarts.getInstanceByDom(box);
      if (!inst) continue;
      const series = inst.getOption().series || [];
      const tips = [];
      series.forEach((s, seriesIndex) => {
        const n = Math.min((s.data || []).length, 40);
        for (let dataIndex = 0; dataIndex < n; dataIndex++) tips.push({ seriesIndex, dataIndex, kind: s.type });
        (s.links || []).slice(0, 40).forEach((_, dataIndex) => tips.push({ seriesIndex, dataIndex, dataType: 'edge', kind: s.type + '-edge' }));
      });
      for (const t of tips) {
        inst.dispatchAction({ type: 'showTip', seriesIndex: t.seriesIndex, dataIndex: t.dataIndex, dataType: t.dataType });
        const text = box.textContent;
        if (text) { out.shown++; out.kinds.add(t.kind); }
        if (text.includes('<img') || text.includes('<svg')) out.literal++;
        out.injected += box.querySelectorAll('img, svg, b').length;
      }
      inst.dispatchAction({ type: 'hideTip' });
    }
    await new Promise((r) => setTimeout(r, 300));  // an injected image fails to load after a moment
    return { kinds: [...out.kinds], shown: out.shown, literal: out.literal, injected: out.injected, xss: window.__xss || null };
  });
}

test('tooltips of every chart kind show hostile names as text', async () => {
  await openAt(page, 'site=__all__&date_from=2026-05-10&date_to=2026-05-12', 'overview');
  const kinds = new Set();
  let literal = 0;
  for (const section of ['overview', 'dynamics', 'zones', 'groups', 'retention', 'visitors']) {
    await openSection(page, section);
    const r = await hoverEveryChart();
    assert.equal(r.injected, 0, `${section}: markup from the data became elements`);
    assert.equal(r.xss, null, `${section}: a handler from the data ran`);
    r.kinds.forEach((k) => kinds.add(k));
    literal += r.literal;
  }
  for (const k of ['bar', 'line', 'pie', 'heatmap', 'graph', 'graph-edge', 'funnel']) assert.ok(kinds.has(k), `no ${k} tooltip was shown: ${[...kinds]}`);
  assert.ok(literal > 0, 'the hostile names were never shown in a tooltip');
});
