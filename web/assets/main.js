// The main window's page: the settings view (the record as the native side
// gives it, API keys masked), the product sections written through
// set_sorvi_settings, the other fields through their change commands, and
// the write-only field for a provider's API key.
const ipc = window.__VOKRA__;
const root = document.getElementById('root');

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

const errorText = (e) => (typeof e === 'string' ? e : JSON.stringify(e));

const shell = el('div', { class: 'vokra' },
  el('nav', { class: 'm-nav' }, el('h1', {}, 'Vokra'),
    el('a', { href: '#/innstillinger', id: 'nav-innstillinger' }, 'Innstillinger')),
  el('main', { class: 'm-main' }));
root.append(shell);
const main = shell.querySelector('.m-main');
const banners = el('div', { id: 'banners' });

// One input per leaf field of a product section; objects and lists are JSON.
function fieldInput(name, value) {
  if (typeof value === 'boolean') return el('input', { type: 'checkbox', name, checked: value });
  if (typeof value === 'number') return el('input', { type: 'number', name, value: String(value), step: 'any' });
  if (typeof value === 'string') return el('input', { type: 'text', name, value });
  return el('textarea', { name, 'data-json': '1' }, JSON.stringify(value));
}

function readInput(input) {
  if (input.type === 'checkbox') return input.checked;
  if (input.type === 'number') return input.value === '' ? null : Number(input.value);
  if (input.dataset.json) return JSON.parse(input.value);
  return input.value;
}

function productSection(key, value, onSaved, flash) {
  const form = el('form', { class: 'm-section', id: 'sorvi-' + key, 'data-section': key });
  form.append(el('h3', {}, key));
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
    let patch;
    try {
      if (f0(fields) === null) {
        patch = { [key]: readInput(form.querySelector('[name]')) };
      } else {
        const changed = {};
        for (const input of form.querySelectorAll('[name]')) {
          const now = readInput(input);
          if (JSON.stringify(now) !== JSON.stringify(value[input.name])) changed[input.name] = now;
        }
        patch = { [key]: changed };
      }
    } catch (e) {
      status.className = 'm-status m-error';
      status.textContent = String(e.message || e);
      return;
    }
    try {
      const next = await ipc.invoke('set_sorvi_settings', { patch });
      onSaved(next, key);
    } catch (e) {
      status.className = 'm-status m-error';
      status.textContent = errorText(e);
    }
  });
  return form;
}
const f0 = (fields) => (fields.length ? fields[0][0] : null);

// The last save's outcome, kept across the re-renders that the save itself
// and every settings change cause, until the user types a new key.
let keyStatus = null;

