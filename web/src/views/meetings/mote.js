// One meeting («#/mote/<id>», or «#/mote/<id>/<line id>» to open a line of
// its transcript): the title, participants and folder (editable), its
// state, the minutes in their blocks with the reading time and links from
// each item to the line it rests on, the copies, the thumbs, the user's own
// notes, the speakers (renamed here) and the transcript, windowed and read
// from the program a page at a time as it comes near the visible part.
import * as cmd from '/src/bindings/commands.js';
import { button, el, emptyState, errorLine, errorText, StatusLine } from '../../lib/dom.js';
import { fileSrc } from '../../lib/events.js';
import { answers, keepFocus } from '../../lib/focus.js';
import { bilingual, texts } from '../../lib/i18n.js';
import { ChunkedList } from '../../lib/chunked_list.js';
import { keepAtEnd, pagedTop } from '../../lib/paging.js';
import {
  canRetry, codeText, copyText, defaultSpeakerName, failedText, LABELS, lengthText, meetingTitle, speakerName, startText, stateOf, updateMeeting, present, Mounting,
} from './shared.js';

/** @typedef {import('../../frame.js').ViewContext} ViewContext */
/** @typedef {import('/src/bindings/commands.js').MoteDetalj} MoteDetalj */
/** @typedef {import('/src/bindings/commands.js').Linje} Linje */
/** @typedef {import('/src/bindings/commands.js').Replikk} Replikk */
/** @typedef {import('/src/bindings/commands.js').Mappe} Mappe */

const NOTES_CHARS = 200000;
// Transcript lines per page read from the program: one chunk of the list.
const PAGE = 60;

const T = bilingual({
  notFound: ['Fant ikke møtet', 'The meeting was not found'],
  notFoundHelp: ['Det kan være slettet.', 'It may have been deleted.'], back: ['Til møtene', 'To the meetings'],
  title: ['Tittel', 'Title'],
  people: ['Deltakere', 'Participants'], folder: ['Mappe', 'Folder'], noFolder: ['Ingen mappe', 'No folder'],
  teamFolder: ['{0} (team)', '{0} (team)'], saved: ['Lagret', 'Saved'],
  copyMarkdown: ['Kopier som Markdown', 'Copy as Markdown'], copyMinutes: ['Kopier referatet', 'Copy the minutes'],
  copied: ['Kopiert.', 'Copied.'], retry: ['Prøv igjen', 'Try again'],
  retried: ['Møtet står i kø igjen.', 'The meeting is queued again.'], delete: ['Slett møtet', 'Delete the meeting'],
  confirmDelete: ['Slette «{0}» med lyd, transkripsjon, referat og notater? Det kan ikke angres.',
    'Delete «{0}» with its audio, transcript, minutes and notes? This cannot be undone.'],
  yesDelete: ['Ja, slett møtet', 'Yes, delete the meeting'], cancel: ['Avbryt', 'Cancel'],
  deleted: ['«{0}» er slettet.', '«{0}» is deleted.'], minutes: ['Referat', 'Minutes'],
  readTime: ['{0} min å lese', '{0} min read'], noMinutes: ['Ikke noe referat ennå.', 'No minutes yet.'],
  otherLanguage: ['Referatet lages for møter på norsk, og dette møtet ser ut til å være på et annet språk: beslutninger og oppgaver kan mangle eller stå blant hovedpunktene.',
    'The minutes are made for meetings in Norwegian, and this meeting seems to be in another language: decisions and tasks may be missing or stand among the main points.'],
  noMinutesBusy: ['Referatet lages når transkripsjonen er ferdig.', 'The minutes are made once the transcript is done.'],
  emptyMinutes: ['Vokra fant ikke noe å ta med i referatet: ingen beslutninger, oppgaver eller åpne spørsmål.',
    'Vokra found nothing to put in the minutes: no decisions, tasks or open questions.'],
  writtenBy: ['Skrevet av {0}', 'Written by {0}'], local: ['Vokra på denne maskinen', 'Vokra on this machine'],
  cloud: ['Vokra Sky', 'Vokra Cloud'],
  toLine: ['Til linjen {0} i transkripsjonen', 'To line {0} of the transcript'], noOwner: ['Ingen', 'Nobody'],
  due: ['frist {0}', 'due {0}'],
  good: ['Bra referat', 'Good minutes'], bad: ['Dårlig referat', 'Poor minutes'],
  why: ['Hva var galt?', 'What was wrong?'], thanks: ['Takk for tilbakemeldingen.', 'Thanks for the feedback.'],
  mangler_noe: ['Det mangler noe', 'Something is missing'], feil_fakta: ['Feil fakta', 'Wrong facts'],
  feil_navn: ['Feil navn', 'Wrong names'], for_langt: ['For langt', 'Too long'],
  feedback: ['Var referatet nyttig?', 'Were the minutes useful?'], notes: ['Notater', 'Notes'],
  notesHint: ['Dine egne notater. De lagres når du går ut av feltet.',
    'Your own notes. They are saved when you leave the field.'],
  saveNotes: ['Lagre notatene', 'Save the notes'],
  notesCut: ['Notatene er lengre enn 200 000 tegn: bare de første 200 000 blir lagret.',
    'The notes are longer than 200,000 characters: only the first 200,000 are saved.'],
  speakers: ['Talere', 'Speakers'], speakerName: ['Navn på {0}', 'Name of {0}'], rename: ['Gi navn', 'Name'],
  renamed: ['Talerens navn er endret i hele transkripsjonen.', "The speaker's name changed in the whole transcript."],
  transcript: ['Transkripsjon', 'Transcript'], noTranscript: ['Ingen transkripsjon ennå.', 'No transcript yet.'],
  lines: ['{0} linjer', '{0} lines'], line1: ['1 linje', '1 line'],
  when: ['Tidspunkt', 'When'], length: ['Lengde', 'Length'],
  playMic: ['Spill av opptaket', 'Play the recording'],
  playSystem: ['Spill av lyden fra maskinen', "Play the computer's sound"], stop: ['Stopp', 'Stop'],
  playFailed: ['Lyden kunne ikke spilles av: {0}', 'The audio could not be played: {0}'],
});

