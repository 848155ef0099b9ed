// The analytics web app in a real browser against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import {
  BASE, launch, watchConsole, login, waitReady, openSection as openSectionOf, settledReport, pageQuery, apiGet, digits, kpiText,
  shootBothSizes, renderNo,
} from '../lib.mjs';

const FIXTURE = fileURLToPath(new URL('../fixtures/small_import.csv', import.meta.url));

// The login test refuses a wrong password on purpose (status 403).
const refusedOnPurpose = () => ['/api/auth/login'];

// Each section: the fewest charts that must show data, and one figure that must equal the API's
// answer (endpoint, path in the answer, KPI label on the page).
const SECTIONS = [
  { id: 'overview', charts: 7, check: ['/api/reports/data', 'kpis.detections', 'Детекции'] },
  // Over the whole period the previous one holds no data: the growth ranking says "нет базы".
  { id: 'dynamics', charts: 2, check: ['/api/reports/analytics', 'cards.detections.current', 'Детекции'] },
  { id: 'zones', charts: 7, check: ['/api/reports/zone_analytics/summary', 'summary.visits_total', 'Визиты'] },
  { id: 'groups', charts: 3, check: ['/api/reports/group_analytics/summary', 'summary.confirmed_groups', 'Группы'] },
  { id: 'retention', charts: 8, check: ['/api/reports/retention', 'summary.unique_visitors', 'Посетители с кодом'] },
  { id: 'visitors', charts: 5, check: ['/api/reports/solo_analytics/export_json', 'summary.solo_visitors', 'Посетители без групп'] },
  { id: 'data', charts: 0, check: null },
];
const at = (obj, path) => path.split('.').reduce((o, k) => (o === null || o === undefined ? o : o[k]), obj);

let browser, page, errors;

before(async () => {
  browser = await launch();
  page = browser.context.pages()[0] || await browser.context.newPage();
  errors = watchConsole(page, refusedOnPurpose);
});
after(async () => { if (browser) await browser.close(); });

const openSection = (id) => openSectionOf(page, id);

// Opens every section, asserts drawn data and writes screenshots at both sizes.
async function checkSections(prefix) {
  for (const s of SECTIONS) {
    await openSection(s.id);
    const rep = await settledReport(page);
    const bad = rep.cards.filter((c) => c.state === 'error' || c.state === 'loading');
    assert.deepEqual(bad, [], `${s.id}: cards in error or still loading`);
    const withData = rep.charts.filter((c) => c.drawn && c.values > 0 && c.width > 0);
    assert.ok(withData.length >= s.charts, `${s.id}: ${withData.length} charts with data, expected at least ${s.charts}`);
    if (s.check) {
      const [endpoint, path, label] = s.check;
      const answer = await apiGet(page, endpoint + '?' + (await pageQuery(page)));
      assert.equal(answer.status, 200);
      const expected = at(answer.body, path);
      assert.ok(expected > 0, `${s.id}: the demo data should give ${path} > 0`);
      assert.equal(digits(await kpiText(page, label)), String(expected), `${s.id}: ${label}`);
    }
    const overflow = await shootBothSizes(page, `${prefix}-${s.id}`);
    assert.ok(overflow <= 1, `${s.id}: the page scrolls sideways by ${overflow}px at 390px`);
  }
}

test('login refuses a wrong password and accepts the right one', async () => {
  const refused = await login(page);
  assert.equal(refused, 'Неверный логин или пароль');
  assert.match(page.url(), /\/select$/);
});

for (const scenario of ['mall', 'network']) {
  test(`scenario ${scenario}: every section draws its data`, async () => {
    await page.goto(BASE + '/select');
    await Promise.all([
      page.waitForURL((u) => u.pathname === '/' && u.search.includes('site='), { timeout: 120000 }),
      page.click(`button[data-scenario="${scenario}"]`),
    ]);
    await waitReady(page, 'overview');
    // The toolbar that the server inserts names the data set and its period.
    await page.waitForSelector('#vr-demo-bar');
    await page.waitForFunction(() => /\d{2}\.\d{2}\.\d{4}/.test((document.querySelector('[data-demo="period"]') || {}).textContent || ''));
    assert.equal(await page.textContent('[data-demo="scenario"]'), scenario === 'mall' ? 'Демо ТЦ' : 'Демо сеть');
    await checkSections(scenario);
  });
}

