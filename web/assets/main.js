// The main window's page: the models view (the speech models with their
// downloads and the choice of the active one, where a fresh install starts)
// and the settings view (the record as the native side gives it, API keys
// masked), the product sections written through set_sorvi_settings, the
// other fields through their change commands, and the write-only field for a
// provider's API key.
import * as cmd from '/src/bindings/commands.js';

/** @typedef {import('/src/bindings/commands.js').AppSettings} AppSettings */
/** @typedef {import('/src/bindings/commands.js').ShortcutBinding} ShortcutBinding */
/** @typedef {import('/src/bindings/commands.js').BindingResponse} BindingResponse */
/** @typedef {import('/src/bindings/commands.js').PostProcessProvider} PostProcessProvider */
/** @typedef {import('/src/bindings/commands.js').ModelInfo} ModelInfo */

/** The shell's event channel (the commands go through the bindings). */
/** @type {{ listen(event: string, handler: (e: { payload: any }) => void): Promise<() => void> }} */
const ipc = /** @type {any} */ (window).__VOKRA__;
const root = /** @type {HTMLElement} */ (document.getElementById('root'));

/**
 * @param {string} tag
 * @param {Record<string, any>} [attrs]
 * @param {...any} children
 * @returns {HTMLElement}
 */
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

/** @param {unknown} e */
const errorText = (e) => (typeof e === 'string' ? e : JSON.stringify(e));

// The texts of the models view and the menu, in the language of the
// `app_language` setting (Bokmål unless it is English).
const nb = {
  models: 'Modeller',
  settings: 'Innstillinger',
  welcome: 'Velkommen til Vokra! Last ned en talemodell og velg den, så kan du begynne å diktere.',
  ready: 'Alt er klart: bruk dikteringssnarveien (se Innstillinger) for å diktere.',
  active: 'Aktiv',
  recommended: 'Anbefalt',
  downloaded: 'Lastet ned',
  notDownloaded: 'Ikke lastet ned',
  download: 'Last ned',
  cancel: 'Avbryt',
  choose: 'Velg',
  delete: 'Slett',
  confirmDelete: 'Bekreft sletting',
  starting: 'Starter nedlastingen …',
  verifying: 'Kontrollerer filen …',
  loading: 'Laster modellen …',
  chosen: 'Valgt',
  deleted: 'Slettet',
  cancelled: 'Nedlastingen ble avbrutt',
  retry: 'Prøv igjen',
  of: 'av',
  none: 'Ingen modeller funnet.',
};
/** @type {typeof nb} */
const en = {
  models: 'Models',
  settings: 'Settings',
  welcome: 'Welcome to Vokra! Download a speech model and choose it, and you can start dictating.',
  ready: 'All set: use the dictation shortcut (see Settings) to dictate.',
  active: 'Active',
  recommended: 'Recommended',
  downloaded: 'Downloaded',
  notDownloaded: 'Not downloaded',
  download: 'Download',
  cancel: 'Cancel',
  choose: 'Choose',
  delete: 'Delete',
  confirmDelete: 'Confirm delete',
  starting: 'Starting the download …',
  verifying: 'Checking the file …',
  loading: 'Loading the model …',
  chosen: 'Chosen',
  deleted: 'Deleted',
  cancelled: 'The download was cancelled',
  retry: 'Try again',
  of: 'of',
  none: 'No models found.',
};
/** @type {'nb' | 'en'} */
let lang = 'nb';
/** @param {keyof typeof nb} key */
const tr = (key) => (lang === 'en' ? en : nb)[key];

const shell = el('div', { class: 'vokra' },
  el('nav', { class: 'm-nav' }, el('h1', {}, 'Vokra'),
    el('a', { href: '#/modeller', id: 'nav-modeller' }, nb.models),
    el('a', { href: '#/innstillinger', id: 'nav-innstillinger' }, nb.settings)),
  el('main', { class: 'm-main' }));
root.append(shell);
const main = /** @type {HTMLElement} */ (shell.querySelector('.m-main'));
const banners = el('div', { id: 'banners' });

// One input per leaf field of a product section; objects and lists are JSON.
/**
 * @param {string} name
 * @param {unknown} value
 */
