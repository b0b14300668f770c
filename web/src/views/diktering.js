// The dictation's state: recording, transcribing, the live line of a
// streaming model, and the last result with its notice, from the dictation
// events; at the start the state of the recorder, the model and the newest
// dictation of the history. The key that starts a dictation is shown as a
// Linux keyboard names it.
import * as cmd from '/src/bindings/commands.js';
import { StatusLine, button, el, errorText } from '../lib/dom.js';
import { keepFocus } from '../lib/focus.js';
import { bilingual, formatDateTime, formatNumber, texts } from '../lib/i18n.js';
import { on } from '../lib/events.js';
import { keyCaps } from '../lib/keys.js';
import { modelName } from '../lib/model_texts.js';

/** @typedef {import('../frame.js').ViewContext} ViewContext */

const T = bilingual({
  idle: ['Klar', 'Ready'], idleNoModel: ['Ingen talemodell er valgt', 'No speech model is chosen'],
  idleHelp: ['Trykk eller hold inne tasten, snakk, og slipp. Teksten skrives der markøren står.',
    'Press or hold the key, speak, and let go. The text is typed where the cursor is.'],
  idleCommand: ['Start og stopp diktering med snarveien du har lagt inn for vokra --toggle-transcription i skrivebordets innstillinger. Teksten skrives der markøren står.',
    "Start and stop a dictation with the shortcut you added for vokra --toggle-transcription in the desktop's settings. The text is typed where the cursor is."],
  noDesktopKey: ['Ingen tast ennå', 'No key yet'],
  recording: ['Tar opp …', 'Recording …'], locked: ['Tar opp (låst på)', 'Recording (locked on)'],
  lockedHelp: ['Trykk tasten igjen for å stoppe.', 'Press the key again to stop.'],
  transcribing: ['Skriver ut teksten …', 'Writing out the text …'],
  polishing: ['Finpusser teksten …', 'Polishing the text …'], cancelled: ['Avbrutt', 'Cancelled'],
  key: ['Dikteringstasten', 'The dictation key'],
  withPolish: ['Diktering med etterbehandling', 'Dictation with post-processing'], cancelKey: ['Avbryt', 'Cancel'],
  stop: ['Stopp og skriv inn', 'Stop and type it'], cancel: ['Avbryt diktatet', 'Cancel the dictation'],
  live: ['Mens du snakker', 'While you speak'],
  last: ['Siste resultat', 'Last result'], none: ['Ingen diktater ennå.', 'No dictations yet.'],
  fromHistory: ['Fra historikken, {0}', 'From the history, {0}'],
  typed: ['Skrevet inn', 'Typed'],
  empty: ['Ingenting ble hørt, så ingenting ble skrevet.', 'Nothing was heard, so nothing was typed.'],
  emptyTake: ['Det siste diktatet ga ingen tekst.', 'The last dictation gave no text.'],
  silent: ['Mikrofonen sendte bare stillhet. Er den dempet eller slått av?',
    'The microphone sent only silence. Is it muted or turned off?'],
  failed: ['Diktatet mislyktes: teksten kunne ikke skrives ut eller limes inn.',
    'The dictation failed: the text could not be written out or pasted.'],
  ingen_modell: ['Diktatet mislyktes: ingen talemodell er valgt. Velg en under Modeller.',
    'The dictation failed: no speech model is chosen. Choose one under Models.'],
  modell_mangler: ['Diktatet mislyktes: den valgte talemodellen finnes ikke på maskinen. Last den ned eller velg en annen under Modeller.',
    'The dictation failed: the chosen speech model is not on this computer. Download it or choose another under Models.'],
  audio: ['Lyd: {0} s', 'Audio: {0} s'], wait: ['Ventetid: {0} s', 'Wait: {0} s'],
  raw: ['Modellen hørte: {0}', 'The model heard: {0}'],
  model: ['Talemodell', 'Speech model'],
  noModel: ['Ingen modell er valgt. Velg en under Modeller.', 'No model is chosen. Choose one under Models.'],
  loading: ['Laster {0} …', 'Loading {0} …'], loaded: ['{0} er lastet', '{0} is loaded'],
  unloaded: ['Ingen modell er lastet nå; den lastes når du dikterer.', 'No model is loaded now; it loads when you dictate.'],
  loadFailed: ['Modellen kunne ikke lastes. {0}', 'The model could not be loaded. {0}'],
  chosen: ['Valgt: {0}', 'Chosen: {0}'],
  pasteError: ['Teksten ble ikke limt inn: {0}', 'The text was not pasted: {0}'],
  pasteFailed: ['Teksten ble ikke limt inn. Den ligger på utklippstavlen når det gikk å kopiere den.',
    'The text was not pasted. It is on the clipboard when it could be copied.'],
  notPastedCopied: ['Teksten ble ikke limt inn. Den ligger på utklippstavlen, så du kan lime den inn selv.',
    'The text was not pasted. It is on the clipboard, so you can paste it yourself.'],
  notPastedLost: ['Teksten ble ikke limt inn, og den kunne ikke legges på utklippstavlen. Du finner den under Historikk.',
    'The text was not pasted, and it could not be put on the clipboard. You find it under History.'],
  recordingError: ['Opptaket kunne ikke starte: {0}', 'The recording could not start: {0}'],
  micError: ['Mikrofonen kunne ikke åpnes da Vokra startet. Opptaket starter i stedet når du dikterer.',
    'The microphone could not be opened when Vokra started. Recording starts when you dictate instead.'],
  no_input_device: ['Fant ingen mikrofon. Koble til en mikrofon, eller velg en annen under Innstillinger.',
    'No microphone was found. Connect a microphone, or choose another one in Settings.'],
  microphone_permission_denied: ['Vokra fikk ikke bruke mikrofonen.', 'Vokra was not allowed to use the microphone.'],
  unknown: ['Mikrofonen svarte ikke. Prøv igjen.', 'The microphone did not respond. Try again.'],
});

