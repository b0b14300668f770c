// The settings' rows: the kinds of row (a switch, a choice, a number, a text,
// a list, a line of information) and their writers, a row's label and its
// own status line, and the view's state that the custom rows share.
//
// Every row carries `data-setting` (the field's path in the settings record,
// "sorvi.privacy.history_retention") and `data-kind`.
import * as cmd from '/src/bindings/commands.js';
import { StatusLine, el, inTurn } from '../../lib/dom.js';
import { formatNumber } from '../../lib/i18n.js';
import { T } from './texts.js';

/** @typedef {import('/src/bindings/commands.js').AppSettings} AppSettings */
/** @typedef {Required<AppSettings>} Full the settings as the native side sends them: every field there */
/** @typedef {import('../../frame.js').ViewContext} ViewContext */
/** @typedef {import('../../lib/i18n.js').Lang} Lang */
/** @typedef {{ nb: string, en: string }} Words */

/** @param {string} nb @param {string} en @returns {Words} */
export const L = (nb, en) => ({ nb, en });

/**
 * One row of the settings.
 * @typedef {Object} Control
 * @property {'bool' | 'select' | 'number' | 'text' | 'list' | 'optbool' | 'info' | 'custom'} kind
 * @property {string} path the field's path in AppSettings
 * @property {Words} label
 * @property {Words} [help]
 * @property {Array<[any, Words]>} [options] a select's values with their texts
 * @property {(v: any) => Promise<unknown>} [write]
 * @property {{ min?: number, max?: number, step?: number, scale?: number, unit?: Words }} [range]
 * @property {(s: Full, lang: Lang) => string} [show] an info row's text
 * @property {(s: Full) => any} [read] the value (default: the field at `path`)
 * @property {(ctx: SettingsContext) => HTMLElement | Promise<HTMLElement>} [render] a custom row
 */
/** @typedef {{ id: string, label: Words, help?: Words, rows: Control[] }} Group */
/** @typedef {{ lang: Lang, settings: Full, t: (k: keyof typeof T.nb, ...a: Array<string | number>) => string }} SettingsContext */

/**
 * The view's state while it is mounted: its context (null while another view
 * is shown) and the listeners its rows started, stopped when it goes.
 * @type {{ context: ViewContext | null, listeners: Array<() => void> }}
 */
export const state = { context: null, listeners: [] };
/** @returns {Lang} */
export const lang = () => (state.context ? state.context.lang : 'nb');

// ---- writers ------------------------------------------------------------------

/** A product field: one patch of set_sorvi_settings. @param {string} path "privacy.history_retention" */
export const sorvi = (path) => /** @param {any} v */ (v) => {
  /** @type {any} */
  const patch = {};
  let at = patch;
  const keys = path.split('.');
  keys.slice(0, -1).forEach((k) => { at = at[k] = {}; });
  at[keys[keys.length - 1]] = v;
  return cmd.setSorviSettings(patch);
};

// ---- the rows -----------------------------------------------------------------

export const ON_OFF_AUTO = /** @type {Array<[any, Words]>} */ ([[null, L('Automatisk', 'Automatic')], [true, L('På', 'On')], [false, L('Av', 'Off')]]);
const BOOLEAN = 'bool';

/** @param {string} field @param {Words} label @param {(v: boolean) => Promise<unknown>} write @param {Words} [help] @returns {Control} */
export const flag = (field, label, write, help) => ({ kind: BOOLEAN, path: field, label, write, help });
/** @param {string} path @param {Words} label @param {Words} [help] @returns {Control} */
export const sflag = (path, label, help) => ({ kind: BOOLEAN, path: 'sorvi.' + path, label, write: sorvi(path), help });
/** @param {string} field @param {Words} label @param {Array<[any, Words]>} options @param {(v: any) => Promise<unknown>} write @param {Words} [help] @returns {Control} */
export const pick = (field, label, options, write, help) => ({ kind: 'select', path: field, label, options, write, help });
/** @param {string} path @param {Words} label @param {Array<[any, Words]>} options @param {Words} [help] @returns {Control} */
export const spick = (path, label, options, help) => ({ kind: 'select', path: 'sorvi.' + path, label, options, write: sorvi(path), help });
/** @param {string} field @param {Words} label @param {(v: number) => Promise<unknown>} write @param {{ min?: number, max?: number, step?: number, scale?: number, unit?: Words }} range @param {Words} [help] @returns {Control} */
export const num = (field, label, write, range, help) => ({ kind: 'number', path: field, label, write, range, help });
/** @param {string} path @param {Words} label @param {{ min?: number, max?: number, step?: number, scale?: number, unit?: Words }} range @param {Words} [help] @returns {Control} */
export const snum = (path, label, range, help) => ({ kind: 'number', path: 'sorvi.' + path, label, write: sorvi(path), range, help });
/** @param {string} path @param {Words} label @param {(s: Full, lang: Lang) => string} show @param {Words} [help] @returns {Control} */
export const info = (path, label, show, help) => ({ kind: 'info', path, label, show, help });
export const MS = L('ms', 'ms');
export const yesNo = (/** @type {boolean} */ v, /** @type {Lang} */ lang) => (v ? (lang === 'en' ? 'Yes' : 'Ja') : (lang === 'en' ? 'No' : 'Nei'));

