// Russian forms of every number, date and counted word the app writes: digit groups split by a
// thin space, a decimal comma, "%" and units after a non-breaking space (they never wrap onto a
// line of their own), plurals by the language's own rules, dates as ДД.ММ.ГГГГ.

export const THIN = '\u202f';  // narrow no-break space: digit groups
export const NB = '\u00a0';    // no-break space: a number and its unit
const MINUS = '\u2212';

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

const cache = new Map();
function numberFormat(min, max) {
  const key = min + ':' + max;
  if (!cache.has(key)) cache.set(key, new Intl.NumberFormat('ru-RU', { minimumFractionDigits: min, maximumFractionDigits: max }));
  return cache.get(key);
}
// Intl writes groups with a no-break space and a hyphen for minus; the app's forms differ.
const tidy = (s) => s.replace(/[\u00a0\u202f ]/g, THIN).replace(/^-/, MINUS);

export const fmtInt = (v) => (isNum(v) ? tidy(numberFormat(0, 0).format(v)) : '—');
export const fmt1 = (v) => (isNum(v) ? tidy(numberFormat(1, 1).format(v)) : '—');
export const fmt2 = (v) => (isNum(v) ? tidy(numberFormat(0, 2).format(v)) : '—');
// Decimals asked for; anything else (a table passes its row) means the default.
const places = (d, def) => (Number.isInteger(d) && d >= 0 && d <= 6 ? d : def);
// A value as it is: whole numbers without decimals, fractions with up to `digits` of them.
export const fmtNum = (v, digits) => (isNum(v) ? tidy(numberFormat(0, Number.isInteger(v) ? 0 : places(digits, 1)).format(v)) : '—');
export const fmtPct = (v, digits) => (isNum(v) ? tidy(numberFormat(places(digits, 1), places(digits, 1)).format(v)) + NB + '%' : '—');

const compact = new Intl.NumberFormat('ru-RU', { notation: 'compact', maximumFractionDigits: 1 });
// A short number for narrow axes: "20 тыс.", "1,2 млн".
export function fmtCompact(v) {
  if (!isNum(v)) return '';
  if (Math.abs(v) < 1000) return fmtNum(v, 2);
  return compact.format(v).replace(/[\u00a0\u202f ]/g, NB).replace(/^-/, MINUS);
}

// ---- words counted ---------------------------------------------------------------------------

const rules = new Intl.PluralRules('ru-RU');
// forms: [one, few, many] as in "1 событие", "2 события", "5 событий"; fractions take "few".
export function plural(n, forms) {
  switch (rules.select(n)) {
    case 'one': return forms[0];
    case 'few': return forms[1];
    case 'many': return forms[2];
    default: return forms[1];
  }
}
export const countOf = (n, forms) => (isNum(n) ? fmtInt(n) + NB + plural(n, forms) : '—');

export const W = {
  events: ['событие', 'события', 'событий'],
  detections: ['детекция', 'детекции', 'детекций'],
  persons: ['посетитель', 'посетителя', 'посетителей'],
  visits: ['визит', 'визита', 'визитов'],
  groups: ['группа', 'группы', 'групп'],
  rows: ['строка', 'строки', 'строк'],
  columns: ['колонка', 'колонки', 'колонок'],
  days: ['день', 'дня', 'дней'],
  intervals: ['интервал', 'интервала', 'интервалов'],
  steps: ['шаг', 'шага', 'шагов'],
  routes: ['маршрут', 'маршрута', 'маршрутов'],
  transitions: ['переход', 'перехода', 'переходов'],
  estimates: ['оценка', 'оценки', 'оценок'],
  sites: ['объект', 'объекта', 'объектов'],
};

// ---- durations -------------------------------------------------------------------------------

export function fmtDuration(sec) {
  if (!isNum(sec)) return '—';
  const s = Math.round(sec);
  if (s < 60) return s + NB + 'с';
  const m = Math.floor(s / 60), r = s % 60;
  if (m < 5) return r ? `${m}${NB}мин${NB}${r}${NB}с` : `${m}${NB}мин`;
  if (m < 60) return `${Math.round(s / 60)}${NB}мин`;
  const h = Math.floor(m / 60), mm = m % 60;
  return mm ? `${h}${NB}ч${NB}${mm}${NB}мин` : `${h}${NB}ч`;
}
export const fmtDays = (d) => (isNum(d) ? fmtNum(d, 1) + NB + plural(d, W.days) : '—');

// ---- dates -----------------------------------------------------------------------------------

export const ISO = /^\d{4}-\d{2}-\d{2}$/;
const pad = (n) => String(n).padStart(2, '0');

