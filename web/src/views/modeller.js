// The models view: every speech model of the native list with its size and
// state, its download (progress from the download events, cancel), the
// choice of the active model and the removal of a downloaded one. A fresh
// install starts here. A command's refusal stays on its row across redraws
// until the row's next action.
import * as cmd from '/src/bindings/commands.js';
import { el, errorText } from '../lib/dom.js';
import { answers, keepFocus } from '../lib/focus.js';
import { bilingual, formatNumber, texts } from '../lib/i18n.js';
import { modelDescription } from '../lib/model_texts.js';

/** @typedef {import('/src/bindings/commands.js').ModelInfo} ModelInfo */
/** @typedef {import('../frame.js').ViewContext} ViewContext */
/** @typedef {{ model_id: string, downloaded: number, total: number, percentage: number, bytes_per_sec: number | null }} DownloadProgress */
/** @typedef {{ downloaded: number, total: number, percentage: number, verifying: boolean }} Download */

const T = bilingual({
  welcome: ['Velkommen til Vokra! Last ned en talemodell og velg den, så kan du begynne å diktere.',
    'Welcome to Vokra! Download a speech model and choose it, and you can start dictating.'],
  ready: ['Alt er klart: bruk dikteringssnarveien (se Innstillinger) for å diktere.',
    'All set: use the dictation shortcut (see Settings) to dictate.'],
  active: ['Aktiv', 'Active'],
  recommended: ['Anbefalt', 'Recommended'],
  downloaded: ['Lastet ned', 'Downloaded'],
  notDownloaded: ['Ikke lastet ned', 'Not downloaded'],
  download: ['Last ned', 'Download'],
  cancel: ['Avbryt', 'Cancel'],
  choose: ['Velg', 'Choose'],
  delete: ['Slett', 'Delete'],
  confirmDelete: ['Bekreft sletting', 'Confirm delete'],
  keep: ['Ikke slett', "Don't delete"],
  starting: ['Starter nedlastingen …', 'Starting the download …'],
  verifying: ['Kontrollerer filen …', 'Checking the file …'],
  loading: ['Laster modellen …', 'Loading the model …'],
  chosen: ['Valgt', 'Chosen'],
  deleted: ['Slettet', 'Deleted'],
  cancelled: ['Nedlastingen ble avbrutt', 'The download was cancelled'],
  retry: ['Prøv igjen', 'Try again'],
  renew: ['Bruk den nye filen', 'Use the new file'],
  confirmRenew: ['Bekreft: hent og bruk den nye filen', 'Confirm: fetch and use the new file'],
  renewWarning: ['Filen på nettet er en annen enn den Vokra lastet ned første gang. Bruk den nye bare om du stoler på stedet den kommer fra.',
    'The file online is not the one Vokra first downloaded. Use the new one only if you trust where it comes from.'],
  of: ['av', 'of'],
  none: ['Ingen modeller funnet.', 'No models found.'],
  unavailable: ['Ikke tilgjengelig', 'Not available'],
  notInBuild: ['Denne modellen kan ikke lastes ned: ingen adresse å hente modellfiler fra er satt under Innstillinger, Avansert.',
    'This model cannot be downloaded: no address to fetch model files from is set under Settings, Advanced.'],
  badHost: ['Denne modellen kan ikke lastes ned: adressen for modellfiler under Innstillinger, Avansert er ikke en https-adresse.',
    'This model cannot be downloaded: the address of model files under Settings, Advanced is not an https address.'],
});

/** @type {Map<string, Download>} */
const downloads = new Map();
// The models whose download this page started and saw end (its command
// answered). The event stream is not ordered with the answers: progress of
// that download can still come after the answer, and must not show it running
// again. A list read since then that has the model downloading (a download
// started elsewhere) takes it out, and so does the page's next download of it.
/** @type {Set<string>} */
const ended = new Set();
// A failed download's note carries a retry beside its line.
/** @type {Map<string, { cls: string, text: string, retry?: boolean }>} */
const modelNotes = new Map();
/** @type {string | null} */
let pendingDelete = null;
// The models whose download was refused because the host's file is not the
// one their first download pinned: they offer to take the new one.
/** @type {Set<string>} */
const changedOnline = new Set();
/** @type {string | null} */
let pendingRenew = null;
let onboarded = true;
// Shown as the first step of «Kom i gang», which finishes the onboarding itself.
let embedded = false;
/** @type {Promise<void> | null} */
let onboardingCall = null;
/** @type {{ cls: string, text: string } | null} */
let onboardingNote = null;
// The language the notes are written in.
/** @type {string | null} */
let notesLang = null;
// The rows as last drawn, so that an event redraws one row in place.
/** @type {Map<string, ModelInfo>} */
let shownModels = new Map();
let shownActive = '';
/** @type {HTMLElement | null} */
let root = null;
/** @type {ViewContext | null} */
let context = null;
let drawing = 0;

