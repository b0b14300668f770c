// The page's language rule and its key names, as tables of cases.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eq, finish, test } from './harness.mjs';

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'lib');
const { pageLanguage } = await import(path.join(src, 'i18n.js'));
const { heldFires, keyText, sideRecorder } = await import(path.join(src, 'keys.js'));

await test('the page is Norwegian for nb, no and nn in any case, English otherwise', async () => {
  const cases = [['nb', 'nb'], ['NB-no', 'nb'], ['no', 'nb'], ['nn', 'nb'], ['Nn_NO', 'nb'], ['nob', 'nb'],
    ['en', 'en'], ['de', 'en'], ['n', 'en'], ['', 'en'], [null, 'en'], [undefined, 'en'], [' nb', 'en'], ['sv-NO', 'en']];
  eq(cases.map(([v]) => pageLanguage(v)), cases.map(([, want]) => want), 'languages');
});

await test('stored combinations read as a Linux keyboard names them', async () => {
  const cases = [
    ['ctrl_right', 'Høyre Ctrl', 'Right Ctrl'],
    ['option+shift+space', 'Alt + Shift + Mellomrom', 'Alt + Shift + Space'],
    ['ctrl_left+shift_left+space', 'Venstre Ctrl + Venstre Shift + Mellomrom', 'Left Ctrl + Left Shift + Space'],
    ['command+k', 'Super + K', 'Super + K'],
    ['fn', 'Fn', 'Fn'],
    ['escape', 'Esc', 'Esc'],
    ['delete', 'Tilbake', 'Backspace'],
    ['shift+f5', 'Shift + F5', 'Shift + F5'],
    ['ctrl+keypad5', 'Ctrl + Numerisk 5', 'Ctrl + Keypad 5'],
    ['altgr+e', 'AltGr + E', 'AltGr + E'],
    ['super_right+up', 'Høyre Super + Pil opp', 'Right Super + Up arrow'],
    ['', 'Ingen', 'None'],
  ];
  eq(cases.map(([b]) => [keyText(b, 'nb'), keyText(b, 'en')]), cases.map(([, nb, en]) => [nb, en]), 'names');
});

await test('held keys fire a binding by the key hook\'s rule, sides included', async () => {
  const cases = [
    // held (a key event's hotkey_string), binding, fires
    ['ctrl_right', 'ctrl_right', true],
    ['ctrl', 'ctrl_right', true],
    ['ctrl_left', 'ctrl_right', false],
    ['ctrl_left', 'ctrl', true],
    ['ctrl_right+shift_left', 'ctrl_right', false],
    ['ctrl_left+shift_left+space', 'ctrl+shift+space', true],
    ['ctrl_left+space', 'ctrl+shift+space', false],
    ['option_left+shift_left+space', 'option+shift+space', true],
    ['option_left+shift_left+space', 'Space+Shift+Option', true],
    ['command_left+k', 'super+k', true],
    ['fn', 'fn', true],
    ['', 'ctrl_right', false],
    ['ctrl_right+a', 'ctrl_right', false],
  ];
  eq(cases.map(([held, binding]) => heldFires(held, binding)), cases.map(([, , want]) => want), 'fires');
});

await test('a recording takes the side pressed last when both sides of a group are held', async () => {
  const cases = [
    // the key events of one recording (hotkey_string, down), and what each answers
    [[['ctrl_left', true], ['ctrl', true], ['ctrl_right', false], ['', false]], ['ctrl_left', 'ctrl_right', 'ctrl_right', '']],
    [[['ctrl_right', true], ['ctrl', true]], ['ctrl_right', 'ctrl_left']],
    [[['ctrl', true]], ['ctrl']],
    [[['shift_left', true], ['shift', true], ['shift+space', true]], ['shift_left', 'shift_right', 'shift_right+space']],
    [[['ctrl_left', true], ['ctrl_left+shift_left', true], ['ctrl_left+shift_left+space', true]],
      ['ctrl_left', 'ctrl_left+shift_left', 'ctrl_left+shift_left+space']],
  ];
  for (const [events, want] of cases) {
    const r = sideRecorder();
    eq(events.map(([held, down]) => r.next(held, down)), want, JSON.stringify(events));
  }
});

finish();
