// The settings' group «Tekst og opprydding»: the clean-up and style, the written
// form, «Slik skriver du» and its rows per app, numbers, greetings and filler words.
import * as cmd from '/src/bindings/commands.js';
import { el, narrowWhenTooWide, StatusLine } from '../../lib/dom.js';
import { L, ON_OFF_AUTO, flag, idOf, info, num, pick, saving, sflag, sorvi, spick, valueAt, yesNo } from './rows.js';

/** @typedef {import('./rows.js').Control} Control */
/** @typedef {import('./rows.js').Group} Group */
/** @typedef {import('./rows.js').SettingsContext} SettingsContext */
/** @typedef {import('./rows.js').Words} Words */

const AS_DEFAULT = L('Som standard', 'As the default');
const LEVELS = /** @type {Array<[any, Words]>} */ ([['l1', L('Nesten ordrett', 'Nearly verbatim')], ['l2', L('Lett ryddet', 'Lightly tidied')],
  ['l3', L('Ryddet', 'Tidied')], ['l4', L('Polert (forsøk)', 'Polished (experiment)')]]);
const STYLES = /** @type {Array<[any, Words]>} */ ([['formell', L('Formell', 'Formal')], ['noytral', L('Nøytral', 'Neutral')],
  ['uformell', L('Uformell', 'Informal')], ['helt_uformell', L('Små bokstaver, nesten ingen tegn', 'Lower case, hardly any punctuation')]]);
const KINDS = /** @type {Array<[string, Words]>} */ ([['ki_og_terminal', L('KI og terminal', 'AI and terminal')], ['epost', L('E-post', 'E-mail')],
  ['chat', L('Chat (eldre felles rad)', 'Chat (older shared row)')], ['dokument', L('Dokument', 'Documents')], ['annet', L('Andre apper', 'Other apps')],
  ['meldinger', L('Meldinger', 'Messages')], ['jobbchat', L('Jobbchat', 'Work chat')]]);

export default /** @satisfies {Group} */ ({ id: 'tekst', label: L('Tekst og opprydding', 'Text and clean-up'), rows: [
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
] });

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
      const column = field === 'level' ? t('levelCol') : field === 'style' ? t('styleCol') : t('numbersCol');
      const sel = /** @type {HTMLSelectElement} */ (el('select', { id: idOf(path), 'aria-label': `${label[lg]}: ${column}` },
        ...all.map(([v, w], i) => el('option', { value: String(i), selected: (row[field] ?? null) === v, dataset: { value: JSON.stringify(v) } }, w[lg]))));
      let before = sel.value;
      sel.addEventListener('change', async () => {
        if (await saving(status, () => sorvi(`text.per_category.${kind}.${field}`)(all[Number(sel.value)][0]))) before = sel.value;
        else sel.value = before;
      });
      return el('td', { dataset: { setting: path, kind: 'select', label: column } }, sel, status.node);
    };
    return el('tr', {}, el('th', { scope: 'row' }, label[lg]), cell('level', LEVELS), cell('style', STYLES),
      cell('small_numbers_as_words', [[true, L('Ja', 'Yes')], [false, L('Nei', 'No')]]));
  });
  const table = el('table', { class: 's-table' },
    el('thead', {}, el('tr', {}, ...[t('kindCol'), t('levelCol'), t('styleCol'), t('numbersCol')].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, ...rows));
  const box = el('div', { class: 's-per-app', id: 'set-per-app' }, table);
  // Columns too narrow for their choices' texts: each row stacked.
  narrowWhenTooWide(box, table, 's-stacked');
  return box;
}
