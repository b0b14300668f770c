// The word lists: the personal list (add, edit, remove), the company's list
// read only with its state, and the suggestions learnt from the user's
// corrections (accept adds the word, dismiss hides it for good). Opening the
// view runs one synchronisation of each list; the lists are read again
// when it changed something.
import * as cmd from '/src/bindings/commands.js';
import { StatusLine, button, el, emptyState } from '../lib/dom.js';
import { answers, keepFocus } from '../lib/focus.js';
import { bilingual, formatDate, texts } from '../lib/i18n.js';
import { saveErrorText } from '../lib/saving.js';

/** @typedef {import('/src/bindings/commands.js').SorviDictEntry} SorviDictEntry */
/** @typedef {import('/src/bindings/commands.js').DictSuggestion} DictSuggestion */
/** @typedef {import('../frame.js').ViewContext} ViewContext */

const T = bilingual({
  personal: ['Min ordliste', 'My word list'],
  personalHelp: ['Ord og navn Vokra skal skrive slik du vil, og ord som skal byttes ut. Gjelder fra neste diktat.',
    'Words and names Vokra should write your way, and words to replace. Applies from the next dictation.'],
  kind: ['Type', 'Type'], written: ['Skrives som', 'Written as'], spoken: ['Uttales som', 'Spoken as'],
  spokenHelp: ['Skill flere uttaler med komma.', 'Separate several pronunciations with commas.'],
  ord: ['Ord eller navn', 'Word or name'], erstatt: ['Erstatning', 'Replacement'],
  tekstbit: ['Tekstbit', 'Text snippet'],
  add: ['Legg til', 'Add'], save: ['Lagre endringen', 'Save the change'], cancel: ['Avbryt', 'Cancel'],
  edit: ['Endre', 'Edit'], remove: ['Fjern', 'Remove'], confirmRemove: ['Bekreft: fjern', 'Confirm: remove'], keep: ['Behold', 'Keep'],
  needWord: ['Skriv ordet slik det skal stå, før du legger det til.', 'Type the word as it should be written before you add it.'],
  needSpoken: ['En erstatning eller tekstbit trenger minst én uttale.',
    'A replacement or text snippet needs at least one pronunciation.'],
  added: ['«{0}» er lagt til', '«{0}» is added'], saved: ['«{0}» er endret', '«{0}» is changed'],
  removed: ['«{0}» er fjernet', '«{0}» is removed'],
  empty: ['Ordlisten er tom', 'The word list is empty'],
  emptyHelp: ['Legg til navn, fagord og forkortelser som Vokra skal skrive riktig.',
    'Add names, terms and abbreviations that Vokra should write correctly.'],
  off: ['Av', 'Off'], source_manuell: ['Lagt til av deg', 'Added by you'],
  source_rettet: ['Fra en rettelse', 'From a correction'], source_import: ['Importert', 'Imported'],
  addedAt: ['Lagt til {0}', 'Added {0}'],
  company: ['Fra bedriften', 'From your company'],
  companyNone: ['Du er ikke med i en bedrift, så det er ingen felles ordliste her.',
    'You are not part of a company, so there is no shared word list here.'],
  companyHelp: ['Bedriften din deler disse ordene. Du kan ikke endre dem her.',
    'Your company shares these words. You cannot change them here.'],
  companyEmpty: ['Bedriftens liste er tom.', "The company's list is empty."],
  checking: ['Ser etter endringer …', 'Checking for changes …'], changed: ['Oppdatert nå', 'Updated just now'],
  unchanged: ['Sjekket {0}, ingen endringer', 'Checked {0}, no changes'],
  syncPersonal: ['Listen følger kontoen din når du er logget inn. Sjekket {0}.',
    'The list follows your account when you are signed in. Checked {0}.'],
  suggestions: ['Forslag fra rettelsene dine', 'Suggestions from your corrections'],
  suggestionsNone: ['Ingen forslag nå. Når du retter diktater i Historikk, foreslår Vokra ord her.',
    'No suggestions now. When you correct dictations in History, Vokra suggests words here.'],
  accept: ['Legg til', 'Add'], dismiss: ['Avvis', 'Dismiss'], times: ['rettet {0} ganger', 'corrected {0} times'],
  timesOne: ['rettet én gang', 'corrected once'],
  suggestionSpoken: ['«{0}» blir «{1}»', '«{0}» becomes «{1}»'],
  suggestionWord: ['Skriv alltid «{0}»', 'Always write «{0}»'],
  dismissed: ['Forslaget er avvist', 'The suggestion is dismissed'],
});

