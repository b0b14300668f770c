// The history: the dictations newest first in a windowed list (smooth over
// any number of rows), each with its time, text, length, model and words;
// play its recording, copy it, transcribe it again with its progress,
// delete it, mark it as wrong, keep it, and correct it. Above the list the
// statistics as figures and the retention settings with what they delete.
// New dictations and every change arrive through the history events.
import * as cmd from '/src/bindings/commands.js';
import { StatusLine, button, el, emptyState, errorLine, errorText, inTurn } from '../lib/dom.js';
import { fileSrc } from '../lib/events.js';
import { answers, keepFocus } from '../lib/focus.js';
import { bilingual, countWords, formatDateTime, formatDuration, formatNumber, texts } from '../lib/i18n.js';
import { isPagingKey } from '../lib/paging.js';
import { WindowedList } from '../lib/windowed.js';

/** @typedef {import('/src/bindings/commands.js').HistoryEntry} HistoryEntry */
/** @typedef {import('/src/bindings/commands.js').VokraStats} VokraStats */
/** @typedef {import('../frame.js').ViewContext} ViewContext */
/** @typedef {{ id: number, audio_ms: number | null, model: string | null, app_kind: string | null, paste_result?: string | null, polish_skipped?: string | null, not_typed?: string | null }} Facts */
/** @typedef {{ state: string, percent?: number, error?: string }} JobStatus */

const T = bilingual({
  empty: ['Ingen diktater ennå', 'No dictations yet'],
  emptyHelp: ['Hold inne dikteringstasten og snakk. Diktatene dine kommer hit.',
    'Hold the dictation key and speak. Your dictations appear here.'],
  list: ['Diktater, nyeste først', 'Dictations, newest first'],
  play: ['Spill av', 'Play'], stop: ['Stopp', 'Stop'], copy: ['Kopier', 'Copy'], retry: ['Prøv igjen', 'Try again'],
  cancelRetry: ['Avbryt', 'Cancel'],
  remove: ['Slett', 'Delete'], confirmRemove: ['Bekreft sletting', 'Confirm delete'], keepIt: ['Ikke slett', "Don't delete"],
  wrong: ['Ble feil', 'Came out wrong'], keep: ['Behold', 'Keep'], kept: ['Beholdes', 'Kept'],
  correct: ['Rett opp', 'Correct'], details: ['Vis alt', 'Show all'],
  words: ['{0} ord', '{0} words'], noText: ['(ingen tekst)', '(no text)'], file: ['Fil: {0}', 'File: {0}'],
  saved: ['Beholdes', 'Kept'], marked: ['Merket som feil', 'Marked as wrong'],
  corrected: ['Rettet av deg', 'Corrected by you'], learnt: ['Lært rettelse', 'Learnt correction'],
  postProcessed: ['Etterbehandlet', 'Post-processed'],
  on_clipboard: ['Ikke limt inn – ligger på utklippstavlen', 'Not pasted – kept on the clipboard'],
  not_copied: ['Ikke limt inn', 'Not pasted'],
  typed_instead: ['Skrevet inn tegn for tegn – utklippstavlen kunne ikke brukes', 'Typed in key by key – the clipboard could not be used'],
  typed_partly: ['Delvis skrevet inn – dette kom ikke fram: {0}', 'Partly typed in – this did not land: {0}'],
  too_slow: ['ikke finpusset: tok for lang tid', 'not polished: took too long'],
  too_slow_partly: ['delvis finpusset: resten tok for lang tid', 'partly polished: the rest took too long'],
  not_ready: ['ikke finpusset: finpussen var ikke klar ennå', 'not polished: the polish was not ready yet'],
  failed: ['ikke finpusset: finpussen feilet', 'not polished: the polish failed'],
  failed_partly: ['delvis finpusset: resten feilet', 'partly polished: the rest failed'],
  copied: ['Kopiert', 'Copied'], markedOk: ['Merket som feil. Takk!', 'Marked as wrong. Thank you!'],
  queued: ['Venter på tur …', 'Waiting …'], running: ['Transkriberer … {0} %', 'Transcribing … {0} %'],
  retried: ['Ny tekst er klar', 'The new text is ready'],
  retryFailed: ['Transkriberingen mislyktes: {0}', 'The transcription failed: {0}'],
  cancelled: ['Avbrutt', 'Cancelled'],
  noAudio: ['Lydopptaket finnes ikke lenger. Det er slettet etter innstillingen «Behold lydopptak».',
    'The recording is gone. It was deleted by the «Keep recordings» setting.'],
  playFailed: ['Lydopptaket kunne ikke spilles av: {0}', 'The recording could not be played: {0}'],
  loadingMore: ['Henter flere …', 'Loading more …'],
  stats: ['Statistikk', 'Statistics'], wordsTotal: ['Ord i alt', 'Words in all'],
  dictations: ['Diktater', 'Dictations'], speaking: ['Snakketid (30 dager)', 'Speaking time (30 days)'],
  pace: ['Ord per minutt', 'Words per minute'], longest: ['Lengste diktat', 'Longest dictation'],
  fillers: ['Fyllord fjernet', 'Filler words removed'], restarts: ['Omstarter rettet', 'Restarts fixed'],
  hits: ['Treff i ordlisten', 'Word list hits'], breaks: ['Linjeskift', 'Line breaks'],
  streak: ['Dager på rad', 'Days in a row'], best: ['Lengste rekke', 'Longest streak'],
  hour: ['Travleste time', 'Busiest hour'],
  byDay: ['Ord per dag, siste 14 dager', 'Words per day, last 14 days'], noStats: ['Ingen tall ennå', 'No figures yet'],
  statsSignedOut: ['Statistikken følger kontoen din. Logg inn for å se ordene, diktatene og rekkene dine her.',
    'The statistics follow your account. Sign in to see your words, dictations and streaks here.'],
  retention: ['Lagring', 'Storage'], keepText: ['Behold tekst', 'Keep text'],
  keepAudio: ['Behold lydopptak', 'Keep recordings'],
  hours24: ['24 timer', '24 hours'], days7: ['7 dager', '7 days'], days30: ['30 dager', '30 days'],
  dont_keep: ['Ikke lagre', "Don't keep"], off: ['Av', 'Off'], days3: ['3 dager', '3 days'],
  textRule: ['Diktater eldre enn {0} slettes, unntatt de du beholder, har rettet eller har transkribert fra en fil.',
    'Dictations older than {0} are deleted, except those you keep, corrected or transcribed from a file.'],
  textRuleNone: ['Diktater lagres ikke: hvert nytt diktat slettes med en gang, unntatt de du beholder eller retter.',
    'Dictations are not kept: each new one is deleted at once, except those you keep or correct.'],
  audioRule: ['Lydopptak slettes når de er {0} gamle.', 'Recordings are deleted when they are {0} old.'],
  audioRuleOff: ['Lydopptak lagres ikke på disken; bare det siste diktatet kan transkriberes på nytt.',
    'Recordings are not stored on disk; only the last dictation can be transcribed again.'],
  confirmStricter: ['Bekreft: slett nå', 'Confirm: delete now'], keepOld: ['Behold den gamle grensen', 'Keep the old limit'],
  stricter: ['Dette sletter med en gang det som er eldre enn den nye grensen.',
    'This deletes at once whatever is older than the new limit.'],
  savedSetting: ['Lagret', 'Saved'],
  clearAll: ['Slett hele historikken', 'Delete the whole history'],
  confirmClear: ['Bekreft: slett alt', 'Confirm: delete everything'],
  cleared: ['Historikken er slettet', 'The history is deleted'],
  editTitle: ['Rett opp teksten', 'Correct the text'],
  editHelp: ['Rettelsen lagres ved siden av originalen. Vokra lærer av den når «Lær av rettelsene mine» er på.',
    'The correction is kept next to the original. Vokra learns from it when «Learn from my corrections» is on.'],
  original: ['Original', 'Original'], save: ['Lagre rettelsen', 'Save the correction'],
  clearCorrection: ['Fjern rettelsen', 'Remove the correction'], close: ['Lukk', 'Close'],
  correctionSaved: ['Rettelsen er lagret', 'The correction is saved'],
  correctionCleared: ['Rettelsen er fjernet', 'The correction is removed'],
  prompt: ['Instruks: {0}', 'Instruction: {0}'],
  seconds: ['{0} s', '{0} s'], transcribeFile: ['Transkriber en lydfil …', 'Transcribe an audio file …'],
  fileTitle: ['Lydfil å transkribere', 'Audio file to transcribe'],
  fileQueued: ['Filen er lagt til og transkriberes nå', 'The file is added and being transcribed'],
});

