// Shared pieces of the browser tests: the browser, the console watch, and what a drawn
// section looks like from inside the page.
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const BASE = process.env.E2E_BASE_URL;
export const PASSWORD = process.env.E2E_PASSWORD;
export const SHOTS = process.env.E2E_SHOTS;
if (!BASE || !PASSWORD) throw new Error('run the browser tests through tests/e2e/run.sh');

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

// extra: further context options (a time zone other than the machine's, say).
export async function launch(extra = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'vantelor-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.E2E_CHROMIUM,
    headless: true,
    viewport: DESKTOP,
    locale: 'ru-RU',
    // The system setting says dark: the app starts dark, and texts.test.mjs switches to light.
    colorScheme: 'dark',
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    ...extra,
  });
  const close = async () => { await context.close(); rmSync(profile, { recursive: true, force: true }); };
  return { context, close };
}

// Console errors and uncaught page errors. A request that a test makes fail on purpose is passed
// over when its URL matches one of `allowed`.
export function watchConsole(page, allowed) {
  const errors = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const url = (m.location() && m.location().url) || '';
    if (m.text().startsWith('Failed to load resource') && allowed().some((p) => url.includes(p))) return;
    errors.push(`${m.text()} (${url})`);
  });
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  return errors;
}

export async function login(page) {
  await page.goto(BASE + '/login');
  await page.fill('#password', 'wrong-' + PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForFunction(() => document.getElementById('err').textContent.length > 0);
  const refused = await page.textContent('#err');
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL('**/select'), page.click('button[type=submit]')]);
  return refused;
}

// Waits until the section is drawn by a render later than `after` (the data-render number).
export async function waitReady(page, section, after = 0, timeout = 60000) {
  await page.waitForFunction(([id, n]) => {
    const s = document.getElementById('section');
    return s && s.dataset.section === id && s.dataset.ready === '1' && Number(s.dataset.render) > n;
  }, [section, after], { timeout });
}

export const renderNo = async (page) => Number((await page.getAttribute('#section', 'data-render')) || 0);

// Opens a section through its tab and waits until it is drawn.
export async function openSection(page, id) {
  const s = await page.evaluate(() => ({ section: document.getElementById('section').dataset.section, hash: location.hash }));
  if (s.section === id && s.hash === '#' + id) return waitReady(page, id);
  const before = await renderNo(page);
  await page.click(`#tabs a[data-section="${id}"]`);
  await waitReady(page, id, before);
}

// Everything the section shows, read from the page: card states and what each chart drew
// according to ECharts itself.
export function sectionReport(page) {
  return page.evaluate(() => {
    const cards = [...document.querySelectorAll('#section .card[data-card]')].map((c) => ({
      id: c.dataset.card,
      state: c.dataset.state,
      text: c.querySelector('.card-body').textContent.trim().slice(0, 200),
    }));
    const charts = [...document.querySelectorAll('#section .chart')].map((box) => {
      const inst = window.echarts && window.echarts.getInstanceByDom(box);
      if (!inst) return { drawn: false, values: 0 };
      let values = 0;
      const count = (v) => {
        if (Array.isArray(v)) { if (typeof v[v.length - 1] === 'number' && v[v.length - 1] !== 0) values++; return; }
        if (v && typeof v === 'object') return count(v.value);
        if (typeof v === 'number' && v !== 0) values++;
      };
      for (const s of inst.getOption().series || []) {
        for (const d of s.data || []) count(d);
        for (const l of s.links || []) count(l);
      }
      const canvas = box.querySelector('canvas');
      return { drawn: true, values, width: canvas ? canvas.width : 0, card: box.closest('.card') && box.closest('.card').dataset.card };
    });
    return { cards, charts };
  });
}

// The section's report once no card is still loading. A card that loads when it scrolls into
// view (the data-health heat map) may start after the section said it was ready.
export async function settledReport(page, timeout = 60000) {
  await page.waitForFunction(() => ![...document.querySelectorAll('#section .card[data-card]')].some((c) => c.dataset.state === 'loading'), null, { timeout });
  return sectionReport(page);
}

// The app's current report query, so that the tests ask the API exactly what the page asked.
export function pageQuery(page) {
  return page.evaluate(() => {
    const q = new URLSearchParams(location.search);
    const out = new URLSearchParams();
    for (const k of ['site', 'date_from', 'date_to', 'lang', 'tz_add', 'score_min']) if (q.get(k)) out.set(k, q.get(k));
    if (!out.get('site')) out.set('site', '__all__');
    return out.toString();
  });
}

export function apiGet(page, path) {
  return page.evaluate(async (p) => {
    const r = await fetch(p, { credentials: 'same-origin' });
    return { status: r.status, body: await r.json().catch(() => null) };
  }, path);
}

export const digits = (s) => String(s).replace(/\D/g, '');

export async function kpiText(page, label) {
  return page.evaluate((l) => {
    // the label's own words, without its "ⓘ" and definition
    const name = (x) => { const lab = x.querySelector('.k-label'); return (lab.querySelector('span') || lab).textContent; };
    const k = [...document.querySelectorAll('#section .kpi')].find((x) => name(x) === l);
    return k ? k.querySelector('.k-value').textContent : null;
  }, label);
}

export async function screenshot(page, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + '.png'), fullPage: true });
}

export async function shootBothSizes(page, name, section) {
  await screenshot(page, name + '-1280');
  await page.setViewportSize(PHONE);
  await page.waitForTimeout(300);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  await screenshot(page, name + '-390');
  await page.setViewportSize(DESKTOP);
  await page.waitForTimeout(150);
  return overflow;
}

// ---- shared set-up of the focused browser tests ------------------------------------------------

// A signed-in page in a fresh browser, the scenario chosen through the API (no generator wait
// when the prepared database exists already).
export async function signedIn(scenario = 'mall', viewport = DESKTOP, extra = {}) {
  const browser = await launch(extra);
  const page = browser.context.pages()[0] || await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.goto(BASE + '/login');
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL('**/select'), page.click('button[type=submit]')]);
  const chosen = await page.evaluate(async (s) => {
    const r = await fetch('/api/demo/select', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ scenario: s }),
    });
    return r.json();
  }, scenario);
  if (!chosen.ok) throw new Error('scenario not selected: ' + JSON.stringify(chosen));
  return { browser, page };
}

// After a click on a scenario of the scenario page: confirms when the page asks before replacing
// own data that an earlier file left. `opened` is the wait for the reports page.
export async function confirmIfAsked(page, opened) {
  const asked = await Promise.race([
    opened.then(() => false, () => false),
    page.waitForSelector('#confirm:not([hidden])', { timeout: 60000 }).then(() => true, () => false),
  ]);
  if (asked) await page.click('#confirm-yes');
}

// Replaces the data with a CSV text through the import API; resolves to the commit's answer.
export function importText(page, filename, text) {
  const b64 = Buffer.from(text, 'utf8').toString('base64');
  return page.evaluate(async ([name, content]) => {
    const post = async (path, body) => {
      const r = await fetch(path, {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      return r.json();
    };
    const preview = await post('/api/import/preview', { filename: name, content_b64: content });
    if (!preview.ok) return preview;
    return post('/api/import/commit', { token: preview.token, clear: true });
  }, [filename, b64]);
}

// Opens the app afresh at a query (without "?") and section, and waits until that section is
// drawn. A page load every time: an address that differs only in its hash would not reload.
export async function openAt(page, query, section) {
  await page.goto('about:blank');
  await page.goto(`${BASE}/?${query}#${section}`);
  await waitReady(page, section);
}
