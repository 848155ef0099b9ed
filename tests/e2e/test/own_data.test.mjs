// The user's own data on the scenario page: the next login continues with them, a demonstration
// scenario chosen over them asks first, and the replaced data come back from their card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BASE, PASSWORD, signedIn, importText, waitReady, apiGet } from '../lib.mjs';

// 7 events from 2 to 4 May 2026 at one shop
const CSV = ['Дата;Пол;Возраст;Объект',
  ...[2, 2, 3, 3, 3, 4, 4].map((d, i) => `2026-05-0${d} 1${i}:00:00;Ж;3${i};Мой магазин`)].join('\n') + '\n';

let browser, page;
before(async () => {
  ({ browser, page } = await signedIn('mall'));
  const res = await importText(page, 'own.csv', CSV);
  assert.equal(res.ok, true, JSON.stringify(res));
});
after(async () => {
  // the next files start from a demonstration store, these data kept aside
  if (page) await page.evaluate(() => fetch('/api/demo/select', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{"scenario": "mall"}' }));
  if (browser) await browser.close();
});

const cardText = (id) => page.textContent(`#${id}`);
const toReports = (click) => Promise.all([
  page.waitForURL((u) => u.pathname === '/' && u.search.includes('site='), { timeout: 120000 }), click]);

async function newLogin() {
  await page.evaluate(() => fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}' }));
  await page.goto(BASE + '/login');
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL('**/select'), page.click('button[type=submit]')]);
}

test('the next login continues with the own data, a scenario over them asks first, and they come back', async () => {
  await newLogin();
  await page.waitForSelector('#own-continue');
  const card = await cardText('own-continue');
  assert.match(card, /Собственные данные/);
  assert.match(card, /7\sсобытий за период с 02\.05\.2026 по 04\.05\.2026/);
  // the two built-in cards are still there as they were
  assert.deepEqual(await page.$$eval('button[data-scenario]', (b) => b.map((x) => x.dataset.scenario)), ['mall', 'network']);

  await toReports(page.click('#own-continue button'));
  await waitReady(page, 'overview');
  const q = new URL(page.url()).searchParams;
  assert.equal(q.get('date_from'), '2026-05-02');
  assert.equal(q.get('date_to'), '2026-05-04');
  assert.equal((await apiGet(page, '/api/demo/state')).body.count, 7);

  // A demonstration scenario asks before it replaces them, and "Отмена" changes nothing.
  await page.goto(BASE + '/select');
  await page.waitForSelector('#own-continue');
  await page.click('button[data-scenario="network"]');
  await page.waitForSelector('#confirm:not([hidden])');
  assert.match(await page.textContent('#confirm-text'), /7\sсобытий.*«Демо сеть» заменит их/);
  await page.click('#confirm-no');
  assert.equal(await page.isHidden('#confirm'), true);
  assert.equal((await apiGet(page, '/api/demo/own_data')).body.active.count, 7);
  // A click before the page has heard of the own data waits for that answer, then asks.
  const slow = async (route) => { await new Promise((r) => setTimeout(r, 1500)); await route.continue(); };
  await page.route('**/api/demo/own_data', slow);
  await page.goto(BASE + '/select');
  await page.click('button[data-scenario="network"]');
  await page.waitForSelector('#confirm:not([hidden])');
  await page.click('#confirm-no');
  await page.unroute('**/api/demo/own_data', slow);
  assert.equal((await apiGet(page, '/api/demo/own_data')).body.active.count, 7);
  await page.click('button[data-scenario="mall"]');
  await toReports(page.click('#confirm-yes'));
  await waitReady(page, 'overview');
  assert.equal(new URL(page.url()).searchParams.get('date_from'), '2026-03-23');

  // The scenario page offers them back; bringing them back opens their reports.
  await page.goto(BASE + '/select');
  await page.waitForSelector('#own-restore');
  assert.equal(await page.$('#own-continue'), null);
  assert.match(await cardText('own-restore'), /7\sсобытий за период с 02\.05\.2026 по 04\.05\.2026/);
  await toReports(page.click('#own-restore button'));
  await waitReady(page, 'overview');
  assert.equal(new URL(page.url()).searchParams.get('date_from'), '2026-05-02');
  const state = await apiGet(page, '/api/demo/state');
  assert.equal(state.body.count, 7);
});