const PAGE = 100;
// The first page only fills the window: it comes back sooner.
const FIRST_PAGE = 30;
// The rows' height where the styles set none (historikk.css sets it).
const ROW_HEIGHT = 116;
// The keys the list's keyboard handler moves the focus with.
const ROW_KEYS = new Set(['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Home', 'End', 'ArrowRight', 'ArrowLeft', 'ContextMenu', 'Escape']);
const TEXT_ORDER = ['hours24', 'days7', 'days30', 'dont_keep'];
const AUDIO_ORDER = ['off', 'days3'];

/**
 * Rows whose facts and badges take more lines than the row has room for
 * beside two lines of text show one line of their text. Only badges make
 * the facts that long: rows without any are not measured.
 * @param {HTMLElement[]} rows
 */
function fitRows(rows) {
  const badged = rows.filter((r) => r.querySelector('.h-badge'));
  for (const r of badged) r.classList.remove('h-tight');
  const tight = badged.filter((r) => r.scrollHeight > r.clientHeight + 1);
  for (const r of tight) r.classList.add('h-tight');
}

/** The state of a mounted view; none while another view is shown. */
class HistoryState {
  /** @param {HTMLElement} root @param {ViewContext} ctx */
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.t = texts(T, ctx.lang);
    /** @type {HistoryEntry[]} */
    this.entries = [];
    this.hasMore = true;
    this.loading = false;
    // A change of a row not listed yet was told while a page was read.
    this.crossed = false;
    /** @type {Map<number, Facts>} */
    this.facts = new Map();
    /** @type {Set<number>} */
    this.factsAsked = new Set();
    // The speech models' names by id, once the model list is read.
    /** @type {Map<string, string>} */
    this.modelNames = new Map();
    // The rows whose recording is on disk, once asked: only they offer
    // «Spill av» and «Prøv igjen».
    /** @type {Set<number>} */
    this.withAudio = new Set();
    // The row that holds the list's one tab stop.
    /** @type {number | null} */
    this.focusId = null;
    /** @type {Map<number, JobStatus>} */
    this.jobs = new Map();
    /** @type {Map<number, { cls: string, text: string }>} */
    this.notes = new Map();
    /** @type {number | null} */
    this.pendingDelete = null;
    /** @type {number | null} */
    this.playing = null;
    /** @type {number | null} */
    this.editing = null;
    this.audio = /** @type {HTMLAudioElement} */ (el('audio', { preload: 'none', class: 'm-visually-hidden' }));
    this.list = new WindowedList({
      rowHeight: ROW_HEIGHT, id: 'history-list', label: this.t('list'),
      key: (e) => String(e.id),
      render: (e, i) => this.row(e, i),
      onNearEnd: () => { void this.loadMore(); },
      // Asked once the frame of a scroll is out, not in its way.
      onWindow: () => this.askFacts(),
      fit: fitRows,
    });
    this.detail = el('div', { class: 'h-detail', id: 'history-detail' });
    this.listStatus = new StatusLine('history-status');
    this.listBox = el('div', { class: 'h-list-box' });
    this.list.node.addEventListener('keydown', (ev) => this.onKey(ev));
    this.list.node.addEventListener('focusin', (ev) => this.onFocus(ev));
  }

  // ---- loading ----

  async loadMore() {
    if (this.loading || !this.hasMore) return;
    this.loading = true;
    const cursor = this.entries.length ? this.entries[this.entries.length - 1].id : null;
    // The first page was asked for while the frame read the settings.
    /** @type {ReturnType<typeof cmd.getHistoryEntries> | undefined} */
    const early = this.entries.length ? undefined : this.ctx.early;
    this.ctx.early = undefined;
    const size = this.entries.length ? PAGE : FIRST_PAGE;
    try {
      let asked = early ?? cmd.getHistoryEntries(cursor, size);
      let page;
      // A change told while the page is read, of a row not in the list yet,
      // may be older than the answer or newer: the page is read again.
      for (let reads = 1; ; reads++) {
        this.crossed = false;
        page = await asked;
        if (!this.alive()) return;
        if (!this.crossed || reads === 3) break;
        asked = cmd.getHistoryEntries(cursor, size);
      }
      const known = new Set(this.entries.map((e) => e.id));
      for (const e of page.entries) if (!known.has(e.id)) this.entries.push(e);
      this.hasMore = page.has_more;
      this.listStatus.clear();
      // The page's facts are asked with it, so its rows are drawn whole
      // when they scroll into the window.
      this.askFactsOf(page.entries.map((e) => e.id));
    } catch (e) {
      if (this.alive()) this.listStatus.error(e);
      this.hasMore = false;
    } finally {
      this.loading = false;
    }
    if (this.alive()) this.drawList();
  }

  alive() { return current === this; }

  drawList() {
    if (this.focusId !== null && !this.entry(this.focusId)) this.focusId = null;
    const empty = !this.entries.length && !this.hasMore;
    // The list is put in only when it is not there: a list taken out and
    // put back loses its scroll position.
    if (empty) this.listBox.replaceChildren(emptyState(this.t('empty'), this.t('emptyHelp')));
    else if (this.list.node.parentNode !== this.listBox) this.listBox.replaceChildren(this.list.node);
    this.list.setItems(this.entries);
    this.askFacts();
  }

  // The facts (length, model) of the rows in and near the window, asked once per row.
  askFacts() {
    const { first, last } = this.list.range();
    /** @type {number[]} */
    const ids = [];
    for (let i = Math.max(0, first - PAGE); i <= Math.min(this.entries.length - 1, last + PAGE); i++) ids.push(this.entries[i].id);
    this.askFactsOf(ids);
  }

  /** The facts of those of `ids` not asked yet (at most 200 at a time). @param {number[]} all */
  askFactsOf(all) {
    const ids = all.filter((id) => !this.factsAsked.has(id)).slice(0, 200);
    if (!ids.length) return;
    for (const id of ids) this.factsAsked.add(id);
    Promise.all([cmd.sorviHistoryFacts(ids), cmd.sorviHarOpptak(ids)]).then(([found, audio]) => {
      if (!this.alive()) return;
      /** @type {Facts[]} */
      const facts = found;
      for (const id of audio) this.withAudio.add(id);
      for (const f of facts) {
        this.facts.set(f.id, f);
        this.list.refresh(String(f.id));
      }
    }, () => { for (const id of ids) this.factsAsked.delete(id); });
  }

  // ---- one row ----

  /** @param {HistoryEntry} e */
  effectiveText(e) {
    if (e.corrected_text && e.corrected_text.trim()) return e.corrected_text;
    return e.post_processed_text ?? e.transcription_text;
  }

  /** @param {HistoryEntry} e @param {number} index */
  row(e, index) {
    const t = this.t;
    const lang = this.ctx.lang;
    const text = this.effectiveText(e);
    const facts = this.facts.get(e.id);
    const job = this.jobs.get(e.id);
    const note = this.notes.get(e.id);
    const when = formatDateTime(e.timestamp, lang);
    /** @type {Array<HTMLElement | string>} */
    const meta = [el('time', { datetime: new Date(e.timestamp * 1000).toISOString() }, when)];
    if (facts && facts.audio_ms !== null) meta.push(' · ', el('span', { class: 'h-duration' }, formatDuration(facts.audio_ms)));
    meta.push(' · ', el('span', { class: 'h-words' }, t('words', formatNumber(countWords(text), lang))));
    if (facts && facts.model) {
      const name = this.modelName(facts.model);
      meta.push(' · ', el('span', { class: 'h-model', title: name }, name));
    }
    const badges = [];
    if (e.source_name) badges.push(el('span', { class: 'h-badge' }, t('file', e.source_name)));
    if (e.saved) badges.push(el('span', { class: 'h-badge h-kept' }, t('saved')));
    if (e.corrected_text) badges.push(el('span', { class: 'h-badge h-corrected' }, e.correction_source === 'auto' ? t('learnt') : t('corrected')));
    else if (e.post_processed_text) badges.push(el('span', { class: 'h-badge' }, t('postProcessed')));
    if (e.ble_feil_at) badges.push(el('span', { class: 'h-badge h-marked' }, t('marked')));
    const paste = facts && facts.paste_result;
    if (paste === 'on_clipboard' || paste === 'not_copied') badges.push(el('span', { class: 'h-badge h-not-pasted' }, t(paste)));
    if (paste === 'typed_instead') badges.push(el('span', { class: 'h-badge h-typed-instead' }, t(paste)));
    if (paste === 'typed_partly') badges.push(el('span', { class: 'h-badge h-not-pasted' }, t(paste, facts?.not_typed ?? '')));
    const skipped = facts?.polish_skipped;
    if (skipped) badges.push(el('span', { class: 'h-badge h-polish-skipped' }, t(/** @type {keyof typeof T.nb} */ (skipped in T.nb ? skipped : 'failed'))));
    // A badge that does not fit the row goes to the next line; its text is its title too.
    for (const b of badges) b.title = b.textContent || '';

    const running = job && (job.state === 'queued' || job.state === 'running');
    /** @param {string} label @param {string} key @param {() => void} f @param {Record<string, any>} [attrs] */
    // The row's buttons are reached with the arrow keys, not with Tab.
    const act = (label, key, f, attrs = {}) => button(label, f, {
      class: 'm-quiet h-' + key, 'aria-label': `${label}: ${when}`, dataset: { focusKey: key }, tabindex: '-1', ...attrs,
    });
    const audio = this.withAudio.has(e.id) || this.playing === e.id;
    const actions = el('div', { class: 'h-actions' },
      audio ? act(this.playing === e.id ? t('stop') : t('play'), 'play', () => { void this.play(e); }) : null,
      act(t('copy'), 'copy', () => { void this.copy(e); }),
      running ? act(t('cancelRetry'), 'cancel', () => { void this.cancelRetry(e); })
        : audio ? act(t('retry'), 'retry', () => { void this.retry(e); }) : null,
      act(t('correct'), 'correct', () => this.openEditor(e)),
      act(t('wrong'), 'wrong', () => { void this.markWrong(e); }, { disabled: e.ble_feil_at !== null }),
      act(e.saved ? t('kept') : t('keep'), 'keep', () => { void this.toggleKeep(e); }, { 'aria-pressed': e.saved ? 'true' : 'false' }),
      ...(this.pendingDelete === e.id ? this.askDelete(e, when)
        : [act(t('remove'), 'delete', () => { void this.remove(e); }, { class: 'h-delete m-quiet' })]));
    /** @type {HTMLElement | string} */
    let line = '';
    if (running) {
      const pct = job.state === 'running' ? job.percent ?? 0 : 0;
      line = el('div', { class: 'h-job' }, el('progress', { max: '100', value: String(pct), 'aria-label': t('retry') }),
        el('span', {}, job.state === 'running' ? t('running', pct) : t('queued')));
    } else if (note) {
      line = el('p', { class: 'm-status h-note ' + note.cls, role: note.cls === 'm-error' ? 'alert' : 'status' }, note.text);
    }
    const stop = this.focusId === null ? index === 0 : this.focusId === e.id;
    // A line of the row's outcome takes the text's second line, so it has
    // the row's whole width.
    // A screen reader hears the time and the dictation, as the eye reads the row.
    const label = `${when}: ${text || t('noText')}`;
    return el('div', { class: 'h-row', dataset: { id: String(e.id), focusKey: 'row' }, 'aria-label': label, tabindex: stop ? '0' : '-1' },
      el('div', { class: 'h-meta' }, ...meta, ...badges),
      el('p', { class: 'h-text' + (text ? '' : ' m-muted') + (line ? ' h-text-short' : '') }, text || t('noText')),
      line,
      el('div', { class: 'h-foot' }, actions));
  }

  // A model's name as the model list gives it; for a model the list does
  // not hold, the last part of its id (a repository's name without its owner).
  /** @param {string} id */
  modelName(id) {
    const known = this.modelNames.get(id);
    if (known) return known;
    const parts = id.split(/\/|--/).filter(Boolean);
    return parts.length ? parts[parts.length - 1] : id;
  }

  async readModelNames() {
    try {
      const models = await cmd.getAvailableModels();
      if (!this.alive()) return;
      for (const m of models) if (m.name) this.modelNames.set(m.id, m.name);
      for (const f of this.facts.values()) if (f.model) this.list.refresh(String(f.id));
    } catch { /* the ids' last parts stand */ }
  }

  /** @param {number} id @param {string} cls @param {string} text */
  note(id, cls, text) {
    if (text) this.notes.set(id, { cls, text });
    else this.notes.delete(id);
    this.list.refresh(String(id));
  }

  /** @param {number} id */
  entry(id) { return this.entries.find((e) => e.id === id); }

  // ---- the keyboard ----

  // One tab stop for the list: the row last focused. Up and Down go from
  // row to row, Page Down and Page Up a page of rows on or back (from a row
  // or its buttons) with that row at the top, Right (or the menu key) into
  // the row's buttons, Left and Right between them, Left from the first and
  // Escape back to the row.
  /** @param {KeyboardEvent} ev */
  onKey(ev) {
    const key = ev.key === 'F10' && ev.shiftKey ? 'ContextMenu' : ev.key;
    // Other keys go on to the browser untouched.
    if (!ROW_KEYS.has(key) || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    if ((key === 'PageDown' || key === 'PageUp') && !isPagingKey(ev)) return;
    const target = /** @type {HTMLElement} */ (ev.target);
    const row = /** @type {HTMLElement | null} */ (target.closest('.h-row'));
    if (!row) return;
    const buttons = /** @type {HTMLButtonElement[]} */ ([...row.querySelectorAll('.h-actions button')].filter((b) => !(/** @type {HTMLButtonElement} */ (b)).disabled));
    const at = buttons.indexOf(/** @type {HTMLButtonElement} */ (target));
    const index = Number(row.dataset.index);
    /** @type {HTMLElement | null | undefined} */
    let to;
    if (key === 'ArrowDown' || key === 'ArrowUp') to = this.rowAt(index + (key === 'ArrowDown' ? 1 : -1));
    else if (key === 'PageDown' || key === 'PageUp') to = this.pageRow(key === 'PageDown');
    else if (key === 'Home' && target === row) to = this.rowAt(0);
    else if (key === 'End' && target === row) to = this.rowAt(this.entries.length - 1);
    else if (key === 'ArrowRight' || key === 'ContextMenu') to = target === row ? buttons[0] : buttons[Math.min(at + 1, buttons.length - 1)];
    else if (key === 'ArrowLeft' && at >= 0) to = at === 0 ? row : buttons[at - 1];
    else if (key === 'Escape' && at >= 0) to = row;
    else return;
    ev.preventDefault();
    to?.focus();
  }

  /** The row at `index`, drawn first when it is outside the window. @param {number} index */
  rowAt(index) {
    if (index < 0 || index >= this.entries.length) return null;
    const key = String(this.entries[index].id);
    const find = () => /** @type {HTMLElement | null} */ (this.list.spacer.querySelector(`.h-row[data-id="${key}"]`));
    if (!find()) {
      this.list.node.scrollTop = Math.max(0, index * this.list.rowHeight - this.list.node.clientHeight / 2);
      this.list.draw();
    }
    return find();
  }

  /**
   * The row a page of rows on (or back) from the first row wholly in sight,
   * scrolled at once to the top of the list, the rows in sight drawn for
   * the key's frame.
   * @param {boolean} down
   */
  pageRow(down) {
    const box = this.list.node;
    const h = this.list.rowHeight;
    const per = Math.max(1, Math.floor(box.clientHeight / h));
    const first = Math.ceil(box.scrollTop / h);
    const index = Math.max(0, Math.min(this.entries.length - 1, first + (down ? per : -per)));
    box.scrollTo({ top: index * h, behavior: 'instant' });
    this.list.draw(0);
    return /** @type {HTMLElement | null} */ (this.list.spacer.querySelector(`.h-row[data-index="${index}"]`));
  }

  /** The focused row becomes the list's tab stop. @param {FocusEvent} ev */
  onFocus(ev) {
    const row = /** @type {HTMLElement | null} */ (/** @type {HTMLElement} */ (ev.target).closest('.h-row'));
    if (!row) return;
    const id = Number(row.dataset.id);
    if (id === this.focusId) return;
    this.focusId = id;
    for (const r of this.list.spacer.querySelectorAll('.h-row[tabindex="0"]')) if (r !== row) r.setAttribute('tabindex', '-1');
    row.setAttribute('tabindex', '0');
  }

  // ---- actions ----

  /** @param {HistoryEntry} e */
  async play(e) {
    if (this.playing === e.id) {
      this.audio.pause();
      this.stopped();
      return;
    }
    this.pendingDelete = null;
    try {
      const [have] = [await cmd.sorviHarOpptak([e.id])];
      if (!have.includes(e.id)) {
        this.note(e.id, 'm-error', this.t('noAudio'));
        return;
      }
      const path = await cmd.getAudioFilePath(e.file_name);
      const before = this.playing;
      this.playing = e.id;
      if (before !== null) this.list.refresh(String(before));
      this.note(e.id, '', '');
      this.audio.src = fileSrc(path);
      await this.audio.play();
    } catch (err) {
      this.stopped();
      this.note(e.id, 'm-error', this.t('playFailed', errorText(err)));
    }
  }

  stopped() {
    const id = this.playing;
    this.playing = null;
    if (id !== null) this.list.refresh(String(id));
  }

  /** @param {HistoryEntry} e */
  async copy(e) {
    try {
      await cmd.sorviCopy(this.effectiveText(e));
      this.note(e.id, 'm-ok', this.t('copied'));
    } catch (err) {
      this.note(e.id, 'm-error', errorText(err));
    }
  }

  /** @param {HistoryEntry} e */
  async retry(e) {
    this.pendingDelete = null;
    try {
      const have = await cmd.sorviHarOpptak([e.id]);
      if (!have.includes(e.id)) {
        this.note(e.id, 'm-error', this.t('noAudio'));
        return;
      }
      this.jobs.set(e.id, { state: 'queued' });
      this.notes.delete(e.id);
      this.list.refresh(String(e.id));
      await cmd.retryHistoryEntryTranscription(e.id);
    } catch (err) {
      this.jobs.delete(e.id);
      this.note(e.id, 'm-error', errorText(err));
    }
  }

  /** @param {HistoryEntry} e */
  async cancelRetry(e) {
    try {
      await cmd.cancelHistoryEntryTranscription(e.id);
    } catch (err) {
      this.note(e.id, 'm-error', errorText(err));
    }
  }

  /** @param {HistoryEntry} e */
  async markWrong(e) {
    try {
      await cmd.sorviBleFeil(e.id);
      // No event follows: the row keeps the mark itself.
      e.ble_feil_at = Math.floor(Date.now() / 1000);
      this.note(e.id, 'm-ok', this.t('markedOk'));
    } catch (err) {
      this.note(e.id, 'm-error', errorText(err));
    }
  }

  /** @param {HistoryEntry} e */
  async toggleKeep(e) {
    try {
      await cmd.toggleHistoryEntrySaved(e.id);
    } catch (err) {
      this.note(e.id, 'm-error', errorText(err));
    }
  }

  // «Slett» asks in its place: the focus goes to «Ikke slett», and Escape
  // answers no.
  /** @param {HistoryEntry} e @param {string} when */
  askDelete(e, when) {
    const t = this.t;
    const no = () => {
      this.pendingDelete = null;
      this.list.refresh(String(e.id));
    };
    const { yes, no: keep } = answers({ yes: t('confirmRemove'), no: t('keepIt'), asker: 'delete', onYes: () => { void this.remove(e); }, onNo: no,
      yesAttrs: { class: 'm-danger h-delete', 'aria-label': `${t('confirmRemove')}: ${when}`, tabindex: '-1', dataset: { focusKey: 'delete-yes' } },
      noAttrs: { class: 'm-quiet h-keep-it', 'aria-label': `${t('keepIt')}: ${when}`, tabindex: '-1' } });
    return [yes, keep];
  }

  /** @param {HistoryEntry} e */
  async remove(e) {
    if (this.pendingDelete !== e.id) {
      const before = this.pendingDelete;
      this.pendingDelete = e.id;
      if (before !== null) this.list.refresh(String(before));
      this.list.refresh(String(e.id));
      return;
    }
    this.pendingDelete = null;
    try {
      await cmd.deleteHistoryEntry(e.id);
    } catch (err) {
      this.note(e.id, 'm-error', errorText(err));
    }
  }

  // ---- the correction editor ----

  /** @param {HistoryEntry} e */
  openEditor(e) {
    const t = this.t;
    this.editing = e.id;
    const original = e.post_processed_text ?? e.transcription_text;
    const area = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'history-correction', rows: '5', 'aria-label': t('editTitle') }));
    area.value = e.corrected_text ?? original;
    const status = new StatusLine('history-correction-status');
    const writes = inTurn();
    const save = (/** @type {string | null} */ text) => { void writes(() => write(text)); };
    const write = async (/** @type {string | null} */ text) => {
      try {
        const back = text === null ? await cmd.clearHistoryEntryCorrection(e.id) : await cmd.setHistoryEntryCorrection(e.id, text);
        this.replace(back);
        area.value = back.corrected_text ?? (back.post_processed_text ?? back.transcription_text);
        status.ok(back.corrected_text ? t('correctionSaved') : t('correctionCleared'));
      } catch (err) {
        status.error(err);
      }
    };
    this.detail.replaceChildren(el('section', { class: 'm-section h-editor', 'aria-labelledby': 'history-editor-title' },
      el('h3', { id: 'history-editor-title' }, t('editTitle'), ' · ', formatDateTime(e.timestamp, this.ctx.lang)),
      el('p', { class: 'm-muted' }, t('editHelp')),
      el('p', { class: 'h-original' }, el('strong', {}, t('original') + ': '), original || t('noText')),
      e.post_process_prompt ? el('p', { class: 'm-muted' }, t('prompt', e.post_process_prompt)) : null,
      area,
      el('div', { class: 'm-actions' },
        button(t('save'), () => save(area.value), { id: 'history-correction-save' }),
        button(t('clearCorrection'), () => save(null), { class: 'm-quiet', id: 'history-correction-clear' }),
        button(t('close'), () => this.closeEditor(), { class: 'm-quiet', id: 'history-correction-close' }),
        status.node)));
    area.focus();
  }

  closeEditor() {
    const id = this.editing;
    this.editing = null;
    this.detail.replaceChildren();
    if (id !== null) /** @type {HTMLElement | null} */ (this.root.querySelector(`.h-row[data-id="${id}"] .h-correct`))?.focus();
  }

  /** @param {HistoryEntry} e */
  replace(e) {
    const i = this.entries.findIndex((x) => x.id === e.id);
    if (i < 0) return;
    this.entries[i] = e;
    this.list.refresh(String(e.id));
  }

  // ---- events ----

  /** @param {any} p a HistoryUpdatePayload */
  onHistory(p) {
    if (!p || typeof p.action !== 'string') return;
    const about = p.entry ? p.entry.id : p.id;
    if (this.loading && p.action !== 'added' && !this.entry(about)) this.crossed = true;
    if (p.action === 'added' && p.entry) {
      if (this.entry(p.entry.id)) return;
      // Newest first: a new row goes on top (ids only grow).
      const at = this.entries.findIndex((x) => x.id < p.entry.id);
      this.entries.splice(at < 0 ? this.entries.length : at, 0, p.entry);
      this.drawList();
    } else if (p.action === 'updated' && p.entry) {
      // Its facts may have changed too (a paste that did not land).
      this.factsAsked.delete(p.entry.id);
      this.replace(p.entry);
      this.askFacts();
      if (this.editing === p.entry.id) {
        const area = /** @type {HTMLTextAreaElement | null} */ (this.detail.querySelector('textarea'));
        if (area && document.activeElement !== area) area.value = this.effectiveText(p.entry);
      }
    } else if (p.action === 'deleted') {
      const i = this.entries.findIndex((x) => x.id === p.id);
      if (i < 0) return;
      this.entries.splice(i, 1);
      if (this.playing === p.id) { this.audio.pause(); this.playing = null; }
      if (this.editing === p.id) this.closeEditor();
      this.drawList();
    } else if (p.action === 'toggled') {
      const e = this.entry(p.id);
      if (!e) return;
      e.saved = !e.saved;
      this.list.refresh(String(e.id));
    }
  }

  /** @param {any} p a TranscriptionJob */
  onJob(p) {
    if (!p || !p.status) return;
    const id = p.entry_id;
    const s = p.status;
    if (s.state === 'queued' || s.state === 'running') {
      this.jobs.set(id, s);
      this.notes.delete(id);
    } else {
      const was = this.jobs.get(id);
      this.jobs.delete(id);
      if (s.state === 'failed') this.notes.set(id, { cls: 'm-error', text: this.t('retryFailed', String(s.error)) });
      else if (was) this.notes.set(id, { cls: 'm-ok', text: this.t('retried') });
    }
    this.list.refresh(String(id));
  }
}

