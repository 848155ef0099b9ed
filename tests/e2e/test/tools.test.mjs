// The analyst's tools on a crafted store of two years: drill-down from a day, a site and a zone
// and back, a comparison with the same days a year before (and a base the store has nothing
// for), a note that outlives a scenario switch and an import and is marked on every time chart,
// the section workbook read back, and the data-health card's gap and silent camera.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import ExcelJS from 'exceljs';
import { signedIn, importText, openAt, openSection, waitReady, renderNo, apiGet, digits, kpiText } from '../lib.mjs';

const HEADER = 'ДатаВремя;Пол;Возраст;Объект;Источник;Зона;Тип события;Код посетителя;Код группы;Длительность;Качество данных';
const row = (dt, site, zone, who) => `${dt};женщина;30;${site};${zone};${zone};;${who};;;0,9`;
// 10–16 May 2026: each day one visit at Север through Вход → Атриум → Касса (no Вход on the 13th,
// no Касса after the 12th) and one at Юг through Вход → Выход; 10–12 May 2025: one visitor at
// Север, once a day.
function crafted() {
  const lines = [HEADER];
  for (let d = 10; d <= 16; d++) {
    const day = `2026-05-${d}`;
    if (d !== 13) lines.push(row(`${day} 10:00:00`, 'Север', 'Вход', `a${d}`));
    lines.push(row(`${day} 10:05:00`, 'Север', 'Атриум', `a${d}`));
    if (d <= 12) lines.push(row(`${day} 10:10:00`, 'Север', 'Касса', `a${d}`));
    lines.push(row(`${day} 11:00:00`, 'Юг', 'Вход', `b${d}`));
    lines.push(row(`${day} 11:20:00`, 'Юг', 'Выход', `b${d}`));
  }
  for (let d = 10; d <= 12; d++) lines.push(row(`2025-05-${d} 10:00:00`, 'Север', 'Вход', 'c'));
  return lines.join('\n') + '\n';
}
const WEEK = 'site=__all__&date_from=2026-05-10&date_to=2026-05-16';

let browser, page;
before(async () => {
  ({ browser, page } = await signedIn('mall'));
  const res = await importText(page, 'two-years.csv', crafted());
  assert.equal(res.ok, true, JSON.stringify(res));
});
after(async () => { if (browser) await browser.close(); });

const query = () => Object.fromEntries(new URL(page.url()).searchParams);
const section = () => new URL(page.url()).hash.slice(1);

// Clicks the page point of a chart coordinate: a category of its x axis, or a graph node.
async function clickChart(card, at) {
  const point = await page.evaluate(([c, a]) => {
    const box = document.querySelector(`[data-card="${c}"] .chart`);
    const inst = window.echarts.getInstanceByDom(box);
    box.scrollIntoView({ block: 'center' });
    const r = box.getBoundingClientRect();
    let xy;
    if (a.node) {
      const data = inst.getModel().getSeriesByIndex(0).getData();
      xy = inst.convertToPixel({ seriesIndex: 0 }, data.getItemLayout(data.indexOfName(a.node)));
    } else {
      xy = inst.convertToPixel({ xAxisIndex: 0, yAxisIndex: 0 }, [a.index, 0]);
      xy[1] -= 20;
    }
    return [r.left + xy[0], r.top + xy[1]];
  }, [card, at]);
  await page.mouse.click(point[0], point[1]);
}

// Waits for the app to draw anew after render number n.
const redrawn = (n) => page.waitForFunction((b) => {
  const s = document.getElementById('section');
  return Number(s.dataset.render) > b && s.dataset.ready === '1';
}, n);

