// Figures of a small crafted import counted by hand: the route funnel of the Зоны section, a
// zone that is not there, and the CSV of a card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, importText, openAt, waitReady, renderNo } from '../lib.mjs';

const HEADER = 'ДатаВремя;Пол;Возраст;Объект;Источник;Зона;Тип события;Код посетителя;Код группы;Длительность;Качество данных';
// Five visits. Вход → Атриум → Касса in this order: a1 on the 10th only; a2 goes to Касса
// before Атриум; a3 reaches Атриум through Фудкорт; a4 has no Атриум; a1 on the 11th no Вход.
const VISITS = [
  ['2026-05-10', 'a1', [['10:00', 'Вход'], ['10:02', 'Атриум'], ['10:10', 'Касса'], ['10:20', 'Выход']]],
  ['2026-05-10', 'a2', [['11:00', 'Вход'], ['11:05', 'Касса'], ['11:06', 'Атриум'], ['11:30', 'Выход']]],
  ['2026-05-10', 'a3', [['12:00', 'Вход'], ['12:03', 'Фудкорт'], ['12:09', 'Атриум']]],
  ['2026-05-11', 'a1', [['09:00', 'Атриум'], ['09:30', 'Касса']]],
  ['2026-05-11', 'a4', [['10:00', 'Вход'], ['10:05', 'Касса']]],
];
const csv = () => [HEADER, ...VISITS.flatMap(([day, who, steps]) => steps.map(([t, zone]) =>
  `${day} ${t}:00;женщина;30;ТЦ;${zone};${zone};;${who};;;0,9`))].join('\n') + '\n';

let browser, page;
before(async () => {
  ({ browser, page } = await signedIn('mall'));
  const res = await importText(page, 'route.csv', csv());
  assert.equal(res.ok, true, JSON.stringify(res));
  await openAt(page, 'site=__all__&date_from=2026-05-10&date_to=2026-05-11', 'zones');
});
after(async () => { if (browser) await browser.close(); });

// Types the route into the builder, builds it and reads its table.
async function funnel(zones) {
  const card = page.locator('[data-card="zone-funnel"]');
  while (await card.locator('.step-row').count() > zones.length) await card.locator('.step-row button').last().click();
  while (await card.locator('.step-row').count() < zones.length) await card.locator('button:has-text("+ Шаг")').click();
  for (let i = 0; i < zones.length; i++) await card.locator('.step-row input').nth(i).fill(zones[i]);
  const before = await card.locator('.panel').textContent();
  await card.locator('button:has-text("Построить воронку")').click();
  await page.waitForFunction((b) => {
    const p = document.querySelector('[data-card="zone-funnel"] .panel');
    return p && p.textContent !== b && p.querySelector('table');
  }, before);
  return card.locator('.panel tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
}

test('the route funnel equals the visits counted by hand; a zone that is not there gives 0', async () => {
  const rows = await funnel(['Вход', 'Атриум', 'Касса']);
  // visits 4 → 3 → 1; Атриум after Вход in 2, 6 and 9 minutes (median 6), Касса 8 minutes after Атриум
  assert.deepEqual(rows.map((r) => r.slice(0, 5)), [
    ['1', 'Вход', '4', '100,0\u00a0%', '—'],
    ['2', 'Атриум', '3', '75,0\u00a0%', '75,0\u00a0%'],
    ['3', 'Касса', '1', '25,0\u00a0%', '33,3\u00a0%'],
  ]);
  assert.deepEqual(rows.map((r) => r[5]), ['—', '6\u00a0мин', '8\u00a0мин']);
  const missing = await funnel(['Вход', 'Луна', 'Касса']);
  assert.deepEqual(missing.map((r) => [r[1], r[2]]), [['Вход', '4'], ['Луна — нет в периоде', '0'], ['Касса', '0']]);
  // the chart draws what the table says
  const drawn = await page.evaluate(() => {
    const box = document.querySelector('[data-card="zone-funnel"] .chart');
    return window.echarts.getInstanceByDom(box).getOption().series[0].data.map((d) => d.value);
  });
  assert.deepEqual(drawn, [4, 0, 0]);
});

test("a card's CSV holds its table: semicolons, decimal comma, byte-order mark", async () => {
  await funnel(['Вход', 'Атриум', 'Касса']);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('[data-card="zone-funnel"] button:has-text("CSV")'),
  ]);
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  assert.ok(download.suggestedFilename().endsWith('.csv'), download.suggestedFilename());
  assert.equal(text[0], '\ufeff');
  const lines = text.slice(1).trimEnd().split('\r\n');
  assert.deepEqual(lines, [
    'Шаг;Зона;Визиты;От первого шага, %;Конверсия, %;Время от пред. шага (медиана), с',
    '1;Вход;4;100;;',
    '2;Атриум;3;75;75;360',
    '3;Касса;1;25;33,33;480',  // two decimals, not the float's noise
  ]);
});

test("a card's PNG is its chart as drawn", async () => {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('[data-card="zone-funnel"] button:has-text("PNG")'),
  ]);
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  const png = Buffer.concat(chunks);
  assert.ok(download.suggestedFilename().endsWith('.png'), download.suggestedFilename());
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  // drawn at twice the box's size, with a strip above for the title, site and period
  const [width, height] = await page.evaluate(() => { const b = document.querySelector('[data-card="zone-funnel"] .chart'); return [b.clientWidth, b.clientHeight]; });
  assert.equal(png.readUInt32BE(16), width * 2);
  assert.ok(png.readUInt32BE(20) > height * 2 + 40, 'a title strip above the chart');
});

test('an empty period names the data that exist and offers the whole period', async () => {
  await page.goto(page.url().replace(/date_from=[^&#]*/, 'date_from=2026-06-01').replace(/date_to=[^&#]*/, 'date_to=2026-06-02').replace(/#.*$/, '#overview'));
  await waitReady(page, 'overview', 0);
  const text = await page.textContent('[data-card="overview-kpis"]');
  assert.match(text, /Нет событий за 01\.06\.2026 – 02\.06\.2026\. В базе есть события за 10\.05\.2026 – 11\.05\.2026/);
  const n = await renderNo(page);
  await page.click('[data-card="overview-kpis"] button:has-text("Показать весь период")');
  await waitReady(page, 'overview', n);
  assert.equal(await page.inputValue('#f-from'), '2026-05-10');
  assert.equal(await page.inputValue('#f-to'), '2026-05-11');
});
