// The settings, whole: every field of the application's settings and of the
// product's, grouped as a user thinks of them, each with a label in words
// and written through its own command the moment it changes (the product
// fields through set_sorvi_settings). A row shows its outcome in a line of
// its own. Keys are shown as a Linux keyboard names them; a combination that
// another action already uses is refused before it is saved.
//
// Every row carries `data-setting` (the field's path in the settings record,
// "sorvi.privacy.history_retention") and `data-kind`.
import * as cmd from '/src/bindings/commands.js';
import { StatusLine, button, el, errorText } from '../lib/dom.js';
import { on } from '../lib/events.js';
import { bilingual, formatNumber, texts } from '../lib/i18n.js';
import { keyCaps, keyText, sideRecorder } from '../lib/keys.js';

/** @typedef {import('/src/bindings/commands.js').AppSettings} AppSettings */
/** @typedef {Required<AppSettings>} Full the settings as the native side sends them: every field there */
/** @typedef {import('/src/bindings/commands.js').ShortcutBinding} ShortcutBinding */
/** @typedef {import('../frame.js').ViewContext} ViewContext */
/** @typedef {import('../lib/i18n.js').Lang} Lang */
/** @typedef {{ nb: string, en: string }} Words */

/** @param {string} nb @param {string} en @returns {Words} */
const L = (nb, en) => ({ nb, en });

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

// ---- writers ------------------------------------------------------------------

/** A product field: one patch of set_sorvi_settings. @param {string} path "privacy.history_retention" */
const sorvi = (path) => /** @param {any} v */ (v) => {
  /** @type {any} */
  const patch = {};
  let at = patch;
  const keys = path.split('.');
  keys.slice(0, -1).forEach((k) => { at = at[k] = {}; });
  at[keys[keys.length - 1]] = v;
  return cmd.setSorviSettings(patch);
};

// ---- the rows -----------------------------------------------------------------

const ON_OFF_AUTO = /** @type {Array<[any, Words]>} */ ([[null, L('Automatisk', 'Automatic')], [true, L('På', 'On')], [false, L('Av', 'Off')]]);
const AS_DEFAULT = L('Som standard', 'As the default');
const LEVELS = /** @type {Array<[any, Words]>} */ ([['l1', L('Nesten ordrett', 'Nearly verbatim')], ['l2', L('Lett ryddet', 'Lightly tidied')],
  ['l3', L('Ryddet', 'Tidied')], ['l4', L('Polert (forsøk)', 'Polished (experiment)')]]);
const STYLES = /** @type {Array<[any, Words]>} */ ([['formell', L('Formell', 'Formal')], ['noytral', L('Nøytral', 'Neutral')],
  ['uformell', L('Uformell', 'Informal')], ['helt_uformell', L('Små bokstaver, nesten ingen tegn', 'Lower case, hardly any punctuation')]]);
const KINDS = /** @type {Array<[string, Words]>} */ ([['ki_og_terminal', L('KI og terminal', 'AI and terminal')], ['epost', L('E-post', 'E-mail')],
  ['chat', L('Chat (eldre felles rad)', 'Chat (older shared row)')], ['dokument', L('Dokument', 'Documents')], ['annet', L('Andre apper', 'Other apps')],
  ['meldinger', L('Meldinger', 'Messages')], ['jobbchat', L('Jobbchat', 'Work chat')]]);
const LANGUAGES = /** @type {Array<[string, Words]>} */ ([['auto', L('Finn språket selv', 'Detect the language')], ['no', L('Norsk', 'Norwegian')],
  ['nb', L('Norsk bokmål', 'Norwegian Bokmål')], ['nn', L('Norsk nynorsk', 'Norwegian Nynorsk')], ['en', L('Engelsk', 'English')],
  ['sv', L('Svensk', 'Swedish')], ['da', L('Dansk', 'Danish')], ['de', L('Tysk', 'German')], ['fr', L('Fransk', 'French')],
  ['es', L('Spansk', 'Spanish')], ['fi', L('Finsk', 'Finnish')], ['pl', L('Polsk', 'Polish')]]);
const BOOLEAN = 'bool';

/** @param {string} field @param {Words} label @param {(v: boolean) => Promise<unknown>} write @param {Words} [help] @returns {Control} */
const flag = (field, label, write, help) => ({ kind: BOOLEAN, path: field, label, write, help });
/** @param {string} path @param {Words} label @param {Words} [help] @returns {Control} */
const sflag = (path, label, help) => ({ kind: BOOLEAN, path: 'sorvi.' + path, label, write: sorvi(path), help });
/** @param {string} field @param {Words} label @param {Array<[any, Words]>} options @param {(v: any) => Promise<unknown>} write @param {Words} [help] @returns {Control} */
const pick = (field, label, options, write, help) => ({ kind: 'select', path: field, label, options, write, help });
/** @param {string} path @param {Words} label @param {Array<[any, Words]>} options @param {Words} [help] @returns {Control} */
const spick = (path, label, options, help) => ({ kind: 'select', path: 'sorvi.' + path, label, options, write: sorvi(path), help });
/** @param {string} field @param {Words} label @param {(v: number) => Promise<unknown>} write @param {{ min?: number, max?: number, step?: number, scale?: number, unit?: Words }} range @param {Words} [help] @returns {Control} */
const num = (field, label, write, range, help) => ({ kind: 'number', path: field, label, write, range, help });
/** @param {string} path @param {Words} label @param {{ min?: number, max?: number, step?: number, scale?: number, unit?: Words }} range @param {Words} [help] @returns {Control} */
const snum = (path, label, range, help) => ({ kind: 'number', path: 'sorvi.' + path, label, write: sorvi(path), range, help });
/** @param {string} path @param {Words} label @param {(s: Full, lang: Lang) => string} show @param {Words} [help] @returns {Control} */
const info = (path, label, show, help) => ({ kind: 'info', path, label, show, help });
const MS = L('ms', 'ms');
const yesNo = (/** @type {boolean} */ v, /** @type {Lang} */ lang) => (v ? (lang === 'en' ? 'Yes' : 'Ja') : (lang === 'en' ? 'No' : 'Nei'));

