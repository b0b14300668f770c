// The settings' group «Diktering og taster»: the shortcuts (recorded from the
// keys, a combination another action uses refused), how the key works, the
// spoken languages, the speech model and its computing, and the silence.
import * as cmd from '/src/bindings/commands.js';
import { button, el, errorText, StatusLine } from '../../lib/dom.js';
import { on } from '../../lib/events.js';
import { formatNumber, texts } from '../../lib/i18n.js';
import { keyCaps, keyText, modifiersOnly, sideRecorder } from '../../lib/keys.js';
import { L, MS, flag, idOf, info, lang, num, pick, plainRow, rowOf, saving, sflag, snum, spick, state } from './rows.js';
import { copyText } from '../meetings/shared.js';
import { T } from './texts.js';

/** @typedef {import('./rows.js').Full} Full */
/** @typedef {import('./rows.js').Control} Control */
/** @typedef {import('./rows.js').Group} Group */
/** @typedef {import('./rows.js').SettingsContext} SettingsContext */
/** @typedef {import('./rows.js').Words} Words */

const LANGUAGES = /** @type {Array<[string, Words]>} */ ([['auto', L('Finn språket selv', 'Detect the language')], ['no', L('Norsk', 'Norwegian')],
  ['nb', L('Norsk bokmål', 'Norwegian Bokmål')], ['nn', L('Norsk nynorsk', 'Norwegian Nynorsk')], ['en', L('Engelsk', 'English')],
  ['sv', L('Svensk', 'Swedish')], ['da', L('Dansk', 'Danish')], ['de', L('Tysk', 'German')], ['fr', L('Fransk', 'French')],
  ['es', L('Spansk', 'Spanish')], ['fi', L('Finsk', 'Finnish')], ['pl', L('Polsk', 'Polish')]]);

// The row of Space's lock, named by the dictation key it locks; drawn
// again (or left out) whenever the bindings change.
const LOCK_ROW = heardRow(sflag('gesture.fn_space_lock', L('Diktertasten + Mellomrom låser opptaket på', 'The dictation key + Space locks the recording on')),
  (source, c, sc) => {
    const key = source === 'own' ? lockKey(sc.settings) : null;
    return key ? plainRow({ ...c, label: L(`${keyText(key, 'nb')} + Mellomrom låser opptaket på`, `${keyText(key, 'en')} + Space locks the recording on`) }, sc) : null;
  });

