// "Скачать раздел (XLSX)": every card of the section shown, each as a sheet of the workbook that
// the server writes (its table with the headers as shown, numbers as numbers, dates as dates),
// after a first sheet naming the section, the site, the period and when it was made.
import { el, cardData } from './ui.js';
import { download } from './dom.js';
import { fileName } from './export.js';
import { ApiError } from './api.js';

const SECTION_TITLES = { overview: 'Обзор', dynamics: 'Динамика', zones: 'Зоны', groups: 'Группы', retention: 'Возвращаемость', visitors: 'Посетители', data: 'Данные' };
const RU_DAY = /^\d{2}\.\d{2}\.\d{4}/;

// Waits until the section is drawn (a click during its loading takes what it then shows).
function sectionDrawn(root) {
  if (root.dataset.ready === '1') return Promise.resolve();
  return new Promise((resolve) => {
    const obs = new MutationObserver(() => { if (root.dataset.ready === '1') { obs.disconnect(); resolve(); } });
    obs.observe(root, { attributes: true, attributeFilter: ['data-ready'] });
  });
}

// The sheet of one card: its table, its tiles or its chart's series; a card that shows only its
// state (no data, an error) gives that text; a card of controls gives nothing.
async function cardSheet(node) {
  const title = (node.querySelector('.card-head h2') || {}).textContent || node.dataset.card || 'Карточка';
  const body = node.querySelector('.card-body');
  const state = node.dataset.state;
  if (state !== 'ready') return { title, note: (body.textContent || '').trim() || 'Нет данных' };
  const data = body && await cardData(body);
  if (!data || !Array.isArray(data.columns)) return null;
  const columns = data.columns.slice();
  // A chart's category column has no header of its own.
  if (columns.length && !String(columns[0]).trim()) {
    const first = data.rows.length ? String(data.rows[0][0] || '') : '';
    columns[0] = RU_DAY.test(first) || /^\d{4}-\d{2}-\d{2}$/.test(first) ? 'Дата' : 'Категория';
  }
  return { title, columns, rows: data.rows };
}

async function sectionBook(button, status) {
  const root = document.getElementById('section');
  button.disabled = true;
  status.textContent = 'Сбор карточек…';
  try {
    await sectionDrawn(root);
    const id = root.dataset.section;
    const sheets = [];
    // Cards drawn only when they come into view are drawn now.
    await Promise.all([...root.querySelectorAll('.card[data-card]')].map((node) => (node.loadNow ? node.loadNow() : null)));
    for (const node of root.querySelectorAll('.card[data-card]')) {
      const sheet = await cardSheet(node);
      if (sheet) sheets.push(sheet);
    }
    const q = new URLSearchParams(location.search);
    const sel = document.getElementById('f-site');
    const site = sel && sel.selectedIndex >= 0 ? sel.options[sel.selectedIndex].textContent : 'Все объекты';
    const from = q.get('date_from') || document.getElementById('f-from').value;
    const to = q.get('date_to') || document.getElementById('f-to').value;
    status.textContent = 'Запись книги…';
    const res = await fetch('/api/export/section.xlsx', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ section: SECTION_TITLES[id] || id, site, date_from: from, date_to: to, cards: sheets }),
    });
    if (!res.ok) {
      const answer = await res.json().catch(() => null);
      throw new ApiError((answer && answer.error) || `Ошибка сервера (${res.status})`, res.status);
    }
    const url = URL.createObjectURL(await res.blob());
    download(fileName('Раздел', SECTION_TITLES[id] || id, site === 'Все объекты' ? '' : site, from, to) + '.xlsx', url);
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    status.textContent = '';
  } catch (e) {
    status.textContent = 'Не удалось скачать раздел: ' + (e.message || String(e));
  } finally {
    button.disabled = false;
  }
}

export function addWorkbookButton() {
  const tools = document.querySelector('.view-tools');
  if (!tools || document.getElementById('xlsx-btn')) return;
  const status = el('span', { class: 'xlsx-status', role: 'status', 'aria-live': 'polite' });
  const button = el('button', { type: 'button', class: 'text-btn', id: 'xlsx-btn', text: 'Скачать раздел (XLSX)', title: 'Все карточки раздела в одной книге: лист на карточку, первый лист — объект, период и время выгрузки' });
  button.addEventListener('click', () => sectionBook(button, status));
  tools.prepend(button);
  tools.append(status);
}