/** @type {Group[]} */
const GROUPS = [
  { id: 'generelt', label: L('Generelt', 'General'), rows: [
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
  ] },
  { id: 'diktering', label: L('Diktering og taster', 'Dictation and keys'), rows: [
    { kind: 'custom', path: 'bindings', label: L('Snarveier', 'Shortcuts'), render: (c) => shortcutRows(c) },
    pick('shortcut_activation', L('Slik virker tasten', 'How the key works'), [['toggle', L('Trykk for å starte, trykk igjen for å stoppe', 'Press to start, press again to stop')],
      ['push_to_talk', L('Hold inne mens du snakker', 'Hold while you speak')], ['hold_or_toggle', L('Hold inne, eller trykk for å låse', 'Hold, or press to lock')],
      ['hold_or_double_tap', L('Hold inne, eller dobbelttrykk for å låse', 'Hold, or double-press to lock')]], (v) => cmd.changeShortcutActivationSetting(v)),
    num('hold_threshold_ms', L('Et trykk er et hold etter', 'A press is a hold after'), (v) => cmd.changeHoldThresholdMsSetting(v), { min: 0, max: 5000, step: 10, unit: MS }),
    info('double_tap_window_ms', L('Tid mellom to trykk i et dobbelttrykk', 'Time between the presses of a double press'), (s, lang) => `${formatNumber(s.double_tap_window_ms ?? 0, lang)} ms`),
    pick('keyboard_implementation', L('Hvordan tastene leses', 'How the keys are read'), [['orvik_keys', L('Vokras egen tastelytter (anbefalt)', "Vokra's own key listener (recommended)")],
      ['shell_shortcuts', L('Systemets globale snarveier', "The system's global shortcuts")]], (v) => cmd.changeKeyboardImplementationSetting(v)),
    sflag('gesture.fn_space_lock', L('Fn + Mellomrom låser opptaket på', 'Fn + Space locks the recording on')),
    sflag('gesture.mis_press_guard', L('Overse tastetrykk som var uhell', 'Ignore key presses made by accident')),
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
    pick('transcribe_accelerator', L('Regnes ut på', 'Computed on'), [['auto', L('Automatisk', 'Automatic')], ['cpu', L('Prosessoren (CPU)', 'The processor (CPU)')],
      ['gpu', L('Grafikkortet (GPU)', 'The graphics card (GPU)')]], (v) => cmd.changeTranscribeAcceleratorSetting(v)),
    { kind: 'custom', path: 'transcribe_gpu_device', label: L('Grafikkort', 'Graphics card'), render: (c) => gpuRow(c) },
    flag('vad_enabled', L('Hopp over stillhet', 'Skip silence'), (v) => cmd.changeVadEnabledSetting(v)),
    pick('vad_backend', L('Stillhetsdetektor', 'Silence detector'), [['silero', L('Silero (anbefalt)', 'Silero (recommended)')], ['builtin', L('Enkel innebygd', 'Simple built-in')]],
      (v) => cmd.changeVadBackendSetting(v)),
    flag('long_form_chunking', L('Del lange opptak ved pauser', 'Split long recordings at pauses'), (v) => cmd.changeLongFormChunkingSetting(v)),
    flag('lazy_stream_close', L('Hold mikrofonen åpen litt etter diktatet', 'Keep the microphone open a little after the dictation'), (v) => cmd.changeLazyStreamCloseSetting(v)),
    num('extra_recording_buffer_ms', L('Ta opp litt lenger etter at tasten slippes', 'Record a little longer after the key is released'), (v) => cmd.changeExtraRecordingBufferSetting(v),
      { min: 0, max: 5000, step: 50, unit: MS }),
  ] },
  { id: 'innliming', label: L('Innliming', 'Pasting'), rows: [
    pick('paste_method', L('Slik skrives teksten inn', 'How the text is typed'), [['ctrl_v', L('Lim inn med Ctrl + V', 'Paste with Ctrl + V')],
      ['ctrl_shift_v', L('Lim inn med Ctrl + Shift + V (terminaler)', 'Paste with Ctrl + Shift + V (terminals)')], ['shift_insert', L('Lim inn med Shift + Insert', 'Paste with Shift + Insert')],
      ['direct', L('Skriv tegn for tegn', 'Type character by character')], ['none', L('Ikke skriv inn (bare kopier)', "Don't type (copy only)")]], (v) => cmd.changePasteMethodSetting(v)),
    pick('clipboard_handling', L('Utklippstavlen etterpå', 'The clipboard afterwards'), [['dont_modify', L('La den være som den var', 'Leave it as it was')],
      ['copy_to_clipboard', L('Behold teksten der', 'Keep the text there')]], (v) => cmd.changeClipboardHandlingSetting(v)),
    pick('typing_tool', L('Verktøy for å skrive tegn', 'Tool for typing characters'), [['auto', L('Automatisk', 'Automatic')], ['xdotool', L('xdotool', 'xdotool')],
      ['ydotool', L('ydotool', 'ydotool')], ['dotool', L('dotool', 'dotool')], ['wtype', L('wtype', 'wtype')], ['kwtype', L('kwtype', 'kwtype')]], (v) => cmd.changeTypingToolSetting(v)),
    { kind: 'text', path: 'external_script_path', label: L('Eget skript for innliming', 'A script of your own for pasting'),
      help: L('Full sti til et program som får teksten. Tomt: ingen.', 'The full path of a program that gets the text. Empty: none.'),
      write: (v) => cmd.changeExternalScriptPathSetting(v === '' ? null : v) },
    num('paste_delay_ms', L('Vent før innliming', 'Wait before pasting'), (v) => cmd.changePasteDelayMsSetting(v), { min: 0, max: 2000, step: 10, unit: MS }),
    num('paste_delay_after_ms', L('Vent etter innliming', 'Wait after pasting'), (v) => cmd.changePasteDelayAfterMsSetting(v), { min: 0, max: 2000, step: 10, unit: MS }),
    flag('reliable_paste', L('Sikker innliming (sjekk at teksten kom fram)', 'Reliable pasting (check that the text arrived)'), (v) => cmd.changeReliablePasteSetting(v)),
    flag('append_trailing_space', L('Mellomrom etter teksten', 'A space after the text'), (v) => cmd.changeAppendTrailingSpaceSetting(v)),
    flag('auto_submit', L('Send med en gang etter innliming', 'Send at once after pasting'), (v) => cmd.changeAutoSubmitSetting(v)),
    pick('auto_submit_key', L('Send med', 'Send with'), [['enter', L('Enter', 'Enter')], ['ctrl_enter', L('Ctrl + Enter', 'Ctrl + Enter')], ['cmd_enter', L('Super + Enter', 'Super + Enter')]],
      (v) => cmd.changeAutoSubmitKeySetting(v)),
  ] },
  { id: 'mikrofon', label: L('Mikrofon og lyd', 'Microphone and sound'), rows: [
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
  ] },
  { id: 'tekst', label: L('Tekst og opprydding', 'Text and clean-up'), rows: [
    spick('text.default_level', L('Rydding', 'Clean-up'), LEVELS),
    spick('text.default_style', L('Stil', 'Style'), STYLES.slice(0, 3)),
    spick('text.bokmalsform', L('Skriftform', 'Written form'), [['moderat', L('Moderat bokmål («jobbet», «fritiden»)', 'Moderate Bokmål («jobbet», «fritiden»)')],
      ['som_du_snakker', L('Som du snakker («jobba», «fritida»)', 'As you speak («jobba», «fritida»)')]]),
    spick('text.skriftform', L('Målform', 'Written standard'), [['bokmal', L('Bokmål', 'Bokmål')], ['nynorsk', L('Nynorsk', 'Nynorsk')]]),
    { kind: 'custom', path: 'slik_skriver_du', label: L('Slik skriver du', 'How you write'), render: (c) => writingStyleRows(c) },
    info('sorvi.text.slik_skriver_du_valgt', L('«Slik skriver du» er besvart', '«How you write» is answered'), (s, lang) => yesNo(s.sorvi.text.slik_skriver_du_valgt, lang)),
    { kind: 'custom', path: 'sorvi.text.per_category', label: L('Per app', 'Per app'), render: (c) => perAppRows(c) },
    spick('text.format.percent', L('Prosent', 'Percent'), [['sign', L('25 %', '25 %')], ['word', L('25 prosent', '25 prosent')]]),
    spick('text.format.money', L('Beløp', 'Amounts'), [['kroner', L('5 000 kroner', '5 000 kroner')], ['kr_after', L('5 000 kr', '5 000 kr')], ['kr_before', L('kr 5 000', 'kr 5 000')]]),
    spick('text.format.time', L('Klokkeslett', 'Times of day'), [['dot', L('kl. 14.30', 'kl. 14.30')], ['colon', L('kl. 14:30', 'kl. 14:30')]]),
    spick('text.format.phone', L('Telefonnumre', 'Phone numbers'), [['pairs', L('12 34 56 78', '12 34 56 78')], ['three_two_three', L('123 45 678', '123 45 678')]]),
    sflag('text.format.group_four_digits', L('Mellomrom i firesifrede tall (5 000)', 'A space in four-digit numbers (5 000)')),
    sflag('text.format.small_numbers_as_words', L('Små tall som ord', 'Small numbers as words')),
    sflag('text.format.forget_command', L('La «Glem det» slette det du nettopp sa', 'Let «Glem det» delete what you just said')),
    sflag('text.format.chat_lowercase', L('Liten forbokstav i chat', 'A lower-case first letter in chat')),
    ...[['epost', L('Hilsen på egne linjer i e-post', 'Greeting on lines of their own in e-mail')], ['meldinger', L('Hilsen på egne linjer i meldinger', 'Greeting on lines of their own in messages')],
      ['jobbchat', L('Hilsen på egne linjer i jobbchat', 'Greeting on lines of their own in work chat')], ['dokument', L('Hilsen på egne linjer i dokumenter', 'Greeting on lines of their own in documents')],
      ['annet', L('Hilsen på egne linjer i andre apper', 'Greeting on lines of their own in other apps')]].map(([k, label]) =>
      /** @type {Control} */ ({ kind: 'optbool', path: 'sorvi.text.message_layout.' + k, label, options: ON_OFF_AUTO, write: sorvi('text.message_layout.' + k) })),
    flag('filler_word_removal_enabled', L('Fjern fyllord («eh», «ehm»)', 'Remove filler words («eh», «ehm»)'), (v) => cmd.changeFillerWordRemovalEnabledSetting(v)),
    info('custom_filler_words', L('Egne fyllord', 'Filler words of your own'), (s, lang) => (s.custom_filler_words && s.custom_filler_words.length ? s.custom_filler_words.join(', ') : (lang === 'en' ? 'The built-in ones' : 'De innebygde'))),
    { kind: 'list', path: 'custom_words', label: L('Ord modellen skal kjenne', 'Words the model should know'),
      help: L('Skill ordene med komma. Ordlisten under Ordlister er ofte bedre.', 'Separate the words with commas. The list under Word lists is often better.'),
      write: (v) => cmd.updateCustomWords(v) },
    num('word_correction_threshold', L('Hvor like ord må være for å rettes', 'How alike words must be to be corrected'), (v) => cmd.changeWordCorrectionThresholdSetting(v), { min: 0, max: 1, step: 0.01 }),
    pick('chinese_script', L('Kinesisk skrift', 'Chinese script'), [['as_transcribed', L('Som modellen skrev', 'As the model wrote')], ['simplified', L('Forenklet', 'Simplified')],
      ['traditional_tw', L('Tradisjonell (Taiwan)', 'Traditional (Taiwan)')], ['traditional_hk', L('Tradisjonell (Hongkong)', 'Traditional (Hong Kong)')]], (v) => cmd.changeChineseScriptSetting(v)),
  ] },
  { id: 'finpuss', label: L('Finpuss og leverandører', 'Polish and providers'), rows: [
    { kind: 'custom', path: 'polish_state', label: L('Finpuss på maskinen', 'Polish on the computer'), render: (c) => polishRow(c) },
    { kind: 'optbool', path: 'sorvi.polish.enabled', label: L('Finpuss teksten med en språkmodell', 'Polish the text with a language model'), options: ON_OFF_AUTO, write: sorvi('polish.enabled'),
      help: L('Automatisk: på når maskinen har minst 12 GB minne.', 'Automatic: on when the computer has at least 12 GB of memory.') },
    snum('polish.budget_ms', L('Lengste tid finpussen får', 'The longest time polishing may take'), { min: 100, max: 10000, step: 50, unit: MS }),
    spick('polish.chain', L('Slik finpusses teksten', 'How the text is polished'), [[null, L('Som standard', 'As the default')], ['stykkevis', L('Stykkevis (mindre modell)', 'Piece by piece (smaller model)')],
      ['helhet', L('Hele teksten (større modell)', 'The whole text (larger model)')]]),
    flag('post_process_enabled', L('Etterbehandle med en leverandør', 'Post-process with a provider'), (v) => cmd.changePostProcessEnabledSetting(v),
      L('Gjelder snarveien for diktering med etterbehandling.', 'Applies to the shortcut for dictation with post-processing.')),
    { kind: 'custom', path: 'post_process_provider_id', label: L('Leverandør', 'Provider'), render: (c) => providerRows(c) },
    { kind: 'custom', path: 'post_process_prompts', label: L('Instrukser', 'Instructions'), render: (c) => promptRows(c) },
    sflag('mote.referat_claude', L('Skriv møtereferater med skytjenesten', 'Write meeting minutes with the cloud service')),
    { kind: 'optbool', path: 'sorvi.sky.paa', label: L('Diktering i skyen', 'Dictation in the cloud'), options: ON_OFF_AUTO, write: sorvi('sky.paa'),
      help: L('Automatisk: når du er logget inn og skyen er tilgjengelig.', 'Automatic: when you are signed in and the cloud is available.') },
    { kind: 'text', path: 'sorvi.sky.adresse', label: L('Egen adresse for skyen', 'Own address of the cloud'), help: L('Tomt: den innebygde tjenesten.', 'Empty: the built-in service.'),
      write: (v) => sorvi('sky.adresse')(v === '' ? null : v) },
  ] },
  { id: 'personvern', label: L('Personvern og lagring', 'Privacy and storage'), rows: [
    spick('privacy.history_retention', L('Behold tekst', 'Keep text'), [['hours24', L('24 timer', '24 hours')], ['days7', L('7 dager', '7 days')], ['days30', L('30 dager', '30 days')],
      ['dont_keep', L('Ikke lagre', "Don't keep")]], L('Eldre diktater slettes, unntatt de du beholder eller har rettet.', 'Older dictations are deleted, except those you keep or corrected.')),
    spick('privacy.audio_retention', L('Behold lydopptak', 'Keep recordings'), [['off', L('Av (lagres ikke)', 'Off (not stored)')], ['days3', L('3 dager', '3 days')]]),
    sflag('privacy.learn_from_corrections', L('Lær av rettelsene mine', 'Learn from my corrections')),
    sflag('mote.behold_lyd', L('Behold lyden fra møter', 'Keep the sound of meetings')),
    sflag('mote.andre_talere', L('Skill ut de andre som snakker i møter', 'Tell the other speakers apart in meetings')),
    sflag('diag.save_latency', L('Lagre målinger av ventetid', 'Store measurements of waiting time')),
    info('sorvi.diag.consent_date', L('Samtykke til målinger gitt', 'Consent to measurements given'), (s, lang) => (s.sorvi.diag.consent_date ? s.sorvi.diag.consent_date : (lang === 'en' ? 'Not given' : 'Ikke gitt'))),
    num('history_limit', L('Eldre grense for antall diktater', 'Older limit on the number of dictations'), (v) => cmd.updateHistoryLimit(v), { min: 0, max: 100000, step: 1 },
      L('Fra en tidligere versjon; oppryddingen følger «Behold tekst».', 'From an earlier version; the clean-up follows «Keep text».')),
    pick('recording_retention_period', L('Eldre valg for lydopptak', 'Older choice for recordings'), [['never', L('Aldri slett', 'Never delete')], ['preserve_limit', L('Etter grensen over', 'By the limit above')],
      ['days3', L('3 dager', '3 days')], ['weeks2', L('2 uker', '2 weeks')], ['months3', L('3 måneder', '3 months')]], (v) => cmd.updateRecordingRetentionPeriod(v),
      L('Fra en tidligere versjon; oppryddingen følger «Behold lydopptak».', 'From an earlier version; the clean-up follows «Keep recordings».')),
  ] },
  { id: 'avansert', label: L('Avansert', 'Advanced'), rows: [
    flag('debug_mode', L('Feilsøkingsmodus', 'Debug mode'), (v) => cmd.changeDebugModeSetting(v)),
    pick('log_level', L('Hva som skrives i loggen', 'What goes into the log'), [['error', L('Bare feil', 'Errors only')], ['warn', L('Advarsler', 'Warnings')], ['info', L('Informasjon', 'Information')],
      ['debug', L('Feilsøking', 'Debugging')], ['trace', L('Alt', 'Everything')]], (v) => cmd.setLogLevel(v)),
    flag('experimental_enabled', L('Prøv funksjoner under utvikling', 'Try features under development'), (v) => cmd.changeExperimentalEnabledSetting(v)),
    info('selected_model', L('Valgt talemodell', 'Chosen speech model'), (s, lang) => s.selected_model || (lang === 'en' ? 'None (choose one under Models)' : 'Ingen (velg en under Modeller)')),
    info('sorvi.processing_mode', L('Behandles', 'Processed'), (s, lang) => (lang === 'en' ? 'On this computer' : 'På denne maskinen')),
    info('settings_schema_version', L('Innstillingenes format', 'Format of the settings'), (s, lang) => `${lang === 'en' ? 'version' : 'versjon'} ${s.settings_schema_version}`),
    { kind: 'custom', path: 'folders', label: L('Mapper', 'Folders'), render: (c) => folderRow(c) },
  ] },
];