export default /** @satisfies {Group} */ ({ id: 'diktering', label: L('Diktering og taster', 'Dictation and keys'), rows: [
  { kind: 'custom', path: 'bindings', label: L('Snarveier', 'Shortcuts'), render: (c) => shortcutRows(c) },
  heardRow(pick('shortcut_activation', L('Slik virker tasten', 'How the key works'), [['toggle', L('Trykk for å starte, trykk igjen for å stoppe', 'Press to start, press again to stop')],
    ['push_to_talk', L('Hold inne mens du snakker', 'Hold while you speak')], ['hold_or_toggle', L('Hold inne, eller trykk for å låse', 'Hold, or press to lock')],
    ['hold_or_double_tap', L('Hold inne, eller dobbelttrykk for å låse', 'Hold, or double-press to lock')]], (v) => cmd.changeShortcutActivationSetting(v)),
  (source, c, sc) => (source === 'unheard' ? rowOf(c, sc, el('output', { id: idOf(c.path), class: 's-info' }, sc.t('commandToggles'))) : plainRow(c, sc))),
  heardRow(num('hold_threshold_ms', L('Et trykk er et hold etter', 'A press is a hold after'), (v) => cmd.changeHoldThresholdMsSetting(v), { min: 0, max: 5000, step: 10, unit: MS }),
    (source, c, sc) => (source === 'unheard' ? null : plainRow(c, sc))),
  heardRow(info('double_tap_window_ms', L('Tid mellom to trykk i et dobbelttrykk', 'Time between the presses of a double press'), (s, lang) => `${formatNumber(s.double_tap_window_ms ?? 0, lang)} ms`),
    (source, c, sc) => (source === 'unheard' ? null : plainRow(c, sc))),
  // The program's own key listener or the desktop's global shortcuts: a
  // choice only where the program hears the keys itself (X11).
  heardRow(pick('keyboard_implementation', L('Hvordan tastene leses', 'How the keys are read'), [['orvik_keys', L('Vokras egen tastelytter (anbefalt)', "Vokra's own key listener (recommended)")],
    ['shell_shortcuts', L('Systemets globale snarveier', "The system's global shortcuts")]], (v) => cmd.changeKeyboardImplementationSetting(v)),
  (source, c, sc) => (source === 'own' ? plainRow(c, sc) : null)),
  // The gestures of a held dictation key: only the program's own key
  // listener sees them, and Space locks only a dictation key of modifiers.
  LOCK_ROW,
  heardRow(sflag('gesture.mis_press_guard', L('Overse tastetrykk som var uhell', 'Ignore key presses made by accident')),
    (source, c, sc) => (source === 'own' ? plainRow(c, sc) : null)),
  snum('gesture.no_speech_cancel_s', L('Avbryt når ingen snakker på', 'Cancel when nobody speaks for'), { min: 0, max: 600, step: 1, unit: L('s', 's') }),
  snum('gesture.max_dictation_min', L('Lengste diktat', 'Longest dictation'), { min: 1, max: 240, step: 1, unit: L('min', 'min') }),
  sflag('gesture.join_space', L('Mellomrom mellom to diktater etter hverandre', 'A space between two dictations in a row')),
  pick('selected_language', L('Språket du snakker', 'The language you speak'), LANGUAGES, (v) => cmd.changeSelectedLanguageSetting(v)),
  { kind: 'list', path: 'spoken_languages', label: L('Andre språk du snakker', 'Other languages you speak'),
    help: L('Språkkoder skilt med komma, for eksempel en, sv.', 'Language codes separated by commas, for example en, sv.'),
    write: (v) => cmd.changeSpokenLanguagesSetting(v) },
  flag('translate_to_english', L('Oversett til engelsk', 'Translate to English'), (v) => cmd.changeTranslateToEnglishSetting(v)),
  spick('engine.model_choice', L('Valg av talemodell', 'Choice of speech model'), [['auto', L('Automatisk', 'Automatic')], ['fast', L('Rask', 'Fast')], ['accurate', L('Nøyaktig', 'Accurate')]]),
  spick('engine.tier', L('Modellstørrelse', 'Model size'), [[null, L('Etter maskinen', 'By the computer')], ['small', L('Liten', 'Small')], ['medium', L('Middels', 'Medium')]]),
  info('sorvi.engine.speed_test_p50_ms', L('Målt ventetid (fartstesten)', 'Measured wait (the speed test)'),
    (s, lang) => (s.sorvi.engine.speed_test_p50_ms === null || s.sorvi.engine.speed_test_p50_ms === undefined ? '–' : `${formatNumber(s.sorvi.engine.speed_test_p50_ms, lang)} ms`)),
  sflag('engine.pair_marks', L('Egen modell for tegnsetting', 'A model of its own for punctuation')),
  pick('model_unload_timeout', L('Frigjør talemodellen etter', 'Release the speech model after'), [['never', L('Aldri', 'Never')], ['immediately', L('Med en gang', 'At once')],
    ['sec15', L('15 sekunder', '15 seconds')], ['min2', L('2 minutter', '2 minutes')], ['min5', L('5 minutter', '5 minutes')], ['min10', L('10 minutter', '10 minutes')],
    ['min15', L('15 minutter', '15 minutes')], ['hour1', L('1 time', '1 hour')]], (v) => cmd.setModelUnloadTimeout(v)),
  computedRow(pick('transcribe_accelerator', L('Regnes ut på', 'Computed on'), [['auto', L('Automatisk', 'Automatic')], ['cpu', L('Prosessoren (CPU)', 'The processor (CPU)')],
    ['gpu', L('Grafikkortet (GPU)', 'The graphics card (GPU)')]], (v) => cmd.changeTranscribeAcceleratorSetting(v))),
  { kind: 'custom', path: 'transcribe_gpu_device', label: L('Grafikkort', 'Graphics card'), render: (c) => gpuRow(c) },
  flag('vad_enabled', L('Hopp over stillhet', 'Skip silence'), (v) => cmd.changeVadEnabledSetting(v)),
  pick('vad_backend', L('Stillhetsdetektor', 'Silence detector'), [['silero', L('Silero (anbefalt)', 'Silero (recommended)')], ['builtin', L('Enkel innebygd', 'Simple built-in')]],
    (v) => cmd.changeVadBackendSetting(v)),
  flag('long_form_chunking', L('Del lange opptak ved pauser', 'Split long recordings at pauses'), (v) => cmd.changeLongFormChunkingSetting(v)),
  flag('lazy_stream_close', L('Hold mikrofonen åpen litt etter diktatet', 'Keep the microphone open a little after the dictation'), (v) => cmd.changeLazyStreamCloseSetting(v)),
  num('extra_recording_buffer_ms', L('Ta opp litt lenger etter at tasten slippes', 'Record a little longer after the key is released'), (v) => cmd.changeExtraRecordingBufferSetting(v),
    { min: 0, max: 5000, step: 50, unit: MS }),
] });

