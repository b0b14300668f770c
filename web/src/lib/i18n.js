// The page language and its texts. The page is Norwegian when the setting
// `app_language`, lower-cased, begins with "nb", "no" or "nn"; otherwise
// (also for an empty or one-letter value) it is English.

/** @typedef {'nb' | 'en'} Lang */

/**
 * @param {string | null | undefined} appLanguage
 * @returns {Lang}
 */
export function pageLanguage(appLanguage) {
  const v = String(appLanguage || '').replace(/[A-Z]/g, (c) => c.toLowerCase());
  return v.length >= 2 && ['nb', 'no', 'nn'].includes(v.slice(0, 2)) ? 'nb' : 'en';
}

/**
 * A table of texts written once, each key with its Norwegian and its English
 * text: `bilingual({ hello: ['Hei, {0}', 'Hello, {0}'] })` is
 * `{ nb: { hello: 'Hei, {0}' }, en: { hello: 'Hello, {0}' } }`, in the order
 * the keys are written.
 * @template {string} K
 * @param {Record<K, [string, string]>} pairs
 * @returns {{ nb: Record<K, string>, en: Record<K, string> }}
 */
export function bilingual(pairs) {
  const nb = /** @type {Record<K, string>} */ ({});
  const en = /** @type {Record<K, string>} */ ({});
  for (const [key, [n, e]] of /** @type {Array<[K, [string, string]]>} */ (Object.entries(pairs))) {
    nb[key] = n;
    en[key] = e;
  }
  return { nb, en };
}

/**
 * A view's texts in both languages; `texts(table, lang)` gives the lookup
 * for one language, with "{0}", "{1}" ... filled from the arguments.
 *   const T = bilingual({ hello: ['Hei, {0}', 'Hello, {0}'] });
 *   const t = texts(T, ctx.lang); t('hello', name);
 * @template {Record<string, string>} K
 * @param {{ nb: K, en: K }} table
 * @param {Lang} lang
 * @returns {(key: keyof K, ...args: Array<string | number>) => string}
 */
export function texts(table, lang) {
  const set = table[lang] || table.nb;
  return (key, ...args) => {
    const s = set[key] ?? table.nb[key] ?? String(key);
    return args.length ? s.replace(/\{(\d+)\}/g, (m, i) => (i < args.length ? String(args[Number(i)]) : m)) : s;
  };
}

/** @param {Lang} lang */
const locale = (lang) => (lang === 'en' ? 'en-GB' : 'nb-NO');

// Made once per locale and style: a formatter costs far more to make than
// to use, and a long list formats a date and a number in every row.
/** @type {Map<string, Intl.NumberFormat>} */
const numberFormats = new Map();
/** @type {Map<string, Intl.DateTimeFormat>} */
const dateFormats = new Map();

/** @param {string} loc @param {number} digits */
function numberFormat(loc, digits) {
  const key = loc + '|' + digits;
  const known = numberFormats.get(key);
  if (known) return known;
  const f = new Intl.NumberFormat(loc, { maximumFractionDigits: digits });
  numberFormats.set(key, f);
  return f;
}

/**
 * @param {string} loc
 * @param {'long' | 'medium'} dateStyle
 * @param {'short'} [timeStyle]
 */
function dateFormat(loc, dateStyle, timeStyle) {
  const key = loc + '|' + dateStyle + '|' + (timeStyle || '');
  const known = dateFormats.get(key);
  if (known) return known;
  const f = new Intl.DateTimeFormat(loc, timeStyle ? { dateStyle, timeStyle } : { dateStyle });
  dateFormats.set(key, f);
  return f;
}

/**
 * @param {number} n
 * @param {Lang} lang
 * @param {number} [digits] the most fraction digits (0)
 */
export function formatNumber(n, lang, digits = 0) {
  return numberFormat(locale(lang), digits).format(n);
}

/**
 * A local date and time from Unix seconds: "14. des. 2026, 09:05" / "14 Dec 2026, 09:05".
 * @param {number} unixSeconds
 * @param {Lang} lang
 */
export function formatDateTime(unixSeconds, lang) {
  return dateFormat(locale(lang), 'medium', 'short').format(new Date(unixSeconds * 1000));
}

/**
 * A local date from Unix milliseconds or a Date: "14. desember 2026" / "14 December 2026".
 * @param {number | Date} when
 * @param {Lang} lang
 */
export function formatDate(when, lang) {
  return dateFormat(locale(lang), 'long').format(when instanceof Date ? when : new Date(when));
}

/**
 * A length of time from milliseconds: "0:07", "12:30", "1:02:03".
 * @param {number} ms
 */
export function formatDuration(ms) {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), s = total % 60;
  const two = (/** @type {number} */ x) => String(x).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/**
 * Words in a text: runs of characters that are not white space.
 * @param {string} text
 */
export function countWords(text) {
  const m = String(text || '').match(/\S+/gu);
  return m ? m.length : 0;
}