const T = bilingual({
  saved: ['Lagret', 'Saved'], groups: ['Innstillinger', 'Settings'], unit: ['{0} {1}', '{0} {1}'],
  needNumber: ['Skriv et tall fra {0} til {1}.', 'Type a number from {0} to {1}.'],
  record: ['Endre', 'Change'], cancel: ['Avbryt', 'Cancel'], reset: ['Tilbakestill', 'Reset'],
  press: ['Trykk tastene …', 'Press the keys …'], resetDone: ['Tilbakestilt', 'Reset'],
  inUse: ['{0} brukes allerede av «{1}». Velg en annen kombinasjon.',
    '{0} is already used by «{1}». Choose another combination.'],
  notSaved: ['Snarveien ble ikke lagret', 'The shortcut was not saved'],
  fnHint: ['Fn-tasten når ikke fram til Vokra på Linux: X11 melder den aldri. Velg en annen tast for diktering, for eksempel Høyre Ctrl.',
    'The Fn key does not reach Vokra on Linux: X11 never reports it. Choose another key for dictation, for example Right Ctrl.'],
  systemDefault: ['Systemets standard', "The system's default"], noDevices: ['Fant ingen enheter', 'No devices found'],
  automatic: ['Automatisk', 'Automatic'], allChannels: ['Alle kanaler (blandet)', 'All channels (mixed)'],
  channel: ['Kanal {0}', 'Channel {0}'],
  level: ['Snakk mens du dikterer, så viser måleren nivået.', 'Speak while you dictate, and the meter shows the level.'],
  tryMic: ['Prøv mikrofonen (5 sekunder)', 'Try the microphone (5 seconds)'], trying: ['Snakk nå …', 'Speak now …'],
  tried: ['Ferdig: ingenting ble skrevet.', 'Done: nothing was typed.'],
  play: ['Spill av: {0}', 'Play: {0}'], start: ['start', 'start'], stop: ['stopp', 'stop'], error: ['feil', 'error'],
  customSounds: ['Egne lydfiler: start {0}, stopp {1}', 'Sound files of your own: start {0}, stop {1}'],
  found: ['funnet', 'found'], missing: ['mangler', 'missing'],
  polishLoading: ['Henter status …', 'Reading the state …'], download: ['Last ned modellen', 'Download the model'],
  cancelDownload: ['Avbryt nedlastingen', 'Cancel the download'],
  meetingModel: ['Last ned modellen for møtereferater', 'Download the model for meeting minutes'],
  ready: ['Klar: modellen og tjeneren er på plass.', 'Ready: the model and the server are in place.'],
  serverState: ['Tjeneren: {0}', 'The server: {0}'], stopped: ['stoppet', 'stopped'], starting: ['starter', 'starting'],
  running: ['kjører', 'running'], failed: ['feilet', 'failed'],
  notDownloaded: ['Modellen ({0}) er ikke lastet ned.', 'The model ({0}) is not downloaded.'],
  downloading: ['Laster ned: {0} av {1}', 'Downloading: {0} of {1}'],
  noServer: ['Programmet llama-server mangler, så finpuss kan ikke kjøre.',
    'The program llama-server is missing, so polish cannot run.'],
  polishOff: ['Finpuss er av.', 'Polish is off.'], baseUrl: ['Adresse', 'Address'],
  apiFormat: ['Grensesnitt', 'Interface'], apiKey: ['API-nøkkel', 'API key'],
  keySet: ['En nøkkel er lagret.', 'A key is stored.'], keyNone: ['Ingen nøkkel er lagret.', 'No key is stored.'],
  saveKey: ['Lagre nøkkelen', 'Save the key'], model: ['Modell', 'Model'],
  fetchModels: ['Hent modellene', 'Fetch the models'], fetched: ['{0} modeller funnet', '{0} models found'],
  structured: ['Kan svare strukturert', 'Can answer in structure'], endpoint: ['Modelliste: {0}', 'Model list: {0}'],
  use: ['Bruk', 'Use'], using: ['I bruk', 'In use'], promptName: ['Navn', 'Name'],
  promptText: ['Instruks (${output} står for teksten)', 'Instruction (${output} stands for the text)'],
  savePrompt: ['Lagre', 'Save'], deletePrompt: ['Slett', 'Delete'], addPrompt: ['Ny instruks', 'New instruction'],
  newPrompt: ['Ny instruks', 'New instruction'], openData: ['Åpne datamappen', 'Open the data folder'],
  openLogs: ['Åpne loggmappen', 'Open the log folder'],
  openRecordings: ['Åpne mappen med lydopptak', 'Open the folder of recordings'],
  ownChoice: ['Ditt valg', 'Your choice'],
  meldinger: ['Meldinger til venner og familie', 'Messages to friends and family'], jobbchat: ['Jobbchat', 'Work chat'],
  epost: ['E-post', 'E-mail'], ki_og_andre: ['KI og andre apper', 'AI and other apps'],
  levelCol: ['Rydding', 'Clean-up'], styleCol: ['Stil', 'Style'],
  numbersCol: ['Små tall som ord', 'Small numbers as words'], kindCol: ['Type app', 'Kind of app'],
  locked: ['Oppdateringer styres av systemet her, så bryteren kan ikke endres.',
    'Updates are managed by the system here, so the switch cannot be changed.'],
  noProvider: ['Ingen leverandør kan etterbehandle på denne maskinen: den eneste innstillingene har, Apple Intelligence, finnes ikke her.',
    'No provider can post-process on this computer: the only one the settings have, Apple Intelligence, is not here.'],
});