// The shortcut rows: each binding with its keys as caps. «Endre» takes the
// bindings off the key hook and records through the key listener (one
// "orvik-keys-event" per key); the combination held at the last key-down is
// saved once a key goes up, unless another binding already has it.
/** @type {{ id: string, candidate: string, off: () => void } | null} */
let recording = null;
/** @type {{ id: string, cls: string, text: string } | null} */
let shortcutStatus = null;
const bindingOrder = ['transcribe', 'transcribe_with_post_process', 'cancel'];
/** @type {Promise<void> | null} */
let shortcutsStarted = null;
const startShortcuts = () => {
  if (!shortcutsStarted) shortcutsStarted = cmd.initializeShortcuts().catch(() => {});
  return shortcutsStarted;
};
/** @typedef {{ source: string, command: string, cancel_command: string, desktop_keys: Record<string, string>, unbound: string[], unheard_because?: string }} Heard */
/** @type {Heard} */
const OWN = { source: 'own', command: '', cancel_command: '', desktop_keys: {}, unbound: [] };
/** Who hears the shortcuts now (the program itself when the key layer is not there). @returns {Promise<Heard>} */
async function heardNow() {
  await startShortcuts();
  try { return await cmd.sorviShortcutSource(); } catch { return OWN; }
}

/**
 * A row shown as what this desktop can do: `show` draws it for the source,
 * or leaves it out (null).
 * @param {Control} c @param {(source: string, c: Control, sc: SettingsContext) => HTMLElement | null} show
 * @returns {Control}
 */
function heardRow(c, show) {
  return { kind: 'custom', path: c.path, label: c.label,
    render: async (sc) => show((await heardNow()).source, c, sc) || el('div', { hidden: true, dataset: { setting: c.path } }) };
}

/** The dictation key that Space locks: the first dictation binding of modifiers alone. @param {Full} s */
function lockKey(s) {
  for (const id of ['transcribe', 'transcribe_with_post_process']) {
    const b = s.bindings && s.bindings[id];
    if (b && modifiersOnly(b.current_binding)) return b.current_binding;
  }
  return null;
}

const BINDING_NAMES = /** @type {Record<string, Words>} */ ({
  transcribe: L('Diktering', 'Dictation'), transcribe_with_post_process: L('Diktering med etterbehandling', 'Dictation with post-processing'), cancel: L('Avbryt', 'Cancel'),
});

/** A combination for comparing: its parts lower-cased and sorted. @param {string} b */
const normalised = (b) => String(b || '').toLowerCase().split('+').map((x) => x.trim()).filter(Boolean).sort().join('+');

/** @param {string} id @param {string} candidate @returns {string | null} the other binding that has it */
function takenBy(id, candidate) {
  const s = state.context && state.context.settings;
  if (!s) return null;
  for (const [other, b] of Object.entries(s.bindings || {})) {
    if (other !== id && normalised(b.current_binding) === normalised(candidate)) return other;
  }
  return null;
}