/** @typedef {'idle' | 'recording' | 'locked' | 'transcribing' | 'polishing' | 'cancelled'} Phase */

/** What the view last heard; kept while another view is shown. */
const seen = {
  /** @type {Phase} */ phase: 'idle',
  live: { committed: '', tentative: '' },
  /** @type {any} */ outcome: null,
  /** @type {string} */ problem: '',
  // Who hears the keys (sorvi_shortcut_source): the program, the desktop, or nobody.
  /** @type {{ source: string, command: string, cancel_command: string, desktop_keys: Record<string, string> }} */
  heard: { source: 'own', command: '', cancel_command: '', desktop_keys: {} },
};

/** @type {{ root: HTMLElement, ctx: ViewContext, t: (k: keyof typeof T.nb, ...a: Array<string | number>) => string } | null} */
let view = null;

function draw() {
  if (!view) return;
  const { root, ctx, t } = view;
  const lang = ctx.lang;
  const s = ctx.settings;
  const phase = seen.phase;
  // Not ready while there is no model to dictate with.
  const noModel = phase === 'idle' && !!s && !s.selected_model;
  const state = el('section', { class: 'm-section d-state d-' + phase, id: 'dictation-state', 'aria-live': 'polite' },
    el('p', { class: 'd-phase', id: 'dictation-phase' }, t(noModel ? 'idleNoModel' : phase)),
    phase === 'idle' && !noModel ? el('p', { class: 'm-muted', id: 'dictation-help' }, t(seen.heard.source === 'unheard' ? 'idleCommand' : 'idleHelp')) : null,
    phase === 'locked' ? el('p', { class: 'm-muted' }, t('lockedHelp')) : null,
    phase === 'recording' || phase === 'locked'
      ? el('div', { class: 'm-actions' },
        phase === 'locked' ? button(t('stop'), () => { void cmd.sorviOverlayStop(); }, { id: 'dictation-stop' }) : null,
        button(t('cancel'), () => { void cmd.cancelOperation(); }, { class: 'm-quiet', id: 'dictation-cancel' }))
      : null,
    seen.live.committed || seen.live.tentative
      ? el('div', { class: 'd-live', id: 'dictation-live' }, el('span', { class: 'm-muted d-live-label' }, t('live') + ': '),
        el('span', { class: 'd-committed' }, seen.live.committed),
        el('span', { class: 'd-tentative' }, seen.live.tentative))
      : null,
    seen.problem ? el('p', { class: 'm-error', role: 'alert', id: 'dictation-problem' }, seen.problem) : null);

  const b = (s && s.bindings) || {};
  const heard = seen.heard;
  // The keys as the program hears them, the desktop's where it binds them,
  // and the commands where nobody hears a key.
  const caps = (/** @type {string} */ id) => heard.source === 'desktop'
    ? el('span', { class: 'm-keys m-desktop-keys' }, heard.desktop_keys[id] || t('noDesktopKey'))
    : heard.source === 'unheard'
      ? el('code', { class: 'd-command' }, id === 'cancel' ? heard.cancel_command : heard.command)
      : keyCaps(b[id] ? b[id].current_binding : '', lang);
  const keys = el('section', { class: 'm-section d-keys' },
    ...(s ? [
      el('div', { class: 'd-key' }, el('span', { class: 'm-muted' }, t('key')), caps('transcribe')),
      b.transcribe_with_post_process && s.post_process_enabled && heard.source !== 'unheard'
        ? el('div', { class: 'd-key' }, el('span', { class: 'm-muted' }, t('withPolish')), caps('transcribe_with_post_process')) : null,
      b.cancel ? el('div', { class: 'd-key' }, el('span', { class: 'm-muted' }, t('cancelKey')), caps('cancel')) : null,
    ] : []));

  const last = el('section', { class: 'm-section d-last', id: 'dictation-last', 'aria-labelledby': 'dictation-last-title' },
    el('h3', { id: 'dictation-last-title' }, t('last')), lastResult());
  const model = el('section', { class: 'm-section d-model', id: 'dictation-model' },
    el('h3', {}, t('model')), modelLine.node);
  // The dictation's events draw the view again: the control the user is on keeps the focus.
  const body = el('div', { class: 'm-view-body d-body' }, state, keys, last, model);
  keepFocus(root, () => {
    root.querySelector('.m-view-body')?.remove();
    root.append(body);
  });
}

