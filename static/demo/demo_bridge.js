// Demo toolbar of the reports page: the active data set and its period, a way back to the
// scenario page, a reload of the scenario, downloads and sign-out. It talks to the app only
// through the window event "vantelor:data-changed". The page loads it before the app, so that a
// link kept over a login is opened again before the app draws anything.
import { getJson, postJson, takeReturn } from '../app/api.js';
import { el } from '../app/dom.js';
import { fmtDate, countOf, W } from '../app/format.js';

const CSS = [
  '#vr-demo-bar{position:sticky;top:0;z-index:50;display:flex;align-items:center;gap:10px;flex-wrap:wrap;',
  'padding:8px 16px;background:rgba(5,12,19,.92);border-bottom:1px solid rgba(82,209,216,.22);',
  'backdrop-filter:blur(14px);color:#eaf7fb;font:13px Inter,"Segoe UI",Arial,sans-serif}',
  '#vr-demo-bar .vr-pill{font-weight:900;font-size:11px;letter-spacing:.08em;padding:3px 8px;border-radius:999px;',
  'background:linear-gradient(135deg,#35d5df,#58e6a6);color:#031016}',
  '#vr-demo-bar .vr-info{display:flex;gap:8px;align-items:baseline;flex-wrap:wrap;min-width:0}',
  '#vr-demo-bar .vr-name{font-weight:800}',
  '#vr-demo-bar .vr-muted{color:#90a9b4}',
  '#vr-demo-bar .vr-sp{flex:1}',
  '#vr-demo-bar .vr-btn{border:1px solid rgba(255,255,255,.14);background:rgba(255,255,255,.06);color:#eaf7fb;',
  'border-radius:10px;padding:6px 11px;cursor:pointer;font:inherit;font-weight:700;text-decoration:none;white-space:nowrap}',
  '#vr-demo-bar .vr-btn:hover{border-color:#35d5df}',
  '#vr-demo-bar .vr-btn:disabled{opacity:.5;cursor:default}',
  '#vr-demo-bar .vr-menu{position:relative}',
  '#vr-demo-bar .vr-drop{position:absolute;right:0;top:calc(100% + 6px);min-width:230px;display:none;flex-direction:column;',
  'padding:6px;border-radius:14px;background:#0b1a28;border:1px solid rgba(82,209,216,.3);box-shadow:0 18px 50px rgba(0,0,0,.5)}',
  '#vr-demo-bar .vr-drop.open{display:flex}',
  '#vr-demo-bar .vr-drop a,#vr-demo-bar .vr-drop button{display:block;text-align:left;padding:9px 10px;border-radius:9px;',
  'color:#eaf7fb;text-decoration:none;background:none;border:0;font:inherit;cursor:pointer}',
  '#vr-demo-bar .vr-drop a:hover,#vr-demo-bar .vr-drop button:hover{background:rgba(53,213,223,.1)}',
  '#vr-demo-bar .vr-err{color:#ff8e8e}',
  '#vr-demo-bar :focus-visible,#vr-demo-wait :focus-visible{outline:2px solid #35d5df;outline-offset:2px}',
  '#vr-demo-wait .vr-row{display:flex;gap:10px;justify-content:flex-end;margin-top:16px}',
  '#vr-demo-wait .vr-text{color:#90a9b4;line-height:1.45;margin-top:8px;max-width:380px}',
  '#vr-demo-wait .vr-title{font-weight:800;font-size:17px}',
  '#vr-demo-wait .vr-btn{border:1px solid rgba(255,255,255,.14);background:rgba(255,255,255,.06);color:#eaf7fb;',
  'border-radius:10px;padding:8px 13px;cursor:pointer;font:inherit;font-weight:700}',
  '#vr-demo-wait .vr-danger{background:rgba(255,142,142,.14);color:#ff8e8e;border-color:rgba(255,142,142,.35)}',
  ':root[data-theme=light] #vr-demo-bar{background:rgba(255,255,255,.94);color:#0b1a28;border-bottom-color:rgba(20,120,130,.25)}',
  ':root[data-theme=light] #vr-demo-bar .vr-btn{background:#fff;color:#0b1a28;border-color:rgba(11,26,40,.18)}',
  ':root[data-theme=light] #vr-demo-bar .vr-muted{color:#4a5d68}',
  ':root[data-theme=light] #vr-demo-bar .vr-drop{background:#fff;border-color:rgba(20,120,130,.3)}',
  ':root[data-theme=light] #vr-demo-bar .vr-drop a,:root[data-theme=light] #vr-demo-bar .vr-drop button{color:#0b1a28}',
  '@media print{#vr-demo-bar,#vr-demo-wait{display:none}}',
  '#vr-demo-wait{position:fixed;inset:0;z-index:200;display:flex;align-items:center;justify-content:center;',
  'background:rgba(2,6,10,.66);color:#eaf7fb;font:15px Inter,"Segoe UI",Arial,sans-serif}',
  '#vr-demo-wait .vr-box{padding:22px 26px;border-radius:20px;background:#0b1a28;border:1px solid rgba(82,209,216,.3);min-width:260px}',
  '#vr-demo-wait .vr-track{height:6px;border-radius:6px;background:rgba(255,255,255,.08);overflow:hidden;margin-top:12px}',
  '#vr-demo-wait .vr-track i{display:block;height:100%;width:35%;background:linear-gradient(90deg,#35d5df,#58e6a6);',
  'animation:vrmove 1.1s ease-in-out infinite}',
  '@keyframes vrmove{from{transform:translateX(-100%)}to{transform:translateX(300%)}}',
  '@media (max-width:720px){#vr-demo-bar{position:static;padding:6px 10px;gap:6px;font-size:12px}',
  '#vr-demo-bar .vr-btn{padding:5px 8px}#vr-demo-bar .vr-hide-sm{display:none}}'
].join('');