// ---- helpers --------------------------------------------------------------------

/** @param {any} obj @param {string} path */
function valueAt(obj, path) {
  return path.split('.').reduce((o, k) => (o === null || o === undefined ? undefined : o[k]), obj);
}

const idOf = (/** @type {string} */ path) => 'set-' + path.replace(/[^a-z0-9]+/gi, '-');

/**
 * A row: its label, the control and its own status line.
 * @param {Control} c @param {SettingsContext} sc @param {HTMLElement} control @param {StatusLine} [status]
 */
function rowOf(c, sc, control, status) {
  const id = idOf(c.path);
  const help = c.help ? el('p', { class: 'm-muted s-help', id: id + '-help' }, c.help[sc.lang]) : null;
  if (help && control.matches('input, select, textarea')) control.setAttribute('aria-describedby', id + '-help');
  return el('div', { class: 's-row', dataset: { setting: c.path, kind: c.kind } },
    el('label', { for: id, class: 's-label' }, c.label[sc.lang]),
    el('div', { class: 's-control' }, control, help, status ? status.node : null));
}

/**
 * Runs a write and shows its outcome; the settings are read again after it.
 * @param {StatusLine} status @param {() => Promise<unknown>} write
 */
async function saving(status, write) {
  status.clear();
  try {
    const r = /** @type {any} */ (await write());
    // Some commands answer a refusal as { success: false, error }.
    if (r && typeof r === 'object' && r.success === false) throw r.error || T[lang()].notSaved;
    status.ok(T[lang()].saved);
    if (context) await context.reloadSettings();
    return true;
  } catch (e) {
    status.error(e);
    return false;
  }
}