test('the toolbar reloads the scenario and the app draws again', async () => {
  await openSection('overview');
  const before = Number(await page.getAttribute('#section', 'data-render'));
  // The reload replaces the data: it asks first, and Esc or "Отмена" keeps them.
  await page.click('#vr-demo-bar button:has-text("Перезагрузить")');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('#vr-demo-wait'), null, 'Esc closes the question');
  await page.click('#vr-demo-bar button:has-text("Перезагрузить")');
  await page.click('#vr-demo-wait button:has-text("Перезагрузить")');
  // The app draws anew only after the reload succeeded; a failure leaves the message on screen.
  await page.waitForFunction((n) => {
    const s = document.getElementById('section');
    return (Number(s.dataset.render) > n && s.dataset.ready === '1') || document.querySelector('#vr-demo-wait .vr-err');
  }, before, { timeout: 120000 });
  assert.equal(await page.$('#vr-demo-wait'), null, 'the reload reported an error');
  // The data menu offers the downloads and the way to import and clearing.
  await page.click('#vr-demo-bar button:has-text("Данные")');
  const items = await page.$$eval('#vr-demo-bar .vr-drop.open a', (as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(items, ['/api/reports/export.csv', '/api/import/template.xlsx', '/api/import/sample.json', '#data']);
  await page.click('footer.foot');
  assert.equal(await page.$('#vr-demo-bar .vr-drop.open'), null);
});

test('network: Обзор of the whole range is drawn from one core request (the time is logged, not asserted)', async () => {
  // No dates: the reports cover the store's whole range.
  const q = 'lang=ru&site=__all__&tz_add=3&score_min=0';
  const times = [];
  // The page head sends the first report request and the app takes its answer: one request.
  const coreRequests = [];
  const onRequest = (r) => { if (r.url().includes('/api/reports/data') && r.url().includes('mode=core')) coreRequests.push(r.url()); };
  page.on('request', onRequest);
  for (let i = 0; i < 3; i++) {
    coreRequests.length = 0;
    await page.goto('about:blank');
    await page.goto(`${BASE}/?${q}#overview`);
    await waitReady(page, 'overview');
    times.push(Number(await page.getAttribute('#section', 'data-ready-at')));
    assert.equal(coreRequests.length, 1, coreRequests.join('\n'));
  }
  page.off('request', onRequest);
  console.log(`perf: network Обзор, whole range, drawn ${times.join(' / ')} ms after navigation`);
  assert.ok(times.every((t) => t > 0));
});

test('site and dates change the figures and survive a reload', async () => {
  await openSection('overview');
  const all = digits(await kpiText(page, 'Детекции'));
  // A site from the picker.
  const option = await page.evaluate(() => { const o = document.querySelectorAll('#f-site option')[2]; return { value: o.value, text: o.textContent }; });
  let before = await renderNo(page);
  await page.selectOption('#f-site', option.value);
  await waitReady(page, 'overview', before);
  assert.equal(new URL(page.url()).searchParams.get('site'), option.value);
  const oneSite = digits(await kpiText(page, 'Детекции'));
  assert.notEqual(oneSite, all);
  const answer = await apiGet(page, '/api/reports/data?' + (await pageQuery(page)));
  assert.equal(oneSite, String(answer.body.kpis.detections));
  assert.equal(answer.body.site_title, option.text);
  // A quick range: the last seven days of the data.
  before = await renderNo(page);
  await page.click('#f-quick button[data-range="7"]');
  await waitReady(page, 'overview', before);
  const q = new URL(page.url()).searchParams;
  const days = (Date.parse(q.get('date_to')) - Date.parse(q.get('date_from'))) / 86400000 + 1;
  assert.equal(days, 7);
  const week = digits(await kpiText(page, 'Детекции'));
  assert.notEqual(week, oneSite);
  // A reload (or a shared link) shows the same view.
  await page.reload();
  await waitReady(page, 'overview');
  assert.equal(await page.inputValue('#f-from'), q.get('date_from'));
  assert.equal(await page.inputValue('#f-to'), q.get('date_to'));
  assert.equal(await page.inputValue('#f-site'), option.value);
  assert.equal(digits(await kpiText(page, 'Детекции')), week);
  before = await renderNo(page);
  await page.click('#f-quick button[data-range="all"]');
  await waitReady(page, 'overview', before);
});

test('import wizard: a small CSV replaces the data and its period is shown', async () => {
  await openSection('data');
  await page.setInputFiles('#import-file', FIXTURE);
  await page.waitForSelector('select[data-field="datetime"]');
  assert.equal(await page.inputValue('select[data-field="datetime"]'), 'ДатаВремя');
  assert.equal(await page.inputValue('select[data-field="gender"]'), 'Пол');
  // Adding to the data is the default; replacing them is ticked and confirmed.
  assert.equal(await page.isChecked('#import-replace'), false);
  await page.check('#import-replace');
  await page.click('[data-card="data-import"] button:has-text("Загрузить")');
  await page.click('.modal button:has-text("Заменить")');
  await page.waitForSelector('[data-import-result]', { timeout: 60000 });
  assert.match(await page.textContent('.import-period'), /^10\.05\.2026 – 11\.05\.2026 · 6\sсобытий/);
  assert.equal(await page.getAttribute('[data-rows-ok]', 'data-rows-ok'), '6');
  await page.waitForFunction(() => document.querySelector('[data-demo="scenario"]').textContent === 'Собственные данные');
  const before = await renderNo(page);
  await page.click('button:has-text("Открыть отчёты за этот период")');
  await waitReady(page, 'overview', before);
  assert.equal(await page.inputValue('#f-from'), '2026-05-10');
  assert.equal(await page.inputValue('#f-to'), '2026-05-11');
  assert.equal(digits(await kpiText(page, 'Детекции')), '6');
  // Six events make most reports small or empty: every section must still settle cleanly.
  for (const sec of SECTIONS) {
    await openSection(sec.id);
    const rep = await settledReport(page);
    const bad = rep.cards.filter((c) => c.state === 'error' || c.state === 'loading');
    assert.deepEqual(bad, [], `${sec.id} after the import`);
  }
});

test('downloads: the export holds the imported events, the template and the sample arrive', async () => {
  await openSection('data');
  const fetchLink = async (text) => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(`[data-card="data-downloads"] a:has-text("${text}")`)]);
    const chunks = [];
    for await (const c of await download.createReadStream()) chunks.push(c);
    return { name: download.suggestedFilename(), body: Buffer.concat(chunks) };
  };
  const csv = await fetchLink('Экспорт всех событий');
  assert.equal(csv.name, 'vantelor_demo_export.csv');
  const lines = csv.body.toString('utf8').replace(/^\uFEFF/, '').trim().split('\r\n');
  assert.equal(lines[0].split(';')[0], 'ДатаВремя');
  assert.equal(lines.length, 7, 'header and the six imported events');
  const xlsx = await fetchLink('Шаблон для загрузки');
  assert.equal(xlsx.name, 'vantelor_template.xlsx');
  assert.equal(xlsx.body.subarray(0, 2).toString('latin1'), 'PK');
  const sample = await fetchLink('Пример файла');
  assert.equal(sample.name, 'vantelor_sample.json');
  assert.equal(JSON.parse(sample.body.toString('utf8')).length, 2);
});

