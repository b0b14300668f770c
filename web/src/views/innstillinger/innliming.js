// The settings' group «Innliming»: how the text is typed into the other
// program, the clipboard afterwards, the waits around it and sending at once.
import * as cmd from '/src/bindings/commands.js';
import { L, MS, flag, num, pick } from './rows.js';

/** @typedef {import('./rows.js').Group} Group */

export default /** @satisfies {Group} */ ({ id: 'innliming', label: L('Innliming', 'Pasting'), rows: [
  pick('paste_method', L('Slik skrives teksten inn', 'How the text is typed'), [['ctrl_v', L('Lim inn med Ctrl + V (terminaler med sin egen tast)', "Paste with Ctrl + V (terminals with their own key)")],
    ['ctrl_shift_v', L('Lim inn med Ctrl + Shift + V overalt', 'Paste with Ctrl + Shift + V everywhere')], ['shift_insert', L('Lim inn med Shift + Insert overalt', 'Paste with Shift + Insert everywhere')],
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
] });