// The state answer names no scenario: the prepared data sets are recognised by their sites.
function dataSetName(s) {
  if (!s.has_data) return 'База пуста';
  const sites = (s.sites || []).slice().sort();
  if (sites.length === 1 && sites[0] === 'Демо ТЦ') return 'Демо ТЦ';
  if (sites.join('|') === 'Магазин 1|Магазин 2|Магазин 3|Магазин 4|Магазин 5') return 'Демо сеть';
  return 'Собственные данные';
}

// A lost session has already sent the page to the login page: nothing to show then.
const sessionLost = (e) => e.status === 401;

// A layer over the page; Esc calls its onEscape while it is open.
function layer(role, onEscape) {
  const back = el('div', { id: 'vr-demo-wait', role, 'aria-modal': 'true' });
  const l = { node: back, onEscape };
  const onKey = (e) => {
    if (e.key === 'Escape' && l.onEscape) { e.preventDefault(); e.stopPropagation(); l.onEscape(); }
  };
  document.addEventListener('keydown', onKey, true);
  document.body.append(back);
  l.remove = () => { document.removeEventListener('keydown', onKey, true); back.remove(); };
  return l;
}

// A wait over the page; on failure it shows the message and a "Закрыть" that focuses `after`.
function waitBox(text, after) {
  const l = layer('alertdialog', null);
  const line = el('div', { text });
  const track = el('div', { class: 'vr-track' }, el('i'));
  const box = el('div', { class: 'vr-box', 'aria-live': 'assertive' }, line, track);
  l.node.append(box);
  return {
    done: () => l.remove(),
    fail(msg) {
      line.textContent = msg;
      line.className = 'vr-err';
      track.remove();
      const close = el('button', { class: 'vr-btn', type: 'button', text: 'Закрыть' });
      box.append(el('div', { class: 'vr-row' }, close));
      l.onEscape = () => { l.remove(); after.focus(); };
      close.addEventListener('click', l.onEscape);
      close.focus();
    },
  };
}

// Asks before the data are replaced; resolves true for "Перезагрузить". The focus goes back to `after`.
function confirmReload(after) {
  return new Promise((resolve) => {
    const l = layer('dialog', () => finish(false));
    l.node.setAttribute('aria-labelledby', 'vr-confirm-title');
    const cancel = el('button', { class: 'vr-btn', type: 'button', text: 'Отмена' });
    const ok = el('button', { class: 'vr-btn vr-danger', type: 'button', text: 'Перезагрузить' });
    const box = el('div', { class: 'vr-box' },
      el('div', { class: 'vr-title', id: 'vr-confirm-title', text: 'Перезагрузить сценарий?' }),
      el('div', { class: 'vr-text', text: 'Данные активной базы, в том числе загруженные файлы, будут заменены подготовленными данными сценария.' }),
      el('div', { class: 'vr-row' }, cancel, ok));
    l.node.append(box);
    function finish(v) { l.remove(); after.focus(); resolve(v); }
    cancel.addEventListener('click', () => finish(false));
    ok.addEventListener('click', () => finish(true));
    l.node.addEventListener('click', (e) => { if (e.target === l.node) finish(false); });
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Tab') { e.preventDefault(); (document.activeElement === ok ? cancel : ok).focus(); }
    });
    cancel.focus();
  });
}