function keyField(providers) {
  const form = el('form', { class: 'm-section', id: 'api-key' }, el('h3', {}, 'API-nøkkel'));
  const select = el('select', { id: 'api-key-provider' }, ...providers.map((p) => el('option', { value: p.id }, p.label || p.id)));
  const input = el('input', { type: 'password', id: 'api-key-value', autocomplete: 'off' });
  const status = el('span', { class: keyStatus ? 'm-status ' + keyStatus.cls : 'm-status', role: 'status' });
  if (keyStatus) status.textContent = keyStatus.text;
  input.addEventListener('input', () => { keyStatus = null; });
  form.append(el('div', { class: 'm-field' }, el('label', { for: 'api-key-provider' }, 'Leverandør'), select),
    el('div', { class: 'm-field' }, el('label', { for: 'api-key-value' }, 'Ny nøkkel'), input),
    el('div', { class: 'm-actions' }, el('button', { type: 'submit' }, 'Lagre nøkkel'), status));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await ipc.invoke('change_post_process_api_key_setting', { providerId: select.value, apiKey: input.value });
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

// Setting -> [command, argument, kind]. Texts of the enumerations go as
// typed: the native side stores its default (with a warning) for an unknown one.
const flag = (command) => [command, 'enabled', 'bool'];
const writers = {
  audio_feedback: flag('change_audio_feedback_setting'),
  start_hidden: flag('change_start_hidden_setting'),
  autostart_enabled: flag('change_autostart_setting'),
  update_checks_enabled: flag('change_update_checks_setting'),
  show_whats_new_on_update: flag('change_show_whats_new_on_update_setting'),
  translate_to_english: flag('change_translate_to_english_setting'),
  debug_mode: flag('change_debug_mode_setting'),
  reliable_paste: flag('change_reliable_paste_setting'),
  auto_submit: flag('change_auto_submit_setting'),
  post_process_enabled: flag('change_post_process_enabled_setting'),
  experimental_enabled: flag('change_experimental_enabled_setting'),
  mute_while_recording: flag('change_mute_while_recording_setting'),
  append_trailing_space: flag('change_append_trailing_space_setting'),
  lazy_stream_close: flag('change_lazy_stream_close_setting'),
  vad_enabled: flag('change_vad_enabled_setting'),
  long_form_chunking: flag('change_long_form_chunking_setting'),
  filler_word_removal_enabled: flag('change_filler_word_removal_enabled_setting'),
  show_tray_icon: flag('change_show_tray_icon_setting'),
  hold_threshold_ms: ['change_hold_threshold_ms_setting', 'ms', 'number'],
  extra_recording_buffer_ms: ['change_extra_recording_buffer_setting', 'ms', 'number'],
  paste_delay_ms: ['change_paste_delay_ms_setting', 'ms', 'number'],
  paste_delay_after_ms: ['change_paste_delay_after_ms_setting', 'ms', 'number'],
  audio_feedback_volume: ['change_audio_feedback_volume_setting', 'volume', 'number'],
  word_correction_threshold: ['change_word_correction_threshold_setting', 'threshold', 'number'],
  selected_language: ['change_selected_language_setting', 'language', 'text'],
  app_language: ['change_app_language_setting', 'language', 'text'],
  whats_new_last_seen_version: ['change_whats_new_last_seen_version_setting', 'version', 'text'],
  shortcut_activation: ['change_shortcut_activation_setting', 'activation', 'text'],
  sound_theme: ['change_sound_theme_setting', 'theme', 'text'],
  theme: ['change_theme_setting', 'theme', 'text'],
  overlay_position: ['change_overlay_position_setting', 'position', 'text'],
  overlay_style: ['change_overlay_style_setting', 'style', 'text'],
  paste_method: ['change_paste_method_setting', 'method', 'text'],
  typing_tool: ['change_typing_tool_setting', 'tool', 'text'],
  clipboard_handling: ['change_clipboard_handling_setting', 'handling', 'text'],
  auto_submit_key: ['change_auto_submit_key_setting', 'key', 'text'],
  chinese_script: ['change_chinese_script_setting', 'script', 'text'],
  model_unload_timeout: ['set_model_unload_timeout', 'timeout', 'text'],
  log_level: ['set_log_level', 'level', 'text'],
  transcribe_accelerator: ['change_transcribe_accelerator_setting', 'accelerator', 'text'],
};

function settingField(key, value, [command, argName, kind]) {
  const id = 'setting-' + key;
  const input = kind === 'bool' ? el('input', { type: 'checkbox', id, checked: value })
    : el('input', { type: kind === 'number' ? 'number' : 'text', id, step: 'any', value: String(value) });
  const status = el('span', { class: 'm-status', role: 'status' });
  input.addEventListener('change', async () => {
    const v = kind === 'bool' ? input.checked : kind === 'number' ? Number(input.value) : input.value;
    status.className = 'm-status';
    status.textContent = '';
    try {
      await ipc.invoke(command, { [argName]: v });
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
let shortcutStatus = null;  // { id, cls, text }
let recording = null;       // { id, candidate, off, row }
const bindingOrder = ['transcribe', 'transcribe_with_post_process', 'cancel'];
let shortcutsStarted = null;

function startShortcuts() {
  // Once per page: the key layer takes the stored bindings (it does nothing
  // when they are already in place).
  if (!shortcutsStarted) shortcutsStarted = ipc.invoke('initialize_shortcuts').catch(() => {});
  return shortcutsStarted;
}

async function finishRecording(save) {
  const r = recording;
  if (!r) return;
  recording = null;
  r.off();
  try { await ipc.invoke('stop_orvik_keys_recording'); } catch (e) { /* the bindings come back with the next start */ }
  if (!save || !r.candidate) {
    render();
    return;
  }
  try {
    const res = await ipc.invoke('change_binding', { id: r.id, binding: r.candidate });
    shortcutStatus = res && res.success
      ? { id: r.id, cls: 'm-ok', text: 'Lagret: ' + res.binding.current_binding }
      : { id: r.id, cls: 'm-error', text: (res && res.error) || 'Snarveien ble ikke lagret' };
  } catch (e) {
    shortcutStatus = { id: r.id, cls: 'm-error', text: errorText(e) };
  }
  render();
}

async function startRecording(id, row) {
  if (recording) await finishRecording(false);
  shortcutStatus = null;
  const keys = row.querySelector('.m-keys');
  const status = row.querySelector('.m-status');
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
    await ipc.invoke('start_orvik_keys_recording', { bindingId: id });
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

async function shortcutSection(bindings) {
  const section = el('div', { class: 'm-section', id: 'snarveier' }, el('h3', {}, 'Snarveier'));
  await startShortcuts();
  try {
    const fn = await ipc.invoke('sorvi_fn_key_status');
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
    const b = bindings[id];
    const mine = shortcutStatus && shortcutStatus.id === id ? shortcutStatus : null;
    const row = el('div', { class: 'm-field m-binding', 'data-binding': id, id: 'binding-' + id },
      el('label', { title: b.description || '' }, b.name || id),
      el('div', { class: 'm-binding-line' },
        el('code', { class: 'm-keys' }, b.current_binding || '—'),
        el('button', { type: 'button', class: 'm-record' }, 'Endre'),
        el('button', { type: 'button', class: 'm-cancel' }, 'Avbryt'),
        el('button', { type: 'button', class: 'm-reset', disabled: b.current_binding === b.default_binding }, 'Tilbakestill'),
        el('span', { class: 'm-status' + (mine ? ' ' + mine.cls : ''), role: 'status' }, mine ? mine.text : '')));
    row.querySelector('.m-record').addEventListener('click', () => startRecording(id, row));
    row.querySelector('.m-cancel').addEventListener('click', () => { if (recording && recording.id === id) finishRecording(false); });
    row.querySelector('.m-reset').addEventListener('click', async () => {
      try {
        const res = await ipc.invoke('reset_binding', { id });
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
  let settings;
  try {
    settings = await ipc.invoke('get_app_settings');
  } catch (e) {
    view.append(el('p', { class: 'm-error' }, errorText(e)));
    return view;
  }
  const product = el('div', { id: 'sorvi' });
  // A saved section is drawn anew from the stored block, with its note.
  const drawProduct = (sorvi, saved) => {
    product.replaceChildren(el('h3', {}, 'Produkt'),
      ...Object.entries(sorvi).map(([k, v]) => productSection(k, v, drawProduct, k === saved ? 'Lagret' : '')));
  };
  view.append(await shortcutSection(settings.bindings));
  drawProduct(settings.sorvi || {});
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