const REASONS = ['mangler_noe', 'feil_fakta', 'feil_navn', 'for_langt'];

/** @type {Mounting | null} */
let mounted = null;
/** @type {((path: string) => void) | null} */
let follow = null;

const SVG = 'http://www.w3.org/2000/svg';
/** A thumb drawn in lines (an emoji needs a font the desktop may lack); `down` turns it over. @param {boolean} down */
function thumb(down) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '18');
  svg.setAttribute('height', '18');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'm-thumb-icon');
  const shape = document.createElementNS(SVG, 'path');
  shape.setAttribute('d', 'M7 10v11H3V10h4zm2 11h8.5a2 2 0 0 0 2-1.6l1.4-7A2 2 0 0 0 19 10h-5l.8-4.2A1.8 1.8 0 0 0 13 4h-.3L9 9.5V21z');
  // Turned inside the drawing: WebKit ignores a transform on the outer <svg>.
  if (down) shape.setAttribute('transform', 'rotate(180 12 12)');
  svg.append(shape);
  return svg;
}

/** @param {string} path */
function parsePath(path) {
  const [id, sid] = path.split('/');
  return { id: id || '', sid: sid || '' };
}

// The meeting's record and its transcript's first page, and the folders.
/** @param {string} id */
function firstReads(id) {
  return {
    meeting: Promise.all([cmd.sorviMoteGet(id, 0), cmd.sorviMoteTranskript(id, 0, PAGE, null)]),
    lists: Promise.all([cmd.sorviMapperList(), cmd.sorviTeamList().catch(() => null)]),
  };
}

