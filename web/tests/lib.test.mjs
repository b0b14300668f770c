// The page's language rule and its key names, as tables of cases.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eq, finish, test } from './harness.mjs';

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'lib');
const { pageLanguage } = await import(path.join(src, 'i18n.js'));
const { keyText } = await import(path.join(src, 'keys.js'));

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

finish();
