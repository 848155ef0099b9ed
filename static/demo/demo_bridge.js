// Demo toolbar that the server inserts into the reports page: the active data set and its
// period, a way back to the scenario page, a reload of the scenario, downloads and sign-out.
// It talks to the app only through the window event "vantelor:data-changed".
(function () {
  'use strict';
  if (document.getElementById('vr-demo-bar')) return;

  var CSS = [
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

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text) e.textContent = text;
    return e;
  }
  function fmtDate(iso) {
    return iso && iso.length >= 10 ? iso.slice(8, 10) + '.' + iso.slice(5, 7) + '.' + iso.slice(0, 4) : '';
  }
  function fmtInt(n) { return typeof n === 'number' ? n.toLocaleString('ru-RU') : '—'; }

  // The state answer names no scenario: the prepared data sets are recognised by their sites.
  function dataSetName(s) {
    if (!s.has_data) return 'База пуста';
    var sites = (s.sites || []).slice().sort();
    if (sites.length === 1 && sites[0] === 'Демо ТЦ') return 'Демо ТЦ';
    if (sites.join('|') === 'Магазин 1|Магазин 2|Магазин 3|Магазин 4|Магазин 5') return 'Демо сеть';
    return 'Собственные данные';
  }

  function readJson(res) {
    if (res.status === 401) { location.href = '/login'; throw new Error('auth_required'); }
    return res.text().then(function (t) {
      var body = {};
      try { body = t ? JSON.parse(t) : {}; } catch (e) { body = {}; }
      if (!res.ok || body.ok === false) throw new Error(body.error || ('Ошибка сервера (' + res.status + ')'));
      return body;
    });
  }
  function post(path, body) {
    return fetch(path, {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {})
    }).then(readJson);
  }

  var style = el('style', { id: 'vr-demo-style' });
  style.textContent = CSS;
  document.head.appendChild(style);

  var bar = el('div', { id: 'vr-demo-bar', role: 'toolbar', 'aria-label': 'Демо-режим' });
  var info = el('div', { 'class': 'vr-info' });
  var name = el('span', { 'class': 'vr-name', 'data-demo': 'scenario' }, 'Загрузка…');
  var period = el('span', { 'class': 'vr-muted', 'data-demo': 'period' });
  var count = el('span', { 'class': 'vr-muted vr-hide-sm', 'data-demo': 'count' });
  info.appendChild(name); info.appendChild(period); info.appendChild(count);

  var change = el('a', { 'class': 'vr-btn', href: '/select' }, 'Сменить сценарий');
  var reload = el('button', { 'class': 'vr-btn', type: 'button', title: 'Вернуть подготовленные данные сценария' }, 'Перезагрузить');
  var menu = el('div', { 'class': 'vr-menu' });
  var menuBtn = el('button', { 'class': 'vr-btn', type: 'button', 'aria-haspopup': 'true', 'aria-expanded': 'false' }, 'Данные ▾');
  var drop = el('div', { 'class': 'vr-drop', role: 'menu' });
  [
    ['/api/reports/export.csv', 'Экспорт событий (CSV)', 'vantelor_demo_export.csv'],
    ['/api/import/template.xlsx', 'Шаблон загрузки (XLSX)', 'vantelor_template.xlsx'],
    ['/api/import/sample.json', 'Пример файла (JSON)', 'vantelor_sample.json']
  ].forEach(function (d) {
    drop.appendChild(el('a', { href: d[0], download: d[2], role: 'menuitem' }, d[1]));
  });
  drop.appendChild(el('a', { href: '#data', role: 'menuitem' }, 'Загрузка и очистка данных…'));
  menu.appendChild(menuBtn); menu.appendChild(drop);
  var logout = el('button', { 'class': 'vr-btn', type: 'button' }, 'Выйти');

  bar.appendChild(el('span', { 'class': 'vr-pill' }, 'ДЕМО'));
  bar.appendChild(info);
  bar.appendChild(el('span', { 'class': 'vr-sp' }));
  [change, reload, menu, logout].forEach(function (b) { bar.appendChild(b); });

  menuBtn.addEventListener('click', function (e) {
    e.stopPropagation();
    var open = drop.classList.toggle('open');
    menuBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
  });
  drop.addEventListener('click', function () { drop.classList.remove('open'); });
  document.addEventListener('click', function () { drop.classList.remove('open'); menuBtn.setAttribute('aria-expanded', 'false'); });

  function showState() {
    return fetch('/api/demo/state', { credentials: 'same-origin' }).then(readJson).then(function (s) {
      name.className = 'vr-name';
      name.textContent = dataSetName(s);
      period.textContent = s.has_data ? fmtDate(s.date_from) + ' – ' + fmtDate(s.date_to) : '';
      count.textContent = s.has_data ? fmtInt(s.count) + ' событий' : '';
      return s;
    }).catch(function (e) {
      if (e.message === 'auth_required') return;
      name.className = 'vr-name vr-err';
      name.textContent = e.message;
      period.textContent = '';
      count.textContent = '';
    });
  }

  function waitBox(text) {
    var back = el('div', { id: 'vr-demo-wait', role: 'alertdialog', 'aria-live': 'assertive' });
    var box = el('div', { 'class': 'vr-box' });
    var line = el('div', {}, text);
    var track = el('div', { 'class': 'vr-track' });
    track.appendChild(el('i'));
    box.appendChild(line); box.appendChild(track); back.appendChild(box);
    document.body.appendChild(back);
    return { done: function () { back.remove(); }, fail: function (msg) { line.textContent = msg; line.className = 'vr-err'; track.remove(); back.addEventListener('click', function () { back.remove(); }); } };
  }

  reload.addEventListener('click', function () {
    reload.disabled = true;
    var w = waitBox('Подготовка базы…');
    post('/api/demo/load', {}).then(function () {
      w.done();
      return showState();
    }).then(function () {
      window.dispatchEvent(new CustomEvent('vantelor:data-changed', { detail: { resetPeriod: true, source: 'demo' } }));
    }).catch(function (e) {
      if (e.message !== 'auth_required') w.fail(e.message + ' · нажмите, чтобы закрыть');
    }).then(function () { reload.disabled = false; });
  });

  logout.addEventListener('click', function () {
    logout.disabled = true;
    fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' })
      .catch(function () {})
      .then(function () { location.href = '/login'; });
  });

  // Imports and clearing made in the app change what the toolbar shows.
  window.addEventListener('vantelor:data-changed', function (e) {
    if (!e.detail || e.detail.source !== 'demo') showState();
  });

  document.body.insertBefore(bar, document.body.firstChild);
  showState();
})();