/** @typedef {ReturnType<typeof texts<typeof T.nb>>} Tr */

/** The view while it is shown. */
class Words {
  /** @param {HTMLElement} root @param {ViewContext} ctx */
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.t = texts(T, ctx.lang);
    /** @type {SorviDictEntry[]} */
    this.entries = [];
    /** @type {string | null} */
    this.editing = null;
    /** @type {string | null} */
    this.pendingRemove = null;
    this.formStatus = new StatusLine('words-status');
    this.listStatus = new StatusLine('words-list-status');
    this.syncStatus = new StatusLine('words-sync');
    this.companyStatus = new StatusLine('words-company-status');
    this.suggestionStatus = new StatusLine('words-suggestion-status');
    this.form = el('form', { class: 'o-form', id: 'words-form' });
    this.list = el('div', { class: 'o-list', id: 'words-list' });
    this.company = el('div', { class: 'o-company', id: 'words-company' });
    this.suggestions = el('div', { class: 'o-suggestions', id: 'words-suggestions' });
  }

  alive() { return current === this; }

  now() { return new Intl.DateTimeFormat(this.ctx.lang === 'en' ? 'en-GB' : 'nb-NO', { timeStyle: 'short' }).format(new Date()); }

  async loadPersonal() {
    try {
      this.entries = await cmd.getSorviDictionary();
      this.listStatus.clear();
    } catch (e) {
      this.listStatus.error(e);
    }
    if (this.alive()) this.drawList();
  }

  // ---- the form (add and edit) ----

  /** @param {SorviDictEntry | null} entry */
  drawForm(entry) {
    const t = this.t;
    this.editing = entry ? entry.id : null;
    const kind = /** @type {HTMLSelectElement} */ (el('select', { id: 'words-kind', name: 'kind' },
      ...['ord', 'erstatt', 'tekstbit'].map((k) => el('option', { value: k, selected: entry ? entry.kind === k : k === 'ord' }, t(/** @type {any} */ (k))))));
    const written = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'words-written', name: 'written', autocomplete: 'off' }));
    const spoken = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'words-spoken', name: 'spoken', autocomplete: 'off', 'aria-describedby': 'words-spoken-help' }));
    if (entry) {
      written.value = entry.written;
      spoken.value = entry.spoken.join(', ');
    }
    this.form.replaceChildren(
      el('div', { class: 'm-field' }, el('label', { for: 'words-kind' }, t('kind')), kind),
      el('div', { class: 'm-field' }, el('label', { for: 'words-written' }, t('written')), written),
      el('div', { class: 'm-field' }, el('label', { for: 'words-spoken' }, t('spoken')),
        el('div', {}, spoken, el('p', { class: 'm-muted o-help', id: 'words-spoken-help' }, t('spokenHelp')))),
      el('div', { class: 'm-actions' },
        el('button', { type: 'submit', id: 'words-submit' }, entry ? t('save') : t('add')),
        entry ? button(t('cancel'), () => { this.drawForm(null); this.drawList(); }, { class: 'm-quiet', id: 'words-cancel' }) : null,
        this.formStatus.node));
    this.form.onsubmit = (ev) => {
      ev.preventDefault();
      void this.submit(kind.value, written.value, spoken.value, entry);
    };
    if (entry) written.focus();
  }

  /**
   * @param {string} kind @param {string} writtenText @param {string} spokenText
   * @param {SorviDictEntry | null} entry the entry being edited
   */
  async submit(kind, writtenText, spokenText, entry) {
    const t = this.t;
    const written = writtenText.trim();
    const spoken = spokenText.split(',').map((s) => s.trim()).filter(Boolean);
    // The native side answers an empty word with nothing done: the page
    // says what is missing instead, and the typed text stays.
    if (!written) {
      this.formStatus.error(t('needWord'));
      /** @type {HTMLElement | null} */ (this.form.querySelector('#words-written'))?.focus();
      return;
    }
    if (kind !== 'ord' && !spoken.length) {
      this.formStatus.error(t('needSpoken'));
      /** @type {HTMLElement | null} */ (this.form.querySelector('#words-spoken'))?.focus();
      return;
    }
    const next = /** @type {any} */ ({ kind, written, spoken, source: entry ? entry.source : 'manuell' });
    try {
      if (!entry) {
        await cmd.sorviDictAdd(next);
      } else if (written.toLowerCase() === entry.written.trim().toLowerCase()) {
        // Adding the same written form would only merge into the old
        // entry: it goes first, and comes back if the new one fails.
        await cmd.sorviDictRemove(entry.id);
        try {
          await cmd.sorviDictAdd(next);
        } catch (e) {
          await cmd.sorviDictAdd(/** @type {any} */ ({ kind: entry.kind, written: entry.written, spoken: entry.spoken, source: entry.source }));
          throw e;
        }
      } else {
        await cmd.sorviDictAdd(next);
        await cmd.sorviDictRemove(entry.id);
      }
      this.formStatus.ok(entry ? t('saved', written) : t('added', written));
      await this.loadPersonal();
      this.drawForm(null);
      /** @type {HTMLElement | null} */ (this.form.querySelector('#words-written'))?.focus();
      void this.loadSuggestions();
    } catch (e) {
      this.formStatus.error(saveErrorText(e, this.ctx.lang));
    }
  }

  // ---- the personal list ----

  drawList() {
    const t = this.t;
    const lang = this.ctx.lang;
    if (!this.entries.length) {
      this.list.replaceChildren(emptyState(t('empty'), t('emptyHelp')));
      return;
    }
    const rows = this.entries.map((e) => {
      const removing = this.pendingRemove === e.id;
      return el('tr', { dataset: { id: e.id }, class: (e.enabled ? '' : 'o-disabled') + (this.editing === e.id ? ' o-editing' : '') },
        el('th', { scope: 'row', class: 'o-written' }, e.written, e.enabled ? null : el('span', { class: 'h-badge' }, t('off'))),
        el('td', {}, t(/** @type {any} */ (e.kind))),
        el('td', { class: 'o-spoken', dataset: { label: t('spoken') } }, e.spoken.join(', ') || '–'),
        el('td', { class: 'm-muted' }, t(/** @type {any} */ ('source_' + e.source)),
          e.added ? el('span', { class: 'o-added' }, ' · ', formatDate(e.added * 1000, lang)) : null),
        el('td', { class: 'o-actions' },
          button(t('edit'), () => { this.pendingRemove = null; this.drawForm(e); this.drawList(); },
            { class: 'm-quiet o-edit', 'aria-label': `${t('edit')}: ${e.written}`, dataset: { focusKey: 'edit' } }),
          // «Fjern» asks in its place, with the focus on «Behold»; Escape answers no.
          ...(removing ? Object.values(answers({ yes: t('confirmRemove'), no: t('keep'), asker: 'remove',
            onYes: () => { void this.remove(e); }, onNo: () => { this.pendingRemove = null; this.drawList(); },
            yesAttrs: { class: 'm-danger o-remove', 'aria-label': `${t('confirmRemove')}: ${e.written}`, dataset: { focusKey: 'remove-yes' } },
            noAttrs: { class: 'm-quiet o-keep', 'aria-label': `${t('keep')}: ${e.written}` } }))
            : [button(t('remove'), () => { void this.remove(e); },
              { class: 'm-quiet o-remove', 'aria-label': `${t('remove')}: ${e.written}`, dataset: { focusKey: 'remove' } })])));
    });
    keepFocus(this.list, () => this.list.replaceChildren(el('table', { class: 'o-table' },
      el('thead', {}, el('tr', {}, ...[t('written'), t('kind'), t('spoken'), '', ''].map((h) => el('th', { scope: 'col' }, h)))),
      el('tbody', {}, ...rows))));
  }

  /** @param {SorviDictEntry} e */
  async remove(e) {
    if (this.pendingRemove !== e.id) {
      this.pendingRemove = e.id;
      this.drawList();
      return;
    }
    this.pendingRemove = null;
    try {
      await cmd.sorviDictRemove(e.id);
      this.listStatus.ok(this.t('removed', e.written));
    } catch (err) {
      this.listStatus.error(saveErrorText(err, this.ctx.lang));
    }
    await this.loadPersonal();
  }

  async syncPersonal() {
    this.syncStatus.note(this.t('checking'));
    const changed = await cmd.sorviOrdlisteSynk().catch(() => false);
    if (!this.alive()) return;
    this.syncStatus.note(this.t('syncPersonal', this.now()));
    if (changed) await this.loadPersonal();
  }

  // ---- the company list ----

  async loadCompany() {
    const t = this.t;
    try {
      const c = await cmd.getSorviCompanyDictionary();
      if (!this.alive()) return;
      if (!c) {
        this.company.replaceChildren(el('p', { class: 'm-muted', id: 'words-company-none' }, t('companyNone')));
        return;
      }
      this.company.replaceChildren(
        el('p', { class: 'o-firm' }, el('strong', {}, c.firma), ' · ', t('companyHelp')),
        c.entries.length
          ? el('ul', { class: 'o-company-list' }, ...c.entries.map((e) => el('li', {}, el('strong', {}, e.written),
            e.spoken.length ? el('span', { class: 'm-muted' }, ' · ', t('spoken').toLowerCase(), ' ', e.spoken.join(', ')) : null)))
          : el('p', { class: 'm-muted' }, t('companyEmpty')));
    } catch (e) {
      this.companyStatus.error(e);
    }
  }

  async refreshCompany() {
    this.companyStatus.note(this.t('checking'));
    const changed = await cmd.sorviBedriftOrdlisteOppdater().catch(() => false);
    if (!this.alive()) return;
    this.companyStatus.note(changed ? this.t('changed') : this.t('unchanged', this.now()));
    if (changed) await this.loadCompany();
  }

  // ---- suggestions ----

  async loadSuggestions() {
    const t = this.t;
    /** @type {DictSuggestion[]} */
    let list;
    try {
      list = await cmd.sorviDictSuggestions();
    } catch (e) {
      this.suggestionStatus.error(e);
      return;
    }
    if (!this.alive()) return;
    if (!list.length) {
      this.suggestions.replaceChildren(el('p', { class: 'm-muted', id: 'words-suggestions-none' }, t('suggestionsNone')));
      return;
    }
    this.suggestions.replaceChildren(el('ul', { class: 'o-suggestion-list' }, ...list.map((s) => {
      const spoken = Array.isArray(s.spoken) ? s.spoken[0] || '' : String(s.spoken || '');
      const what = s.kind === 'erstatt' && spoken ? t('suggestionSpoken', spoken, s.word) : t('suggestionWord', s.word);
      return el('li', { class: 'o-suggestion' + (s.strong ? ' o-strong' : ''), dataset: { word: s.word } },
        el('span', {}, what, el('span', { class: 'm-muted' }, ' · ', s.times === 1 ? t('timesOne') : t('times', s.times))),
        el('span', { class: 'o-actions' },
          button(t('accept'), () => { void this.accept(s, spoken); }, { 'aria-label': `${t('accept')}: ${s.word}`, class: 'o-accept' }),
          button(t('dismiss'), () => { void this.dismiss(s, spoken); }, { class: 'm-quiet o-dismiss', 'aria-label': `${t('dismiss')}: ${s.word}` })));
    })));
  }

  /** @param {DictSuggestion} s @param {string} spoken */
  async accept(s, spoken) {
    try {
      await cmd.sorviDictAdd(/** @type {any} */ ({ kind: s.kind === 'erstatt' ? 'erstatt' : 'ord', written: s.word, spoken: spoken ? [spoken] : [], source: 'rettet' }));
      this.suggestionStatus.ok(this.t('added', s.word));
      await this.loadPersonal();
      await this.loadSuggestions();
    } catch (e) {
      this.suggestionStatus.error(saveErrorText(e, this.ctx.lang));
    }
  }

  /** @param {DictSuggestion} s @param {string} spoken */
  async dismiss(s, spoken) {
    try {
      await cmd.sorviDictSuggestionDismiss(s.word, spoken || null);
      this.suggestionStatus.ok(this.t('dismissed'));
      await this.loadSuggestions();
    } catch (e) {
      this.suggestionStatus.error(saveErrorText(e, this.ctx.lang));
    }
  }
}

/** @type {Words | null} */
let current = null;

export default {
  /** @param {HTMLElement} section @param {ViewContext} ctx */
  async mount(section, ctx) {
    const w = new Words(section, ctx);
    current = w;
    const t = w.t;
    w.drawForm(null);
    section.append(
      el('section', { class: 'm-section', 'aria-labelledby': 'words-personal-title' },
        el('h3', { id: 'words-personal-title' }, t('personal')),
        el('p', { class: 'm-muted' }, t('personalHelp')),
        w.form, w.listStatus.node, w.list, w.syncStatus.node),
      el('section', { class: 'm-section', 'aria-labelledby': 'words-suggestions-title' },
        el('h3', { id: 'words-suggestions-title' }, t('suggestions')), w.suggestions, w.suggestionStatus.node),
      el('section', { class: 'm-section', 'aria-labelledby': 'words-company-title' },
        el('h3', { id: 'words-company-title' }, t('company')), w.company, w.companyStatus.node));
    await Promise.all([w.loadPersonal(), w.loadSuggestions(), w.loadCompany()]);
    void w.syncPersonal();
    void w.refreshCompany();
  },
  unmount() {
    current = null;
  },
};
