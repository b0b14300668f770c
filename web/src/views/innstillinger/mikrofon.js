// The settings' group «Mikrofon og lyd»: the microphones and the channel, the
// sound level as it is heard, the sound out and the sounds of a take.
import * as cmd from '/src/bindings/commands.js';
import { button, el, StatusLine } from '../../lib/dom.js';
import { on } from '../../lib/events.js';
import { L, flag, idOf, num, pick, rowOf, saving, state } from './rows.js';

/** @typedef {import('./rows.js').Control} Control */
/** @typedef {import('./rows.js').Group} Group */
/** @typedef {import('./rows.js').SettingsContext} SettingsContext */

export default /** @satisfies {Group} */ ({ id: 'mikrofon', label: L('Mikrofon og lyd', 'Microphone and sound'), rows: [
  { kind: 'custom', path: 'selected_microphone', label: L('Mikrofon', 'Microphone'), render: (c) => deviceRow(c, 'selected_microphone') },
  { kind: 'custom', path: 'selected_channel', label: L('Kanal', 'Channel'), render: (c) => channelRow(c) },
  { kind: 'custom', path: 'clamshell_microphone', label: L('Mikrofon med lokket lukket', 'Microphone with the lid closed'), render: (c) => deviceRow(c, 'clamshell_microphone') },
  { kind: 'custom', path: 'mic_level', label: L('Lydnivå', 'Sound level'), render: (c) => levelRow(c) },
  flag('always_on_microphone', L('Hold mikrofonen åpen hele tiden (raskere start)', 'Keep the microphone open all the time (faster start)'), (v) => cmd.updateMicrophoneMode(v)),
  flag('mute_while_recording', L('Demp annen lyd mens du dikterer', 'Mute other sound while you dictate'), (v) => cmd.changeMuteWhileRecordingSetting(v)),
  { kind: 'custom', path: 'selected_output_device', label: L('Lyd ut', 'Sound out'), render: (c) => deviceRow(c, 'selected_output_device') },
  flag('audio_feedback', L('Lyd når opptaket starter og stopper', 'A sound when the recording starts and stops'), (v) => cmd.changeAudioFeedbackSetting(v)),
  num('audio_feedback_volume', L('Lydstyrke', 'Volume'), (v) => cmd.changeAudioFeedbackVolumeSetting(v), { min: 0, max: 100, step: 5, scale: 100, unit: L('%', '%') }),
  pick('sound_theme', L('Lydene', 'The sounds'), [['dav', L('Dav', 'Dav')], ['marimba', L('Marimba', 'Marimba')], ['pop', L('Pop', 'Pop')], ['custom', L('Mine egne', 'My own')]],
    (v) => cmd.changeSoundThemeSetting(v)),
  { kind: 'custom', path: 'test_sounds', label: L('Prøv lydene', 'Try the sounds'), render: (c) => soundRow(c) },
] });

/** @param {SettingsContext} sc @param {'selected_microphone' | 'clamshell_microphone' | 'selected_output_device'} field */
async function deviceRow(sc, field) {
  const labels = { selected_microphone: L('Mikrofon', 'Microphone'), clamshell_microphone: L('Mikrofon med lokket lukket', 'Microphone with the lid closed'), selected_output_device: L('Lyd ut', 'Sound out') };
  const c = /** @type {Control} */ ({ kind: 'select', path: field, label: labels[field] });
  const status = new StatusLine();
  const sel = /** @type {HTMLSelectElement} */ (el('select', { id: idOf(field) }, el('option', { value: 'default' }, sc.t('systemDefault'))));
  const current = sc.settings[field] ?? 'default';
  try {
    const list = field === 'selected_output_device' ? await cmd.getAvailableOutputDevices() : await cmd.getAvailableMicrophones();
    for (const d of list) if (d.name !== 'default') sel.append(el('option', { value: d.name }, d.name));
  } catch (e) {
    status.error(e);
  }
  if (current !== 'default' && ![...sel.options].some((o) => o.value === current)) sel.append(el('option', { value: current }, current));
  sel.value = current;
  const write = (/** @type {string} */ v) => (field === 'selected_microphone' ? cmd.setSelectedMicrophone(v)
    : field === 'clamshell_microphone' ? cmd.setClamshellMicrophone(v) : cmd.setSelectedOutputDevice(v));
  sel.addEventListener('change', () => { void saving(status, () => write(sel.value)); });
  const row = rowOf(c, sc, sel, status);
  row.dataset.kind = 'device';
  return row;
}