function fieldInput(name, value) {
  if (typeof value === 'boolean') return el('input', { type: 'checkbox', name, checked: value });
  if (typeof value === 'number') return el('input', { type: 'number', name, value: String(value), step: 'any' });
  if (typeof value === 'string') return el('input', { type: 'text', name, value });
  return el('textarea', { name, 'data-json': '1' }, JSON.stringify(value));
}

/** @param {any} input an input or text area of a section */
function readInput(input) {
  if (input.type === 'checkbox') return input.checked;
  if (input.type === 'number') return input.value === '' ? null : Number(input.value);
  if (input.dataset.json) return JSON.parse(input.value);
  return input.value;
}

/**
 * @param {string} key
 * @param {any} value
 * @param {(next: any, key: string) => void} onSaved
 * @param {string} flash
 */
function productSection(key, value, onSaved, flash) {
  const form = el('form', { class: 'm-section', id: 'sorvi-' + key, 'data-section': key });
  form.append(el('h3', {}, key));
  /** @type {Array<[string | null, unknown]>} */
  const fields = value && typeof value === 'object' && !Array.isArray(value) ? Object.entries(value) : [[null, value]];
  for (const [f, v] of fields) {
    const name = f === null ? key : f;
    form.append(el('div', { class: 'm-field' }, el('label', { for: `sorvi-${key}-${name}` }, name),
      Object.assign(fieldInput(name, v), { id: `sorvi-${key}-${name}` })));
  }
  const status = el('span', { class: 'm-status' + (flash ? ' m-ok' : ''), role: 'status' }, flash || '');
  form.append(el('div', { class: 'm-actions' }, el('button', { type: 'submit' }, 'Lagre'), status));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    status.className = 'm-status';
    status.textContent = '';
    /** @type {Record<string, unknown>} */
    let patch;
    try {
      if (f0(fields) === null) {
        patch = { [key]: readInput(form.querySelector('[name]')) };
      } else {
        /** @type {Record<string, unknown>} */
        const changed = {};
        for (const input of /** @type {NodeListOf<HTMLInputElement>} */ (form.querySelectorAll('[name]'))) {
          const now = readInput(input);
          if (JSON.stringify(now) !== JSON.stringify(value[input.name])) changed[input.name] = now;
        }
        patch = { [key]: changed };
      }
    } catch (e) {
      status.className = 'm-status m-error';
      status.textContent = String((e instanceof Error && e.message) || e);
      return;
    }
    try {
      const next = await cmd.setSorviSettings(/** @type {any} */ (patch));
      onSaved(next, key);
    } catch (e) {
      status.className = 'm-status m-error';
      status.textContent = errorText(e);
    }
  });
  return form;
}
/** @param {Array<[string | null, unknown]>} fields */
const f0 = (fields) => (fields.length ? fields[0][0] : null);

// The last save's outcome, kept across the re-renders that the save itself
// and every settings change cause, until the user types a new key.
/** @type {{ cls: string, text: string } | null} */
let keyStatus = null;

/** @param {PostProcessProvider[]} providers */
function keyField(providers) {
  const form = el('form', { class: 'm-section', id: 'api-key' }, el('h3', {}, 'API-nøkkel'));
  const select = /** @type {HTMLSelectElement} */ (el('select', { id: 'api-key-provider' },
    ...providers.map((p) => el('option', { value: p.id }, p.label || p.id))));
  const input = /** @type {HTMLInputElement} */ (el('input', { type: 'password', id: 'api-key-value', autocomplete: 'off' }));
  const status = el('span', { class: keyStatus ? 'm-status ' + keyStatus.cls : 'm-status', role: 'status' });
  if (keyStatus) status.textContent = keyStatus.text;
  input.addEventListener('input', () => { keyStatus = null; });
  form.append(el('div', { class: 'm-field' }, el('label', { for: 'api-key-provider' }, 'Leverandør'), select),
    el('div', { class: 'm-field' }, el('label', { for: 'api-key-value' }, 'Ny nøkkel'), input),
    el('div', { class: 'm-actions' }, el('button', { type: 'submit' }, 'Lagre nøkkel'), status));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await cmd.changePostProcessApiKeySetting(select.value, input.value);
      input.value = '';
      keyStatus = { cls: 'm-ok', text: 'Lagret' };
      status.className = 'm-status m-ok';
      status.textContent = keyStatus.text;
      render();
    } catch (e) {
      keyStatus = { cls: 'm-error', text: errorText(e) };
      status.className = 'm-status m-error';
      status.textContent = keyStatus.text;
    }
  });
  return form;
}