/** @param {boolean} save */
async function finishRecording(save) {
  const r = recording;
  if (!r) return;
  recording = null;
  r.off();
  try { await cmd.stopOrvikKeysRecording(); } catch { /* the bindings come back with the next start */ }
  const lg = lang();
  const t = texts(T, lg);
  if (save && r.candidate) {
    const other = takenBy(r.id, r.candidate);
    if (other) {
      const name = BINDING_NAMES[other] ? BINDING_NAMES[other][lg] : other;
      shortcutStatus = { id: r.id, cls: 'm-error', text: t('inUse', keyText(r.candidate, lg), name) };
    } else {
      // The native side refuses keys another action holds as well
      // ("… is already used by <id>"): the same line as the page's check.
      /** @param {string} text */
      const refusal = (text) => {
        const m = /is already used by (\S+)$/.exec(text);
        if (!m) return text;
        const name = BINDING_NAMES[m[1]] ? BINDING_NAMES[m[1]][lg] : m[1];
        return t('inUse', keyText(r.candidate, lg), name);
      };
      try {
        const res = await cmd.changeBinding(r.id, r.candidate);
        shortcutStatus = res && res.success
          ? { id: r.id, cls: 'm-ok', text: t('saved') + ': ' + keyText(res.binding ? res.binding.current_binding : r.candidate, lg) }
          : { id: r.id, cls: 'm-error', text: refusal((res && res.error) || t('notSaved')) };
      } catch (e) {
        shortcutStatus = { id: r.id, cls: 'm-error', text: refusal(errorText(e)) };
      }
    }
  }
  if (state.context) await state.context.reloadSettings();
  redrawShortcuts();
}

/** @param {string} id @param {HTMLElement} row */
async function startRecording(id, row) {
  if (recording) await finishRecording(false);
  shortcutStatus = null;
  const t = texts(T, lang());
  const keys = /** @type {HTMLElement} */ (row.querySelector('.m-keys'));
  const status = /** @type {HTMLElement} */ (row.querySelector('.m-status'));
  /** @type {{ id: string, candidate: string, off: () => void }} */
  const rec = { id, candidate: '', off: () => {} };
  recording = rec;
  const sides = sideRecorder();
  rec.off = on('orvik-keys-event', (payload) => {
    if (recording !== rec || !payload) return;
    const held = sides.next(payload.hotkey_string, payload.is_key_down);
    if (payload.is_key_down) {
      if (held) {
        rec.candidate = held;
        keys.replaceChildren(keyCaps(rec.candidate, lang()));
      }
    } else if (rec.candidate) {
      void finishRecording(true);
    }
  });
  try {
    await startShortcuts();
    await cmd.startOrvikKeysRecording(id);
  } catch (e) {
    recording = null;
    rec.off();
    // The key layer's refusal (its own words are in the log): only its own
    // listener records keys; anything else kept it from listening.
    const text = errorText(e) === 'orvik-keys is not the active keyboard implementation' ? t('recordOwnOnly') : t('recordFailed');
    shortcutStatus = { id, cls: 'm-error', text };
    status.className = 'm-status m-error';
    status.setAttribute('role', 'alert');
    status.textContent = text;
    return;
  }
  row.classList.add('m-recording');
  keys.textContent = t('press');
  status.className = 'm-status';
  status.textContent = '';
}

/** @type {HTMLElement | null} */
let shortcutBox = null;

// The shortcut rows, and the rows that name a binding's keys.
function redrawShortcuts() {
  if (!shortcutBox || !state.context) return;
  const box = shortcutBox;
  const sc = { lang: state.context.lang, settings: /** @type {Full} */ (state.context.settings), t: texts(T, state.context.lang) };
  void shortcutRows(sc).then((fresh) => box.replaceWith(fresh));
  const lock = box.closest('.s-group')?.querySelector(`:scope > [data-setting="${LOCK_ROW.path}"]`);
  if (lock) void /** @type {(sc: SettingsContext) => Promise<HTMLElement>} */ (LOCK_ROW.render)(sc).then((fresh) => lock.replaceWith(fresh));
}

