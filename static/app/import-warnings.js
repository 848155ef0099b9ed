// What an import changes in the user's values, in plain words: the rows it refuses and, per field
// and kind of change, how many values it stores otherwise than the file gives them, with a few
// examples. The same panel before the commit (what will happen) and after it (what happened).
import { el, table } from './ui.js';
import { fmtInt, countOf, W } from './format.js';

const REASON = { 'не определена дата/время': 'не распознаны дата и время' };

const shown = (v) => {
  if (v === null || v === undefined || v === '') return 'пусто';
  if (typeof v === 'number') return v.toLocaleString('ru-RU', { maximumFractionDigits: 6 });
  return String(v);
};

// w: the warnings object of /api/import/warnings; future: before the commit.
export function warningsPanel(w, future) {
  const box = el('div', { class: 'panel import-warnings', dataset: { importWarnings: future ? 'preview' : 'commit' } });
  const changed = (w.changes || []).reduce((n, c) => n + c.count, 0);
  box.append(el('div', { style: { fontWeight: '800', marginBottom: '6px' }, text: future ? 'Что будет при загрузке' : 'Что изменено при загрузке' }),
    el('div', { class: 'warn-summary', text: `${future ? 'Будет принято' : 'Принято'}: ${countOf(w.rows_ok, W.rows)} из ${fmtInt(w.rows_total)} · ${future ? 'будет отклонено' : 'отклонено'}: ${fmtInt(w.rows_error)} · ${future ? 'будет изменено' : 'изменено'} значений: ${fmtInt(changed)}` }));
  for (const r of w.refused || []) {
    const ex = (r.examples || []).map((e) => `строка ${fmtInt(e.row_no)} («${shown(e.text)}»)`).join(', ');
    box.append(el('div', { class: 'warn-item', dataset: { reason: r.reason } },
      el('span', { text: `Отклонено ${countOf(r.count, W.rows)}: ${REASON[r.reason] || r.reason}` }),
      ex ? el('span', { class: 'muted', text: ` — например, ${ex}` }) : null));
  }
  if (!changed) {
    box.append(el('div', { class: 'muted', text: future ? 'Все значения будут сохранены так, как они записаны в файле.' : 'Все значения сохранены так, как они записаны в файле.' }));
    return box;
  }
  for (const c of w.changes) {
    box.append(el('div', { class: 'warn-item', dataset: { change: `${c.field}/${c.kind}` } },
      el('div', { text: `${c.title} — ${countOf(c.count, W.rows)}` }),
      table([
        { key: 'row_no', label: 'Строка файла', num: true, fmt: fmtInt, sortable: false },
        { key: (x) => shown(x.text), label: 'В файле', sortable: false },
        { key: (x) => shown(x.stored), label: future ? 'Будет сохранено' : 'Сохранено', sortable: false },
      ], c.examples || [], { label: c.title })));
  }
  return box;
}
