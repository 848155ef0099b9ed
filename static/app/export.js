// A card's table or series as CSV that a spreadsheet opens as it is: UTF-8 with a byte-order
// mark, ";" between fields, decimal comma, CRLF line ends.
import { download } from './dom.js';

function field(v) {
  if (v === null || v === undefined) return '';
  // Computed shares and means carry float noise (51.84467810367091): two decimals, as shown.
  if (typeof v === 'number') return Number.isFinite(v) ? String(Math.round(v * 100) / 100).replace('.', ',') : '';
  let s = String(v);
  // A text that a spreadsheet would read as a formula stays text.
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return /[";\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

export function csvText(data) {
  const lines = [data.columns.map(field).join(';')];
  for (const r of data.rows) lines.push(r.map(field).join(';'));
  return '\ufeff' + lines.join('\r\n') + '\r\n';
}

export function downloadCsv(name, data) {
  const url = URL.createObjectURL(new Blob([csvText(data)], { type: 'text/csv;charset=utf-8' }));
  download(name, url);
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// A file name from words of any kind: letters, digits, "-" and "_".
export const fileName = (...parts) => parts.filter(Boolean).join('_').replace(/[^\p{L}\p{N}_-]+/gu, '-');