/** @param {Control} c @param {SettingsContext} sc */
function plainRow(c, sc) {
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

// ---- custom rows ------------------------------------------------------------------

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
const BINDING_NAMES = /** @type {Record<string, Words>} */ ({
  transcribe: L('Diktering', 'Dictation'), transcribe_with_post_process: L('Diktering med etterbehandling', 'Dictation with post-processing'), cancel: L('Avbryt', 'Cancel'),
});

/** A combination for comparing: its parts lower-cased and sorted. @param {string} b */
const normalised = (b) => String(b || '').toLowerCase().split('+').map((x) => x.trim()).filter(Boolean).sort().join('+');

/** @param {string} id @param {string} candidate @returns {string | null} the other binding that has it */
function takenBy(id, candidate) {
  const s = context && context.settings;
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
  if (context) await context.reloadSettings();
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
    shortcutStatus = { id, cls: 'm-error', text: errorText(e) };
    status.className = 'm-status m-error';
    status.setAttribute('role', 'alert');
    status.textContent = errorText(e);
    return;
  }
  row.classList.add('m-recording');
  keys.textContent = t('press');
  status.className = 'm-status';
  status.textContent = '';
}

/** @type {HTMLElement | null} */
let shortcutBox = null;

function redrawShortcuts() {
  if (!shortcutBox || !context) return;
  const box = shortcutBox;
  void shortcutRows({ lang: context.lang, settings: /** @type {Full} */ (context.settings), t: texts(T, context.lang) })
    .then((fresh) => box.replaceWith(fresh));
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
  const ids = Object.keys(bindings).sort((a, b) => {
    const ia = bindingOrder.indexOf(a), ib = bindingOrder.indexOf(b);
    return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib) || a.localeCompare(b);
  });
  for (const id of ids) {
    const b = bindings[id];
    const name = BINDING_NAMES[id] ? BINDING_NAMES[id][lg] : b.name || id;
    const mine = shortcutStatus && shortcutStatus.id === id ? shortcutStatus : null;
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
          if (context) await context.reloadSettings();
          redrawShortcuts();
        }, { class: 'm-reset m-quiet', disabled: b.current_binding === b.default_binding, 'aria-label': `${t('reset')}: ${name}` })),
      el('p', { class: 'm-status' + (mine ? ' ' + mine.cls : ''), role: mine && mine.cls === 'm-error' ? 'alert' : 'status' }, mine ? mine.text : ''));
    section.append(row);
  }
  return section;
}