// ---- helpers --------------------------------------------------------------------

/** @param {any} obj @param {string} path */
export function valueAt(obj, path) {
  return path.split('.').reduce((o, k) => (o === null || o === undefined ? undefined : o[k]), obj);
}

export const idOf = (/** @type {string} */ path) => 'set-' + path.replace(/[^a-z0-9]+/gi, '-');

/**
 * A row: its label, the control and its own status line.
 * @param {Control} c @param {SettingsContext} sc @param {HTMLElement} control @param {StatusLine} [status]
 */
export function rowOf(c, sc, control, status) {
  const id = idOf(c.path);
  const help = c.help ? el('p', { class: 'm-muted s-help', id: id + '-help' }, c.help[sc.lang]) : null;
  if (help && control.matches('input, select, textarea')) control.setAttribute('aria-describedby', id + '-help');
  return el('div', { class: 's-row', dataset: { setting: c.path, kind: c.kind } },
    el('label', { for: id, class: 's-label' }, c.label[sc.lang]),
    el('div', { class: 's-control' }, control, help, status ? status.node : null));
}

const writes = inTurn();

/**
 * Runs a write after those made before it and shows its outcome; the
 * settings are read again after it.
 * @param {StatusLine} status @param {() => Promise<unknown>} write
 * @returns {Promise<boolean>}
 */
export function saving(status, write) {
  return writes(() => save(status, write));
}

/** @param {StatusLine} status @param {() => Promise<unknown>} write */
async function save(status, write) {
  status.clear();
  try {
    const r = /** @type {any} */ (await write());
    // Some commands answer a refusal as { success: false, error }.
    if (r && typeof r === 'object' && r.success === false) throw r.error || T[lang()].notSaved;
    status.ok(T[lang()].saved);
    if (state.context) await state.context.reloadSettings();
    return true;
  } catch (e) {
    status.error(e);
    return false;
  }
}

// The longest text of a choice drawn as a list box: a list box shows its
// chosen text on one line, cut at its edge, and a longer one does not fit a
// narrow window or large text. A choice of two is shown whole, as radio
// buttons, too.
const LONG_CHOICE = 32;

/**
 * A choice with long texts: a radio button for each, its text wrapped.
 * @param {Control} c @param {SettingsContext} sc @param {Array<[any, Words]>} options @param {any} current
 * @param {(v: any) => Promise<unknown>} write @param {StatusLine} status
 */
function choiceRow(c, sc, options, current, write, status) {
  const id = idOf(c.path);
  let before = options.findIndex(([v]) => v === (current ?? null));
  const radios = options.map(([v], i) => /** @type {HTMLInputElement} */ (el('input', {
    type: 'radio', name: id, id: `${id}-${i}`, value: String(i), checked: i === before, dataset: { value: JSON.stringify(v) } })));
  const group = el('div', { class: 's-choices', role: 'radiogroup', id, 'aria-labelledby': id + '-label' },
    // A stored value the list does not hold (an older one) is shown as it is.
    before < 0 ? el('label', { class: 's-choice' }, el('input', { type: 'radio', name: id, checked: true, disabled: true }), String(current)) : null,
    ...radios.map((r, i) => el('label', { class: 's-choice' }, r, options[i][1][sc.lang])));
  if (c.help) group.setAttribute('aria-describedby', id + '-help');
  group.addEventListener('change', async (ev) => {
    const i = Number(/** @type {HTMLInputElement} */ (ev.target).value);
    if (await saving(status, () => write(options[i][0]))) before = i;
    else if (before >= 0) radios[before].checked = true;
  });
  const row = rowOf(c, sc, group, status);
  // A group is named by its label's text, not by a label element.
  row.querySelector('label.s-label')?.replaceWith(el('span', { class: 's-label', id: id + '-label' }, c.label[sc.lang]));
  return row;
}