function lastResult() {
  if (!view) return '';
  const { t, ctx } = view;
  const o = seen.outcome;
  if (!o) return el('p', { class: 'm-muted' }, t('none'));
  const n = (/** @type {number} */ v) => formatNumber(v, ctx.lang, 1);
  if (o.history) {
    return el('div', {}, el('p', { class: 'm-muted' }, t('fromHistory', formatDateTime(o.history.timestamp, ctx.lang))),
      o.text && o.text.trim() ? el('p', { class: 'd-text', id: 'dictation-text' }, o.text)
        : el('p', { class: 'd-notice', id: 'dictation-outcome' }, t('emptyTake')));
  }
  // A failed take names its cause where the program knows it.
  const cause = o.outcome === 'failed' && (o.reason === 'ingen_modell' || o.reason === 'modell_mangler') ? o.reason : o.outcome;
  const notice = o.outcome === 'typed' ? t('typed') : t(/** @type {any} */ (cause));
  return el('div', { class: 'd-outcome d-' + o.outcome },
    el('p', { class: o.outcome === 'typed' ? 'm-ok' : o.outcome === 'failed' ? 'm-error' : 'd-notice', id: 'dictation-outcome' }, notice),
    o.text ? el('p', { class: 'd-text', id: 'dictation-text' }, o.text) : null,
    o.raw_text && o.raw_text !== o.text ? el('p', { class: 'm-muted' }, t('raw', o.raw_text)) : null,
    el('p', { class: 'm-muted d-times' }, t('audio', n(o.audio_seconds)), ' · ', t('wait', n(o.wait_seconds))));
}