/** @param {Parameters<ReturnType<typeof texts<typeof T.nb>>>[0]} key */
const tr = (key) => texts(T, context ? context.lang : 'nb')(key);
const MiB = 1024 * 1024;
/** @param {number} n @param {number} digits */
const number = (n, digits) => formatNumber(n, context ? context.lang : 'nb', digits);
/** @param {number} mb */
const sizeText = (mb) => (mb >= 1024 ? number(mb / 1024, 1) + ' GB' : number(mb, 0) + ' MB');

/** @param {ModelInfo} m @returns {Download | null} */
function downloadOf(m) {
  if (ended.has(m.id)) return null;
  const d = downloads.get(m.id);
  if (d) return d;
  if (!m.is_downloading) return null;
  const total = m.size_mb * MiB;
  return { downloaded: m.partial_size, total, percentage: total ? (m.partial_size / total) * 100 : 0, verifying: false };
}

/** @param {Download} d */
function progressText(d) {
  if (d.verifying) return tr('verifying');
  if (!d.total) return d.downloaded ? number(d.downloaded / MiB, 1) + ' MB' : tr('starting');
  return `${Math.floor(d.percentage)} % (${number(d.downloaded / MiB, 1)} ${tr('of')} ${number(d.total / MiB, 1)} MB)`;
}

/** @param {string} id @param {string} cls @param {string} text */
function noteModel(id, cls, text) {
  modelNotes.set(id, { cls, text });
  redrawModel(id);
}

// A file whose address is not a whole web address (the build has no host
// for it) cannot be fetched: no download is offered.
/** @param {ModelInfo} m */
function notInBuild(m) {
  const s = /** @type {any} */ (m.source);
  return !m.is_downloaded && !!s && typeof s === 'object' && !!s.Url && !/^https?:\/\/[^/]/.test(urlOf(m));
}

/** The address a model is fetched from ('' when it has none). @param {ModelInfo} m */
function urlOf(m) {
  const s = /** @type {any} */ (m.source);
  return s && typeof s === 'object' && s.Url ? String(s.Url.url || '') : '';
}

/** @param {ModelInfo} m */
function modelRow(m) {
  const active = m.id === shownActive;
  const d = downloadOf(m);
  const note = modelNotes.get(m.id);
  const name = m.name || m.id;
  /** @type {HTMLElement[]} */
  const actions = [];
  // The row's first control and its «Slett» each keep one place (a focus
  // key) whatever they read, so that a redraw leaves the focus where it was.
  /** @param {string} cls @param {string} label @param {() => void} onclick @param {string} [place] */
  const button = (cls, label, onclick, place = 'action') =>
    actions.push(el('button', { type: 'button', class: cls, onclick, 'aria-label': `${label}: ${name}`, dataset: { focusKey: place } }, label));
  /** @param {string} asker @param {string} cls @param {string} yes @param {() => void} onYes @param {() => void} onNo */
  const ask = (asker, cls, yes, onYes, onNo) => {
    const a = answers({ yes, no: asker === 'delete' ? tr('keep') : tr('cancel'), asker, onYes, onNo,
      yesAttrs: { class: cls + ' m-danger', 'aria-label': `${yes}: ${name}`, dataset: { focusKey: asker + '-yes' } },
      noAttrs: { class: 'm-quiet m-keep', 'aria-label': `${asker === 'delete' ? tr('keep') : tr('cancel')}: ${name}` } });
    actions.push(a.yes, a.no);
  };
  if (d) {
    button('m-cancel-download', tr('cancel'), () => cancelModel(m.id));
  } else if (m.is_downloaded) {
    // Until the onboarding is finished the active model can be chosen
    // again, which finishes it.
    if (!active || (!onboarded && !embedded)) button('m-choose', tr('choose'), () => chooseModel(m.id));
    if (pendingDelete === m.id) {
      ask('delete', 'm-delete', tr('confirmDelete'), () => deleteModel(m.id), () => { pendingDelete = null; redrawModel(m.id); });
    } else {
      button('m-delete', tr('delete'), () => deleteModel(m.id), 'delete');
    }
  } else if (notInBuild(m)) {
    // Nothing to press.
  } else if (changedOnline.has(m.id) && pendingRenew === m.id) {
    ask('action', 'm-renew', tr('confirmRenew'), () => renewModel(m.id), () => { pendingRenew = null; redrawModel(m.id); });
  } else if (changedOnline.has(m.id)) {
    button('m-renew', tr('renew'), () => renewModel(m.id));
  } else if (note && note.retry) {
    button('m-retry', tr('retry'), () => downloadModel(m.id));
  } else {
    button('m-download', tr('download'), () => downloadModel(m.id));
  }
  return el('div', { class: 'm-model' + (active ? ' m-active' : '') + (d ? ' m-downloading' : ''), 'data-model': m.id },
    el('div', { class: 'm-model-head' },
      el('strong', { class: 'm-model-name' }, name),
      el('span', { class: 'm-model-size' }, sizeText(m.size_mb)),
      active ? el('span', { class: 'm-badge' }, tr('active')) : '',
      m.is_recommended ? el('span', { class: 'm-recommended' }, tr('recommended')) : '',
      el('span', { class: 'm-model-state' }, m.is_downloaded ? tr('downloaded') : notInBuild(m) ? tr('unavailable') : tr('notDownloaded'))),
    m.description ? el('div', { class: 'm-model-desc' }, modelDescription(m.description, context ? context.lang : 'nb')) : '',
    notInBuild(m) ? el('p', { class: 'm-muted m-not-in-build' }, tr(urlOf(m) ? 'badHost' : 'notInBuild')) : '',
    pendingRenew === m.id ? el('p', { class: 'm-renew-warning', role: 'alert' }, tr('renewWarning')) : '',
    d ? el('div', { class: 'm-progress' },
      el('progress', { max: '100', value: String(d.verifying ? 100 : Math.max(0, Math.min(100, d.percentage))), 'aria-label': name }),
      el('span', { class: 'm-progress-text' }, progressText(d))) : '',
    el('div', { class: 'm-actions' }, ...actions,
      el('span', { class: 'm-status' + (note && note.cls ? ' ' + note.cls : ''), role: 'status' }, note ? note.text : '')));
}