test('drill-down from a day, a site and a zone, and "Назад" returns', async () => {
  const cases = [
    {
      name: 'a day of the traffic chart opens it by hours',
      start: { query: WEEK, section: 'overview' },
      act: () => clickChart('traffic', { index: 3 }),
      there: (t) => {
        assert.deepEqual([t.section, t.query.date_from, t.query.date_to], ['overview', '2026-05-13', '2026-05-13']);
      },
      check: async () => assert.equal((await page.evaluate(() => window.echarts.getInstanceByDom(document.querySelector('[data-card="traffic"] .chart')).getOption().xAxis[0].data.length)), 24),
    },
    {
      name: 'a site row opens that site',
      start: { query: WEEK, section: 'overview' },
      act: () => page.click('[data-card="sites"] tbody tr:has-text("Юг")'),
      there: (t) => assert.deepEqual([t.section, t.query.site], ['overview', 'Юг']),
      check: async () => assert.equal(digits(await kpiText(page, 'Детекции')), '14'),
    },
    {
      name: 'a zone of the transition graph opens its visits',
      start: { query: WEEK, section: 'zones' },
      act: () => clickChart('zone-pairs', { node: 'Атриум' }),
      there: (t) => assert.deepEqual([t.section, t.query.zone, t.query.zone_next], ['visitors', 'Атриум', undefined]),
      check: async () => assert.match(await page.textContent('[data-card="zone-visits"]'), /прошли 7\sвизитов из 14 за период/),
    },
    {
      name: 'a transition row opens the visits that made it',
      start: { query: WEEK, section: 'zones' },
      act: () => page.click('[data-card="zone-pairs-table"] tbody tr:has-text("Вход → Атриум")'),
      there: (t) => assert.deepEqual([t.section, t.query.zone, t.query.zone_next], ['visitors', 'Вход', 'Атриум']),
      check: async () => assert.match(await page.textContent('[data-card="zone-visits"]'), /прошли 6\sвизитов из 14/),
    },
  ];
  for (const c of cases) {
    await openAt(page, c.start.query, c.start.section);
    let n = await renderNo(page);
    await c.act();
    await redrawn(n);
    c.there({ section: section(), query: query() });
    await c.check();
    n = await renderNo(page);
    await page.goBack();
    await redrawn(n);
    assert.equal(section(), c.start.section, c.name);
    assert.deepEqual(query(), Object.fromEntries(new URLSearchParams(c.start.query)), c.name);
  }
});

test('the same days a year before, and a base the store has nothing for', async () => {
  const cases = [
    { period: 'site=__all__&date_from=2026-05-10&date_to=2026-05-12', base: '10.05.2025 – 12.05.2025', detections: ['15', '3'], persons: ['6', '1'] },
    { period: 'site=__all__&date_from=2025-05-10&date_to=2025-05-12', base: '10.05.2024 – 12.05.2024', none: true },
  ];
  for (const c of cases) {
    await openAt(page, c.period, 'dynamics');
    const n = await renderNo(page);
    await page.click('[data-card="dyn-cards"] .seg button:has-text("Год назад")');
    await waitReady(page, 'dynamics', n);
    assert.equal(query().cmp, 'year');
    const text = await page.textContent('[data-card="dyn-compare"]');
    assert.match(text, new RegExp(`против ${c.base}`));
    if (c.none) {
      assert.equal(await page.getAttribute('[data-card="dyn-compare"]', 'data-state'), 'empty');
      assert.match(text, /Нет данных для базы: за 10\.05\.2024 – 12\.05\.2024 в базе нет событий/);
      continue;
    }
    const answer = (await apiGet(page, `/api/reports/compare?${c.period}&base=year`)).body;
    assert.deepEqual([answer.cards.detections.current, answer.cards.detections.base].map(String), c.detections);
    const tile = async (label) => page.evaluate((l) => {
      const k = [...document.querySelectorAll('[data-card="dyn-compare"] .kpi')].find((x) => x.querySelector('.k-label span').textContent === l);
      return [k.querySelector('.k-value').textContent, k.querySelector('.k-note').textContent];
    }, label);
    const [det, detNote] = await tile('Детекции');
    assert.equal(digits(det), c.detections[0]);
    assert.match(detNote, new RegExp(`база ${c.detections[1]}$`));
    const [persons, personsNote] = await tile('Посетители');
    assert.equal(digits(persons), c.persons[0]);
    assert.match(personsNote, new RegExp(`база ${c.persons[1]}$`));
    // "Назад" takes the base away again
    const m = await renderNo(page);
    await page.goBack();
    await waitReady(page, 'dynamics', m);
    assert.equal(await page.$('[data-card="dyn-compare"]'), null);
  }
});