/** @param {SettingsContext} sc */
async function gpuRow(sc) {
  const c = /** @type {Control} */ ({ kind: 'custom', path: 'transcribe_gpu_device', label: L('Grafikkort', 'Graphics card') });
  const status = new StatusLine();
  const sel = /** @type {HTMLSelectElement} */ (el('select', { id: idOf(c.path) }, el('option', { value: '' }, sc.t('automatic'))));
  const current = sc.settings.transcribe_gpu_device ?? '';
  try {
    const a = await cmd.getAvailableAccelerators();
    for (const d of a.gpu_devices) sel.append(el('option', { value: d.id }, d.total_vram_mb ? `${d.name} (${formatNumber(d.total_vram_mb, sc.lang)} MB)` : d.name));
  } catch (e) {
    status.error(e);
  }
  if (current && ![...sel.options].some((o) => o.value === current)) sel.append(el('option', { value: current }, current));
  sel.value = current;
  sel.addEventListener('change', () => { void saving(status, () => cmd.changeTranscribeGpuDevice(sel.value || null)); });
  return rowOf(c, sc, sel, status);
}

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
  levelListeners.push(on('sorvi-mikrofon-niva', (levels) => {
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
/** @type {Array<() => void>} */
const levelListeners = [];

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

/** @param {SettingsContext} sc */
async function writingStyleRows(sc) {
  const { t } = sc;
  const box = el('div', { class: 's-writing', id: 'set-slik-skriver-du' });
  const status = new StatusLine();
  /** @type {any} */
  let choices;
  try {
    choices = await cmd.getSlikSkriverDu();
  } catch (e) {
    status.error(e);
    return el('div', {}, status.node);
  }
  /** @type {Record<string, string[]>} */
  const offered = { meldinger: ['noytral', 'uformell', 'helt_uformell'], jobbchat: ['formell', 'noytral', 'uformell'], epost: ['formell', 'noytral', 'uformell'], ki_og_andre: ['formell', 'noytral', 'uformell'] };
  for (const key of ['meldinger', 'jobbchat', 'epost', 'ki_og_andre']) {
    const id = 'set-slik-' + key;
    const sel = /** @type {HTMLSelectElement} */ (el('select', { id },
      ...offered[key].map((v) => el('option', { value: v, selected: choices[key] === v, dataset: { value: JSON.stringify(v) } }, (STYLES.find(([s]) => s === v) || [v, L(v, v)])[1][sc.lang]))));
    const rowStatus = new StatusLine();
    sel.addEventListener('change', () => {
      choices = { ...choices, [key]: sel.value };
      void saving(rowStatus, () => cmd.setSlikSkriverDu(choices));
    });
    // Each answer is the style of the rows it fills (read back from the last).
    const path = `sorvi.text.per_category.${key === 'ki_og_andre' ? 'annet' : key}.style`;
    box.append(el('div', { class: 's-row', dataset: { setting: path, kind: 'select' } },
      el('label', { for: id, class: 's-label' }, t(/** @type {any} */ (key))), el('div', { class: 's-control' }, sel, rowStatus.node)));
  }
  box.append(status.node);
  return box;
}

/** @param {SettingsContext} sc */
function perAppRows(sc) {
  const { t, lang: lg } = sc;
  const rows = KINDS.map(([kind, label]) => {
    const row = valueAt(sc.settings, 'sorvi.text.per_category.' + kind) || {};
    /** @param {string} field @param {Array<[any, Words]>} options */
    const cell = (field, options) => {
      const path = `sorvi.text.per_category.${kind}.${field}`;
      const status = new StatusLine();
      const all = /** @type {Array<[any, Words]>} */ ([[null, AS_DEFAULT], ...options]);
      const sel = /** @type {HTMLSelectElement} */ (el('select', { id: idOf(path), 'aria-label': `${label[lg]}: ${field === 'level' ? t('levelCol') : field === 'style' ? t('styleCol') : t('numbersCol')}` },
        ...all.map(([v, w], i) => el('option', { value: String(i), selected: (row[field] ?? null) === v, dataset: { value: JSON.stringify(v) } }, w[lg]))));
      let before = sel.value;
      sel.addEventListener('change', async () => {
        if (await saving(status, () => sorvi(`text.per_category.${kind}.${field}`)(all[Number(sel.value)][0]))) before = sel.value;
        else sel.value = before;
      });
      return el('td', { dataset: { setting: path, kind: 'select' } }, sel, status.node);
    };
    return el('tr', {}, el('th', { scope: 'row' }, label[lg]), cell('level', LEVELS), cell('style', STYLES),
      cell('small_numbers_as_words', [[true, L('Ja', 'Yes')], [false, L('Nei', 'No')]]));
  });
  return el('div', { class: 's-per-app', id: 'set-per-app' }, el('table', { class: 's-table' },
    el('thead', {}, el('tr', {}, ...[t('kindCol'), t('levelCol'), t('styleCol'), t('numbersCol')].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, ...rows)));
}

/** @param {number} bytes @param {Lang} lg */
const size = (bytes, lg) => (bytes >= 1024 ** 3 ? formatNumber(bytes / 1024 ** 3, lg, 1) + ' GB' : formatNumber(bytes / 1024 ** 2, lg, 0) + ' MB');

/** @param {SettingsContext} sc */
function polishRow(sc) {
  const { t, lang: lg } = sc;
  const line = new StatusLine('settings-polish-line');
  const actions = el('span', { class: 'm-actions s-inline' });
  const box = el('div', { class: 's-polish', id: 'set-polish-state' }, line.node, actions);
  const status = new StatusLine();
  const draw = async () => {
    try {
      const s = await cmd.sorviDizudivStatus();
      const model = s.chain === 'helhet' ? 'Gemma 4 E4B' : 'Qwen3.5 2B';
      const server = t(/** @type {any} */ (s.server === 'ready' ? 'running' : s.server));
      if (!s.server_available) line.error(t('noServer'));
      else if (s.downloading) line.note(t('downloading', size(s.downloaded_bytes, lg), size(s.model_bytes, lg)));
      else if (!s.model_downloaded) line.note(t('notDownloaded', `${model}, ${size(s.model_bytes, lg)}`));
      else if (!s.enabled) line.note(t('polishOff'));
      else if (s.server === 'ready') line.ok(t('ready'));
      else line.note(t('serverState', server));
      actions.replaceChildren(
        s.downloading ? button(t('cancelDownload'), () => { void cmd.sorviDizudivCancelDownload().then(draw); }, { class: 'm-quiet', id: 'settings-polish-cancel' })
          : !s.model_downloaded ? button(t('download'), () => { status.clear(); cmd.sorviDizudivDownload().then(draw, (e) => { status.error(e); void draw(); }); void draw(); }, { id: 'settings-polish-download' }) : '',
        button(t('meetingModel'), () => { status.clear(); cmd.sorviMoteModellDownload().then(draw, (e) => { status.error(e); void draw(); }); }, { class: 'm-quiet', id: 'settings-meeting-model' }));
    } catch (e) {
      line.error(e);
    }
  };
  line.note(t('polishLoading'));
  void draw();
  levelListeners.push(on('sorvi-dizudiv-download-progress', () => { void draw(); }));
  box.append(status.node);
  return box;
}

/** @param {SettingsContext} sc */
function providerRows(sc) {
  const { t } = sc;
  const lg = sc.lang;
  const s = sc.settings;
  const box = el('div', { class: 's-providers', id: 'set-providers' });
  const status = new StatusLine('settings-provider-status');
  const sel = /** @type {HTMLSelectElement} */ (el('select', { id: idOf('post_process_provider_id') },
    ...s.post_process_providers.map((p) => el('option', { value: p.id, selected: p.id === s.post_process_provider_id }, p.label || p.id))));
  const detail = el('div', { class: 's-provider-detail' });
  // One line for the provider's fields; it stays across redraws.
  const line = new StatusLine('settings-provider-line');
  const drawDetail = () => {
    const settings = /** @type {Full} */ (context && context.settings ? context.settings : s);
    const p = settings.post_process_providers.find((x) => x.id === sel.value);
    if (!p) { detail.replaceChildren(); return; }
    /** @type {HTMLElement[]} */
    const parts = [];
    const field = (/** @type {string} */ id, /** @type {string} */ label, /** @type {HTMLElement} */ control, /** @type {string} */ path) =>
      el('div', { class: 's-row', dataset: { setting: path, kind: 'provider' } }, el('label', { for: id, class: 's-label' }, label), el('div', { class: 's-control' }, control));
    if (p.allow_base_url_edit || p.id === 'custom') {
      const url = /** @type {HTMLInputElement} */ (el('input', { type: 'url', id: 'settings-provider-url', value: p.base_url, class: 's-text' }));
      url.addEventListener('change', () => { void saving(line, () => cmd.changePostProcessBaseUrlSetting(p.id, url.value.trim())); });
      parts.push(field('settings-provider-url', t('baseUrl'), url, `post_process_providers.${p.id}.base_url`));
    } else {
      parts.push(el('p', { class: 'm-muted' }, p.base_url));
    }
    if (p.id === 'custom') {
      const fmt = /** @type {HTMLSelectElement} */ (el('select', { id: 'settings-provider-format' },
        el('option', { value: 'openai', selected: p.api_format === 'openai' }, 'OpenAI (chat completions)'),
        el('option', { value: 'anthropic', selected: p.api_format === 'anthropic' }, 'Anthropic (Messages)')));
      fmt.addEventListener('change', () => { void saving(line, () => cmd.changePostProcessApiFormatSetting(p.id, /** @type {any} */ (fmt.value))); });
      parts.push(field('settings-provider-format', t('apiFormat'), fmt, `post_process_providers.${p.id}.api_format`));
    }
    const key = /** @type {HTMLInputElement} */ (el('input', { type: 'password', id: 'api-key-value', autocomplete: 'off', class: 's-text' }));
    const hasKey = Boolean(settings.post_process_api_keys[p.id]);
    const keyForm = el('form', { id: 'api-key', class: 's-key' }, key, el('button', { type: 'submit' }, t('saveKey')),
      el('span', { class: 'm-muted' }, hasKey ? t('keySet') : t('keyNone')));
    keyForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      void saving(line, () => cmd.changePostProcessApiKeySetting(p.id, key.value)).then((done) => {
        if (!done) return;
        key.value = '';
        drawDetail();
      });
    });
    parts.push(field('api-key-value', t('apiKey'), keyForm, `post_process_api_keys.${p.id}`));
    const model = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'settings-provider-model', value: settings.post_process_models[p.id] || '', list: 'settings-provider-models', class: 's-text', autocomplete: 'off' }));
    const models = el('datalist', { id: 'settings-provider-models' });
    model.addEventListener('change', () => { void saving(line, () => cmd.changePostProcessModelSetting(p.id, model.value.trim())); });
    const fetchButton = button(t('fetchModels'), async () => {
      line.clear();
      try {
        const names = await cmd.fetchPostProcessModels(p.id);
        models.replaceChildren(...names.map((n) => el('option', { value: n })));
        line.ok(t('fetched', names.length));
      } catch (e) {
        line.error(e);
      }
    }, { class: 'm-quiet', id: 'settings-provider-fetch' });
    parts.push(field('settings-provider-model', t('model'), el('span', { class: 's-inline' }, model, models, fetchButton), `post_process_models.${p.id}`));
    parts.push(el('p', { class: 'm-muted s-help' }, [p.supports_structured_output ? t('structured') : '', p.models_endpoint ? t('endpoint', p.models_endpoint) : ''].filter(Boolean).join(' · ')));
    detail.replaceChildren(...parts, line.node);
  };
  sel.addEventListener('change', () => { void saving(status, () => cmd.setPostProcessProvider(sel.value)).then(drawDetail); });
  drawDetail();
  const c = /** @type {Control} */ ({ kind: 'select', path: 'post_process_provider_id', label: L('Leverandør', 'Provider') });
  box.append(rowOf(c, sc, sel, status), detail);
  return box;
}