/** @param {HTMLElement} root @param {ViewContext} ctx */
async function mount(root, ctx) {
  const live = mounted = new Mounting();
  /** @type {ChunkedList | null} */
  let transcript = null;
  live.onStop(() => { transcript?.destroy(); follow = null; });
  const lang = ctx.lang;
  const t = texts(T, lang);
  const L = LABELS[lang] || LABELS.nb;
  const scroller = /** @type {HTMLElement} */ (root.closest('.m-main') || document.scrollingElement || document.body);
  const heading = /** @type {HTMLElement} */ (root.querySelector('h2'));
  let { id, sid } = parsePath(ctx.path);
  // A line asked for by the address gets the focus once it is drawn, after
  // the frame has focused the view's heading.
  let focusLine = sid !== '';
  const status = new StatusLine('mote-status');
  const body = el('div', { id: 'mote-innhold' });
  // The player outlives the redraws of the body.
  const audio = /** @type {HTMLAudioElement} */ (el('audio', { preload: 'none', id: 'mote-lyd', class: 'm-visually-hidden' }));
  root.append(status.node, body, audio);
  // The track playing now ('' when none).
  let playing = '';
  audio.addEventListener('ended', () => { playing = ''; draw(); });
  // Page Down, Page Up, Home and End move the page at once (from the page
  // or from nowhere, after a click on its text); a transcript line with the
  // focus hands it on to the first line in sight.
  /** @param {KeyboardEvent} ev */
  const pageKey = (ev) => {
    if (ev.target !== document.body && !scroller.contains(/** @type {Node} */ (ev.target))) return;
    const top = pagedTop(scroller, ev);
    if (top === null) return;
    ev.preventDefault();
    scroller.scrollTo({ top, behavior: 'instant' });
    if (ev.key === 'End') keepAtEnd(scroller);
    const on = /** @type {HTMLElement | null} */ (document.activeElement);
    if (!transcript || !on || !on.matches('#transkript .m-line')) return;
    transcript.update(0);
    const edge = scroller.getBoundingClientRect().top;
    transcript.drawnRows().find((r) => r.getBoundingClientRect().top >= edge)?.focus({ preventScroll: true });
  };
  document.addEventListener('keydown', pageKey);
  live.onStop(() => document.removeEventListener('keydown', pageKey));

  /** @type {MoteDetalj | null} */
  let d = null;
  // The reads of the meeting asked for so far.
  let reading = 0;
  // The transcript's pages read so far (by page number), the pages asked
  // for, and the number of lines in the whole transcript.
  let lineStore = newStore(0);
  /** @type {Mappe[]} */
  let folders = [];
  /** @type {any[]} */
  let teamFolders = [];
  let deleting = false;
  // The blocks' status lines outlive a redraw (a change event right after
  // a save must not wipe its «Lagret»).
  const newLines = () => ({
    saved: new StatusLine('mote-lagret'), actions: new StatusLine('mote-handling-status'), feedback: new StatusLine('tilbakemelding-status'),
    notes: new StatusLine('mote-notater-status'), speakers: new StatusLine('talere-status'),
  });
  let lines = newLines();
  // «Slett møtet» asked and not yet answered: a redraw asks again.
  let confirming = false;

  /** @param {number} total @returns {{ total: number, pages: Map<number, Replikk[]>, asked: Set<number> }} */
  function newStore(total) {
    return { total, pages: new Map(), asked: new Set() };
  }

  /** @param {number} i */
  function lineAt(i) { return lineStore.pages.get(Math.floor(i / PAGE))?.[i % PAGE]; }

  /** Reads page `p` of the transcript once; the list draws it when it comes. @param {number} p */
  function fetchPage(p) {
    const store = lineStore;
    if (store.asked.has(p) || p * PAGE >= store.total) return;
    store.asked.add(p);
    cmd.sorviMoteTranskript(id, p * PAGE, PAGE, null).then((page) => {
      if (!live.alive || store !== lineStore || !page) return;
      store.pages.set(p, page.linjer);
      transcript?.schedule();
    }, () => { store.asked.delete(p); });
  }

  /** @param {Promise<[MoteDetalj | null, import('/src/bindings/commands.js').TranskriptSide | null]>} [asked] */
  async function load(asked) {
    // Only the newest read is drawn: the answer of a read that another has
    // followed (another meeting's page asked for meanwhile, a change's
    // event) may come last and would put an older page over it.
    const mine = ++reading;
    /** @type {MoteDetalj | null} */
    let got = null;
    /** @type {import('/src/bindings/commands.js').TranskriptSide | null} */
    let first = null;
    try {
      // The record without its transcript, and the transcript's first page.
      [got, first] = await (asked ?? Promise.all([cmd.sorviMoteGet(id, 0), cmd.sorviMoteTranskript(id, 0, PAGE, null)]));
    } catch (e) {
      if (live.alive && mine === reading) body.replaceChildren(errorLine(e, 'mote-feil'));
      return false;
    }
    if (!live.alive || mine !== reading) return false;
    d = got;
    lineStore = newStore(first ? first.i_alt : 0);
    if (first) {
      lineStore.pages.set(0, first.linjer);
      lineStore.asked.add(0);
    }
    if (!d) {
      heading.textContent = t('notFound');
      body.replaceChildren(emptyState(t('notFound'), t('notFoundHelp'), el('a', { href: '#/moter' }, t('back'))));
      return false;
    }
    return true;
  }

  /** Plays a track of the meeting, or stops it when it plays. @param {string} track */
  async function play(track) {
    audio.pause();
    if (playing === track) {
      playing = '';
      draw();
      return;
    }
    playing = track;
    draw();
    try {
      audio.src = fileSrc(track);
      await audio.play();
    } catch (e) {
      playing = '';
      draw();
      lines.actions.error(t('playFailed', errorText(e)));
    }
  }

  function draw() {
    if (!d || !live.alive) return;
    const detail = d;
    const meta = detail.meta;
    heading.textContent = meetingTitle(meta, lang);
    transcript?.destroy();
    transcript = null;
    // The control the user is on keeps the focus across the redraw.
    keepFocus(body, () => body.replaceChildren(
      facts(detail), actions(detail), minutesBlock(detail), notesBlock(detail), speakersBlock(detail), transcriptBlock(detail)));
    (/** @type {ChunkedList | null} */ (transcript))?.update();
    if (sid) void openLine(sid, false);
    if (sid && focusLine) {
      focusLine = false;
      setTimeout(() => { if (live.alive && d === detail) void openLine(sid); }, 0);
    }
    // The window's title names the meeting, with the frame that first shows it.
    ctx.title(meetingTitle(meta, lang));
  }

  /** @param {MoteDetalj} detail */
  function facts(detail) {
    const meta = detail.meta;
    const s = /** @type {any} */ (meta.status);
    const state = stateOf(meta.status, lang);
    const title = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'mote-tittel', value: meta.tittel, maxlength: 120 }));
    const people = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'mote-deltakere', rows: 2 }));
    people.value = meta.deltakere || '';
    const folder = /** @type {HTMLSelectElement} */ (el('select', { id: 'mote-mappe' },
      el('option', { value: '' }, t('noFolder')),
      ...[...folders].sort((a, b) => a.navn.localeCompare(b.navn)).map((f) => el('option', { value: f.id }, f.navn)),
      ...teamFolders.filter((f) => f.rolle === 'skriv').map((f) => el('option', { value: f.id }, t('teamFolder', f.navn)))));
    folder.value = meta.mappe || '';
    const saved = lines.saved;
    const change = async (/** @type {{ tittel?: string, deltakere?: string, mappe?: string }} */ endring, /** @type {() => void} */ undo) => {
      try {
        const m = await updateMeeting(id, endring);
        detail.meta = m;
        heading.textContent = m.tittel;
        saved.ok(t('saved'));
      } catch (e) {
        saved.error(codeText(e, lang));
        undo();
      }
    };
    title.addEventListener('change', () => change({ tittel: title.value }, () => { title.value = detail.meta.tittel; }));
    people.addEventListener('change', () => change({ deltakere: people.value }, () => { people.value = detail.meta.deltakere || ''; }));
    folder.addEventListener('change', () => change({ mappe: folder.value }, () => { folder.value = detail.meta.mappe || ''; }));
    return el('section', { class: 'm-section m-meeting-facts', 'aria-label': t('title') },
      el('p', { class: 'm-facts-line' },
        el('span', { title: t('when') }, startText(meta.startet, lang)),
        s.steg === 'tar_opp' ? null : el('span', { title: t('length') }, ' · ' + lengthText(meta.varighet_s, lang)),
        ' ', el('span', { class: 'm-state m-state-' + state.kind, id: 'mote-tilstand' }, state.text)),
      s.steg === 'feilet' ? el('p', { class: 'm-error', id: 'mote-feilkode' }, failedText(s.feil, lang, lineStore.total > 0, (detail.lyd || []).length > 0)) : null,
      s.steg === 'tar_opp' ? el('p', {}, el('a', { href: '#/opptak' }, lang === 'en' ? 'Show the recording' : 'Vis opptaket')) : null,
      el('div', { class: 'm-field' }, el('label', { for: 'mote-tittel' }, t('title')), title),
      el('div', { class: 'm-field' }, el('label', { for: 'mote-deltakere' }, t('people')), people),
      el('div', { class: 'm-field' }, el('label', { for: 'mote-mappe' }, t('folder')), folder),
      saved.node);
  }

  /** @param {MoteDetalj} detail */
  function actions(detail) {
    const line = lines.actions;
    const bar = el('div', { class: 'm-actions', id: 'mote-handlinger' });
    const copy = async (/** @type {string} */ text) => {
      try {
        await copyText(text);
        line.ok(t('copied'));
      } catch (e) {
        line.error(e);
      }
    };
    const draw = () => keepFocus(bar, () => bar.replaceChildren(...present(
      ...(detail.lyd || []).map((track) => {
        const system = track.endsWith('/system.wav');
        return button(playing === track ? t('stop') : t(system ? 'playSystem' : 'playMic'), () => { void play(track); },
          { id: system ? 'mote-spill-system' : 'mote-spill', class: 'm-quiet' });
      }),
      // Only a meeting with words in it has anything to copy.
      lineStore.total || detail.referat ? button(t('copyMarkdown'), async () => {
        try {
          await copy((await cmd.sorviMoteMarkdown(id)) ?? '');
        } catch (e) {
          line.error(e);
        }
      }, { id: 'kopier-markdown' }) : null,
      detail.kopi ? button(t('copyMinutes'), () => copy(detail.kopi), { id: 'kopier-referat', class: 'm-quiet' }) : null,
      canRetry(detail.meta.status, (detail.lyd || []).length > 0) ? button(t('retry'), async () => {
        try {
          await cmd.sorviMoteRetry(id);
          line.ok(t('retried'));
        } catch (e) {
          line.error(codeText(e, lang));
        }
      }, { id: 'mote-prov-igjen', class: 'm-quiet' }) : null,
      button(t('delete'), () => confirm(), { id: 'mote-slett', class: 'm-quiet' }))));
    const cancel = () => {
      confirming = false;
      draw();
    };
    // Asked with the focus on «Avbryt», which stands in the place of «Slett
    // møtet»; Escape answers no.
    const confirm = () => {
      confirming = true;
      const { yes, no } = answers({ yes: t('yesDelete'), no: t('cancel'), asker: 'mote-slett', onNo: cancel, onYes: async () => {
        deleting = true;
        yes.setAttribute('disabled', '');
        try {
          await cmd.sorviMoteDelete(id);
          status.ok(t('deleted', detail.meta.tittel));
          transcript?.destroy();
          transcript = null;
          body.replaceChildren(el('p', {}, el('a', { href: '#/moter', id: 'til-moter' }, t('back'))));
        } catch (e) {
          deleting = false;
          confirming = false;
          line.error(codeText(e, lang));
          draw();
        }
      }, yesAttrs: { id: 'mote-slett-ja' }, noAttrs: { id: 'mote-slett-nei' } });
      keepFocus(bar, () => bar.replaceChildren(el('span', { role: 'alert' }, t('confirmDelete', detail.meta.tittel)), yes, no));
    };
    if (confirming) confirm();
    else draw();
    return el('div', {}, bar, line.node);
  }

  /** A link from a minutes item to its transcript line. @param {string} seg @param {string} tid */
  function lineLink(seg, tid) {
    if (!seg) return null;
    return el('a', {
      href: `#/mote/${encodeURIComponent(id)}/${encodeURIComponent(seg)}`, class: 'm-line-link',
      'aria-label': t('toLine', tid || seg), dataset: { sid: seg },
    }, tid || seg);
  }

  /** @param {Linje} l @param {string} marker */
  function bullet(l, marker) {
    const before = l.tidligere ? l.tidligere.trim().replace(/^(først|før|tidligere|opprinnelig):?\s+(?=\S)/iu, '') : '';
    return el('li', { class: l.beslutning ? 'm-decision' : '' },
      marker ? el('span', { class: 'm-mark', 'aria-hidden': 'true' }, marker) : null,
      el('span', {}, l.tekst), ' ', lineLink(l.kilde_segment, l.tid),
      before || l.under.length ? el('ul', {},
        before ? el('li', { class: 'm-before' }, `${L.before}: ${before}`) : null,
        ...l.under.map((u) => el('li', {}, u))) : null);
  }

  /** @param {string} key @param {string} title @param {Array<HTMLElement | null>} items */
  function block(key, title, items) {
    return el('section', { class: 'm-minutes-block', id: 'referat-' + key, 'aria-labelledby': 'referat-' + key + '-tittel' },
      el('h4', { id: 'referat-' + key + '-tittel' }, title), el('ul', {}, ...items));
  }

  /** @param {MoteDetalj} detail */
  function minutesBlock(detail) {
    const r = detail.referat;
    const s = /** @type {any} */ (detail.meta.status);
    const section = el('section', { class: 'm-section m-minutes', id: 'referat', 'aria-labelledby': 'referat-tittel' },
      el('h3', { id: 'referat-tittel' }, t('minutes')));
    // The minutes' prompts and patterns are Norwegian.
    if (detail.annet_sprak) section.append(el('p', { class: 'm-muted', id: 'referat-sprak' }, t('otherLanguage')));
    if (!r) {
      section.append(el('p', { class: 'm-muted' }, ['i_ko', 'skriver', 'lager_referat', 'tar_opp'].includes(s.steg) ? t('noMinutesBusy') : t('noMinutes')));
      return section;
    }
    section.append(el('p', { class: 'm-muted', id: 'lesetid' }, t('readTime', detail.lesetid_min),
      r.motor ? ' · ' + t('writtenBy', r.motor === 'claude' ? t('cloud') : t('local')) : ''));
    const short = (r.kort || r.tldr || '').trim();
    if (short) section.append(el('section', { class: 'm-minutes-block', id: 'referat-kort', 'aria-labelledby': 'referat-kort-tittel' },
      el('h4', { id: 'referat-kort-tittel' }, L.short), el('p', {}, short)));
    if (r.besluttet?.length) section.append(block('besluttet', L.decisions, r.besluttet.map((l) => bullet(l, '✓'))));
    if (r.neste_steg?.length) section.append(block('oppgaver', L.tasks, r.neste_steg.map((st) => el('li', {},
      el('strong', {}, st.hvem || t('noOwner')), ': ', st.tekst, st.frist ? ` (${t('due', st.frist)})` : '', ' ',
      lineLink(st.kilde_segment, st.tid)))));
    if (r.apne?.length) section.append(block('apne', L.open, r.apne.map((l) => bullet(l, ''))));
    (r.seksjoner || []).forEach((sek, i) => {
      const title = sek.tittel === 'Hovedpunkter' ? L.main : sek.tittel === 'Annet' ? L.other : sek.tittel;
      if (sek.punkter.length) section.append(block('seksjon-' + i, title, sek.punkter.map((l) => bullet(l, ''))));
    });
    // Minutes with nothing in them say so rather than show an empty card.
    if (!section.querySelector('.m-minutes-block')) section.append(el('p', { id: 'referat-tomt' }, t('emptyMinutes')));
    section.append(feedbackBlock(detail));
    return section;
  }

  /** @param {MoteDetalj} detail */
  function feedbackBlock(detail) {
    const line = lines.feedback;
    const fb = detail.tilbakemelding;
    const up = el('button', { type: 'button', id: 'tommel-opp', class: 'm-thumb', 'aria-label': t('good'), 'aria-pressed': fb?.verdi === 'opp' ? 'true' : 'false' }, thumb(false));
    const down = el('button', { type: 'button', id: 'tommel-ned', class: 'm-thumb', 'aria-label': t('bad'), 'aria-pressed': fb?.verdi === 'ned' ? 'true' : 'false' }, thumb(true));
    const reasons = el('fieldset', { class: 'm-reasons', id: 'grunner', hidden: fb?.verdi !== 'ned' },
      el('legend', {}, t('why')),
      ...REASONS.map((g) => el('label', {}, el('input', { type: 'radio', name: 'grunn', value: g, checked: fb?.grunn === g }), ' ', t(/** @type {any} */ (g)))));
    const send = async (/** @type {'opp' | 'ned'} */ verdi, /** @type {string | null} */ grunn) => {
      try {
        const saved = await cmd.sorviMoteTilbakemelding(id, verdi, grunn);
        up.setAttribute('aria-pressed', saved.verdi === 'opp' ? 'true' : 'false');
        down.setAttribute('aria-pressed', saved.verdi === 'ned' ? 'true' : 'false');
        reasons.hidden = saved.verdi !== 'ned';
        line.ok(t('thanks'));
      } catch (e) {
        line.error(codeText(e, lang));
      }
    };
    up.addEventListener('click', () => send('opp', null));
    down.addEventListener('click', () => send('ned', null));
    reasons.addEventListener('change', (ev) => {
      const v = /** @type {HTMLInputElement} */ (ev.target).value;
      void send('ned', v);
    });
    return el('div', { class: 'm-feedback', role: 'group', 'aria-label': t('feedback') },
      el('span', {}, t('feedback')), up, down, reasons, line.node);
  }

  /** @param {MoteDetalj} detail */
  function notesBlock(detail) {
    const area = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'mote-notater', rows: 6, 'aria-describedby': 'mote-notater-hjelp' }));
    area.value = detail.notater;
    const line = lines.notes;
    let stored = detail.notater;
    const save = async () => {
      if (area.value === stored) return;
      const text = area.value;
      try {
        await updateMeeting(id, { notater: text });
        stored = text;
        if ([...text].length > NOTES_CHARS) line.note(t('notesCut'));
        else line.ok(t('saved'));
      } catch (e) {
        line.error(codeText(e, lang));
      }
    };
    area.addEventListener('blur', save);
    return el('section', { class: 'm-section', 'aria-labelledby': 'mote-notater-tittel' },
      el('h3', { id: 'mote-notater-tittel' }, t('notes')),
      el('p', { class: 'm-hint', id: 'mote-notater-hjelp' }, t('notesHint')),
      el('label', { for: 'mote-notater', class: 'm-visually-hidden' }, t('notes')), area,
      el('div', { class: 'm-actions' }, button(t('saveNotes'), save, { id: 'lagre-notater', class: 'm-quiet' })), line.node);
  }

  /** @param {MoteDetalj} detail */
  function speakersBlock(detail) {
    const line = lines.speakers;
    const list = el('ul', { class: 'm-speakers', id: 'talere' });
    for (const sp of detail.talere) {
      const fallback = defaultSpeakerName(sp.id, lang);
      const input = /** @type {HTMLInputElement} */ (el('input', {
        type: 'text', value: sp.navn, placeholder: fallback, maxlength: 200, 'aria-label': t('speakerName', speakerName(sp.id, detail.talere, lang)),
      }));
      const form = el('form', { class: 'm-inline-form', dataset: { taler: sp.id } },
        el('span', { class: 'm-speaker-chip', style: `--spk: var(--m-spk-${sp.farge})`, 'aria-hidden': 'true' }), input,
        el('button', { type: 'submit', class: 'm-quiet' }, t('rename')));
      form.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        try {
          await cmd.sorviMoteTalerNavn(id, sp.id, input.value);
          if (await load()) {
            draw();
            line.ok(t('renamed'));
            const again = /** @type {HTMLElement | null} */ (body.querySelector(`#talere [data-taler="${CSS.escape(sp.id)}"] input`));
            again?.focus();
          }
        } catch (e) {
          line.error(codeText(e, lang));
        }
      });
      list.append(el('li', {}, form));
    }
    if (!detail.talere.length) return el('span', { hidden: true, id: 'talere' });
    return el('section', { class: 'm-section', 'aria-labelledby': 'talere-tittel' },
      el('h3', { id: 'talere-tittel' }, t('speakers')), list, line.node);
  }

  /** @param {MoteDetalj} detail */
  function transcriptBlock(detail) {
    const count = lineStore.total;
    const section = el('section', { class: 'm-section m-transcript', id: 'transkripsjon', 'aria-labelledby': 'transkripsjon-tittel' },
      el('h3', { id: 'transkripsjon-tittel' }, t('transcript')));
    if (!count) {
      section.append(el('p', { class: 'm-muted' }, t('noTranscript')));
      return section;
    }
    section.append(el('p', { class: 'm-muted', id: 'linjer-antall' }, count === 1 ? t('line1') : t('lines', count)));
    const colour = new Map(detail.talere.map((s) => [s.id, s.farge]));
    const names = new Map(detail.talere.map((s) => [s.id, speakerName(s.id, detail.talere, lang)]));
    transcript = new ChunkedList({
      scroller, count, chunk: PAGE, estimate: 30, id: 'transkript', label: t('transcript'), className: 'm-lines',
      // A chunk is drawn once its page is read; the page after it is read ahead.
      ready: (c) => {
        fetchPage(c + 1);
        return lineStore.pages.has(c);
      },
      need: (c) => fetchPage(c),
      row: (i) => {
        const r = /** @type {Replikk} */ (lineAt(i));
        const who = r.taler ? names.get(r.taler) || defaultSpeakerName(r.taler, lang) : '';
        // The open line keeps its mark when its chunk is drawn again.
        return el('div', { class: r.sid === sid ? 'm-line m-line-open' : 'm-line', id: 'linje-' + r.sid, tabindex: '-1', dataset: { sid: r.sid, taler: r.taler } },
          el('span', { class: 'm-line-time' }, r.tid),
          who ? el('span', { class: 'm-line-speaker', style: `--spk: var(--m-spk-${colour.get(r.taler) ?? 1})` }, who) : null,
          el('span', { class: who ? 'm-line-text' : 'm-line-text m-line-text-wide' }, r.tekst));
      },
    });
    section.append(transcript.node);
    return section;
  }

  /** @param {string} seg @param {boolean} focus */
  async function openLine(seg, focus = true) {
    if (!d || !transcript) return;
    let i = -1;
    for (const [p, lines] of lineStore.pages) {
      const at = lines.findIndex((r) => r.sid === seg);
      if (at >= 0) i = p * PAGE + at;
    }
    if (i < 0) {
      // A line on a page not read yet: the program finds its page.
      const store = lineStore, list = transcript;
      const page = await cmd.sorviMoteTranskript(id, 0, PAGE, seg).catch(() => null);
      if (!live.alive || store !== lineStore || list !== transcript || !page) return;
      const at = page.linjer.findIndex((r) => r.sid === seg);
      if (at < 0) return;
      store.pages.set(page.fra / PAGE, page.linjer);
      store.asked.add(page.fra / PAGE);
      i = page.fra + at;
    }
    const row = transcript.reveal(i);
    for (const x of transcript.drawnRows()) x.classList.toggle('m-line-open', x === row);
    if (row && focus) row.focus({ preventScroll: true });
  }

  follow = (path) => {
    const p = parsePath(path);
    if (p.id !== id) {
      id = p.id;
      sid = p.sid;
      lines = newLines();
      confirming = false;
      focusLine = sid !== '';
      void (async () => {
        if (await load()) draw();
      })();
      return;
    }
    sid = p.sid;
    if (sid) void openLine(sid);
  };

  ctx.on('sorvi-mote', async (m) => {
    if (!m || m.id !== id || deleting) return;
    // Edits typed here are not redrawn under the user's hands.
    const typing = document.activeElement && body.contains(document.activeElement) &&
      ['INPUT', 'TEXTAREA', 'SELECT'].includes(document.activeElement.tagName);
    if (typing && d && JSON.stringify(/** @type {any} */ (d.meta).status) === JSON.stringify(m.status)) return;
    if (await load()) draw();
  });

  // The folders and the meeting are read at once (asked while the frame
  // read the settings); the page is drawn when both are in.
  const firstId = id;
  const reads = ctx.early ? /** @type {ReturnType<typeof firstReads>} */ (await ctx.early) : firstReads(id);
  // Another meeting asked for meanwhile has its own read on its way.
  const loaded = id === firstId ? load(reads.meeting) : Promise.resolve(false);
  try {
    const [fs, team] = await reads.lists;
    folders = fs;
    teamFolders = team ? team.mapper : [];
  } catch {
    folders = [];
  }
  if (await loaded) draw();
}

/** @param {string} path */
function update(path) {
  follow?.(path);
}

function unmount() {
  mounted?.stop();
  mounted = null;
}

export default {
  /** @param {string} path */
  prefetch: (path) => {
    const reads = firstReads(parsePath(path).id);
    // Unheard when the view is left first: each read's own refusal is kept for the mount.
    reads.meeting.catch(() => {});
    reads.lists.catch(() => {});
    return Promise.resolve(reads);
  },
  mount,
  update,
  unmount,
};