/** @param {Control} c @param {SettingsContext} sc */
export function plainRow(c, sc) {
  const s = sc.settings;
  const id = idOf(c.path);
  const status = new StatusLine();
  const current = c.read ? c.read(s) : valueAt(s, c.path);
  if (c.kind === 'info') {
    return rowOf(c, sc, el('output', { id, class: 's-info' }, /** @type {any} */ (c.show)(s, sc.lang)));
  }
  const write = /** @type {(v: any) => Promise<unknown>} */ (c.write);
  if (c.kind === 'bool') {
    const box = /** @type {HTMLInputElement} */ (el('input', { type: 'checkbox', id, checked: current === true }));
    box.addEventListener('change', async () => {
      const want = box.checked;
      if (!(await saving(status, () => write(want)))) box.checked = !want;
    });
    return rowOf(c, sc, box, status);
  }
  if (c.kind === 'select' || c.kind === 'optbool') {
    const options = /** @type {Array<[any, Words]>} */ (c.options);
    if (options.length <= 2 || options.some(([, label]) => label[sc.lang].length > LONG_CHOICE)) return choiceRow(c, sc, options, current, write, status);
    const sel = /** @type {HTMLSelectElement} */ (el('select', { id }));
    options.forEach(([v, label], i) => sel.append(el('option', { value: String(i), selected: v === (current ?? null), dataset: { value: JSON.stringify(v) } }, label[sc.lang])));
    // A stored value the list does not hold (an older one) is shown as it is.
    if (!options.some(([v]) => v === (current ?? null))) sel.prepend(el('option', { value: '', selected: true, disabled: true }, String(current)));
    let before = sel.value;
    sel.addEventListener('change', async () => {
      const [v] = options[Number(sel.value)];
      if (await saving(status, () => write(v))) before = sel.value;
      else sel.value = before;
    });
    return rowOf(c, sc, sel, status);
  }
  if (c.kind === 'number') {
    const r = c.range || {};
    // A stored fraction can be shown in other units (a volume of 0.45 as
    // 45 %), rounded to the step: a stored float never shows its noise.
    const scale = r.scale ?? 1;
    const places = r.step ? Math.max(0, -Math.floor(Math.log10(r.step) + 1e-9)) : 6;
    const shown = typeof current === 'number' ? String(Number((current * scale).toFixed(places))) : String(current ?? '');
    const input = /** @type {HTMLInputElement} */ (el('input', { type: 'number', id, value: shown, min: r.min, max: r.max, step: r.step ?? 'any', class: 's-number',
      dataset: scale !== 1 ? { scale: String(scale) } : {} }));
    const unit = r.unit ? el('span', { class: 'm-muted' }, r.unit[sc.lang]) : null;
    let before = input.value;
    input.addEventListener('change', async () => {
      const v = Number(input.value);
      const min = r.min ?? -Infinity, max = r.max ?? Infinity;
      if (input.value.trim() === '' || !Number.isFinite(v) || v < min || v > max || (r.step && Number.isInteger(r.step) && !Number.isInteger(v))) {
        status.error(sc.t('needNumber', formatNumber(min, sc.lang, 2), formatNumber(max, sc.lang, 2)));
        input.value = before;
        return;
      }
      if (await saving(status, () => write(v / scale))) before = input.value;
      else input.value = before;
    });
    return rowOf(c, sc, el('span', { class: 's-number-line' }, input, unit), status);
  }
  // Text and lists of texts.
  const asText = c.kind === 'list' ? (Array.isArray(current) ? current.join(', ') : '') : String(current ?? '');
  const input = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id, value: asText, class: 's-text', autocomplete: 'off' }));
  input.addEventListener('change', () => {
    const v = c.kind === 'list' ? input.value.split(',').map((x) => x.trim()).filter(Boolean) : input.value.trim();
    void saving(status, () => write(v));
  });
  return rowOf(c, sc, input, status);
}