// Setting -> [change command, kind]. Texts of the enumerations go as
// typed: the native side stores its default (with a warning) for an unknown one.
/** @typedef {[(value: any) => Promise<unknown>, 'bool' | 'number' | 'text']} Writer */
/** @param {(enabled: boolean) => Promise<unknown>} command @returns {Writer} */
const flag = (command) => [command, 'bool'];
/** @param {(value: any) => Promise<unknown>} command @returns {Writer} */
const num = (command) => [command, 'number'];
/** @param {(value: any) => Promise<unknown>} command @returns {Writer} */
const text = (command) => [command, 'text'];
/** @type {Record<string, Writer>} */
const writers = {
  audio_feedback: flag(cmd.changeAudioFeedbackSetting),
  start_hidden: flag(cmd.changeStartHiddenSetting),
  autostart_enabled: flag(cmd.changeAutostartSetting),
  update_checks_enabled: flag(cmd.changeUpdateChecksSetting),
  show_whats_new_on_update: flag(cmd.changeShowWhatsNewOnUpdateSetting),
  translate_to_english: flag(cmd.changeTranslateToEnglishSetting),
  debug_mode: flag(cmd.changeDebugModeSetting),
  reliable_paste: flag(cmd.changeReliablePasteSetting),
  auto_submit: flag(cmd.changeAutoSubmitSetting),
  post_process_enabled: flag(cmd.changePostProcessEnabledSetting),
  experimental_enabled: flag(cmd.changeExperimentalEnabledSetting),
  mute_while_recording: flag(cmd.changeMuteWhileRecordingSetting),
  append_trailing_space: flag(cmd.changeAppendTrailingSpaceSetting),
  lazy_stream_close: flag(cmd.changeLazyStreamCloseSetting),
  vad_enabled: flag(cmd.changeVadEnabledSetting),
  long_form_chunking: flag(cmd.changeLongFormChunkingSetting),
  filler_word_removal_enabled: flag(cmd.changeFillerWordRemovalEnabledSetting),
  show_tray_icon: flag(cmd.changeShowTrayIconSetting),
  hold_threshold_ms: num(cmd.changeHoldThresholdMsSetting),
  extra_recording_buffer_ms: num(cmd.changeExtraRecordingBufferSetting),
  paste_delay_ms: num(cmd.changePasteDelayMsSetting),
  paste_delay_after_ms: num(cmd.changePasteDelayAfterMsSetting),
  audio_feedback_volume: num(cmd.changeAudioFeedbackVolumeSetting),
  word_correction_threshold: num(cmd.changeWordCorrectionThresholdSetting),
  selected_language: text(cmd.changeSelectedLanguageSetting),
  app_language: text(cmd.changeAppLanguageSetting),
  whats_new_last_seen_version: text(cmd.changeWhatsNewLastSeenVersionSetting),
  shortcut_activation: text(cmd.changeShortcutActivationSetting),
  sound_theme: text(cmd.changeSoundThemeSetting),
  theme: text(cmd.changeThemeSetting),
  overlay_position: text(cmd.changeOverlayPositionSetting),
  overlay_style: text(cmd.changeOverlayStyleSetting),
  paste_method: text(cmd.changePasteMethodSetting),
  typing_tool: text(cmd.changeTypingToolSetting),
  clipboard_handling: text(cmd.changeClipboardHandlingSetting),
  auto_submit_key: text(cmd.changeAutoSubmitKeySetting),
  chinese_script: text(cmd.changeChineseScriptSetting),
  model_unload_timeout: text(cmd.setModelUnloadTimeout),
  log_level: text(cmd.setLogLevel),
  transcribe_accelerator: text(cmd.changeTranscribeAcceleratorSetting),
};

/**
 * @param {string} key
 * @param {any} value
 * @param {Writer} writer
 */