// ---- statistics and retention -----------------------------------------------

/** @param {VokraStats} s @param {ReturnType<typeof texts<typeof T.nb>>} t @param {'nb' | 'en'} lang */
function statsFigures(s, t, lang) {
  const n = (/** @type {number | null} */ v) => (v === null || v === undefined ? '–' : formatNumber(v, lang));
  const pace = (() => {
    if (!s.audioSeconds) return null;
    const days = s.wordsByDay.slice(-30).reduce((a, d) => a + d.words, 0);
    return Math.round(days / (s.audioSeconds / 60));
  })();
  /** @type {Array<[string, string]>} */
  const figures = [
    [t('wordsTotal'), n(s.wordsTotal)], [t('dictations'), n(s.dictations)],
    [t('speaking'), s.audioSeconds === null ? '–' : formatDuration(s.audioSeconds * 1000)],
    [t('pace'), n(pace)], [t('longest'), s.longestDictationS === null ? '–' : t('seconds', n(s.longestDictationS))],
    [t('fillers'), n(s.fillersRemoved)], [t('restarts'), n(s.restartsFixed)], [t('hits'), n(s.dictionaryHits)],
    [t('breaks'), n(s.lineBreaks)], [t('streak'), n(s.currentStreak)], [t('best'), n(s.longestStreak)],
    [t('hour'), s.busiestHour === null ? '–' : `${String(s.busiestHour).padStart(2, '0')}:00`],
  ];
  const days = s.wordsByDay.slice(-14);
  const top = Math.max(1, ...days.map((d) => d.words));
  return el('section', { class: 'm-section h-stats', 'aria-labelledby': 'history-stats-title' },
    el('h3', { id: 'history-stats-title' }, t('stats')),
    el('dl', { class: 'h-figures', id: 'history-figures' },
      ...figures.map(([k, v]) => el('div', { class: 'h-figure' }, el('dt', {}, k), el('dd', {}, v)))),
    el('figure', { class: 'h-days' },
      el('figcaption', {}, t('byDay')),
      el('ol', { class: 'h-bars' }, ...days.map((d) => {
        const bar = el('span', { class: 'h-bar-fill' });
        bar.style.height = Math.round((d.words / top) * 100) + '%';
        return el('li', { class: 'h-bar', title: `${d.day}: ${d.words}`, 'aria-label': `${d.day}: ${t('words', d.words)}` },
          bar, el('span', { class: 'h-bar-day' }, d.day.slice(8)));
      }))));
}

