// The main window's page: the settings view (the record as the native side
// gives it, API keys masked), the product sections written through
// set_sorvi_settings, the other fields through their change commands, and
// the write-only field for a provider's API key.
import * as cmd from '/src/bindings/commands.js';

/** @typedef {import('/src/bindings/commands.js').AppSettings} AppSettings */
/** @typedef {import('/src/bindings/commands.js').ShortcutBinding} ShortcutBinding */
/** @typedef {import('/src/bindings/commands.js').BindingResponse} BindingResponse */
/** @typedef {import('/src/bindings/commands.js').PostProcessProvider} PostProcessProvider */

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

const shell = el('div', { class: 'vokra' },
  el('nav', { class: 'm-nav' }, el('h1', {}, 'Vokra'),
    el('a', { href: '#/innstillinger', id: 'nav-innstillinger' }, 'Innstillinger')),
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

async function settingsView() {
  const view = el('section', { id: 'innstillinger' }, el('h2', {}, 'Innstillinger'), banners);
  /** @type {AppSettings} */
  let settings;
  try {
    settings = await cmd.getAppSettings();
  } catch (e) {
    view.append(el('p', { class: 'm-error' }, errorText(e)));
    return view;
  }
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

/** @type {Record<string, () => Promise<HTMLElement>>} */
const routes = { '#/innstillinger': settingsView };
let rendering = 0;
async function render() {
  const mine = ++rendering;
  const route = routes[location.hash] ? location.hash : '#/innstillinger';
  for (const a of shell.querySelectorAll('.m-nav a')) a.classList.toggle('active', a.getAttribute('href') === route);
  const view = await routes[route]();
  // A recording row stays as it is; the recording's end draws anew.
  if (mine === rendering && !recording) main.replaceChildren(view);
  document.body.dataset.ready = '1';
}

window.addEventListener('hashchange', render);
ipc.listen('settings-changed', () => { if (!recording) render(); });
ipc.listen('microphone-unavailable', ({ payload }) => {
  banners.append(el('div', { class: 'm-banner', role: 'alert' },
    'Mikrofonen kunne ikke åpnes (' + (payload && payload.error) + '). Opptak starter når du diktere.'));
});
render();