/** Who hears the keys; null when the key layer does not answer (the program's own keys). */
function askHeard() {
  return cmd.sorviShortcutSource().catch(() => null);
}

/** @param {any} h the key layer's answer */
function takeHeard(h) {
  if (h && typeof h.source === 'string') seen.heard = h;
}

async function readHeard() {
  takeHeard(await askHeard());
}

/**
 * The view's first reads, asked for beside the settings' read: what the
 * view is drawn with (the recorder, the newest dictation unless a take's
 * outcome is shown already, and the keys, each null where it fails) and,
 * apart, the model for its line.
 */
function firstReads() {
  // The dictation's events between these reads and the mount's listeners,
  // told to the mount as it starts listening.
  // A later read's, or a view left before its mount, stops them.
  stopMissing();
  /** @type {Array<[string, any]>} */
  const missed = [];
  const offs = STATE_EVENTS.map((name) => on(name, (p) => {
    missed.push([name, p]);
    if (missed.length > 100) stopMissing();
  }));
  stopMissing = () => { for (const off of offs.splice(0)) off(); };
  return Promise.resolve({
    missed,
    stopMissing,
    state: Promise.all([
      cmd.isRecording().catch(() => null), // no recorder: stays as heard
      seen.outcome ? null : cmd.getHistoryEntries(null, 1).catch(() => null), // the history shows its own error
      askHeard(),
    ]),
    model: askModel(),
  });
}

/** @returns {Promise<{ current?: any, error?: unknown }>} */
function askModel() {
  return cmd.getCurrentModel().then((current) => ({ current }), (error) => ({ error }));
}

const STATE_EVENTS = ['recording-state-event', 'stream-phase-event', 'transcription-complete-event', 'recording-error'];
let stopMissing = () => {};

// Counts the changes of the dictation's state the events told; an answer
// asked for before one of them is older than what the view shows.
let told = 0;

// Each mount starts with an empty line: the last visit's may be out of date.
let modelLine = new StatusLine('dictation-model-line');

const START_ERRORS = ['no_input_device', 'microphone_permission_denied', 'unknown'];

/** The failed start's text in the window's language, from the event's kind. @param {any} p */
function recordingErrorText(p) {
  if (!view) return '';
  if (typeof p === 'string') return p;
  const kind = p && p.error_type;
  if (START_ERRORS.includes(kind)) return view.t(/** @type {'unknown'} */ (kind));
  return String((p && (p.detail || p.error || p.message)) || view.t('unknown'));
}

/** @param {Phase} phase */
function setPhase(phase) {
  told++;
  seen.phase = phase;
  if (phase === 'recording') {
    seen.live = { committed: '', tentative: '' };
    seen.problem = '';
  }
  draw();
}

/**
 * @param {ViewContext} ctx
 * @param {ReturnType<typeof askModel>} [asked] the model's read asked for already
 */
async function readModel(ctx, asked) {
  if (!view) return;
  // The answer goes to the line of the mount that asked, if it is still shown.
  const mine = view, line = modelLine;
  const t = view.t;
  try {
    const answer = await (asked ?? askModel());
    if ('error' in answer) throw answer.error;
    const current = answer.current;
    const chosen = ctx.settings ? ctx.settings.selected_model : '';
    const text = current ? t('loaded', await modelName(String(current)))
      : chosen ? t('chosen', await modelName(chosen)) + ' · ' + t('unloaded') : t('noModel');
    if (view !== mine) return;
    if (current) line.ok(text);
    else if (chosen) line.note(text);
    else line.error(text);
  } catch (e) {
    if (view === mine) line.error(e);
  }
}