function settingField(key, value, [command, kind]) {
  const id = 'setting-' + key;
  const input = /** @type {HTMLInputElement} */ (kind === 'bool' ? el('input', { type: 'checkbox', id, checked: value })
    : el('input', { type: kind === 'number' ? 'number' : 'text', id, step: 'any', value: String(value) }));
  const status = el('span', { class: 'm-status', role: 'status' });
  input.addEventListener('change', async () => {
    const v = kind === 'bool' ? input.checked : kind === 'number' ? Number(input.value) : input.value;
    status.className = 'm-status';
    status.textContent = '';
    try {
      await command(v);
      status.className = 'm-status m-ok';
      status.textContent = 'Lagret';
    } catch (e) {
      status.className = 'm-status m-error';
      status.textContent = errorText(e);
    }
  });
  return el('div', { class: 'm-field', 'data-key': key }, el('label', { for: id }, key), input, status);
}

// The shortcut section: each binding with its keys. "Endre" takes the
// bindings off the key hook and records through the key listener (one
// "orvik-keys-event" per key); the combination held at the last key-down is
// saved with change_binding once a key goes up. The outcome of the last
// change stays across re-renders, like the key field's.
/** @type {{ id: string, cls: string, text: string } | null} */
let shortcutStatus = null;
/** @type {{ id: string, candidate: string, off: () => void, row: HTMLElement } | null} */
let recording = null;
const bindingOrder = ['transcribe', 'transcribe_with_post_process', 'cancel'];
/** @type {Promise<void> | null} */
let shortcutsStarted = null;

function startShortcuts() {
  // Once per page: the key layer takes the stored bindings (it does nothing
  // when they are already in place).
  if (!shortcutsStarted) shortcutsStarted = cmd.initializeShortcuts().catch(() => {});
  return shortcutsStarted;
}

/** @param {boolean} save */
async function finishRecording(save) {
  const r = recording;
  if (!r) return;
  recording = null;
  r.off();
  try { await cmd.stopOrvikKeysRecording(); } catch (e) { /* the bindings come back with the next start */ }
  if (!save || !r.candidate) {
    render();
    return;
  }
  try {
    const res = await cmd.changeBinding(r.id, r.candidate);
    shortcutStatus = res && res.success
      ? { id: r.id, cls: 'm-ok', text: 'Lagret: ' + (res.binding ? res.binding.current_binding : r.candidate) }
      : { id: r.id, cls: 'm-error', text: (res && res.error) || 'Snarveien ble ikke lagret' };
  } catch (e) {
    shortcutStatus = { id: r.id, cls: 'm-error', text: errorText(e) };
  }
  render();
}

/**
 * @param {string} id
 * @param {HTMLElement} row
 */
async function startRecording(id, row) {
  if (recording) await finishRecording(false);
  shortcutStatus = null;
  const keys = /** @type {HTMLElement} */ (row.querySelector('.m-keys'));
  const status = /** @type {HTMLElement} */ (row.querySelector('.m-status'));
  /** @type {{ id: string, candidate: string, off: () => void, row: HTMLElement }} */
  const rec = { id, candidate: '', row, off: () => {} };
  recording = rec;
  rec.off = await ipc.listen('orvik-keys-event', ({ payload }) => {
    if (recording !== rec || !payload) return;
    if (payload.is_key_down) {
      if (payload.hotkey_string) {
        rec.candidate = payload.hotkey_string;
        keys.textContent = rec.candidate;
      }
    } else if (rec.candidate) {
      finishRecording(true);
    }
  });
  try {
    await startShortcuts();
    await cmd.startOrvikKeysRecording(id);
  } catch (e) {
    recording = null;
    rec.off();
    status.className = 'm-status m-error';
    status.textContent = errorText(e);
    shortcutStatus = { id, cls: 'm-error', text: errorText(e) };
    return;
  }
  row.classList.add('m-recording');
  keys.textContent = 'Trykk tastene …';
  status.className = 'm-status';
  status.textContent = '';
}