/** @param {SettingsContext} sc */
function promptRows(sc) {
  const { t } = sc;
  const box = el('div', { class: 's-prompts', id: 'set-prompts', dataset: { setting: 'post_process_prompts', kind: 'prompts' } });
  const status = new StatusLine('settings-prompt-status');
  const draw = () => {
    const s = /** @type {Full} */ (context && context.settings ? context.settings : sc.settings);
    const items = s.post_process_prompts.map((p) => {
      const name = /** @type {HTMLInputElement} */ (el('input', { type: 'text', value: p.name, 'aria-label': `${t('promptName')}: ${p.name}`, class: 's-text' }));
      const text = /** @type {HTMLTextAreaElement} */ (el('textarea', { rows: '3', 'aria-label': `${t('promptText')}: ${p.name}` }));
      text.value = p.prompt;
      const selected = s.post_process_selected_prompt_id === p.id;
      return el('li', { class: 's-prompt' + (selected ? ' s-selected' : ''), dataset: { id: p.id } }, name, text,
        el('span', { class: 'm-actions' },
          button(selected ? t('using') : t('use'), () => { void saving(status, () => cmd.setPostProcessSelectedPrompt(p.id)).then(draw); },
            { class: selected ? '' : 'm-quiet', 'aria-pressed': selected ? 'true' : 'false', 'aria-label': `${t('use')}: ${p.name}` }),
          button(t('savePrompt'), () => { void saving(status, () => cmd.updatePostProcessPrompt(p.id, name.value, text.value)).then(draw); },
            { class: 'm-quiet', 'aria-label': `${t('savePrompt')}: ${p.name}` }),
          button(t('deletePrompt'), () => { void saving(status, () => cmd.deletePostProcessPrompt(p.id)).then(draw); },
            { class: 'm-quiet', 'aria-label': `${t('deletePrompt')}: ${p.name}` })));
    });
    box.replaceChildren(el('ul', { class: 's-prompt-list' }, ...items),
      el('span', { class: 'm-actions' }, button(t('addPrompt'), () => {
        void saving(status, () => cmd.addPostProcessPrompt(t('newPrompt'), '${output}')).then(draw);
      }, { class: 'm-quiet', id: 'settings-prompt-add' }), status.node));
  };
  draw();
  return box;
}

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

