// Figures an analyst can defend: times read by the machine's clock in a browser of another zone,
// step gaps measured from the steps themselves, one number per word across sections, the visit
// search over the whole period, and a shared link that survives a login in a fresh browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BASE, PASSWORD, launch, signedIn, importText, openAt, openSection, apiGet, kpiText, digits, confirmIfAsked } from '../lib.mjs';

let browser, page, machineOffset;
before(async () => {
  // The machine's zone first (through a throwaway browser), then a browser in another one.
  const probe = await signedIn('mall');
  machineOffset = (await apiGet(probe.page, '/api/clock')).body.offset_minutes;
  await probe.browser.close();
  const timezoneId = machineOffset === 540 ? 'America/New_York' : 'Asia/Tokyo';
  ({ browser, page } = await signedIn('mall', undefined, { timezoneId }));
});
after(async () => { if (browser) await browser.close(); });

test('the visit search finds a visit past the first 5 000, and "Загрузить все" keeps it', async () => {
  await openAt(page, 'site=__all__', 'visitors');
  const q = 'site=__all__&visitor_limit=50000';
  const all = (await apiGet(page, '/api/reports/solo_analytics/export_json?' + q)).body.visitors;
  assert.ok(all.total > 5000, 'the scenario has more visits than the first load');
  const last = all.items[all.items.length - 1];
  const rowsShown = () => page.$$eval('[data-card="solo-visits"] tbody tr', (rows) => rows.map((r) => r.textContent));
  await page.fill('[data-card="solo-visits"] input[type=search]', last.person_guid);
  await page.waitForFunction((who) => {
    const rows = [...document.querySelectorAll('[data-card="solo-visits"] tbody tr')];
    return rows.length > 0 && rows.every((r) => r.textContent.includes(who));
  }, last.person_guid);
  const found = await rowsShown();
  assert.equal(found.length, all.items.filter((v) => v.person_guid.includes(last.person_guid)).length);
  await page.click('[data-card="solo-visits"] button:has-text("Загрузить все")');
  await page.waitForFunction(() => !document.querySelector('[data-card="solo-visits"] .pager button.btn.ghost:not([aria-label])'));
  assert.equal(await page.inputValue('[data-card="solo-visits"] input[type=search]'), last.person_guid);
  await page.waitForFunction((n) => document.querySelectorAll('[data-card="solo-visits"] tbody tr').length === n, found.length);
  assert.deepEqual(await rowsShown(), found);
});

test('one word, one number: the same count under the same name in every section, on both scenarios', async () => {
  for (const scenario of ['mall', 'network']) {
    await page.evaluate(async (s) => {
      await fetch('/api/demo/select', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ scenario: s }) });
    }, scenario);
    await openAt(page, 'site=__all__', 'overview');
    const words = {
      'Повторные посетители': ['overview', 'zones', 'retention'],
      Посетители: ['overview', 'dynamics'],
      Детекции: ['overview', 'dynamics'],
    };
    const seen = {};
    for (const section of ['overview', 'dynamics', 'zones', 'retention']) {
      await openSection(page, section);
      for (const [word, where] of Object.entries(words)) {
        if (where.includes(section)) (seen[word] ||= []).push([section, digits(await kpiText(page, word))]);
      }
      if (section === 'zones') {
        // the share of repeat visitors has one base, the visitors, on the tile and the scenario
        const notes = await page.evaluate(() => [
          [...document.querySelectorAll('#section .kpi')].find((k) => k.textContent.startsWith('Повторные')).querySelector('.k-note').textContent,
          document.querySelector('[data-scenario="repeat_period"] .t-note').textContent,
        ]);
        const pct = notes.map((t) => (/(\d+,\d) %/.exec(t.replace(/\u00a0/g, ' ')) || [])[1]);
        assert.ok(pct[0] && pct[0] === pct[1], `${scenario}: ${notes.join(' | ')}`);
        assert.match(notes[0], /от числа посетителей/);
      }
    }
    for (const [word, list] of Object.entries(seen)) {
      assert.equal(new Set(list.map(([, n]) => n)).size, 1, `${scenario} · ${word}: ${JSON.stringify(list)}`);
      assert.ok(list[0][1].length > 0, `${scenario} · ${word} shown`);
    }
    await openSection(page, 'groups');
    const labels = await page.$$eval('#section .kpi .k-label > span:first-child', (l) => l.map((x) => x.textContent).join(' | '));
    assert.doesNotMatch(labels, /вне групп|без групп/i, `${scenario}: the groups' own count takes no word of Посетители`);
  }
});

