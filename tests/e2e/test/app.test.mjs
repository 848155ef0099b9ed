// The analytics web app in a real browser against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE, launch, watchConsole, login, waitReady, openSection as openSectionOf, sectionReport, pageQuery, apiGet, digits, kpiText,
  shootBothSizes,
} from '../lib.mjs';

// Features whose endpoints exist on this branch. A section's drawn data is asserted once all
// of its features are here; until then it must show the server's own error text.
const LANDED = new Set(['select', 'load']);

const ENDPOINTS = {
  select: ['/api/demo/select'], load: ['/api/demo/load'], state: ['/api/demo/state'], meta: ['/api/reports/meta'],
  data: ['/api/reports/data'], analytics: ['/api/reports/analytics'], anomalies: ['/api/reports/anomalies'],
  zones: ['/api/reports/zone_analytics/'], scenarios: ['/api/reports/scenarios'],
  groups: ['/api/reports/group_analytics/'], retention: ['/api/reports/retention'],
  solo: ['/api/reports/solo_analytics/'], import: ['/api/import/preview', '/api/import/commit'],
};
// The login test refuses a wrong password on purpose (status 403).
const notLanded = () => ['/api/auth/login', ...Object.entries(ENDPOINTS).filter(([f]) => !LANDED.has(f)).flatMap(([, p]) => p)];

// Each section: the features it needs, the fewest charts that must show data, and one figure
// that must equal the API's answer (endpoint, path in the answer, KPI label on the page).
const SECTIONS = [
  { id: 'overview', needs: ['data'], charts: 7, check: ['/api/reports/data', 'kpis.detections', 'Детекции'] },
  { id: 'dynamics', needs: ['analytics', 'anomalies'], charts: 3, check: ['/api/reports/analytics', 'cards.detections.current', 'Детекции'] },
  { id: 'zones', needs: ['zones', 'scenarios'], charts: 7, check: ['/api/reports/zone_analytics/summary', 'summary.visits_total', 'Визиты'] },
  { id: 'groups', needs: ['groups'], charts: 3, check: ['/api/reports/group_analytics/summary', 'summary.confirmed_groups', 'Группы'] },
  { id: 'retention', needs: ['retention'], charts: 8, check: ['/api/reports/retention', 'summary.unique_visitors', 'Посетители'] },
  { id: 'visitors', needs: ['solo'], charts: 5, check: ['/api/reports/solo_analytics/export_json', 'summary.solo_visitors', 'Одиночные посетители'] },
  { id: 'data', needs: ['state'], charts: 0, check: null },
];
const landed = (s) => s.needs.every((f) => LANDED.has(f));
const at = (obj, path) => path.split('.').reduce((o, k) => (o === null || o === undefined ? o : o[k]), obj);

let browser, page, errors;

before(async () => {
  browser = await launch();
  page = browser.context.pages()[0] || await browser.context.newPage();
  errors = watchConsole(page, notLanded);
});
after(async () => { if (browser) await browser.close(); });

const openSection = (id) => openSectionOf(page, id);

// Opens every section, asserts drawn data (or the server's error where the endpoint is not built)
// and writes screenshots at both sizes.
async function checkSections(prefix) {
  for (const s of SECTIONS) {
    await openSection(s.id);
    const rep = await sectionReport(page);
    if (landed(s)) {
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
    } else {
      const errs = rep.cards.filter((c) => c.state === 'error');
      assert.ok(errs.length > 0, `${s.id}: expected the server's error while its endpoint is not built: ${JSON.stringify(rep.cards)}`);
      for (const c of errs) assert.match(c.text, /Функция ещё не реализована|Ошибка сервера/, `${s.id}/${c.id}`);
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

if (LANDED.has('select')) {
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
      if (LANDED.has('state')) {
        await page.waitForFunction(() => /\d{2}\.\d{2}\.\d{4}/.test((document.querySelector('[data-demo="period"]') || {}).textContent || ''));
        assert.equal(await page.textContent('[data-demo="scenario"]'), scenario === 'mall' ? 'Демо ТЦ' : 'Демо сеть');
      }
      await checkSections(scenario);
    });
  }

  test('the toolbar reloads the scenario and the app draws again', async () => {
    await openSection('overview');
    const before = Number(await page.getAttribute('#section', 'data-render'));
    await page.click('#vr-demo-bar button:has-text("Перезагрузить")');
    // The app draws anew only after the reload succeeded; a failure leaves the message on screen.
    await page.waitForFunction((n) => {
      const s = document.getElementById('section');
      return (Number(s.dataset.render) > n && s.dataset.ready === '1') || document.querySelector('#vr-demo-wait .vr-err');
    }, before, { timeout: 120000 });
    assert.equal(await page.$('#vr-demo-wait'), null, 'the reload reported an error');
  });

  if (LANDED.has('data')) test('network: Обзор of the whole range is drawn soon after navigation (logged, not asserted)', async () => {
    const q = await pageQuery(page);
    const times = [];
    for (let i = 0; i < 3; i++) {
      await page.goto(`${BASE}/?${q}#overview`);
      await waitReady(page, 'overview');
      times.push(Number(await page.getAttribute('#section', 'data-ready-at')));
    }
    console.log(`perf: network Обзор, whole range, drawn ${times.join(' / ')} ms after navigation`);
    assert.ok(times.every((t) => t > 0));
  });
} else {
  test('scenario page shows the server error while scenarios are not built', async () => {
    await page.goto(BASE + '/select');
    await page.click('button[data-scenario="mall"]');
    await page.waitForFunction(() => /Функция ещё не реализована/.test(document.getElementById('err').textContent));
  });

  test('app shell: every section shows the server error while reports are not built', async () => {
    await page.goto(BASE + '/static/v2/pages/reports_v2/index.html?lang=ru&site=__all__&tz_add=3&score_min=0#overview');
    await waitReady(page, 'overview');
    await checkSections('shell');
  });
}

test('the browser console stayed clean', () => {
  assert.deepEqual(errors, []);
});

test('logout ends the session', async () => {
  if (!LANDED.has('select')) {
    // Without a selected scenario the toolbar is not on a page yet: use the same call it makes.
    await page.evaluate(() => fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' }));
    await page.goto(BASE + '/');
  } else {
    await Promise.all([page.waitForURL('**/login'), page.click('#vr-demo-bar button:has-text("Выйти")')]);
  }
  assert.match(page.url(), /\/login$/);
  const me = await apiGet(page, '/api/auth/me');
  assert.equal(me.status, 401);
});
