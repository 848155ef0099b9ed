// Demo toolbar that the server inserts into the reports page: the active data set and its
// period, a way back to the scenario page, a reload of the scenario, downloads and sign-out.
// It talks to the app only through the window event "vantelor:data-changed".
(function () {
  'use strict';
  if (document.getElementById('vr-demo-bar')) return;

  // A link that met an ended session was kept by the app before it went to the login page; the
  // reports page opens again only after a new login and scenario choice, and then the user goes
  // on to that link instead. (Pages send no referrer, so where the user came from is not asked.)
  var RETURN_KEY = 'vantelor:return-to';
  var RETURN_FOR_MS = 10 * 60 * 1000;
  function keepReturn() {
    try {
      sessionStorage.setItem(RETURN_KEY, JSON.stringify({ url: location.pathname + location.search + location.hash, at: Date.now() }));
    } catch (e) { /* the user starts from the scenario's first page */ }
  }
  function takeReturn() {
    var kept = null;
    try {
      kept = JSON.parse(sessionStorage.getItem(RETURN_KEY) || 'null');
      sessionStorage.removeItem(RETURN_KEY);
    } catch (e) { return null; }
    if (!kept || typeof kept.url !== 'string' || !(Date.now() - kept.at < RETURN_FOR_MS)) return null;
    // Only the reports page of this server, never another address.
    if (!/^\/(\?|#|$)|^\/static\/v2\/pages\/reports_v2\/index\.html(\?|#|$)/.test(kept.url)) return null;
    return kept.url === location.pathname + location.search + location.hash ? null : kept.url;
  }
  var back = takeReturn();
  if (back) {
    window.vantelorLeaving = true;
    location.replace(back);
    return;
  }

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

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text) e.textContent = text;
    return e;
  }
  function fmtDate(iso) {
    return iso && iso.length >= 10 ? iso.slice(8, 10) + '.' + iso.slice(5, 7) + '.' + iso.slice(0, 4) : '';
  }
  function fmtInt(n) { return typeof n === 'number' ? n.toLocaleString('ru-RU').replace(/\u00a0/g, '\u202f') : '—'; }
  var rules = window.Intl && Intl.PluralRules ? new Intl.PluralRules('ru-RU') : null;
  function eventsText(n) {
    var k = rules ? rules.select(n) : 'many';
    return fmtInt(n) + '\u00a0' + (k === 'one' ? 'событие' : k === 'few' || k === 'other' ? 'события' : 'событий');
  }

  // The state answer names no scenario: the prepared data sets are recognised by their sites.
  function dataSetName(s) {
    if (!s.has_data) return 'База пуста';
    var sites = (s.sites || []).slice().sort();
    if (sites.length === 1 && sites[0] === 'Демо ТЦ') return 'Демо ТЦ';
    if (sites.join('|') === 'Магазин 1|Магазин 2|Магазин 3|Магазин 4|Магазин 5') return 'Демо сеть';
    return 'Собственные данные';
  }

  function readJson(res) {
    if (res.status === 401) {
      // the app may be leaving already for the same reason: the page leaves once
      if (!window.vantelorLeaving) { window.vantelorLeaving = true; keepReturn(); location.href = '/login'; }
      throw new Error('auth_required');
    }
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

  function items() { return Array.prototype.slice.call(drop.querySelectorAll('a,button')); }
  function setOpen(open, focusFirst) {
    drop.classList.toggle('open', open);
    menuBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open && focusFirst) items()[0].focus();
  }
  menuBtn.addEventListener('click', function (e) {
    e.stopPropagation();
    // a click from the keyboard (Enter, Space) has no pointer position
    setOpen(!drop.classList.contains('open'), e.detail === 0);
  });
  drop.addEventListener('click', function () { setOpen(false); });
  document.addEventListener('click', function () { setOpen(false); });
  // Esc closes the menu and gives the focus back to its button; arrows walk the items.
  menu.addEventListener('keydown', function (e) {
    if (!drop.classList.contains('open')) {
      if (e.key === 'ArrowDown' && e.target === menuBtn) { e.preventDefault(); setOpen(true, true); }
      return;
    }
    var list = items(), at = list.indexOf(document.activeElement);
    if (e.key === 'Escape') { e.preventDefault(); setOpen(false); menuBtn.focus(); }
    else if (e.key === 'ArrowDown') { e.preventDefault(); list[(at + 1) % list.length].focus(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); list[(at - 1 + list.length) % list.length].focus(); }
    else if (e.key === 'Tab') setOpen(false);
  });

  function showState() {
    return fetch('/api/demo/state', { credentials: 'same-origin' }).then(readJson).then(function (s) {
      name.className = 'vr-name';
      name.textContent = dataSetName(s);
      period.textContent = s.has_data ? fmtDate(s.date_from) + ' – ' + fmtDate(s.date_to) : '';
      count.textContent = s.has_data ? eventsText(s.count) : '';
      return s;
    }).catch(function (e) {
      if (e.message === 'auth_required') return;
      name.className = 'vr-name vr-err';
      name.textContent = e.message;
      period.textContent = '';
      count.textContent = '';
    });
  }

  // A layer over the page; Esc calls its onEscape while it is open.
  function layer(role, onEscape) {
    var back = el('div', { id: 'vr-demo-wait', role: role, 'aria-modal': 'true' });
    var l = { node: back, onEscape: onEscape };
    function onKey(e) { if (e.key === 'Escape' && l.onEscape) { e.preventDefault(); e.stopPropagation(); l.onEscape(); } }
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(back);
    l.remove = function () { document.removeEventListener('keydown', onKey, true); back.remove(); };
    return l;
  }

  function waitBox(text) {
    var l = layer('alertdialog', null);
    var box = el('div', { 'class': 'vr-box', 'aria-live': 'assertive' });
    var line = el('div', {}, text);
    var track = el('div', { 'class': 'vr-track' });
    track.appendChild(el('i'));
    box.appendChild(line); box.appendChild(track); l.node.appendChild(box);
    return {
      done: function () { l.remove(); },
      fail: function (msg) {
        line.textContent = msg; line.className = 'vr-err'; track.remove();
        var close = el('button', { 'class': 'vr-btn', type: 'button' }, 'Закрыть');
        var row = el('div', { 'class': 'vr-row' }); row.appendChild(close); box.appendChild(row);
        l.onEscape = function () { l.remove(); reload.focus(); };
        close.addEventListener('click', l.onEscape);
        close.focus();
      }
    };
  }

  // Asks before the data are replaced; resolves true for "Перезагрузить".
  function confirmReload() {
    return new Promise(function (resolve) {
      var l = layer('dialog', function () { finish(false); });
      l.node.setAttribute('aria-labelledby', 'vr-confirm-title');
      var box = el('div', { 'class': 'vr-box' });
      box.appendChild(el('div', { 'class': 'vr-title', id: 'vr-confirm-title' }, 'Перезагрузить сценарий?'));
      box.appendChild(el('div', { 'class': 'vr-text' }, 'Данные активной базы, в том числе загруженные файлы, будут заменены подготовленными данными сценария.'));
      var cancel = el('button', { 'class': 'vr-btn', type: 'button' }, 'Отмена');
      var ok = el('button', { 'class': 'vr-btn vr-danger', type: 'button' }, 'Перезагрузить');
      var row = el('div', { 'class': 'vr-row' }); row.appendChild(cancel); row.appendChild(ok); box.appendChild(row);
      l.node.appendChild(box);
      function finish(v) { l.remove(); reload.focus(); resolve(v); }
      cancel.addEventListener('click', function () { finish(false); });
      ok.addEventListener('click', function () { finish(true); });
      l.node.addEventListener('click', function (e) { if (e.target === l.node) finish(false); });
      box.addEventListener('keydown', function (e) {
        if (e.key === 'Tab') { e.preventDefault(); (document.activeElement === ok ? cancel : ok).focus(); }
      });
      cancel.focus();
    });
  }

  reload.addEventListener('click', function () {
    confirmReload().then(function (yes) { if (yes) reloadScenario(); });
  });

  function reloadScenario() {
    reload.disabled = true;
    var w = waitBox('Подготовка базы…');
    post('/api/demo/load', {}).then(function () {
      w.done();
      return showState();
    }).then(function () {
      window.dispatchEvent(new CustomEvent('vantelor:data-changed', { detail: { resetPeriod: true, source: 'demo' } }));
    }).catch(function (e) {
      if (e.message !== 'auth_required') w.fail(e.message);
    }).then(function () { reload.disabled = false; });
  }

  logout.addEventListener('click', function () {
    logout.disabled = true;
    fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}' })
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
