// The notes: the list, a new note, the editor that saves as the user types
// (with its own undo and redo of saved versions), dictating into the open
// note, deleting with «Angre», and the synchronisation with the account.
// The route "#/notater/<id>" opens one note.
import * as cmd from '/src/bindings/commands.js';
import { StatusLine, button, el, emptyState, errorText, inTurn } from '../lib/dom.js';
import { answers, keepFocus } from '../lib/focus.js';
import { bilingual, formatDateTime, formatNumber, texts } from '../lib/i18n.js';
import { saveErrorText } from '../lib/saving.js';

/** @typedef {import('/src/bindings/commands.js').Notat} Notat */
/** @typedef {import('/src/bindings/commands.js').NotatKort} NotatKort */
/** @typedef {import('../frame.js').ViewContext} ViewContext */

const T = bilingual({
  list: ['Notater', 'Notes'], newNote: ['Nytt notat', 'New note'], empty: ['Ingen notater ennå', 'No notes yet'],
  emptyHelp: ['Skriv eller diktér et notat. Det lagres mens du skriver.', 'Type or dictate a note. It is saved as you type.'],
  untitled: ['Uten tittel', 'Untitled'],
  choose: ['Velg et notat i listen, eller lag et nytt.', 'Choose a note in the list, or make a new one.'],
  editor: ['Notatets tekst', "The note's text"],
  saving: ['Lagrer …', 'Saving …'], saved: ['Lagret {0}', 'Saved {0}'], unchanged: ['Ingen endringer', 'No changes'],
  tooLong: ['Notatet er for langt: det kan ha høyst {0} tegn, og dette har {1}. Teksten er ikke lagret; kort den ned, så lagres den.',
    'The note is too long: it can hold at most {0} characters, and this one has {1}. The text is not saved; shorten it, and it is saved.'],
  invalid: ['Notatet kunne ikke lagres (ugyldig id).', 'The note could not be saved (invalid id).'],
  chars: ['{0} tegn', '{0} characters'],
  undo: ['Angre', 'Undo'], redo: ['Gjør om', 'Redo'], dictate: ['Snakk videre', 'Dictate more'],
  dictateHelp: ['Diktatet skrives der markøren står i notatet. Stopp med dikteringstasten.',
    'The dictation is typed where the cursor is in the note. Stop it with the dictation key.'],
  remove: ['Slett notatet', 'Delete the note'], confirmRemove: ['Bekreft: slett', 'Confirm: delete'], keep: ['Ikke slett', "Don't delete"],
  removed: ['Notatet «{0}» er slettet.', 'The note «{0}» is deleted.'],
  restore: ['Angre slettingen', 'Undo the delete'], restored: ['Notatet er hentet tilbake.', 'The note is back.'],
  gone: ['Notatet finnes ikke lenger.', 'The note no longer exists.'],
  sync: ['Synk notater', 'Sync notes'],
  syncOn: ['Notatene dine synkroniseres med kontoen.', 'Your notes are synchronised with your account.'],
  syncOff: ['Synkronisering er av: notatene ligger bare på denne maskinen.', 'Sync is off: the notes are on this computer only.'],
  signedOut: ['Logg inn for å ta notatene med deg til andre maskiner. Nå ligger de bare her.',
    'Sign in to take your notes to other computers. For now they are here only.'],
  lastSync: ['Sist synkronisert {0}.', 'Last synchronised {0}.'],
  never: ['Ikke synkronisert ennå.', 'Not synchronised yet.'],
  syncFailed: ['Siste synkronisering mislyktes ({0}).', 'The last synchronisation failed ({0}).'],
  nett: ['ingen forbindelse', 'no connection'], server: ['feil hos tjenesten', 'a fault at the service'],
  innlogging: ['innloggingen må fornyes', 'the sign-in must be renewed'],
  ingen_tabell: ['tjenesten mangler notater', 'the service has no notes'],
  lagring: ['kunne ikke lagre her', 'could not store here'],
  syncChangeFailed: ['Bryteren kunne ikke endres: ingen forbindelse til kontoen.',
    'The switch could not be changed: no connection to the account.'],
  edited: ['Endret {0}', 'Edited {0}'],
});

const MAX_CHARS = 400000;
const SAVE_AFTER_MS = 400;