/** @param {SettingsContext} sc */
async function channelRow(sc) {
  const c = /** @type {Control} */ ({ kind: 'select', path: 'selected_channel', label: L('Kanal', 'Channel') });
  const status = new StatusLine();
  const sel = /** @type {HTMLSelectElement} */ (el('select', { id: idOf(c.path) }, el('option', { value: '' }, sc.t('allChannels'))));
  const current = sc.settings.selected_channel;
  try {
    const channels = await cmd.getMicrophoneChannels(sc.settings.selected_microphone ?? 'default');
    for (let n = 0; n < channels; n++) sel.append(el('option', { value: String(n) }, sc.t('channel', n + 1)));
  } catch (e) {
    status.error(e);
  }
  if (current !== null && current !== undefined && ![...sel.options].some((o) => o.value === String(current))) sel.append(el('option', { value: String(current) }, sc.t('channel', current + 1)));
  sel.value = current === null || current === undefined ? '' : String(current);
  sel.addEventListener('change', () => { void saving(status, () => cmd.setSelectedChannel(sel.value === '' ? null : Number(sel.value))); });
  const row = rowOf(c, sc, sel, status);
  row.dataset.kind = 'channel';
  return row;
}

/** @param {SettingsContext} sc */
function levelRow(sc) {
  const c = /** @type {Control} */ ({ kind: 'custom', path: 'mic_level', label: L('Lydnivå', 'Sound level') });
  const meter = /** @type {HTMLMeterElement} */ (el('meter', { id: idOf(c.path), min: '0', max: '1', value: '0', class: 's-meter' }));
  const status = new StatusLine('settings-mic-status');
  const bars = el('span', { class: 's-bars', 'aria-hidden': 'true' }, ...Array.from({ length: 16 }, () => el('span', { class: 's-bar' })));
  state.listeners.push(on('sorvi-mikrofon-niva', (levels) => {
    if (!Array.isArray(levels)) return;
    const vals = levels.map((v) => (typeof v === 'number' ? v : 0));
    meter.value = Math.max(0, ...vals);
    [...bars.children].forEach((b, i) => { /** @type {HTMLElement} */ (b).style.height = Math.round((vals[i] || 0) * 100) + '%'; });
  }));
  let trying = false;
  const tryMic = button(sc.t('tryMic'), async () => {
    if (trying) return;
    trying = true;
    status.note(sc.t('trying'));
    try {
      await cmd.sorviPilleDikter();
      await new Promise((r) => setTimeout(r, 5000));
      await cmd.cancelOperation();
      status.ok(sc.t('tried'));
    } catch (e) {
      status.error(e);
    } finally {
      trying = false;
    }
  }, { class: 'm-quiet', id: 'settings-try-mic' });
  const row = rowOf(c, sc, el('span', { class: 's-level' }, meter, bars, tryMic), status);
  row.append(el('p', { class: 'm-muted s-help' }, sc.t('level')));
  return row;
}

/** @param {SettingsContext} sc */
async function soundRow(sc) {
  const { t } = sc;
  const status = new StatusLine();
  const c = /** @type {Control} */ ({ kind: 'custom', path: 'test_sounds', label: L('Prøv lydene', 'Try the sounds') });
  const play = (/** @type {string} */ kind, /** @type {string} */ word) => button(t('play', word), () => {
    status.clear();
    cmd.playTestSound(kind).catch((e) => status.error(e));
  }, { class: 'm-quiet', id: 'settings-sound-' + kind });
  let custom = '';
  try {
    const s = await cmd.checkCustomSounds();
    custom = t('customSounds', s.start ? t('found') : t('missing'), s.stop ? t('found') : t('missing'));
  } catch { /* no data folder */ }
  const row = rowOf(c, sc, el('span', { class: 'm-actions s-inline', id: idOf(c.path) }, play('start', t('start')), play('stop', t('stop')), play('error', t('error'))), status);
  if (custom) row.append(el('p', { class: 'm-muted s-help' }, custom));
  return row;
}