/** @param {{ [id: string]: ShortcutBinding } | undefined} bindings */
async function shortcutSection(bindings) {
  const section = el('div', { class: 'm-section', id: 'snarveier' }, el('h3', {}, 'Snarveier'));
  await startShortcuts();
  try {
    const fn = await cmd.sorviFnKeyStatus();
    if (fn && fn.needs_hint) {
      section.append(el('p', { class: 'm-banner', id: 'fn-hint', role: 'note' },
        'Fn-tasten når ikke fram til Vokra på Linux: X11 melder den aldri. Velg en annen tast for diktering, ' +
        'for eksempel høyre Ctrl.'));
    }
  } catch (e) { /* no key layer: no hint */ }
  const ids = Object.keys(bindings || {}).sort((a, b) => {
    const ia = bindingOrder.indexOf(a), ib = bindingOrder.indexOf(b);
    return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib) || a.localeCompare(b);
  });
  for (const id of ids) {
    const b = /** @type {{ [id: string]: ShortcutBinding }} */ (bindings)[id];
    const mine = shortcutStatus && shortcutStatus.id === id ? shortcutStatus : null;
    const row = el('div', { class: 'm-field m-binding', 'data-binding': id, id: 'binding-' + id },
      el('label', { title: b.description || '' }, b.name || id),
      el('div', { class: 'm-binding-line' },
        el('code', { class: 'm-keys' }, b.current_binding || '—'),
        el('button', { type: 'button', class: 'm-record' }, 'Endre'),
        el('button', { type: 'button', class: 'm-cancel' }, 'Avbryt'),
        el('button', { type: 'button', class: 'm-reset', disabled: b.current_binding === b.default_binding }, 'Tilbakestill'),
        el('span', { class: 'm-status' + (mine ? ' ' + mine.cls : ''), role: 'status' }, mine ? mine.text : '')));
    /** @param {string} sel */
    const button = (sel) => /** @type {HTMLElement} */ (row.querySelector(sel));
    button('.m-record').addEventListener('click', () => startRecording(id, row));
    button('.m-cancel').addEventListener('click', () => { if (recording && recording.id === id) finishRecording(false); });
    button('.m-reset').addEventListener('click', async () => {
      try {
        const res = await cmd.resetBinding(id);
        shortcutStatus = res && res.success
          ? { id, cls: 'm-ok', text: 'Tilbakestilt' }
          : { id, cls: 'm-error', text: (res && res.error) || 'Snarveien ble ikke tilbakestilt' };
      } catch (e) {
        shortcutStatus = { id, cls: 'm-error', text: errorText(e) };
      }
      render();
    });
    section.append(row);
  }
  return section;
}

/** @param {Loaded} loaded */
async function settingsView(loaded) {
  const view = el('section', { id: 'innstillinger' }, el('h2', {}, 'Innstillinger'), banners);
  if (!loaded.settings) {
    view.append(el('p', { class: 'm-error' }, errorText(loaded.error)));
    return view;
  }
  const settings = loaded.settings;
  const product = el('div', { id: 'sorvi' });
  // A saved section is drawn anew from the stored block, with its note.
  /** @type {(sorvi: any, saved: string) => void} */
  const drawProduct = (sorvi, saved) => {
    product.replaceChildren(el('h3', {}, 'Produkt'),
      ...Object.entries(sorvi).map(([k, v]) => productSection(k, v, drawProduct, k === saved ? 'Lagret' : '')));
  };
  view.append(await shortcutSection(settings.bindings));
  drawProduct(settings.sorvi || {}, '');
  view.append(product);
  view.append(keyField(settings.post_process_providers || []));
  // Fields with a change command of their own are written through it; the
  // others read only.
  const all = el('div', { class: 'm-section', id: 'app-settings' }, el('h3', {}, 'Alle innstillinger'));
  for (const [k, v] of Object.entries(settings)) {
    if (k === 'sorvi') continue;
    const writer = writers[k];
    all.append(writer ? settingField(k, v, writer)
      : el('div', { class: 'm-field', 'data-key': k }, el('label', {}, k),
        el('div', { class: 'm-value' }, typeof v === 'string' ? v : JSON.stringify(v))));
  }
  view.append(all);
  return view;
}

// The models view: every speech model of the native list with its size and
// state, its download (progress from the download events, cancel), the
// choice of the active model and the removal of a downloaded one. A
// command's refusal stays on its row across the re-renders until the row's
// next action.
/** @typedef {{ model_id: string, downloaded: number, total: number, percentage: number, bytes_per_sec: number | null }} DownloadProgress */
/** @typedef {{ downloaded: number, total: number, percentage: number, verifying: boolean }} Download */
/** @type {Map<string, Download>} */
const downloads = new Map();
// A failed download's note carries a retry beside its line.
/** @type {Map<string, { cls: string, text: string, retry?: boolean }>} */
const modelNotes = new Map();
/** @type {string | null} */
let pendingDelete = null;
let onboarded = true;
/** @type {Promise<void> | null} */
let onboardingCall = null;
/** @type {{ cls: string, text: string } | null} */
let onboardingNote = null;
// The rows as last drawn, so that an event redraws one row in place.
/** @type {Map<string, ModelInfo>} */
let shownModels = new Map();
let shownActive = '';