export default {
  prefetch: firstReads,
  /** @param {HTMLElement} section @param {ViewContext} ctx */
  async mount(section, ctx) {
    view = { root: section, ctx, t: texts(T, ctx.lang) };
    modelLine = new StatusLine('dictation-model-line');
    const t = view.t;
    const reads = await /** @type {ReturnType<typeof firstReads>} */ (ctx.early ?? firstReads());
    reads.stopMissing();
    /** @type {Record<string, (p: any) => void>} */
    const handlers = {};
    const listen = (/** @type {string} */ name, /** @type {(p: any) => void} */ handler) => {
      handlers[name] = handler;
      ctx.on(name, handler);
    };
    listen('recording-state-event', (p) => {
      const phase = p && p.phase;
      if (phase === 'started') setPhase('recording');
      else if (phase === 'locked') setPhase('locked');
      else if (phase === 'stopped') setPhase('transcribing');
      else if (phase === 'cancelled') setPhase('cancelled');
    });
    listen('stream-phase-event', (p) => {
      if (p && p.phase === 'working') setPhase(p.kind === 'polishing' ? 'polishing' : 'transcribing');
    });
    ctx.on('stream-text-event', (p) => {
      if (!p) return;
      seen.live = { committed: String(p.committed || ''), tentative: String(p.tentative || '') };
      draw();
    });
    listen('transcription-complete-event', (p) => {
      told++;
      seen.outcome = p;
      seen.phase = 'idle';
      draw();
    });
    ctx.on('transcription-error', (p) => { seen.problem = String(p); draw(); });
    ctx.on('paste-error', (p) => {
      seen.problem = p === null || p === undefined ? t('pasteFailed')
        : typeof p === 'object' && typeof p.copied === 'boolean' ? t(p.copied ? 'notPastedCopied' : 'notPastedLost')
          : t('pasteError', typeof p === 'string' ? p : errorText(p));
      draw();
    });
    listen('recording-error', (p) => {
      told++;
      seen.problem = t('recordingError', recordingErrorText(p));
      seen.phase = 'idle';
      draw();
    });
    // The system's words are in the log.
    ctx.on('microphone-unavailable', () => { seen.problem = t('micError'); draw(); });
    ctx.on('model-state-changed', (p) => {
      if (!p || !view) return;
      const name = p.model_name || p.model_id || '';
      if (p.event_type === 'loading_started') modelLine.note(t('loading', name));
      else if (p.event_type === 'loading_completed') modelLine.ok(t('loaded', name));
      else if (p.event_type === 'loading_failed') modelLine.error(t('loadFailed', String(p.error)));
      else void readModel(ctx);
    });
    ctx.on('settings-changed', () => { void ctx.reloadSettings().then(draw); });
    ctx.on('desktop-shortcuts-changed', () => { void readHeard().then(draw); });
    // The reads go out together (with the settings' read where the frame
    // asked for them); the view is drawn once the recorder, the history and
    // the keys have answered, and the model line when its read has. What
    // the events told meanwhile (those since the reads were asked for, told
    // now) is newer than the recorder's answer.
    const before = told;
    for (const [name, p] of reads.missed.splice(0)) handlers[name]?.(p);
    const model = readModel(ctx, reads.model);
    const [recording, last, heard] = await reads.state;
    takeHeard(heard);
    if (told !== before) { /* the events' state stands */ }
    else if (recording === true) seen.phase = seen.phase === 'locked' ? 'locked' : 'recording';
    else if (recording === false && (seen.phase === 'recording' || seen.phase === 'locked')) seen.phase = 'idle';
    // A take that ended meanwhile is newer than the history's last row.
    const e = last && last.entries[0];
    if (e && !seen.outcome) seen.outcome = { history: e, text: e.corrected_text || e.post_processed_text || e.transcription_text };
    draw();
    await model;
  },
  unmount() {
    view = null;
  },
};