/** The view while it is shown. */
class Notes {
  /** @param {HTMLElement} root @param {ViewContext} ctx */
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.t = texts(T, ctx.lang);
    // A note just made, whose editor takes the focus once it is open.
    this.focusOnOpen = '';
    /** @type {NotatKort[]} */
    this.cards = [];
    /** @type {Notat | null} */
    this.open = null;
    // The reads of the list and of a note asked for so far.
    this.listing = 0;
    this.showing = 0;
    /** The saved versions of the open note, for undo and redo. @type {string[]} */
    this.versions = [];
    this.at = -1;
    /** @type {number | null} */
    this.timer = null;
    /** The saves, one after another. */
    this.saves = inTurn();
    this.pendingRemove = false;
    this.listBox = el('div', { class: 'n-list' });
    this.editorBox = el('div', { class: 'n-editor' });
    this.status = new StatusLine('notes-status');
    this.banner = el('div', { class: 'n-banner', id: 'notes-banner' });
    this.sync = el('div', { class: 'n-sync', id: 'notes-sync' });
    this.area = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'note-text', 'aria-label': this.t('editor'), spellcheck: 'true' }));
    this.count = el('span', { class: 'm-muted n-count', id: 'note-count' });
    this.area.addEventListener('input', () => this.typed());
    // The editor's undo is the note's: Ctrl+Z and Ctrl+Shift+Z (or Ctrl+Y)
    // step through the saved versions.
    this.area.addEventListener('keydown', (ev) => {
      if (!(ev.ctrlKey || ev.metaKey)) return;
      const k = ev.key.toLowerCase();
      if (k === 'z' && !ev.shiftKey) { ev.preventDefault(); void this.step(-1); }
      else if ((k === 'z' && ev.shiftKey) || k === 'y') { ev.preventDefault(); void this.step(1); }
    });
  }

  alive() { return current === this; }

  async loadList() {
    // The newest read of the list is drawn: an older answer that comes
    // later holds an older list.
    const mine = ++this.listing;
    try {
      const cards = await cmd.sorviNotatListe();
      if (mine === this.listing) this.cards = cards;
    } catch (e) {
      if (mine === this.listing) this.status.error(e);
    }
    if (this.alive() && mine === this.listing) this.drawList();
  }

  // The list and the editor are drawn again on every change event (a sync,
  // another window): the control the user is on keeps the focus.
  drawList() { keepFocus(this.listBox, () => this.drawListNow()); }

  drawListNow() {
    const t = this.t;
    const items = this.cards.map((c) => {
      const here = this.open !== null && this.open.id === c.id;
      return el('li', {}, el('a', { href: '#/notater/' + encodeURIComponent(c.id), class: 'n-card' + (here ? ' active' : ''),
        'aria-current': here ? 'true' : null, dataset: { id: c.id } },
      el('strong', { class: 'n-title' }, c.tittel || t('untitled')),
      c.utdrag ? el('span', { class: 'n-excerpt' }, c.utdrag) : null,
      el('span', { class: 'n-time m-muted' }, t('edited', formatDateTime(Math.floor(c.endret / 1000), this.ctx.lang)))));
    });
    this.listBox.replaceChildren(
      button(t('newNote'), () => { void this.create(); }, { id: 'notes-new' }),
      this.cards.length ? el('ul', { class: 'n-cards', id: 'notes-list', 'aria-label': t('list') }, ...items)
        : emptyState(t('empty'), t('emptyHelp')));
  }

  async create() {
    await this.flush();
    try {
      const n = await cmd.sorviNotatNy();
      // What the user types next goes into the new note.
      this.focusOnOpen = n.id;
      this.ctx.navigate('notater/' + n.id);
      await this.loadList();
    } catch (e) {
      this.status.error(saveErrorText(e, this.ctx.lang));
    }
  }

  /** @param {string} id */
  async show(id) {
    // The note asked for last is the one opened: a read of one asked for
    // before it (a click before, a change event's read of the note open
    // then) whose answer comes later is not drawn.
    const mine = ++this.showing;
    await this.flush();
    if (mine !== this.showing) return;
    this.pendingRemove = false;
    if (!id) {
      this.open = null;
      this.drawEditor();
      this.drawList();
      return;
    }
    try {
      const n = await cmd.sorviNotatHent(id);
      if (!this.alive() || mine !== this.showing) return;
      this.open = n;
      this.versions = n ? [n.tekst] : [];
      this.at = n ? 0 : -1;
      if (!n) this.status.error(this.t('gone'));
      else this.status.clear();
    } catch (e) {
      if (mine !== this.showing) return;
      this.status.error(e);
    }
    this.drawEditor();
    this.drawList();
    if (this.open && this.focusOnOpen === this.open.id) {
      this.focusOnOpen = '';
      this.area.focus();
    }
  }

  drawEditor() { keepFocus(this.editorBox, () => this.drawEditorNow()); }

  drawEditorNow() {
    const t = this.t;
    const n = this.open;
    if (!n) {
      this.editorBox.replaceChildren(el('p', { class: 'm-muted n-choose' }, t('choose')), this.status.node);
      return;
    }
    this.area.value = n.tekst;
    this.counted();
    this.editorBox.replaceChildren(
      this.area,
      el('div', { class: 'm-actions n-actions' },
        button(t('undo'), () => { void this.step(-1); }, { class: 'm-quiet', id: 'note-undo', disabled: this.at <= 0 }),
        button(t('redo'), () => { void this.step(1); }, { class: 'm-quiet', id: 'note-redo', disabled: this.at >= this.versions.length - 1 }),
        button(t('dictate'), () => { void this.dictate(); }, { id: 'note-dictate', title: t('dictateHelp') }),
        // «Slett notatet» asks in its place, with the focus on «Ikke slett»;
        // Escape answers no.
        ...(this.pendingRemove ? Object.values(answers({ yes: t('confirmRemove'), no: t('keep'), asker: 'note-delete',
          onYes: () => { void this.remove(); }, onNo: () => { this.pendingRemove = false; this.drawEditor(); },
          yesAttrs: { id: 'note-delete-yes' }, noAttrs: { id: 'note-delete-no' } }))
          : [button(t('remove'), () => { void this.remove(); }, { class: 'm-quiet', id: 'note-delete' })]),
        this.count),
      this.status.node);
  }

  counted() {
    this.count.textContent = this.t('chars', formatNumber([...this.area.value].length, this.ctx.lang));
  }

  typed() {
    this.counted();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = window.setTimeout(() => { this.timer = null; void this.save(); }, SAVE_AFTER_MS);
  }

  /** Saves what waits to be saved, now. */
  async flush() {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
      await this.save();
    }
    await this.saves(async () => {});
  }

  /** @param {{ version?: boolean }} [how] a version step keeps the list of versions */
  save(how = {}) {
    const run = async () => {
      const n = this.open;
      if (!n) return;
      const text = this.area.value;
      const t = this.t;
      const chars = [...text].length;
      // Over the limit nothing is sent: the text stays in the editor.
      if (chars > MAX_CHARS) {
        this.status.error(t('tooLong', formatNumber(MAX_CHARS, this.ctx.lang), formatNumber(chars, this.ctx.lang)));
        return;
      }
      this.status.note(t('saving'));
      try {
        const back = await cmd.sorviNotatLagre(n.id, text);
        if (!this.open || this.open.id !== n.id) return;
        this.open = back;
        if (!how.version && this.versions[this.at] !== text) {
          this.versions = this.versions.slice(0, this.at + 1);
          this.versions.push(text);
          this.at = this.versions.length - 1;
        }
        this.status.ok(t('saved', new Intl.DateTimeFormat(this.ctx.lang === 'en' ? 'en-GB' : 'nb-NO', { timeStyle: 'medium' }).format(new Date())));
        this.undoButtons();
        const card = this.cards.findIndex((c) => c.id === back.id);
        if (card >= 0) void this.loadList();
      } catch (e) {
        const code = errorText(e);
        this.status.error(code === 'for_langt' ? t('tooLong', formatNumber(MAX_CHARS, this.ctx.lang), formatNumber(chars, this.ctx.lang))
          : code === 'ugyldig_id' ? t('invalid') : saveErrorText(code, this.ctx.lang));
      }
    };
    return this.saves(run);
  }

  undoButtons() {
    const u = /** @type {HTMLButtonElement | null} */ (this.editorBox.querySelector('#note-undo'));
    const r = /** @type {HTMLButtonElement | null} */ (this.editorBox.querySelector('#note-redo'));
    if (u) u.disabled = this.at <= 0;
    if (r) r.disabled = this.at >= this.versions.length - 1;
  }

  /** @param {number} by -1 undo, 1 redo */
  async step(by) {
    await this.flush();
    const to = this.at + by;
    if (to < 0 || to >= this.versions.length) return;
    this.at = to;
    this.area.value = this.versions[to];
    this.counted();
    this.undoButtons();
    await this.save({ version: true });
  }

  async dictate() {
    await this.flush();
    this.area.focus();
    this.area.setSelectionRange(this.area.value.length, this.area.value.length);
    try {
      await cmd.sorviNotatDikter();
      this.status.note(this.t('dictateHelp'));
    } catch (e) {
      this.status.error(e);
    }
  }

  async remove() {
    const n = this.open;
    if (!n) return;
    if (!this.pendingRemove) {
      this.pendingRemove = true;
      this.drawEditor();
      return;
    }
    await this.flush();
    this.pendingRemove = false;
    try {
      const was = await cmd.sorviNotatSlett(n.id);
      this.open = null;
      if (was) this.deleted(was);
      this.ctx.navigate('notater');
      await this.loadList();
    } catch (e) {
      this.status.error(saveErrorText(e, this.ctx.lang));
    }
  }

  /** @param {Notat} was */
  deleted(was) {
    const t = this.t;
    const title = was.tekst.trim().split('\n')[0].slice(0, 60) || t('untitled');
    const restore = button(t('restore'), async () => {
      try {
        const back = await cmd.sorviNotatAngre(was);
        this.banner.replaceChildren(el('p', { class: 'm-ok', role: 'status' }, t('restored')));
        this.ctx.navigate('notater/' + back.id);
        await this.loadList();
      } catch (e) {
        this.banner.replaceChildren(el('p', { class: 'm-error', role: 'alert' }, saveErrorText(e, this.ctx.lang)));
      }
    }, { id: 'notes-restore' });
    this.banner.replaceChildren(el('div', { class: 'm-banner', role: 'status' }, t('removed', title), ' ', restore));
    restore.focus();
  }

  async loadSync() {
    const t = this.t;
    try {
      const s = await cmd.sorviNotatSynkStatus();
      if (!this.alive()) return;
      if (!s.innlogget) {
        this.sync.replaceChildren(el('p', { class: 'm-muted' }, t('signedOut')));
        return;
      }
      const box = /** @type {HTMLInputElement} */ (el('input', { type: 'checkbox', id: 'notes-sync-on', checked: s.pa }));
      const line = new StatusLine('notes-sync-line');
      box.addEventListener('change', async () => {
        const changed = await cmd.sorviNotatSettSynk(box.checked).catch(() => false);
        if (!changed) {
          box.checked = !box.checked;
          line.error(t('syncChangeFailed'));
        } else {
          void this.loadSync();
        }
      });
      const when = s.sist ? t('lastSync', formatDateTime(Math.floor(s.sist / 1000), this.ctx.lang)) : t('never');
      this.sync.replaceChildren(el('label', { class: 'n-switch' }, box, ' ', t('sync')),
        el('p', { class: 'm-muted' }, s.pa ? t('syncOn') : t('syncOff'), ' ', s.pa ? when : ''),
        s.feil ? el('p', { class: 'm-error' }, t('syncFailed', t(/** @type {any} */ (s.feil)) || s.feil)) : '', line.node);
    } catch (e) {
      this.sync.replaceChildren(el('p', { class: 'm-error' }, errorText(e)));
    }
  }
}

/** @type {Notes | null} */
let current = null;

export default {
  /** @param {HTMLElement} section @param {ViewContext} ctx */
  async mount(section, ctx) {
    const n = new Notes(section, ctx);
    current = n;
    section.append(n.banner, el('div', { class: 'n-layout' }, n.listBox, n.editorBox), n.sync);
    ctx.on('sorvi-notater', () => { void n.loadList(); if (n.open) void n.show(n.open.id); });
    await n.loadList();
    await n.show(ctx.path);
    void n.loadSync();
    cmd.sorviNotatSynk().then((changed) => { if (changed && n.alive()) void n.loadList(); }, () => {});
  },
  /** @param {string} path */
  update(path) {
    if (current) void current.show(path);
  },
  unmount() {
    if (current) void current.flush();
    current = null;
  },
};
