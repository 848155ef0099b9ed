// The tools and forms an analyst relies on, on the shopping-centre scenario: Russian numbers in
// tooltips and heat maps, the sign of a negative deviation, the previous period, weeks, the
// keyboard, and a link that survives a new login.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BASE, PASSWORD, signedIn, openAt, openSection, waitReady, renderNo, apiGet, pageQuery, digits } from '../lib.mjs';

// Six weeks of the scenario, Monday 06.04.2026 to Sunday 17.05.2026.
const PERIOD = 'site=__all__&date_from=2026-04-06&date_to=2026-05-17';

let browser, page;
before(async () => {
  ({ browser, page } = await signedIn('mall'));
  await openAt(page, PERIOD, 'overview');
});
after(async () => { if (browser) await browser.close(); });

// The option of the chart in a card, as ECharts holds it.
const chartOf = (card) => page.evaluate((id) => {
  const box = document.querySelector(`[data-card="${id}"] .chart`);
  const o = window.echarts.getInstanceByDom(box).getOption();
  return { labels: (o.xAxis[0] || {}).data, series: o.series.map((s) => ({ name: s.name, type: s.type, dashed: !!(s.lineStyle && s.lineStyle.type === 'dashed'), data: s.data.map((d) => (d && typeof d === 'object' && !Array.isArray(d) ? d.value : d)) })) };
}, card);

// The text of the tooltip of one data item of the chart in a card.
const tooltipOf = (card, seriesIndex, dataIndex) => page.evaluate(([id, s, d]) => {
  const box = document.querySelector(`[data-card="${id}"] .chart`);
  window.echarts.getInstanceByDom(box).dispatchAction({ type: 'showTip', seriesIndex: s, dataIndex: d });
  return box.textContent;
}, [card, seriesIndex, dataIndex]);

test('tooltips and heat-map cells write numbers the Russian way', async () => {
  const traffic = await chartOf('traffic');
  const i = traffic.series[0].data.findIndex((v) => v >= 1000);
  const tip = await tooltipOf('traffic', 0, i);
  assert.match(tip, /Детекции: \d{1,3}\u202f\d{3}/, tip);
  assert.match(tip, /\d{2}\.\d{2}\.2026/, 'the day is written in full');
  // no English digit groups or decimal points once the dates are set aside
  assert.doesNotMatch(tip.replace(/\d{2}\.\d{2}\.\d{4}/g, ''), /\d[.,]\d/, tip);
  const cellTip = await tooltipOf('age-gender', 0, 3);
  assert.match(cellTip, /25-34: \d{1,3}\u202f\d{3}$/, cellTip);
  // what is written into the cells themselves (drawn on the canvas)
  const cell = await page.evaluate(() => {
    const box = document.querySelector('[data-card="age-gender"] .chart');
    const s = window.echarts.getInstanceByDom(box).getOption().series[0];
    return s.label.formatter({ value: [0, 0, 26151] });
  });
  assert.equal(cell, '26\u202f151');
  const quality = await tooltipOf('quality', 0, 8);
  assert.doesNotMatch(quality, /\d,\d{3}\b/, quality);
});

test('the previous period is drawn dashed, with the change in the tooltip', async () => {
  const traffic = await chartOf('traffic');
  const prev = traffic.series.filter((s) => s.dashed);
  assert.deepEqual(prev.map((s) => s.name), ['Детекции · пред. период', 'Визиты · пред. период']);
  // the previous period of the same length is its own request
  const q = new URLSearchParams(await pageQuery(page));
  q.set('date_from', '2026-02-23'); q.set('date_to', '2026-04-05'); q.set('mode', 'core');
  const answer = await apiGet(page, '/api/reports/data?' + q.toString());
  assert.deepEqual(prev[0].data, answer.body.series.traffic.detections);
  const tip = await tooltipOf('traffic', 0, 0);
  assert.match(tip, /пред\. 23\.02\.2026/, tip);
  const segments = await chartOf('segments');
  assert.ok(segments.series.some((s) => s.dashed), 'the visits chart has its previous period too');
});

test('the week switch sums the days of each week, Monday to Sunday', async () => {
  const answer = await apiGet(page, '/api/reports/data?' + (await pageQuery(page)) + '&mode=core');
  const days = answer.body.series.traffic;
  const n = await renderNo(page);
  await page.click('[data-card="traffic"] .seg button:has-text("Неделя")');
  const weekly = await chartOf('traffic');
  const sums = [];
  days.labels.forEach((l, i) => { const w = Math.floor(i / 7); sums[w] = (sums[w] || 0) + days.detections[i]; });
  assert.equal(days.labels[0], '2026-04-06');
  assert.deepEqual(weekly.series[0].data, sums);
  assert.equal(weekly.labels.length, 6);
  assert.equal(await renderNo(page), n, 'the switch redraws the chart, not the section');
  await page.click('[data-card="traffic"] .seg button:has-text("Месяц")');
  const monthly = await chartOf('traffic');
  const april = days.detections.slice(0, 25).reduce((a, b) => a + b, 0);
  assert.equal(monthly.series[0].data[0], april);
  assert.equal(monthly.series[0].data.length, 2);
});