// ---- the view ---------------------------------------------------------------------

/** @type {ViewContext | null} */
let context = null;
/** @returns {Lang} */
const lang = () => (context ? context.lang : 'nb');

/** @param {HTMLElement} section @param {ViewContext} ctx */
async function draw(section, ctx) {
  const s = ctx.settings;
  if (!s) {
    section.append(el('p', { class: 'm-error' }, errorText(ctx.settingsError)));
    return;
  }
  const t = texts(T, ctx.lang);
  /** @type {SettingsContext} */
  const sc = { lang: ctx.lang, settings: /** @type {Full} */ (s), t };
  const locked = await cmd.isUpdateChecksLocked().catch(() => false);
  // Post-processing needs a provider that can answer: here the only one
  // the settings keep is Apple Intelligence, which this computer lacks.
  const noProvider = (s.post_process_providers || []).every((p) => p.id === 'apple_intelligence') &&
    !(await cmd.checkAppleIntelligenceAvailable().catch(() => false));
  const nav = el('nav', { class: 's-groups', 'aria-label': t('groups') },
    el('ul', {}, ...GROUPS.map((g) => el('li', {}, el('a', { href: `#/innstillinger/${g.id}`, id: 'settings-go-' + g.id }, g.label[ctx.lang])))));
  const body = el('div', { class: 'm-view-body s-body' }, nav);
  for (const g of GROUPS) {
    const group = el('section', { class: 'm-section s-group', id: 'settings-' + g.id, 'aria-labelledby': 'settings-' + g.id + '-title' },
      el('h3', { id: 'settings-' + g.id + '-title' }, g.label[ctx.lang]));
    for (const c of g.rows) {
      const row = c.kind === 'custom' ? await /** @type {any} */ (c.render)(sc) : plainRow(c, sc);
      const unavailable = (c.path === 'update_checks_enabled' && locked) ? t('locked')
        : (c.path === 'post_process_enabled' && noProvider) ? t('noProvider') : '';
      if (unavailable) {
        const box = /** @type {HTMLInputElement | null} */ (row.querySelector('input'));
        if (box) box.disabled = true;
        row.querySelector('.s-control')?.append(el('p', { class: 'm-muted s-help' }, unavailable));
      }
      group.append(row);
    }
    body.append(group);
  }
  section.append(body);
}

/** @param {string} path */
function scrollTo(path) {
  const target = path ? document.getElementById('settings-' + path) || document.getElementById(path) : null;
  if (target) target.scrollIntoView({ block: 'start' });
}

export default {
  id: 'innstillinger',
  label: { nb: 'Innstillinger', en: 'Settings' },
  order: 100,
  styles: '/src/views/innstillinger.css',
  /** @param {HTMLElement} section @param {ViewContext} ctx */
  async mount(section, ctx) {
    context = ctx;
    await draw(section, ctx);
    scrollTo(ctx.path);
  },
  /** @param {string} path */
  update(path) {
    scrollTo(path);
  },
  unmount() {
    if (recording) void finishRecording(false);
    for (const off of levelListeners.splice(0)) off();
    shortcutBox = null;
    context = null;
  },
};