// Every chart with a time axis in every section, and the hours of one day: a mark of the note,
// and its text in the tooltip of the note's day.
async function notedCharts(day) {
  return page.evaluate((d) => [...document.querySelectorAll('#section .chart')].filter((b) => b.dataset.time || b.dataset.marks).map((box) => {
    const inst = window.echarts.getInstanceByDom(box);
    const opt = inst.getOption();
    const labels = opt.xAxis[0].data;
    const full = d.split('-').reverse().join('.').slice(0, 5);
    const index = Math.max(0, labels.findIndex((l) => l === full || String(l).startsWith(full)));
    inst.dispatchAction({ type: 'showTip', seriesIndex: 0, dataIndex: index });
    const tip = [...box.querySelectorAll('div')].map((x) => x.textContent).join(' ');
    inst.dispatchAction({ type: 'hideTip' });
    return { card: box.closest('[data-card]').dataset.card, marks: Number(box.dataset.marks || 0), tip };
  }), day);
}

test('a note outlives a scenario switch and an import and is marked on every time chart', async () => {
  await openAt(page, WEEK, 'data');
  const form = page.locator('[data-card="data-notes"]');
  await form.locator('input[aria-label^="Первый день"]').fill('12.05.2026');
  await form.locator('select[aria-label="Вид заметки"]').selectOption('promo');
  await form.locator('input[aria-label="Текст заметки"]').fill('Весенняя <b>акция</b>');
  await form.locator('button:has-text("Добавить заметку")').click();
  await page.waitForFunction(() => /Весенняя <b>акция<\/b>/.test(document.querySelector('[data-card="data-notes"] table')?.textContent || ''));

  // another scenario, then the crafted store again through an import
  const switched = await page.evaluate(async () => (await fetch('/api/demo/select', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{"scenario": "network"}' })).json());
  assert.equal(switched.ok, true);
  assert.equal((await importText(page, 'two-years.csv', crafted())).ok, true);
  await openAt(page, WEEK, 'data');
  assert.match(await page.textContent('[data-card="data-notes"] table'), /12\.05\.2026.*Акция.*Весенняя <b>акция<\/b>/);

  const seen = [];
  for (const id of ['overview', 'dynamics', 'zones', 'retention', 'data']) {
    await openSection(page, id);
    if (id === 'data') {
      await page.evaluate(() => document.querySelector('[data-card="data-health"]').loadNow());
      await page.waitForFunction(() => document.querySelector('[data-card="data-health"] .chart')?.dataset.time === '1');
    }
    seen.push(...(await notedCharts('2026-05-12')).map((c) => Object.assign(c, { section: id })));
  }
  await openAt(page, 'site=__all__&date_from=2026-05-12&date_to=2026-05-12', 'overview');
  seen.push(...(await notedCharts('2026-05-12')).map((c) => Object.assign(c, { section: 'overview, one day' })));
  const cards = seen.map((c) => `${c.section}/${c.card}`);
  for (const want of ['overview/traffic', 'overview/segments', 'dynamics/anomaly-timeline', 'zones/scenarios-daily',
    'retention/ret-daily', 'data/data-health', 'overview, one day/traffic']) assert.ok(cards.includes(want), `${want} in ${cards}`);
  for (const c of seen) {
    assert.ok(c.marks >= 1, `${c.section}/${c.card}: no mark`);
    assert.match(c.tip, /Акция: Весенняя <b>акция<\/b>/, `${c.section}/${c.card}: ${c.tip}`);
  }
});

test('the section workbook holds a cover and every card as a sheet, numbers and dates typed', async () => {
  await openAt(page, WEEK, 'overview');
  const titles = await page.$$eval('#section .card[data-card] .card-head h2', (hs) => hs.map((h) => h.textContent));
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#xlsx-btn')]);
  assert.match(download.suggestedFilename(), /^Раздел_Обзор_2026-05-10_2026-05-16\.xlsx$/);
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  const book = new ExcelJS.Workbook();
  await book.xlsx.load(Buffer.concat(chunks));
  const sheets = book.worksheets.map((w) => w.name);
  assert.deepEqual(sheets, ['Отчёт', ...titles.map((t) => t.replace(/[:[\]*?/\\]/g, ' ').slice(0, 31).trim())]);

  const cover = book.getWorksheet('Отчёт');
  assert.deepEqual([cover.getCell('A1').value, cover.getCell('B1').value, cover.getCell('B2').value], ['Раздел', 'Обзор', 'Все объекты']);
  assert.ok(cover.getCell('B3').value instanceof Date);
  assert.equal(cover.getCell('B3').value.toISOString().slice(0, 10), '2026-05-10');
  assert.equal(cover.getCell('B4').value.toISOString().slice(0, 10), '2026-05-16');
  assert.ok(cover.getCell('B5').value instanceof Date, 'when it was made');

  const data = (await apiGet(page, `/api/reports/data?${WEEK}`)).body;
  const summary = book.getWorksheet('Сводка');
  assert.deepEqual(summary.getRow(1).values.slice(1), ['Показатель', 'Значение', 'Пояснение']);
  const tiles = Object.fromEntries(summary.getSheetValues().slice(2).map((r) => [r[1], r[2]]));
  assert.equal(tiles['Детекции'], data.kpis.detections);
  assert.equal(tiles['Посетители'], data.kpis.unique_persons);
  const traffic = book.getWorksheet('Трафик  детекции и визиты');
  assert.deepEqual(traffic.getRow(1).values.slice(1, 3), ['Дата', 'Детекции']);
  const first = traffic.getRow(2).values;
  assert.ok(first[1] instanceof Date);
  assert.equal(first[1].toISOString().slice(0, 10), '2026-05-10');
  assert.equal(first[2], data.series.traffic.detections[0]);
  const sites = book.getWorksheet('Объекты').getSheetValues().slice(2).map((r) => [r[1], r[2]]);
  assert.deepEqual(sites, data.details.object_rows.map((r) => [r.label, r.detections]));
});

test('the data-health card marks the crafted gap and the camera that fell silent', async () => {
  await openAt(page, WEEK, 'data');
  await page.locator('[data-card="data-health"]').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelector('[data-card="data-health"] .chart')?.dataset.points);
  const heat = await page.evaluate(() => {
    const opt = window.echarts.getInstanceByDom(document.querySelector('[data-card="data-health"] .chart')).getOption();
    const rows = opt.yAxis[0].data, days = opt.xAxis[0].data;
    const cell = (cam, day) => opt.series[0].data.map((d) => d.value || d).find((v) => rows[v[1]] === cam && days[v[0]] === day)[2];
    return { min: opt.visualMap[0].min, gap: cell('Север · Вход', '13.05'), next: cell('Север · Вход', '14.05') };
  });
  assert.deepEqual(heat, { min: 1, gap: 0, next: 1 }, 'a day without data lies below the scale: drawn as a gap');
  const tables = await page.$$eval('[data-card="data-health"] table', (ts) => ts.map((t) => [...t.querySelectorAll('tbody tr')].map((r) => [...r.children].map((c) => c.textContent))));
  assert.deepEqual(tables[0], [['Север · Касса', '12.05.2026', '4', '3']]);
  assert.deepEqual(tables[1].find((r) => r[0] === 'Север · Вход'), ['Север · Вход', '1', '13.05.2026']);
});