// A crafted store: visitor n1 on 12.05.2026 through Вход 10:00:00, Атриум 10:02:12 and Касса
// 10:05:15 (gaps of 132 s and 183 s), and a visitor late in the evening, whose time moves to the
// next day in a browser that reads it in its own zone.
const HEADER = 'ДатаВремя;Пол;Возраст;Объект;Источник;Зона;Тип события;Код посетителя;Код группы;Длительность;Качество данных';
const CRAFTED = [
  HEADER,
  '2026-05-12 10:00:00;женщина;30;Север;Вход;Вход;;n1;;30;0,9',
  '2026-05-12 10:02:12;женщина;30;Север;Атриум;Атриум;;n1;;40;0,9',
  '2026-05-12 10:05:15;женщина;30;Север;Касса;Касса;;n1;;50;0,9',
  '2026-05-12 23:30:00;мужчина;40;Север;Вход;Вход;;late;;20;0,9',
  '2026-05-10 12:00:00;мужчина;40;Север;Вход;Вход;;early;;20;0,9',
].join('\n') + '\n';

test('times are the store\'s wall clock in a browser of another zone; step gaps are measured', async () => {
  assert.notEqual(await page.evaluate(() => -new Date(Date.UTC(2026, 4, 12)).getTimezoneOffset()), machineOffset, 'the browser is in another zone');
  const res = await importText(page, 'crafted-visit.csv', CRAFTED);
  assert.equal(res.ok, true, JSON.stringify(res));
  await openAt(page, 'site=__all__&date_from=2026-05-10&date_to=2026-05-12', 'visitors');
  const starts = await page.$$eval('[data-card="solo-visits"] tbody tr', (rows) => Object.fromEntries(rows.map((r) => {
    const cells = [...r.querySelectorAll('td')].map((td) => td.textContent);
    return [cells[2], cells.slice(0, 2).join(' ')];
  })));
  assert.deepEqual(starts, { n1: '12.05.2026 10:00:00', late: '12.05.2026 23:30:00', early: '10.05.2026 12:00:00' });
  await page.click('[data-card="solo-visits"] tbody tr:has-text("n1")');
  await page.waitForSelector('[data-card="solo-detail"] .timeline');
  const steps = await page.$$eval('[data-card="solo-detail"] .timeline .ev', (evs) => evs.map((e) => [e.querySelector('.when').textContent, e.querySelector('.muted').textContent.replace(/\u00a0/g, ' ')]));
  assert.deepEqual(steps, [
    ['10:00:00 – 10:00:30', 'в зоне 30 с'],
    ['10:02:12 – 10:02:52', 'в зоне 40 с · от предыдущего шага 2 мин 12 с'],
    ['10:05:15 – 10:06:05', 'в зоне 50 с · от предыдущего шага 3 мин 3 с'],
  ]);
  const detail = (await page.textContent('[data-card="solo-detail"] dl')).replace(/\u00a0/g, ' ');
  assert.match(detail, /Длительность визита/);
  assert.match(detail, /Сумма времени в зонах2 мин/);  // 30 + 40 + 50 s, named for what it sums

  // Presets on these three days: the data's last 30 days are the whole period, and only
  // "Весь период" lights; yesterday holds no data and says so.
  const pressed = await page.$$eval('#f-quick button[aria-pressed="true"]', (b) => b.map((x) => x.dataset.range));
  assert.deepEqual(pressed, ['all']);
  assert.match(await page.textContent('#f-quick button[data-range="yesterday"]'), /нет данных/);
});

test('a shared link that needs a login comes back with its filters in a fresh browser; other addresses do not', async () => {
  const fresh = await launch();
  try {
    const p = fresh.context.pages()[0] || await fresh.context.newPage();
    const signIn = async () => {
      await p.fill('#password', PASSWORD);
      await Promise.all([p.waitForURL('**/select**'), p.click('button[type=submit]')]);
    };
    const link = '/?site=__all__&date_from=2026-06-01&date_to=2026-06-07#retention';
    await p.goto(BASE + link);
    assert.match(p.url(), /\/login\?next=/);
    await signIn();
    const opened = p.waitForURL((u) => u.pathname === '/' && u.search.includes('date_from'), { timeout: 120000 });
    await p.click('button[data-scenario="mall"]');
    // an earlier test's import left own data: the page asks before a scenario replaces them
    await confirmIfAsked(p, opened);
    await opened;
    await p.waitForFunction(() => document.getElementById('section').dataset.ready === '1', null, { timeout: 60000 });
    const u = new URL(p.url());
    assert.deepEqual([u.pathname + u.search + u.hash, await p.inputValue('#f-from'), await p.inputValue('#f-to')],
      [link, '2026-06-01', '2026-06-07']);
    assert.equal(await p.evaluate(() => document.getElementById('section').dataset.section), 'retention');
    // A "next" that leads off this server is not followed.
    for (const next of ['//evil.example/x', 'https://evil.example/', '/\\evil.example', 'javascript:alert(1)', ' /x']) {
      await p.evaluate(() => fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' }));
      await p.goto(BASE + '/login?next=' + encodeURIComponent(next));
      await signIn();
      assert.equal(new URL(p.url()).pathname + new URL(p.url()).search, '/select', next);
    }
  } finally {
    await fresh.close();
  }
});
