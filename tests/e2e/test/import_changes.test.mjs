// The import wizard tells what the file's values will become before the commit and what they
// became after it, and a long commit shows its progress and can be cancelled without a trace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { signedIn, openAt, apiGet } from '../lib.mjs';

const CRAFTED = ['Дата;Пол;Возраст;Объект;Тип события;Длительность;Качество',
  '2026-06-01 10:00:00;Ж;тридцать;ТЦ;вход;60;0,9',
  '2026-06-01 10:01:00;М;-5;ТЦ;вход;abc;1,5',
  '2026-06-01 10:02:00;М;250;;побег;-3;-0,2',
  'вчера;Ж;30;ТЦ;вход;10;0,5'].join('\n') + '\n';

function bigCsv(n) {
  const lines = ['Дата;Пол;Возраст;Объект'];
  for (let k = 0; k < n; k++) {
    const t = `${String(8 + Math.floor(k / 3600) % 12).padStart(2, '0')}:${String(Math.floor(k / 60) % 60).padStart(2, '0')}:${String(k % 60).padStart(2, '0')}`;
    lines.push(`2026-06-${String(1 + k % 28).padStart(2, '0')} ${t};Ж;${20 + k % 60};Магазин ${k % 5}`);
  }
  return lines.join('\n') + '\n';
}

let browser, page, dir;
before(async () => {
  ({ browser, page } = await signedIn('mall'));
  dir = mkdtempSync(join(tmpdir(), 'vantelor-import-'));
  writeFileSync(join(dir, 'crafted.csv'), CRAFTED);
  writeFileSync(join(dir, 'big.csv'), bigCsv(500000));
});
after(async () => {
  if (browser) await browser.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const wizard = '[data-card="data-import"]';

test('the wizard tells each changed value before and after the commit', async () => {
  await openAt(page, 'site=__all__', 'data');
  await page.setInputFiles('#import-file', join(dir, 'crafted.csv'));
  await page.waitForSelector('[data-import-warnings="preview"]');
  const told = await page.textContent('[data-import-warnings="preview"]');
  assert.match(told, /Будет принято: 3\sстроки из 4 · будет отклонено: 1 · будет изменено значений: 9/);
  assert.match(told, /Отклонено 1\sстрока: не распознаны дата и время — например, строка 5 \(«вчера»\)/);
  for (const change of ['age/not_a_number', 'age/out_of_range', 'site/default_site', 'event_type/unknown_event_type',
    'duration_sec/not_a_number', 'duration_sec/out_of_range', 'confidence/scaled', 'confidence/out_of_range'])
    assert.ok(await page.$(`[data-import-warnings="preview"] [data-change="${change}"]`), change);
  assert.match(await page.textContent('[data-change="confidence/scaled"]'), /1,5\s*0,015/);

  // Without the site column every taken row gets the default site: counted again at once.
  await page.selectOption('select[data-field="site"]', '');
  await page.waitForFunction(() => /Объект: не указан.*3\sстроки/.test(document.querySelector('[data-change="site/default_site"]')?.textContent || ''));
  await page.selectOption('select[data-field="site"]', 'Объект');
  await page.waitForFunction(() => /Объект: не указан.*1\sстрока/.test(document.querySelector('[data-change="site/default_site"]')?.textContent || ''));

  await page.click(`${wizard} button:has-text("Загрузить")`);
  await page.waitForSelector('[data-import-warnings="commit"]', { timeout: 60000 });
  const after = await page.textContent('[data-import-warnings="commit"]');
  assert.equal(after.replace(/Что изменено при загрузке/, '').replace(/Принято/, '').replace(/отклонено/, '').replace(/изменено/, '').replace(/Сохранено/g, ''),
    told.replace(/Что будет при загрузке/, '').replace(/Будет принято/, '').replace(/будет отклонено/, '').replace(/будет изменено/, '').replace(/Будет сохранено/g, ''));
});

test('a long commit shows its progress and is cancelled without a trace, then loads', async () => {
  const count = async () => (await apiGet(page, '/api/demo/state')).body.count;
  const events = await count();
  await openAt(page, 'site=__all__', 'data');
  await page.setInputFiles('#import-file', join(dir, 'big.csv'));
  await page.waitForSelector('[data-import-warnings="preview"]', { timeout: 120000 });
  const started = Date.now();
  await page.click(`${wizard} button:has-text("Загрузить")`);
  const seen = [];
  await page.waitForSelector('.import-progress[data-rows-done]', { timeout: 60000 });
  for (let i = 0; i < 4; i++) {
    seen.push(`${((Date.now() - started) / 1000).toFixed(1)} s: ${await page.textContent('.import-progress')}`);
    await page.waitForTimeout(400);
  }
  console.log('progress seen in the browser:\n  ' + seen.join('\n  '));
  assert.match(seen[0], /Импорт: [\d\s]+ из 500\s000\sстрок · [\d\s]+ строк\/с · (осталось ≈ \d+ с|запись на диск…)/);
  await page.click(`${wizard} button:has-text("Отменить загрузку")`);
  await page.waitForFunction(() => /Загрузка отменена/.test(document.querySelector('[data-card="data-import"]').textContent), null, { timeout: 60000 });
  assert.equal(await count(), events);

  await page.click(`${wizard} button:has-text("Загрузить")`);
  await page.waitForSelector('[data-import-result]', { timeout: 120000 });
  assert.equal(await count(), events + 500000);
});
