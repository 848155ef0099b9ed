// Every section of both scenarios, of one site and of an empty store, in the light theme: no
// "null", "undefined" or "NaN" anywhere in the text, no sideways scroll at 390 px, screenshots
// at both widths (the dark ones come from app.test.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn, openAt, openSection, shootBothSizes } from '../lib.mjs';

const SECTIONS = ['overview', 'dynamics', 'zones', 'groups', 'retention', 'visitors', 'data'];

let browser, page;
before(async () => {
  ({ browser, page } = await signedIn('mall'));
  await openAt(page, 'site=__all__', 'overview');
  // The switch is remembered: every page after this one opens light.
  if ((await page.getAttribute('html', 'data-theme')) !== 'light') await page.click('#theme-switch');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
});
after(async () => { if (browser) await browser.close(); });

// Words that only a missing value writes, in what the page shows (definitions included).
const missing = () => page.evaluate(() => {
  const texts = [document.body.innerText, ...[...document.querySelectorAll('.info-tip')].map((t) => t.textContent)];
  return texts.join('\n').match(/\b(null|undefined|NaN|Infinity)\b/g);
});

async function everySection(name) {
  const filled = [];
  for (const id of SECTIONS) {
    await openSection(page, id);
    filled.push(`${id} ${await page.getAttribute('#section', 'data-draw-ms')}`);
    assert.equal(await missing(), null, `${name}/${id}`);
    const overflow = await shootBothSizes(page, `light-${name}-${id}`);
    assert.ok(overflow <= 1, `${name}/${id}: the page scrolls sideways by ${overflow}px at 390px`);
    assert.equal(await missing(), null, `${name}/${id} at 390 px`);
  }
  // The first section above came with the page; back to it by its tab, as the others came.
  await openSection(page, SECTIONS[0]);
  filled[0] = `${SECTIONS[0]} ${await page.getAttribute('#section', 'data-draw-ms')}`;
  // From the tab click to the last card drawn, in ms: logged, not asserted.
  console.log(`perf: ${name}, whole range, sections filled in ms after the tab click: ${filled.join(', ')}`);
}

const select = (scenario) => page.evaluate(async (s) => (await fetch('/api/demo/select', {
  method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ scenario: s }),
})).json(), scenario);

test('shopping centre: no missing values in any section, light theme', async () => {
  await everySection('mall');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light', 'the theme stays chosen');
});

test('network, all sites and one site: no missing values in any section', async () => {
  assert.equal((await select('network')).ok, true);
  await openAt(page, 'site=__all__', 'overview');
  await everySection('network');
  await openAt(page, 'site=%D0%9C%D0%B0%D0%B3%D0%B0%D0%B7%D0%B8%D0%BD_1', 'overview');
  assert.equal(await missing(), null, 'one site');
  assert.match(await page.textContent('[data-card="sites"]'), /Магазин 1/);
});

test('empty store: every section says so, without missing values', async () => {
  await page.evaluate(() => fetch('/api/demo/clear', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}' }));
  await openAt(page, 'site=__all__', 'overview');
  assert.match(await page.textContent('[data-card="overview-kpis"]'), /В базе нет событий/);
  await everySection('empty');
});