test('calendar presets count back from the machine\'s today and say when they hold no data; the others count the data\'s last days', async () => {
  const today = (await apiGet(page, '/api/clock')).body.today;
  const iso = (t) => new Date(t).toISOString().slice(0, 10);
  const anchor = Date.parse(today);
  const monday = anchor - ((new Date(anchor).getUTCDay() + 6) % 7) * 86400000;
  const a = new Date(anchor);
  // The scenario's data run from 23.03.2026 to 23.06.2026.
  const cases = {
    yesterday: [iso(anchor - 86400000), iso(anchor - 86400000)],
    lastweek: [iso(monday - 7 * 86400000), iso(monday - 86400000)],
    lastmonth: [iso(Date.UTC(a.getUTCFullYear(), a.getUTCMonth() - 1, 1)), iso(Date.UTC(a.getUTCFullYear(), a.getUTCMonth(), 0))],
    day: ['2026-06-23', '2026-06-23'],
    7: ['2026-06-17', '2026-06-23'],
  };
  for (const [range, [from, to]] of Object.entries(cases)) {
    const button = `#f-quick button[data-range="${range}"]`;
    const empty = to < '2026-03-23' || from > '2026-06-23';
    assert.equal((await page.textContent(button)).includes('нет данных'), empty, range);
    const n = await renderNo(page);
    await page.click(button);
    await waitReady(page, 'overview', n);
    const q = new URL(page.url()).searchParams;
    assert.deepEqual([q.get('date_from'), q.get('date_to')], [from, to], range);
    assert.equal(await page.getAttribute(button, 'aria-pressed'), 'true');
  }
  assert.equal(await page.textContent('#f-quick button[data-range="day"]'), 'Последний день данных');
});

test('dates are typed as ДД.ММ.ГГГГ; a day that does not exist is refused', async () => {
  await openAt(page, PERIOD, 'overview');
  assert.equal(await page.inputValue('#f-from-text'), '06.04.2026');
  await page.fill('#f-from-text', '31.02.2026');
  await page.press('#f-from-text', 'Enter');
  assert.equal(await page.getAttribute('#f-from-text', 'aria-invalid'), 'true');
  assert.match(page.url(), /date_from=2026-04-06/);
  const n = await renderNo(page);
  await page.fill('#f-from-text', '13.4.2026');
  await page.press('#f-from-text', 'Enter');
  await waitReady(page, 'overview', n);
  assert.match(page.url(), /date_from=2026-04-13/);
  assert.equal(await page.inputValue('#f-from-text'), '13.04.2026');
  assert.equal(await page.getAttribute('#f-from-text', 'aria-invalid'), null);
});

test('the anomaly line keeps the sign of a negative deviation', async () => {
  await openAt(page, 'site=__all__', 'dynamics');
  const answer = await apiGet(page, '/api/reports/anomalies?' + (await pageQuery(page)));
  const low = answer.body.items.filter((i) => i.delta < 0);
  assert.ok(low.length > 0, 'the scenario has days below the median');
  const chart = await chartOf('anomaly-timeline');
  const dates = answer.body.series.timeline.map((t) => t.date);
  for (const item of low) {
    const at = dates.indexOf(item.date);
    assert.ok(chart.series[0].data[at] < 0, `${item.date}: drawn at ${chart.series[0].data[at]}`);
    assert.equal(chart.series[0].data[at], -answer.body.series.timeline[at].score);
  }
});

test('Esc closes the open menu and a definition; the keyboard reaches them', async () => {
  await openAt(page, PERIOD, 'dynamics');
  await page.focus('#vr-demo-bar button:has-text("Данные")');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#vr-demo-bar .vr-drop.open');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('href')), '/api/reports/export.csv', 'the first item takes the focus');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('href')), '/api/import/template.xlsx');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('#vr-demo-bar .vr-drop.open'), null);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Данные ▾');

  const info = page.locator('[data-card="dyn-cards"] .card-head .info');
  await info.focus();
  await page.keyboard.press('Enter');
  const tip = page.locator('[data-card="dyn-cards"] .card-head .info-tip');
  assert.match(await tip.textContent(), /прямо перед ним/);
  assert.equal(await tip.isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await tip.isVisible(), false);
  // the focus is back on the button and shows; Tab goes on to the card's next control
  assert.equal(await page.evaluate(() => document.activeElement.className), 'info');
  await page.keyboard.press('Tab');
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'none');

  // A tab chosen from the keyboard keeps the focus; a table row opens its detail from it.
  await page.focus('#tabs a[data-section="visitors"]');
  const n = await renderNo(page);
  await page.keyboard.press('Enter');
  await waitReady(page, 'visitors', n);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.section), 'visitors');
  const row = page.locator('[data-card="solo-visits"] tbody tr').first();
  await row.focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-card="solo-detail"][data-state="ready"] .timeline, [data-card="solo-detail"][data-state="ready"] .state.empty');
});

