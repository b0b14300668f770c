// The settings' group «Avansert»: debugging and the log, features under
// development, what the program uses, and its folders.
import * as cmd from '/src/bindings/commands.js';
import { button, el, StatusLine } from '../../lib/dom.js';
import { L, flag, idOf, info, pick, rowOf, sorvi } from './rows.js';

/** @typedef {import('./rows.js').Control} Control */
/** @typedef {import('./rows.js').Group} Group */
/** @typedef {import('./rows.js').SettingsContext} SettingsContext */

export default /** @satisfies {Group} */ ({ id: 'avansert', label: L('Avansert', 'Advanced'), rows: [
  flag('debug_mode', L('Feilsøkingsmodus', 'Debug mode'), (v) => cmd.changeDebugModeSetting(v)),
  pick('log_level', L('Hva som skrives i loggen', 'What goes into the log'), [['error', L('Bare feil', 'Errors only')], ['warn', L('Advarsler', 'Warnings')], ['info', L('Informasjon', 'Information')],
    ['debug', L('Feilsøking', 'Debugging')], ['trace', L('Alt', 'Everything')]], (v) => cmd.setLogLevel(v)),
  flag('experimental_enabled', L('Prøv funksjoner under utvikling', 'Try features under development'), (v) => cmd.changeExperimentalEnabledSetting(v)),
  { kind: 'text', path: 'sorvi.engine.model_file_host', label: L('Adresse for modellfiler', 'Address of model files'),
    help: L('Der de innebygde Whisper-modellene hentes fra, etter filnavn. Tomt: de kan ikke lastes ned.',
      'Where the built-in Whisper models are fetched from, by file name. Empty: they cannot be downloaded.'),
    write: (v) => sorvi('engine.model_file_host')(v === '' ? null : v) },
  info('selected_model', L('Valgt talemodell', 'Chosen speech model'), (s, lang) => s.selected_model || (lang === 'en' ? 'None (choose one under Models)' : 'Ingen (velg en under Modeller)')),
  info('sorvi.processing_mode', L('Behandles', 'Processed'), (s, lang) => (lang === 'en' ? 'On this computer' : 'På denne maskinen')),
  info('settings_schema_version', L('Innstillingenes format', 'Format of the settings'), (s, lang) => `${lang === 'en' ? 'version' : 'versjon'} ${s.settings_schema_version}`),
  { kind: 'custom', path: 'folders', label: L('Mapper', 'Folders'), render: (c) => folderRow(c) },
] });

/** @param {SettingsContext} sc */
function folderRow(sc) {
  const { t } = sc;
  const status = new StatusLine();
  const open = (/** @type {string} */ label, /** @type {() => Promise<unknown>} */ f, /** @type {string} */ id) =>
    button(label, () => { status.clear(); f().catch((e) => status.error(e)); }, { class: 'm-quiet', id });
  const c = /** @type {Control} */ ({ kind: 'custom', path: 'folders', label: L('Mapper', 'Folders') });
  return rowOf(c, sc, el('span', { class: 'm-actions s-inline', id: idOf('folders') },
    open(t('openData'), () => cmd.openAppDataDir(), 'settings-open-data'), open(t('openLogs'), () => cmd.openLogDir(), 'settings-open-logs'),
    open(t('openRecordings'), () => cmd.openRecordingsFolder(), 'settings-open-recordings')), status);
}