test('clearing the data asks first and empties the store', async () => {
  await openSection('data');
  await page.click('[data-card="data-clear"] button:has-text("Очистить все данные")');
  await page.click('.modal button:has-text("Отмена")');
  assert.notEqual(digits(await kpiText(page, 'Событий')), '0');
  await page.click('[data-card="data-clear"] button:has-text("Очистить все данные")');
  await page.click('.modal button:has-text("Очистить")');
  await page.waitForFunction(() => /база пуста/.test(document.querySelector('[data-card="data-state"]').textContent));
  assert.equal(digits(await kpiText(page, 'Событий')), '0');
  await page.waitForFunction(() => document.querySelector('[data-demo="scenario"]').textContent === 'База пуста');
});

test('the browser console stayed clean', () => {
  assert.deepEqual(errors, []);
});

test('logout ends the session', async () => {
  await Promise.all([page.waitForURL('**/login'), page.click('#vr-demo-bar button:has-text("Выйти")')]);
  assert.match(page.url(), /\/login$/);
  const me = await apiGet(page, '/api/auth/me');
  assert.equal(me.status, 401);
  // The app itself, opened without a session, answers the first 401 by going to the login page.
  await Promise.all([
    page.waitForURL('**/login'),
    page.goto(BASE + '/static/v2/pages/reports_v2/index.html?site=__all__#overview'),
  ]);
});