/** @param {SettingsContext} sc */
async function shortcutRows(sc) {
  const { t, lang: lg } = sc;
  const bindings = sc.settings.bindings || {};
  const section = el('div', { class: 's-shortcuts', id: 'snarveier' });
  shortcutBox = section;
  await startShortcuts();
  try {
    const fn = await cmd.sorviFnKeyStatus();
    if (fn && fn.needs_hint) section.append(el('p', { class: 'm-banner', id: 'fn-hint', role: 'note' }, t('fnHint')));
  } catch { /* no key layer: no hint */ }
  const heard = await heardNow();
  if (heard.source === 'unheard') {
    section.append(unheardNote(sc, heard));
    return section;
  }
  const byDesktop = heard.source === 'desktop';
  if (byDesktop) {
    section.append(el('p', { class: 'm-banner', id: 'shortcuts-by-desktop', role: 'note' }, t('byDesktop')));
    if (!offDesktopKeys) offDesktopKeys = on('desktop-shortcuts-changed', () => redrawShortcuts());
  }
  const ids = Object.keys(bindings).sort((a, b) => {
    const ia = bindingOrder.indexOf(a), ib = bindingOrder.indexOf(b);
    return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib) || a.localeCompare(b);
  });
  for (const id of ids) {
    const b = bindings[id];
    const name = BINDING_NAMES[id] ? BINDING_NAMES[id][lg] : b.name || id;
    const mine = shortcutStatus && shortcutStatus.id === id ? shortcutStatus : null;
    if (byDesktop) {
      const keys = heard.unbound.includes(id) ? t('notBound') : heard.desktop_keys[id] || t('noDesktopKeys');
      section.append(el('div', { class: 'm-binding s-binding', 'data-binding': id, id: 'binding-' + id },
        el('span', { class: 's-label', id: 'binding-' + id + '-name' }, name),
        el('div', { class: 'm-binding-line' }, el('span', { class: 'm-keys m-desktop-keys' }, keys))));
      continue;
    }
    const row = el('div', { class: 'm-binding s-binding', 'data-binding': id, id: 'binding-' + id, dataset: { setting: 'bindings.' + id + '.current_binding', kind: 'shortcut' } },
      el('span', { class: 's-label', id: 'binding-' + id + '-name' }, name),
      el('div', { class: 'm-binding-line' },
        el('span', { class: 'm-keys' }, keyCaps(b.current_binding, lg)),
        button(t('record'), () => { void startRecording(id, row); }, { class: 'm-record', 'aria-label': `${t('record')}: ${name}` }),
        button(t('cancel'), () => { if (recording && recording.id === id) void finishRecording(false); }, { class: 'm-cancel m-quiet', 'aria-label': `${t('cancel')}: ${name}` }),
        button(t('reset'), async () => {
          try {
            const res = await cmd.resetBinding(id);
            shortcutStatus = res && res.success ? { id, cls: 'm-ok', text: t('resetDone') }
              : { id, cls: 'm-error', text: (res && res.error) || t('notSaved') };
          } catch (e) {
            shortcutStatus = { id, cls: 'm-error', text: errorText(e) };
          }
          if (state.context) await state.context.reloadSettings();
          redrawShortcuts();
        }, { class: 'm-reset m-quiet', disabled: b.current_binding === b.default_binding, 'aria-label': `${t('reset')}: ${name}` })),
      el('p', { class: 'm-status' + (mine ? ' ' + mine.cls : ''), role: mine && mine.cls === 'm-error' ? 'alert' : 'status' }, mine ? mine.text : ''));
    section.append(row);
  }
  // Actions the desktop gave no key, or did not bind: the commands do the same.
  if (byDesktop && ids.some((id) => !heard.desktop_keys[id]))
    section.append(el('div', { class: 'm-binding s-unheard', id: 'shortcuts-commands' },
      el('p', { class: 'm-muted', role: 'note' }, t('keylessCommands')), ...commandLines(sc, heard)));
  return section;
}

/** @type {(() => void) | null} */
let offDesktopKeys = null;

/**
 * Where no key reaches the program: says so, and gives the commands to bind
 * in the desktop's own keyboard settings, each with a button that copies it.
 * @param {SettingsContext} sc @param {Heard} heard
 */
function unheardNote(sc, heard) {
  return el('div', { class: 'm-binding s-unheard', id: 'shortcuts-unheard' },
    el('p', { class: 'm-banner', role: 'note' }, sc.t(heard.unheard_because === 'outside_menu' ? 'unheardOutsideMenu' : 'unheard')),
    ...commandLines(sc, heard));
}