const MiB = 1024 * 1024;
/** @param {number} n @param {number} digits */
const number = (n, digits) => new Intl.NumberFormat(lang === 'en' ? 'en' : 'nb', { maximumFractionDigits: digits }).format(n);
/** @param {number} mb */
const sizeText = (mb) => (mb >= 1024 ? number(mb / 1024, 1) + ' GB' : number(mb, 0) + ' MB');

/** @param {ModelInfo} m @returns {Download | null} */
function downloadOf(m) {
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

/** @param {ModelInfo} m */
function modelRow(m) {
  const active = m.id === shownActive;
  const d = downloadOf(m);
  const note = modelNotes.get(m.id);
  /** @type {HTMLElement[]} */
  const actions = [];
  /** @param {string} cls @param {string} label @param {() => void} onclick */
  const button = (cls, label, onclick) => actions.push(el('button', { type: 'button', class: cls, onclick }, label));
  if (d) {
    button('m-cancel-download', tr('cancel'), () => cancelModel(m.id));
  } else if (m.is_downloaded) {
    // Until the onboarding is finished the active model can be chosen
    // again, which finishes it.
    if (!active || !onboarded) button('m-choose', tr('choose'), () => chooseModel(m.id));
    button('m-delete', pendingDelete === m.id ? tr('confirmDelete') : tr('delete'), () => deleteModel(m.id));
  } else if (note && note.retry) {
    button('m-retry', tr('retry'), () => downloadModel(m.id));
  } else {
    button('m-download', tr('download'), () => downloadModel(m.id));
  }
  return el('div', { class: 'm-model' + (active ? ' m-active' : '') + (d ? ' m-downloading' : ''), 'data-model': m.id },
    el('div', { class: 'm-model-head' },
      el('strong', { class: 'm-model-name' }, m.name || m.id),
      el('span', { class: 'm-model-size' }, sizeText(m.size_mb)),
      active ? el('span', { class: 'm-badge' }, tr('active')) : '',
      m.is_recommended ? el('span', { class: 'm-recommended' }, tr('recommended')) : '',
      el('span', { class: 'm-model-state' }, m.is_downloaded ? tr('downloaded') : tr('notDownloaded'))),
    m.description ? el('div', { class: 'm-model-desc' }, m.description) : '',
    d ? el('div', { class: 'm-progress' },
      el('progress', { max: '100', value: String(d.verifying ? 100 : Math.max(0, Math.min(100, d.percentage))) }),
      el('span', { class: 'm-progress-text' }, progressText(d))) : '',
    el('div', { class: 'm-actions' }, ...actions,
      el('span', { class: 'm-status' + (note && note.cls ? ' ' + note.cls : ''), role: 'status' }, note ? note.text : '')));
}

/** @param {string} id */
function redrawModel(id) {
  const m = shownModels.get(id);
  const row = main.querySelector(`[data-model="${CSS.escape(id)}"]`);
  if (m && row) row.replaceWith(modelRow(m));
}

/** Draws the models view anew when it is the one shown. */
function refreshModels() {
  if (main.querySelector('#modeller')) render();
}

/** @param {string} id */
async function downloadModel(id) {
  pendingDelete = null;
  modelNotes.delete(id);
  downloads.set(id, { downloaded: 0, total: 0, percentage: 0, verifying: false });
  redrawModel(id);
  try {
    // Resolves when the download has ended, also when it was cancelled.
    await cmd.downloadModel(id);
  } catch (e) {
    // The native side words a failed download as one short line.
    modelNotes.set(id, { cls: 'm-error', text: errorText(e), retry: true });
  }
  downloads.delete(id);
  refreshModels();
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
  if (!onboarded) await finishOnboarding();
  refreshModels();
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
  refreshModels();
}

/** @param {Loaded} loaded */
async function modelsView(loaded) {
  const view = el('section', { id: 'modeller' }, el('h2', {}, tr('models')));
  if (loaded.settings && !onboarded) view.append(el('p', { class: 'm-banner', id: 'first-run', role: 'note' }, tr('welcome')));
  if (onboardingNote) {
    view.append(el('p', { class: 'm-section ' + onboardingNote.cls, id: 'onboarding-status', role: 'status' }, onboardingNote.text));
  }
  /** @type {ModelInfo[]} */
  let models;
  try {
    models = await cmd.getAvailableModels();
  } catch (e) {
    view.append(el('p', { class: 'm-error', id: 'models-error' }, errorText(e)));
    return view;
  }
  shownModels = new Map(models.map((m) => [m.id, m]));
  shownActive = (loaded.settings && loaded.settings.selected_model) || '';
  const list = el('div', { class: 'm-section', id: 'model-list' });
  if (!models.length) list.append(el('p', {}, tr('none')));
  for (const m of models) list.append(modelRow(m));
  view.append(list);
  return view;
}

function listenModels() {
  ipc.listen('model-download-progress', ({ payload }) => {
    /** @type {DownloadProgress} */
    const p = payload;
    if (!p || typeof p.model_id !== 'string') return;
    downloads.set(p.model_id, { downloaded: p.downloaded, total: p.total, percentage: p.percentage, verifying: false });
    redrawModel(p.model_id);
  });
  ipc.listen('model-verification-started', ({ payload }) => {
    const d = downloads.get(payload);
    if (d) d.verifying = true;
    redrawModel(payload);
  });
  ipc.listen('model-download-failed', ({ payload }) => {
    if (!payload || typeof payload.model_id !== 'string') return;
    downloads.delete(payload.model_id);
    modelNotes.set(payload.model_id, { cls: 'm-error', text: String(payload.message || payload.error), retry: true });
    refreshModels();
  });
  ipc.listen('model-download-cancelled', ({ payload }) => {
    downloads.delete(payload);
    modelNotes.set(payload, { cls: '', text: tr('cancelled') });
    refreshModels();
  });
  ipc.listen('model-download-complete', ({ payload }) => {
    downloads.delete(payload);
    refreshModels();
  });
  for (const n of ['model-deleted', 'models-updated', 'model-state-changed']) {
    ipc.listen(n, refreshModels);
  }
}

/** @typedef {{ settings: AppSettings, error?: undefined } | { settings?: undefined, error: unknown }} Loaded */
/** @type {Record<string, (loaded: Loaded) => Promise<HTMLElement>>} */
const routes = { '#/modeller': modelsView, '#/innstillinger': settingsView };
// Without a route of its own the page opens where the first load of the
// settings sent it: the models view until the onboarding is finished.
/** @type {string | null} */
let defaultRoute = null;
let rendering = 0;
async function render() {
  const mine = ++rendering;
  /** @type {Loaded} */
  const loaded = await cmd.getAppSettings().then((settings) => ({ settings }), (error) => ({ error }));
  if (loaded.settings) {
    lang = /^en/.test(loaded.settings.app_language || '') ? 'en' : 'nb';
    onboarded = loaded.settings.onboarding_completed === true;
  }
  if (defaultRoute === null) defaultRoute = loaded.settings && !onboarded ? '#/modeller' : '#/innstillinger';
  const route = routes[location.hash] ? location.hash : defaultRoute;
  for (const a of shell.querySelectorAll('.m-nav a')) a.classList.toggle('active', a.getAttribute('href') === route);
  /** @type {HTMLElement} */ (shell.querySelector('#nav-modeller')).textContent = tr('models');
  /** @type {HTMLElement} */ (shell.querySelector('#nav-innstillinger')).textContent = tr('settings');
  if (mine !== rendering) return;
  const view = await routes[route](loaded);
  // A recording row stays as it is; the recording's end draws anew.
  if (mine === rendering && !recording) main.replaceChildren(view);
  document.body.dataset.ready = '1';
}

window.addEventListener('hashchange', render);
listenModels();
ipc.listen('settings-changed', () => { if (!recording) render(); });
ipc.listen('microphone-unavailable', ({ payload }) => {
  banners.append(el('div', { class: 'm-banner', role: 'alert' },
    'Mikrofonen kunne ikke åpnes (' + (payload && payload.error) + '). Opptak starter når du diktere.'));
});
render();