// The "Данные ▾" menu: downloads and the way to import and clearing. Esc closes it and gives the
// focus back to its button; arrows walk the items.
function dataMenu() {
  const button = el('button', { class: 'vr-btn', type: 'button', 'aria-haspopup': 'true', 'aria-expanded': 'false', text: 'Данные ▾' });
  const drop = el('div', { class: 'vr-drop', role: 'menu' },
    [
      ['/api/reports/export.csv', 'Экспорт событий (CSV)', 'vantelor_demo_export.csv'],
      ['/api/import/template.xlsx', 'Шаблон загрузки (XLSX)', 'vantelor_template.xlsx'],
      ['/api/import/sample.json', 'Пример файла (JSON)', 'vantelor_sample.json'],
    ].map(([href, text, download]) => el('a', { href, download, role: 'menuitem', text })),
    el('a', { href: '#data', role: 'menuitem', text: 'Загрузка и очистка данных…' }));
  const menu = el('div', { class: 'vr-menu' }, button, drop);

  const items = () => [...drop.querySelectorAll('a,button')];
  const setOpen = (open, focusFirst) => {
    drop.classList.toggle('open', open);
    button.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open && focusFirst) items()[0].focus();
  };
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    // a click from the keyboard (Enter, Space) has no pointer position
    setOpen(!drop.classList.contains('open'), e.detail === 0);
  });
  drop.addEventListener('click', () => setOpen(false));
  document.addEventListener('click', () => setOpen(false));
  menu.addEventListener('keydown', (e) => {
    if (!drop.classList.contains('open')) {
      if (e.key === 'ArrowDown' && e.target === button) { e.preventDefault(); setOpen(true, true); }
      return;
    }
    const list = items(), at = list.indexOf(document.activeElement);
    if (e.key === 'Escape') { e.preventDefault(); setOpen(false); button.focus(); }
    else if (e.key === 'ArrowDown') { e.preventDefault(); list[(at + 1) % list.length].focus(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); list[(at - 1 + list.length) % list.length].focus(); }
    else if (e.key === 'Tab') setOpen(false);
  });
  return menu;
}

function start() {
  if (document.getElementById('vr-demo-bar')) return;
  const back = takeReturn();
  if (back) {
    window.vantelorLeaving = true;
    location.replace(back);
    return;
  }

  document.head.append(el('style', { id: 'vr-demo-style', text: CSS }));

  const name = el('span', { class: 'vr-name', 'data-demo': 'scenario', text: 'Загрузка…' });
  const period = el('span', { class: 'vr-muted', 'data-demo': 'period' });
  const count = el('span', { class: 'vr-muted vr-hide-sm', 'data-demo': 'count' });
  const change = el('a', { class: 'vr-btn', href: '/select', text: 'Сменить сценарий' });
  const reload = el('button', { class: 'vr-btn', type: 'button', title: 'Вернуть подготовленные данные сценария', text: 'Перезагрузить' });
  const logout = el('button', { class: 'vr-btn', type: 'button', text: 'Выйти' });
  const bar = el('div', { id: 'vr-demo-bar', role: 'toolbar', 'aria-label': 'Демо-режим' },
    el('span', { class: 'vr-pill', text: 'ДЕМО' }),
    el('div', { class: 'vr-info' }, name, period, count),
    el('span', { class: 'vr-sp' }),
    change, reload, dataMenu(), logout);

  const showState = () => getJson('/api/demo/state').then((s) => {
    name.className = 'vr-name';
    name.textContent = dataSetName(s);
    period.textContent = s.has_data ? `${fmtDate(s.date_from)} – ${fmtDate(s.date_to)}` : '';
    count.textContent = s.has_data ? countOf(s.count, W.events) : '';
    return s;
  }).catch((e) => {
    if (sessionLost(e)) return;
    name.className = 'vr-name vr-err';
    name.textContent = e.message;
    period.textContent = '';
    count.textContent = '';
  });

  const reloadScenario = () => {
    reload.disabled = true;
    const w = waitBox('Подготовка базы…', reload);
    postJson('/api/demo/load', {}).then(() => {
      w.done();
      return showState();
    }).then(() => {
      window.dispatchEvent(new CustomEvent('vantelor:data-changed', { detail: { resetPeriod: true, source: 'demo' } }));
    }).catch((e) => {
      if (!sessionLost(e)) w.fail(e.message);
    }).then(() => { reload.disabled = false; });
  };
  reload.addEventListener('click', () => {
    confirmReload(reload).then((yes) => { if (yes) reloadScenario(); });
  });

  logout.addEventListener('click', () => {
    logout.disabled = true;
    postJson('/api/auth/logout', {})
      .catch(() => {})
      .then(() => { location.href = '/login'; });
  });

  // Imports and clearing made in the app change what the toolbar shows.
  window.addEventListener('vantelor:data-changed', (e) => {
    if (!e.detail || e.detail.source !== 'demo') showState();
  });

  document.body.insertBefore(bar, document.body.firstChild);
  showState();
}

start();
