// The web app under its content security policy, and pages of other sites against it: the app's
// own requests work with a clean console, while a page on another port can neither post to it,
// nor log it out, nor frame it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { BASE, PASSWORD, launch, watchConsole, waitReady, apiGet, confirmIfAsked } from '../lib.mjs';

let browser, page, errors, foreign, foreignBase;

// A site on another port of 127.0.0.1: same-site for the session cookie, another origin.
function startForeignSite() {
  const pages = {
    '/form': `<form method="POST" action="${BASE}/api/demo/clear" enctype="text/plain">
      <input type="hidden" name='{"a": "' value='"}'></form><script>document.forms[0].submit()</script>`,
    '/img': `<img src="${BASE}/logout" onerror="document.title='done'" onload="document.title='done'">`,
    '/frame': `<iframe id="f" src="${BASE}/login"></iframe>`,
  };
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html><body>${pages[req.url] || ''}</body></html>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Policy violations reported inside each page of ours.
const recordViolations = () => {
  window.cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
};

before(async () => {
  browser = await launch();
  await browser.context.addInitScript(recordViolations);
  page = browser.context.pages()[0] || await browser.context.newPage();
  errors = watchConsole(page, () => []);
  foreign = await startForeignSite();
  foreignBase = `http://127.0.0.1:${foreign.address().port}`;
});
after(async () => {
  if (browser) await browser.close();
  if (foreign) foreign.close();
});

const violations = () => page.evaluate(() => window.cspViolations || []);
const eventCount = async () => (await apiGet(page, '/api/demo/state')).body.count;

test('the app logs in, opens a scenario and draws under its policy with a clean console', async () => {
  await page.goto(BASE + '/login');
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL('**/select'), page.click('button[type=submit]')]);
  assert.deepEqual(await violations(), [], 'login page');
  const opened = page.waitForURL((u) => u.pathname === '/' && u.search.includes('site='), { timeout: 120000 });
  await page.click('button[data-scenario="mall"]');
  await confirmIfAsked(page, opened);
  await opened;
  await waitReady(page, 'overview');
  await page.waitForSelector('#vr-demo-bar');
  // A chart's tooltip is HTML with inline styles; pictures of charts are data: and blob: URLs.
  const box = await page.$('#section .chart');
  const r = await box.boundingBox();
  await page.mouse.move(r.x + r.width / 2, r.y + r.height / 2);
  await page.waitForTimeout(300);
  const images = await page.evaluate(async () => {
    const box = document.querySelector('#section .chart');
    const load = (src) => new Promise((res) => { const i = new Image(); i.onload = () => res(i.width > 0); i.onerror = () => res(false); i.src = src; });
    const dataUrl = window.echarts.getInstanceByDom(box).getDataURL({ type: 'png' });
    const blob = await new Promise((res) => box.querySelector('canvas').toBlob(res));
    return { data: await load(dataUrl), blob: await load(URL.createObjectURL(blob)) };
  });
  assert.deepEqual(images, { data: true, blob: true }, 'chart pictures as data: and blob: URLs');
  assert.deepEqual(errors, []);
  assert.deepEqual(await violations(), [], 'reports page');
});

test('an inline script the page does not hold is refused', async () => {
  const ran = await page.evaluate(async () => {
    const s = document.createElement('script');
    s.textContent = 'window.injectedRan = true;';
    document.body.appendChild(s);
    await new Promise((r) => setTimeout(r, 100));
    return window.injectedRan === true;
  });
  assert.equal(ran, false);
  const v = await violations();
  assert.ok(v.some((x) => x.startsWith('script-src')), JSON.stringify(v));
  errors.length = 0;  // the refusal itself is logged on the console
});

test('a page of another port cannot clear the data, log out or frame the app', async () => {
  const before = await eventCount();
  assert.ok(before > 0);
  const other = await browser.context.newPage();
  // A text/plain form that is valid JSON, posted with the session cookie (same site).
  const answer = other.waitForResponse((res) => res.url() === BASE + '/api/demo/clear');
  await other.goto(foreignBase + '/form');
  assert.equal((await answer).status(), 403);
  // An image whose address is the logout.
  await other.goto(foreignBase + '/img');
  await other.waitForFunction(() => document.title === 'done');
  assert.equal(await eventCount(), before, 'the store changed');
  assert.equal((await apiGet(page, '/api/auth/me')).status, 200, 'the session ended');
  // A frame of the login page stays empty.
  await other.goto(foreignBase + '/frame');
  await other.waitForTimeout(500);
  const framed = other.frames().find((f) => f !== other.mainFrame());
  assert.ok(framed);
  assert.equal(await framed.$('#password').catch(() => null), null, 'the login page was drawn in a frame');
  await other.close();
});

test('the toolbar logs out with its own POST', async () => {
  await Promise.all([page.waitForURL('**/login'), page.click('#vr-demo-bar button:has-text("Выйти")')]);
  assert.deepEqual(errors, []);
  assert.equal((await apiGet(page, '/api/auth/me')).status, 401);
});