/** @param {HistoryState} st */
function retentionSection(st) {
  const t = st.t;
  const settings = st.ctx.settings;
  const privacy = settings && settings.sorvi ? settings.sorvi.privacy : { history_retention: 'days7', audio_retention: 'off' };
  const status = new StatusLine('history-retention-status');
  const rule = el('p', { class: 'm-muted', id: 'history-retention-rule' });
  const textSel = /** @type {HTMLSelectElement} */ (el('select', { id: 'history-keep-text' },
    ...TEXT_ORDER.map((v) => el('option', { value: v, selected: v === privacy.history_retention }, t(/** @type {any} */ (v))))));
  const audioSel = /** @type {HTMLSelectElement} */ (el('select', { id: 'history-keep-audio' },
    ...AUDIO_ORDER.map((v) => el('option', { value: v, selected: v === privacy.audio_retention }, t(/** @type {any} */ (v))))));
  const describe = () => {
    const tv = textSel.value, av = audioSel.value;
    rule.textContent = (tv === 'dont_keep' ? t('textRuleNone') : t('textRule', t(/** @type {any} */ (tv)))) + ' ' +
      (av === 'off' ? t('audioRuleOff') : t('audioRule', t(/** @type {any} */ (av))));
  };
  describe();
  const stored = { text: privacy.history_retention, audio: privacy.audio_retention };
  // The stricter choice not taken: the stored one shown again, and the
  // focus back on the choice when it was on the question.
  const revert = () => {
    const onQuestion = confirm === document.activeElement || keepOld === document.activeElement;
    textSel.value = stored.text;
    audioSel.value = stored.audio;
    describe();
    confirm.hidden = keepOld.hidden = true;
    status.clear();
    if (onQuestion) textSel.focus();
  };
  const { yes: confirm, no: keepOld } = answers({ yes: t('confirmStricter'), no: t('keepOld'), asker: 'history-retention', onYes: () => { void save(); }, onNo: revert,
    yesAttrs: { id: 'history-retention-confirm', hidden: true }, noAttrs: { id: 'history-retention-cancel', hidden: true } });
  for (const sel of [textSel, audioSel]) {
    sel.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && !confirm.hidden) { ev.preventDefault(); revert(); }
    });
  }
  // A stricter choice deletes at once: it waits for a confirmation.
  const stricter = () => TEXT_ORDER.indexOf(textSel.value) > TEXT_ORDER.indexOf(stored.text) ||
    AUDIO_ORDER.indexOf(audioSel.value) < AUDIO_ORDER.indexOf(stored.audio);
  const save = async () => {
    const onQuestion = confirm === document.activeElement || keepOld === document.activeElement;
    confirm.hidden = keepOld.hidden = true;
    if (onQuestion) textSel.focus();
    try {
      const next = await cmd.setSorviSettings(/** @type {any} */ ({ privacy: { history_retention: textSel.value, audio_retention: audioSel.value } }));
      stored.text = next.privacy.history_retention;
      stored.audio = next.privacy.audio_retention;
      status.ok(t('savedSetting'));
    } catch (err) {
      status.error(err);
    }
  };
  const changed = () => {
    describe();
    status.clear();
    if (stricter()) {
      confirm.hidden = keepOld.hidden = false;
      status.note(t('stricter'));
    } else {
      void save();
    }
  };
  textSel.addEventListener('change', changed);
  audioSel.addEventListener('change', changed);
  // «Slett hele historikken» asks in its place, with the focus on «Ikke
  // slett»; Escape answers no.
  const clearBox = el('span', { class: 'h-clear' });
  const clearButton = button(t('clearAll'), () => {
    const { yes, no } = answers({ yes: t('confirmClear'), no: t('keepIt'), asker: 'history-clear', onNo: drawClear, onYes: async () => {
      drawClear();
      clearButton.focus();
      try {
        await cmd.sorviHistoryClear();
        status.ok(t('cleared'));
      } catch (err) {
        status.error(err);
      }
    }, yesAttrs: { id: 'history-clear-yes' }, noAttrs: { id: 'history-clear-no' } });
    keepFocus(clearBox, () => clearBox.replaceChildren(yes, no));
  }, { class: 'm-quiet', id: 'history-clear' });
  function drawClear() { keepFocus(clearBox, () => clearBox.replaceChildren(clearButton)); }
  drawClear();
  const fileButton = button(t('transcribeFile'), async () => {
    try {
      const path = await /** @type {any} */ (window).__VOKRA__.invoke('plugin:dialog|open', { multiple: false, directory: false, title: t('fileTitle') });
      if (typeof path !== 'string' || !path) return;
      await cmd.transcribeFile(path);
      status.ok(t('fileQueued'));
    } catch (err) {
      status.error(err);
    }
  }, { class: 'm-quiet', id: 'history-file' });
  return el('section', { class: 'm-section h-retention', 'aria-labelledby': 'history-retention-title' },
    el('h3', { id: 'history-retention-title' }, t('retention')),
    el('div', { class: 'm-field' }, el('label', { for: 'history-keep-text' }, t('keepText')), textSel),
    el('div', { class: 'm-field' }, el('label', { for: 'history-keep-audio' }, t('keepAudio')), audioSel),
    rule,
    el('div', { class: 'm-actions' }, confirm, keepOld, fileButton, clearBox, status.node));
}

