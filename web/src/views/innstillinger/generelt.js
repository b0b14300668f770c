// The settings' group «Generelt»: the window's language and look, starting
// with the session, the tray icon, the pill, the recording display and updates.
import * as cmd from '/src/bindings/commands.js';
import { L, flag, info, pick, sflag, yesNo } from './rows.js';

/** @typedef {import('./rows.js').Group} Group */

export default /** @satisfies {Group} */ ({ id: 'generelt', label: L('Generelt', 'General'), rows: [
  pick('app_language', L('Språk i vinduet', 'Language of the window'), [['nb', L('Norsk (bokmål)', 'Norwegian (Bokmål)')], ['en', L('Engelsk', 'English')]],
    (v) => cmd.changeAppLanguageSetting(v)),
  pick('theme', L('Utseende', 'Appearance'), [['system', L('Som systemet', 'As the system')], ['light', L('Lyst', 'Light')], ['dark', L('Mørkt', 'Dark')]],
    (v) => cmd.changeThemeSetting(v)),
  flag('autostart_enabled', L('Start Vokra når jeg logger inn', 'Start Vokra when I log in'), (v) => cmd.changeAutostartSetting(v)),
  flag('start_hidden', L('Start skjult (bare i systemfeltet)', 'Start hidden (in the system tray only)'), (v) => cmd.changeStartHiddenSetting(v)),
  flag('show_tray_icon', L('Vis ikonet i systemfeltet', 'Show the icon in the system tray'), (v) => cmd.changeShowTrayIconSetting(v)),
  sflag('pille.alltid', L('Vis pillen hele tiden, ikke bare når du dikterer', 'Show the pill all the time, not only while you dictate')),
  sflag('pille.hoyre', L('Plasser pillen til høyre', 'Place the pill at the right')),
  info('sorvi.pille.valgt', L('Pillens visning er valgt av deg', 'You chose how the pill shows'), (s, lang) => yesNo(s.sorvi.pille.valgt, lang)),
  pick('overlay_position', L('Opptaksvisningen på skjermen', 'The recording display on screen'), [['top', L('Øverst', 'At the top')], ['bottom', L('Nederst', 'At the bottom')]],
    (v) => cmd.changeOverlayPositionSetting(v)),
  pick('overlay_style', L('Opptaksvisningens innhold', "The recording display's content"), [['none', L('Ingen visning', 'No display')], ['minimal', L('Bare lydnivå', 'Sound level only')],
    ['live', L('Lydnivå og teksten mens du snakker', 'Sound level and the text as you speak')]], (v) => cmd.changeOverlayStyleSetting(v)),
  flag('update_checks_enabled', L('Se etter oppdateringer', 'Check for updates'), (v) => cmd.changeUpdateChecksSetting(v)),
  flag('show_whats_new_on_update', L('Vis hva som er nytt etter en oppdatering', "Show what's new after an update"), (v) => cmd.changeShowWhatsNewOnUpdateSetting(v)),
  info('whats_new_last_seen_version', L('Sist viste nyheter', "Last shown what's new"), (s) => s.whats_new_last_seen_version || '–'),
  info('onboarding_completed', L('Kom i gang er fullført', 'Getting started is done'), (s, lang) => yesNo(s.onboarding_completed, lang)),
] });