// Dates travel as YYYY-MM-DD; users read them as ДД.ММ.ГГГГ.
export function fmtDate(iso) {
  if (!iso || typeof iso !== 'string' || iso.length < 10 || !ISO.test(iso.slice(0, 10))) return iso || '—';
  return `${iso.slice(8, 10)}.${iso.slice(5, 7)}.${iso.slice(0, 4)}`;
}
// "ДД.ММ.ГГГГ" typed by a user as YYYY-MM-DD; null for anything that is not a calendar day.
export function parseRuDate(text) {
  const m = /^\s*(\d{1,2})\.(\d{1,2})\.(\d{4})\s*$/.exec(String(text));
  if (!m) return null;
  const [d, mo, y] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const t = new Date(Date.UTC(y, mo - 1, d));
  if (t.getUTCFullYear() !== y || t.getUTCMonth() !== mo - 1 || t.getUTCDate() !== d) return null;
  return t.toISOString().slice(0, 10);
}
export const fmtRange = (a, b) => (a === b ? fmtDate(a) : `${fmtDate(a)} – ${fmtDate(b)}`);
// Axis labels of daily series: ДД.ММ (the year is in the section's head and every tooltip).
export const dayTick = (l) => (ISO.test(l) ? `${l.slice(8, 10)}.${l.slice(5, 7)}` : l);

// The machine's zone (GET /api/clock): the stored times are its wall clock, so they are read
// by its offsets, never by the browser's own zone. Until it is known the browser's zone stands in.
let zone = null;
export function setClock(answer) {
  if (!answer || !isNum(answer.offset_minutes) || !Array.isArray(answer.changes)) return;
  zone = { first: answer.offset_minutes, changes: answer.changes.filter((c) => isNum(c.from_ms) && isNum(c.offset_minutes)) };
}
function offsetAt(ms) {
  if (!zone) return -new Date(ms).getTimezoneOffset();
  let off = zone.first;
  for (const c of zone.changes) {
    if (c.from_ms > ms) break;
    off = c.offset_minutes;
  }
  return off;
}
// A Date whose UTC fields are the machine's wall clock at ms.
const wall = (ms) => new Date(ms + offsetAt(ms) * 60000);

// Epoch milliseconds of a stored local time, shown as the machine's wall-clock time.
export function fmtMsTime(ms) {
  if (!isNum(ms)) return '—';
  const d = wall(ms);
  return `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}
export function fmtMsDateTime(ms) {
  if (!isNum(ms)) return '—';
  const d = wall(ms);
  return `${pad(d.getUTCDate())}.${pad(d.getUTCMonth() + 1)}.${d.getUTCFullYear()} ${fmtMsTime(ms)}`;
}

// Calendar arithmetic on YYYY-MM-DD texts (UTC, so no clock change shifts a day).
export function addDays(iso, n) {
  const [y, m, d] = iso.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d + n)).toISOString().slice(0, 10);
}
export const daysBetween = (a, b) => Math.round((Date.parse(b) - Date.parse(a)) / 86400000);
export function mondayOf(iso) {
  const wd = (new Date(iso + 'T00:00:00Z').getUTCDay() + 6) % 7;  // Monday 0
  return addDays(iso, -wd);
}
export const monthOf = (iso) => iso.slice(0, 7) + '-01';
export function lastOfMonth(iso) {
  const [y, m] = iso.split('-').map(Number);
  return new Date(Date.UTC(y, m, 0)).toISOString().slice(0, 10);
}
// Today on the machine's calendar.
export const todayIso = () => wall(Date.now()).toISOString().slice(0, 10);

const MONTHS = ['январь', 'февраль', 'март', 'апрель', 'май', 'июнь', 'июль', 'август', 'сентябрь', 'октябрь', 'ноябрь', 'декабрь'];
export const monthName = (iso) => `${MONTHS[Number(iso.slice(5, 7)) - 1]} ${iso.slice(0, 4)}`;

// ---- routes of the per-visitor report --------------------------------------------------------

const ROLE_WORD = { entry: 'вход', exit: 'выход' };
// "entry:Входная группа > zone:Атриум" reads "Входная группа → Атриум"; a role is named only
// where the zone's own name does not already say it ("Атриум (вход)").
export function fmtRoute(signature) {
  if (typeof signature !== 'string' || !signature) return '—';
  const parts = signature.split(' > ');
  const steps = [];
  for (const p of parts) {
    const m = /^(entry|zone|exit):(.*)$/s.exec(p);
    if (!m) return signature;
    const [, role, zone] = m;
    const word = ROLE_WORD[role];
    steps.push(word && !zone.toLowerCase().includes(word) ? `${zone} (${word})` : zone);
  }
  return steps.join(' → ');
}
