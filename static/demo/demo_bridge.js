// Demo toolbar: the active scenario, a way back to the scenario page, and sign-out.
(function () {
  'use strict';
  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text) e.textContent = text;
    return e;
  }
  var bar = el('div', {id: 'vr-demo-bar', style: 'position:fixed;right:16px;bottom:16px;z-index:9999;display:flex;gap:10px;align-items:center;padding:10px 14px;border-radius:14px;background:rgba(12,25,39,.9);border:1px solid rgba(82,209,216,.28);color:#eaf7fb;font:13px Inter,"Segoe UI",Arial,sans-serif'});
  var info = el('span', {}, 'Демо');
  var change = el('a', {href: '/select', style: 'color:#35d5df'}, 'Сменить сценарий');
  var logout = el('button', {type: 'button', style: 'border:0;border-radius:10px;padding:6px 10px;background:#35d5df;color:#031016;font-weight:800;cursor:pointer'}, 'Выйти');
  logout.addEventListener('click', function () {
    fetch('/api/auth/logout', {method: 'POST', credentials: 'same-origin'}).finally(function () { location.href = '/login'; });
  });
  bar.appendChild(info); bar.appendChild(change); bar.appendChild(logout);
  document.addEventListener('DOMContentLoaded', function () { document.body.appendChild(bar); });
  fetch('/api/demo/state', {credentials: 'same-origin'}).then(function (r) { return r.json(); }).then(function (s) {
    if (s && s.ok) info.textContent = (s.scenario_title || 'Демо') + (s.date_from ? ' · ' + s.date_from + ' – ' + s.date_to : '');
  }).catch(function () {});
})();