/** The start-and-stop command and the cancel command, each with its copy button. @param {SettingsContext} sc @param {Heard} heard */
function commandLines(sc, heard) {
  const { t } = sc;
  const status = el('p', { class: 'm-status', role: 'status' }, '');
  // Laid out as the shortcut rows are: what it does beside (or above) the
  // command, the copy button after the command or, where the line is too
  // narrow for both, under it.
  const line = (/** @type {string} */ command, /** @type {string} */ id, /** @type {string} */ what) =>
    el('div', { class: 's-binding s-command-row', id: id + '-command-row' },
      el('span', { class: 's-label' }, what),
      el('div', { class: 's-command-line' },
        el('code', { class: 's-command', id: id + '-command' }, command),
        button(t('copyCommand'), async () => {
          try {
            await copyText(command);
            status.className = 'm-status m-ok';
            status.textContent = t('commandCopied');
          } catch (e) {
            status.className = 'm-status m-error';
            status.textContent = errorText(e);
          }
        }, { class: 'm-copy', id: 'copy-' + id + '-command', 'aria-label': `${t('copyCommand')}: ${command}` })));
  return [line(heard.command, 'toggle', t('toggleCommand')), line(heard.cancel_command, 'cancel', t('cancelCommand')), status];
}

/** Ends a recording of keys and forgets the shortcut rows, when the view goes. */
export function stopShortcuts() {
  if (recording) void finishRecording(false);
  if (offDesktopKeys) offDesktopKeys();
  offDesktopKeys = null;
  shortcutBox = null;
}

// What the engine can compute on, asked once a drawing of the settings
// (the answer starts a worker that looks at the devices).
/** @type {WeakMap<SettingsContext, Promise<import('/src/bindings/commands.js').AvailableAccelerators>>} */
const accelerators = new WeakMap();
/** @param {SettingsContext} sc */
function acceleratorsOf(sc) {
  let a = accelerators.get(sc);
  if (!a) accelerators.set(sc, a = cmd.getAvailableAccelerators());
  return a;
}

/**
 * The choice of what the model is computed on, where the engine sees a
 * graphics card; the processor, in words, where it sees none.
 * @param {Control} c @returns {Control}
 */
function computedRow(c) {
  return { kind: 'custom', path: c.path, label: c.label, render: async (sc) => {
    const a = await acceleratorsOf(sc).catch(() => null);
    if (!a || a.transcribe.includes('gpu')) return plainRow(c, sc);
    return plainRow({ kind: 'info', path: c.path, label: c.label, show: (_, lg) => L('Prosessoren (CPU)', 'The processor (CPU)')[lg],
      help: L('Vokra finner ikke noe grafikkort å regne på her.', 'Vokra finds no graphics card to compute on here.') }, sc);
  } };
}

/** @param {SettingsContext} sc */
async function gpuRow(sc) {
  const c = /** @type {Control} */ ({ kind: 'custom', path: 'transcribe_gpu_device', label: L('Grafikkort', 'Graphics card') });
  const status = new StatusLine();
  const sel = /** @type {HTMLSelectElement} */ (el('select', { id: idOf(c.path) }, el('option', { value: '' }, sc.t('automatic'))));
  const current = sc.settings.transcribe_gpu_device ?? '';
  try {
    const a = await acceleratorsOf(sc);
    // No graphics card to choose: no row.
    if (!a.gpu_devices.length && !current) return el('div', { hidden: true, dataset: { setting: c.path } });
    for (const d of a.gpu_devices) sel.append(el('option', { value: d.id }, d.total_vram_mb ? `${d.name} (${formatNumber(d.total_vram_mb, sc.lang)} MB)` : d.name));
  } catch (e) {
    status.error(e);
  }
  if (current && ![...sel.options].some((o) => o.value === current)) sel.append(el('option', { value: current }, current));
  sel.value = current;
  sel.addEventListener('change', () => { void saving(status, () => cmd.changeTranscribeGpuDevice(sel.value || null)); });
  return rowOf(c, sc, sel, status);
}