/** @type {HistoryState | null} */
let current = null;

export default {
  prefetch: () => cmd.getHistoryEntries(null, FIRST_PAGE),
  /** @param {HTMLElement} section @param {ViewContext} ctx */
  async mount(section, ctx) {
    const st = new HistoryState(section, ctx);
    current = st;
    const stats = el('div', { class: 'h-stats-box' });
    section.append(
      el('div', { class: 'h-main' }, st.detail, st.listStatus.node, st.listBox, st.audio),
      el('aside', { class: 'h-side', 'aria-label': st.t('stats') }, stats, retentionSection(st)));
    st.audio.addEventListener('ended', () => st.stopped());
    st.audio.addEventListener('error', () => {
      const id = st.playing;
      st.stopped();
      if (id !== null) st.note(id, 'm-error', st.t('noAudio'));
    });
    ctx.on('history-update-payload', (p) => st.onHistory(p));
    ctx.on('transcription-job', (p) => st.onJob(p));
    // The rows first, the figures after them, and again after each change
    // of the history (at most one read at a time).
    const rows = st.loadMore();
    void st.readModelNames();
    let reading = false, again = false;
    const readStats = async () => {
      if (reading) { again = true; return; }
      reading = true;
      try {
        const [auth, s] = await Promise.all([cmd.sorviAuthStatus().catch(() => null), cmd.sorviGetStats(30)]);
        if (!st.alive()) return;
        // Signed out the figures are always zero: say why instead.
        if (auth && !auth.signed_in) {
          keepFocus(stats, () => stats.replaceChildren(el('section', { class: 'm-section h-stats', 'aria-labelledby': 'history-stats-title' },
            el('h3', { id: 'history-stats-title' }, st.t('stats')),
            el('p', { class: 'm-muted', id: 'history-stats-signed-out' }, st.t('statsSignedOut')))));
        } else {
          keepFocus(stats, () => stats.replaceChildren(statsFigures(s, st.t, ctx.lang)));
        }
      } catch (e) {
        if (st.alive()) keepFocus(stats, () => stats.replaceChildren(errorLine(e)));
      } finally {
        reading = false;
        if (again && st.alive()) { again = false; void readStats(); }
      }
    };
    ctx.on('history-update-payload', (p) => {
      if (p && p.action !== 'toggled') void readStats();
    });
    await rows;
    void readStats();
  },
  unmount() {
    if (current) current.audio.pause();
    current = null;
  },
};
