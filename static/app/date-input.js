// A date typed as ДД.ММ.ГГГГ whatever the browser's language, as the period filters take it.
import { el } from './ui.js';
import { fmtDate, parseRuDate } from './format.js';

export function ruDateInput(label, iso) {
  const input = el('input', { class: 'input', type: 'text', inputmode: 'numeric', maxlength: '10', placeholder: 'ДД.ММ.ГГГГ', 'aria-label': label, value: iso ? fmtDate(iso) : '' });
  return {
    node: input,
    // The day as YYYY-MM-DD; '' when empty, null when it is no day (the field is then marked).
    get value() {
      const text = input.value.trim();
      const day = text ? parseRuDate(text) : '';
      input.classList.toggle('bad', day === null);
      if (day === null) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid');
      return day;
    },
    set value(iso) { input.value = iso ? fmtDate(iso) : ''; input.classList.remove('bad'); input.removeAttribute('aria-invalid'); },
  };
}