/** @param {string} id */
function redrawModel(id) {
  const m = shownModels.get(id);
  const row = root && root.querySelector(`[data-model="${CSS.escape(id)}"]`);
  if (m && row && root) keepFocus(root, () => row.replaceWith(modelRow(m)));
}

/** @param {string} id */
async function downloadModel(id) {
  pendingDelete = null;
  pendingRenew = null;
  changedOnline.delete(id);
  modelNotes.delete(id);
  ended.delete(id);
  downloads.set(id, { downloaded: 0, total: 0, percentage: 0, verifying: false });
  redrawModel(id);
  try {
    // Resolves when the download has ended, also when it was cancelled.
    await cmd.downloadModel(id);
  } catch (e) {
    // The native side words a failed download as one short line.
    modelNotes.set(id, { cls: 'm-error', text: errorText(e), retry: true });
  }
  ended.add(id);
  downloads.delete(id);
  void draw();
}

// Taking the host's new file asks once more, with what it means, before
// the pin of the first download is forgotten and the file fetched.
/** @param {string} id */
async function renewModel(id) {
  if (pendingRenew !== id) {
    pendingRenew = id;
    redrawModel(id);
    return;
  }
  try {
    await cmd.renewModelPin(id);
  } catch (e) {
    pendingRenew = null;
    noteModel(id, 'm-error', errorText(e));
    return;
  }
  await downloadModel(id);
}

/** @param {string} id */
async function cancelModel(id) {
  try {
    await cmd.cancelDownload(id);
  } catch (e) {
    noteModel(id, 'm-error', errorText(e));
  }
}

/** @param {string} id */
async function chooseModel(id) {
  pendingDelete = null;
  noteModel(id, '', tr('loading'));
  try {
    await cmd.setActiveModel(id);
  } catch (e) {
    noteModel(id, 'm-error', errorText(e));
    return;
  }
  modelNotes.set(id, { cls: 'm-ok', text: tr('chosen') });
  if (!onboarded && !embedded) await finishOnboarding();
  void draw();
}

// The onboarding ends with the first model chosen; the native side then
// chooses and preloads the model by itself at every start.
function finishOnboarding() {
  if (!onboardingCall) {
    onboardingCall = cmd.completeOnboarding().then(() => {
      onboarded = true;
      onboardingNote = { cls: 'm-ok', text: tr('ready') };
    }, (e) => {
      onboardingCall = null;
      onboardingNote = { cls: 'm-error', text: errorText(e) };
    });
  }
  return onboardingCall;
}

/** @param {string} id */
async function deleteModel(id) {
  if (pendingDelete !== id) {
    pendingDelete = id;
    modelNotes.delete(id);
    redrawModel(id);
    return;
  }
  pendingDelete = null;
  try {
    await cmd.deleteModel(id);
    modelNotes.set(id, { cls: 'm-ok', text: tr('deleted') });
  } catch (e) {
    modelNotes.set(id, { cls: 'm-error', text: errorText(e) });
  }
  void draw();
}

