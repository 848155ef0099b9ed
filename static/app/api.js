// Talks to the JSON API of the server. Every failure carries the server's own error text.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// A lost session sends the whole page to the login page; nothing else can be shown then. The
// link the user was on is kept for a few minutes in this tab, and the demo toolbar brings the
// page back to it (takeReturn) after the login and the scenario choice.
const RETURN_KEY = 'vantelor:return-to';
const RETURN_FOR_MS = 10 * 60 * 1000;
const here = () => location.pathname + location.search + location.hash;

function toLogin() {
  // Several requests meet the ended session at once: the page leaves once.
  if (window.vantelorLeaving) return;
  window.vantelorLeaving = true;
  try {
    sessionStorage.setItem(RETURN_KEY, JSON.stringify({ url: here(), at: Date.now() }));
  } catch (e) {
    // without session storage the user starts from the scenario's first page
  }
  location.href = '/login';
}

// The kept link, taken once; null when it is stale, is the page already shown, or is not the
// reports page of this server. (Pages send no referrer, so where the user came from is not asked.)
export function takeReturn() {
  let kept = null;
  try {
    kept = JSON.parse(sessionStorage.getItem(RETURN_KEY) || 'null');
    sessionStorage.removeItem(RETURN_KEY);
  } catch (e) {
    return null;
  }
  if (!kept || typeof kept.url !== 'string' || !(Date.now() - kept.at < RETURN_FOR_MS)) return null;
  if (!/^\/(\?|#|$)|^\/static\/v2\/pages\/reports_v2\/index\.html(\?|#|$)/.test(kept.url)) return null;
  return kept.url === here() ? null : kept.url;
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v === undefined || v === null || v === '') continue;
    q.append(k, String(v));
  }
  const s = q.toString();
  return s ? '?' + s : '';
}

async function readAnswer(res) {
  let body = null;
  const text = await res.text();
  try { body = text ? JSON.parse(text) : null; } catch (e) { body = null; }
  if (res.status === 401) {
    toLogin();
    throw new ApiError('Сессия завершена, нужен повторный вход', 401);
  }
  if (!res.ok || !body || body.ok === false) {
    const msg = (body && (body.error || body.message)) || `Ошибка сервера (${res.status})`;
    throw new ApiError(msg, res.status);
  }
  return body;
}

// The reports page may have sent the first report request before the app ran. Its answer is
// taken once, by the first request for the same address (parameters in any order) in the first
// seconds after the page loaded; anything later asks the server afresh.
function sameAddress(a, b) {
  const norm = (u) => {
    const [path, search] = u.split('?');
    const q = new URLSearchParams(search || '');
    q.sort();
    return path + '?' + q.toString();
  };
  return norm(a) === norm(b);
}

function takeEarly(url) {
  const early = window.vantelorEarly;
  if (!early || performance.now() > 10000 || !sameAddress(early.url, url)) return null;
  window.vantelorEarly = null;
  return early.answer;
}

export async function getJson(path, params, signal) {
  let res;
  const url = path + query(params);
  try {
    res = await (takeEarly(url) || fetch(url, { credentials: 'same-origin', signal }));
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError('Сервер недоступен', 0);
  }
  return readAnswer(res);
}

export async function postJson(path, body, params, signal) {
  let res;
  try {
    res = await fetch(path + query(params), {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
      signal,
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError('Сервер недоступен', 0);
  }
  return readAnswer(res);
}

// POST with upload progress (fetch has none): onProgress receives a share from 0 to 1.
export function postJsonWithProgress(path, body, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.withCredentials = true;
    xhr.setRequestHeader('Content-Type', 'application/json');
    xhr.upload.onprogress = (e) => { if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total); };
    xhr.onerror = () => reject(new ApiError('Сервер недоступен', 0));
    xhr.onload = () => {
      const res = new Response(xhr.responseText, { status: xhr.status });
      readAnswer(res).then(resolve, reject);
    };
    xhr.send(JSON.stringify(body || {}));
  });
}

export const isAbort = (e) => e && e.name === 'AbortError';
