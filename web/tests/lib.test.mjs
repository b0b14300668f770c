// The page's language rule and its key names, as tables of cases.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eq, finish, ok, test } from './harness.mjs';

const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'lib');
const { formatDate, formatDateTime, formatNumber, pageLanguage } = await import(path.join(src, 'i18n.js'));
const { heldFires, keyText, modifiersOnly, sideRecorder } = await import(path.join(src, 'keys.js'));
const { modelDescription } = await import(path.join(src, 'model_texts.js'));

await test('the page is Norwegian for nb, no and nn in any case, English otherwise', async () => {
  const cases = [['nb', 'nb'], ['NB-no', 'nb'], ['no', 'nb'], ['nn', 'nb'], ['Nn_NO', 'nb'], ['nob', 'nb'],
    ['en', 'en'], ['de', 'en'], ['n', 'en'], ['', 'en'], [null, 'en'], [undefined, 'en'], [' nb', 'en'], ['sv-NO', 'en']];
  eq(cases.map(([v]) => pageLanguage(v)), cases.map(([, want]) => want), 'languages');
});

await test('the model catalogue\'s descriptions, in either language, name no hardware of another system nor a graphics card, and each has its Norwegian', async () => {
  const catalogue = JSON.parse(fs.readFileSync(path.join(src, '..', '..', '..', 'src', 'catalog', 'catalog.json'), 'utf8'));
  const shown = catalogue.models.flatMap((m) => ['nb', 'en'].map((lang) => modelDescription(m.description || '', lang)));
  // The build computes on the processor: a description that needs a GPU tells of one the user cannot use.
  eq(shown.filter((d) => /Apple|Mac\b|Metal|Silicon|GPU|grafikkort/i.test(d)), [], 'descriptions');
  const described = catalogue.models.map((m) => m.description || '').filter(Boolean);
  eq(described.filter((d) => modelDescription(d, 'nb') === d), [], 'descriptions without a Norwegian form');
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

await test('a dictation key of modifiers alone is told from one with a key or fn', async () => {
  const cases = [['ctrl_right', true], ['ctrl_left+shift_left', true], ['option', true], ['ctrl+space', false],
    ['command+k', false], ['fn', false], ['fn+ctrl', false], ['', false], ['f9', false]];
  eq(cases.map(([b]) => modifiersOnly(b)), cases.map(([, want]) => want), 'modifiers alone');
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


await test('numbers and dates read the same in turns of language and style as each formatted alone', async () => {
  // Interleaved, so a formatter kept for one language or style and reused
  // for another shows as a wrong text.
  const at = Date.UTC(2026, 11, 14, 8, 5);
  const fresh = {
    number: (/** @type {string} */ loc, /** @type {number} */ n, /** @type {number} */ d) =>
      new Intl.NumberFormat(loc, { maximumFractionDigits: d }).format(n),
    dateTime: (/** @type {string} */ loc) => new Intl.DateTimeFormat(loc, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(at)),
    date: (/** @type {string} */ loc) => new Intl.DateTimeFormat(loc, { dateStyle: 'long' }).format(new Date(at)),
  };
  const cases = [
    [() => formatNumber(1234.56, 'nb'), fresh.number('nb-NO', 1234.56, 0)],
    [() => formatNumber(1234.56, 'en'), fresh.number('en-GB', 1234.56, 0)],
    [() => formatNumber(1234.56, 'nb', 1), fresh.number('nb-NO', 1234.56, 1)],
    [() => formatNumber(1234.56, 'en', 1), fresh.number('en-GB', 1234.56, 1)],
    [() => formatNumber(0.5, 'nb'), fresh.number('nb-NO', 0.5, 0)],
    [() => formatDateTime(at / 1000, 'nb'), fresh.dateTime('nb-NO')],
    [() => formatDate(at, 'nb'), fresh.date('nb-NO')],
    [() => formatDateTime(at / 1000, 'en'), fresh.dateTime('en-GB')],
    [() => formatDate(new Date(at), 'en'), fresh.date('en-GB')],
    [() => formatDateTime(at / 1000 + 3600, 'nb'), new Intl.DateTimeFormat('nb-NO', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(at + 3600e3))],
  ];
  for (let round = 0; round < 2; round++) eq(cases.map(([f]) => f()), cases.map(([, want]) => want), 'round ' + round);
  ok(formatNumber(1234.56, 'nb', 1) !== formatNumber(1234.56, 'nb'), 'the fraction digits count');
  ok(formatDate(at, 'nb') !== formatDate(at, 'en'), 'the language counts');
});

finish();