// The whole view, from the settings (the active model, the onboarding) and
// the native model list; a later draw wins over one still waiting.
async function draw() {
  if (!root || !context) return;
  const mine = ++drawing;
  const settings = await context.reloadSettings();
  if (settings) onboarded = settings.onboarding_completed === true;
  /** @type {HTMLElement[]} */
  const parts = [];
  if (settings && !onboarded && !embedded) parts.push(el('p', { class: 'm-banner', id: 'first-run', role: 'note' }, tr('welcome')));
  if (onboardingNote) {
    parts.push(el('p', { class: 'm-section ' + onboardingNote.cls, id: 'onboarding-status', role: 'status' }, onboardingNote.text));
  }
  /** @type {ModelInfo[] | null} */
  let models = null;
  try {
    models = await cmd.getAvailableModels();
  } catch (e) {
    parts.push(el('p', { class: 'm-error', id: 'models-error' }, errorText(e)));
  }
  if (mine !== drawing || !root) return;
  if (models) {
    for (const m of models) if (m.is_downloading) ended.delete(m.id);
    shownModels = new Map(models.map((m) => [m.id, m]));
    shownActive = (settings && settings.selected_model) || '';
    const list = el('div', { class: 'm-section', id: 'model-list' });
    // The first run offers only what can be had, and to a Norwegian window
    // the models that write Norwegian first.
    const firstRun = embedded || !onboarded;
    const writesNorwegian = (/** @type {ModelInfo} */ m) => (m.supported_languages || []).includes('no');
    const offered = firstRun ? models.filter((m) => !notInBuild(m)) : models;
    if (firstRun && context && context.lang === 'nb') offered.sort((a, b) => Number(writesNorwegian(b)) - Number(writesNorwegian(a)));
    if (!offered.length) list.append(el('p', {}, tr('none')));
    for (const m of offered) list.append(modelRow(m));
    parts.push(list);
  }
  const body = root.querySelector('.m-view-body') || root.appendChild(el('div', { class: 'm-view-body' }));
  keepFocus(root, () => body.replaceChildren(...parts));
}

/** @param {ViewContext} ctx */
function listen(ctx) {
  ctx.on('model-download-progress', (p) => {
    /** @type {DownloadProgress} */
    const d = p;
    if (!d || typeof d.model_id !== 'string') return;
    // Late, or of a download started elsewhere: the list tells which.
    if (ended.has(d.model_id)) {
      void draw();
      return;
    }
    downloads.set(d.model_id, { downloaded: d.downloaded, total: d.total, percentage: d.percentage, verifying: false });
    redrawModel(d.model_id);
  });
  ctx.on('model-verification-started', (id) => {
    const d = downloads.get(id);
    if (d) d.verifying = true;
    redrawModel(id);
  });
  ctx.on('model-download-failed', (p) => {
    if (!p || typeof p.model_id !== 'string') return;
    downloads.delete(p.model_id);
    if (p.kind === 'endret') changedOnline.add(p.model_id);
    modelNotes.set(p.model_id, { cls: 'm-error', text: String(p.message || p.error), retry: true });
    void draw();
  });
  ctx.on('model-download-cancelled', (id) => {
    downloads.delete(id);
    modelNotes.set(id, { cls: '', text: tr('cancelled') });
    void draw();
  });
  ctx.on('model-download-complete', (id) => {
    downloads.delete(id);
    void draw();
  });
  for (const n of ['model-deleted', 'models-updated', 'model-state-changed']) ctx.on(n, () => { void draw(); });
}

// A model file put into the models folder while the program runs appears
// once the view opens or the window comes back to the front.
let rescanning = false;
async function rescan() {
  if (rescanning) return;
  rescanning = true;
  try {
    await cmd.rescanLocalModels();
  } catch { /* the list stays as it was */ }
  rescanning = false;
  await draw();
}
const onFront = () => { if (document.visibilityState === 'visible') void rescan(); };

export default {
  /** @param {HTMLElement} section @param {ViewContext} ctx */
  async mount(section, ctx) {
    root = section;
    context = ctx;
    // A window in another language keeps what each note offers (a retry),
    // not its words.
    if (notesLang !== ctx.lang) {
      for (const [id, n] of [...modelNotes]) {
        if (n.retry) modelNotes.set(id, { cls: '', text: '', retry: true });
        else modelNotes.delete(id);
      }
      onboardingNote = null;
      notesLang = ctx.lang;
    }
    embedded = ctx.onboarding === true;
    listen(ctx);
    await draw();
    // Left (or shown again elsewhere) while its list was read: nothing to add.
    if (root !== section) return;
    window.addEventListener('focus', onFront);
    document.addEventListener('visibilitychange', onFront);
    await rescan();
  },
  unmount() {
    window.removeEventListener('focus', onFront);
    document.removeEventListener('visibilitychange', onFront);
    root = null;
    context = null;
  },
};