// The values of one parameter in the page's requests to a path, while the watch lasts.
function watchRequests(path, param) {
  const asked = [];
  const on = (r) => { if (r.url().includes(path)) asked.push(new URL(r.url()).searchParams.get(param)); };
  page.on('request', on);
  return { asked, stop: () => page.off('request', on) };
}
// The number of rows a list card's pager names, and a turn to its second page.
const pagerCount = async (card) => digits((await page.textContent(`[data-card="${card}"] .paged .pager span`)).split('из')[1]);
async function turnPage(card) {
  await page.click(`[data-card="${card}"] .paged .pager button:last-child`);
  await page.waitForFunction((c) => document.querySelector(`[data-card="${c}"] .paged .pager span`).textContent.startsWith('21–'), card);
}

test('the group list asks for one page; every group comes with the first page turn or search', async () => {
  const watch = watchRequests('/group_analytics/groups', 'limit');
  try {
    await openAt(page, PERIOD, 'groups');
    assert.deepEqual(watch.asked.splice(0), ['20']);
    const whole = (await apiGet(page, `/api/reports/group_analytics/groups?${await pageQuery(page)}`)).body;
    watch.asked.length = 0;  // that was the test's own request
    assert.ok(whole.total > 40, `${whole.total} groups`);
    assert.equal(await pagerCount('group-list'), String(whole.total));
    await turnPage('group-list');
    assert.equal(await page.textContent('[data-card="group-list"] tbody tr td'), '21');
    assert.deepEqual(watch.asked, [null]);
    // the last group is found by its code without another request
    const last = whole.items[whole.items.length - 1];
    await page.fill('[data-card="group-list"] input[type=search]', last.group_uid);
    await page.waitForFunction((id) => {
      const td = document.querySelector('[data-card="group-list"] tbody tr td');
      return td && td.textContent === String(id);
    }, last.id);
    assert.equal(watch.asked.length, 1);
  } finally {
    watch.stop();
  }
});

test('the visit list asks for one page with the figures; the first 5 000 visits come with the first page turn', async () => {
  const watch = watchRequests('/solo_analytics/export_json', 'visitor_limit');
  try {
    await openAt(page, PERIOD, 'visitors');
    assert.deepEqual(watch.asked.splice(0), ['20']);
    const listed = (await apiGet(page, `/api/reports/solo_analytics/export_json?${await pageQuery(page)}&visitor_limit=5000`)).body.visitors;
    watch.asked.length = 0;  // that was the test's own request
    assert.ok(listed.items.length > 40, `${listed.items.length} visits`);
    assert.equal(await pagerCount('solo-visits'), String(listed.items.length));
    await turnPage('solo-visits');
    assert.deepEqual(watch.asked, ['5000']);
    assert.equal(await page.textContent('[data-card="solo-visits"] tbody tr td:nth-child(3)'), listed.items[20].person_guid);
  } finally {
    watch.stop();
  }
});

test('an app that meets an ended session lands back on its link after login and scenario choice', async () => {
  await openAt(page, PERIOD, 'retention');
  await page.evaluate(() => fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}' }));
  await Promise.all([page.waitForURL('**/login'), page.click('#tabs a[data-section="zones"]')]);
  const link = `/?${PERIOD}#zones`;
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL('**/select'), page.click('button[type=submit]')]);
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/' && u.hash === '#zones', { timeout: 120000 }),
    page.click('button[data-scenario="mall"]'),
  ]);
  await waitReady(page, 'zones');
  const u = new URL(page.url());
  assert.equal(u.pathname + u.search + u.hash, link);
  assert.equal(await page.inputValue('#f-from'), '2026-04-06');
  // the link is used once: the next scenario choice starts from the scenario's own period
  await page.goto(BASE + '/select');
  await Promise.all([
    page.waitForURL((x) => x.pathname === '/' && x.search.includes('site='), { timeout: 120000 }),
    page.click('button[data-scenario="mall"]'),
  ]);
  await waitReady(page, 'overview');
  assert.match(page.url(), /date_from=2026-03-23/);
});
