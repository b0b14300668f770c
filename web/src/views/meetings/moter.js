// «Møter»: the stored meetings, newest first, with their folders (made,
// renamed, deleted, a meeting moved into one), each meeting's date, length,
// participants and state, kept up to date by the meeting events; what this
// machine can do for meetings; and the way to a new meeting.
import * as cmd from '/src/bindings/commands.js';
import { button, el, emptyState, errorLine, StatusLine } from '../../lib/dom.js';
import { answers, keepFocus } from '../../lib/focus.js';
import { bilingual, texts } from '../../lib/i18n.js';
import { WindowedList } from '../../lib/windowed.js';
import { canRetry, codeText, failedRowText, lengthText, meetingTitle, participants, shortStart, stateOf, updateMeeting, present } from './shared.js';

/** @typedef {import('../../frame.js').ViewContext} ViewContext */
/** @typedef {import('/src/bindings/commands.js').MoteMeta} MoteMeta */
/** @typedef {import('/src/bindings/commands.js').Mappe} Mappe */
/** @typedef {import('/src/bindings/commands.js').MoteInfo} MoteInfo */

const FOLDER_NAME_CHARS = 40;
const ROW_HEIGHT = 66;

const T = bilingual({
  newMeeting: ['Nytt møte', 'New meeting'], recordingNow: ['Et møte tas opp nå.', 'A meeting is being recorded.'],
  showRecording: ['Vis opptaket', 'Show the recording'],
  card: ['Hva denne maskinen kan', 'What this machine can do'],
  systemOn: ['Lyden fra høyttalerne tas opp sammen med mikrofonen.',
    'The sound from the speakers is recorded along with the microphone.'],
  systemOff: ['Bare mikrofonen tas opp: ingen lydutgang ble funnet.',
    'Only the microphone is recorded: no sound output was found.'],
  modelReady: ['Referatmodellen er klar: referatene lages på denne maskinen.',
    'The minutes model is ready: minutes are made on this machine.'],
  modelLoading: ['Referatmodellen lastes ned ({0} GB).', 'The minutes model is downloading ({0} GB).'],
  modelMissing: ['Referatmodellen er ikke lastet ned ({0} GB).', 'The minutes model is not downloaded ({0} GB).'],
  download: ['Last ned referatmodellen', 'Download the minutes model'],
  keepAudio: ['Lyden beholdes etter referatet.', 'The audio is kept after the minutes.'],
  dropAudio: ['Lyden slettes når referatet er laget.', 'The audio is deleted once the minutes are made.'],
  speakersOn: ['Talerne skilles fra hverandre.', 'The speakers are told apart.'],
  speakersOff: ['Talerne skilles ikke fra hverandre.', 'The speakers are not told apart.'],
  speakersLater: ['Talerne skilles fra hverandre når talermodellene er lastet ned. Det gjøres ved neste møte.',
    'The speakers are told apart once the speaker models are downloaded, which is done at the next meeting.'],
  speakersNoSystem: ['Talerne skilles ikke fra hverandre: det trengs lyden fra høyttalerne.',
    'The speakers are not told apart: that needs the sound from the speakers.'],
  folders: ['Mapper', 'Folders'], all: ['Alle møter', 'All meetings'], newFolder: ['Ny mappe', 'New folder'],
  folderName: ['Navn på mappen', 'Folder name'], make: ['Lag mappe', 'Make folder'],
  rename: ['Gi nytt navn', 'Rename'], renameTo: ['Nytt navn på {0}', 'New name for {0}'], save: ['Lagre', 'Save'],
  cancel: ['Avbryt', 'Cancel'], deleteFolder: ['Slett mappen', 'Delete the folder'],
  confirmDelete: ['Slette mappen «{0}»? Møtene i den blir liggende, uten mappe.',
    'Delete the folder «{0}»? Its meetings stay, without a folder.'],
  yesDelete: ['Ja, slett mappen', 'Yes, delete the folder'],
  made: ['Mappen «{0}» er laget.', 'The folder «{0}» was made.'],
  exists: ['Mappen «{0}» fantes fra før.', 'The folder «{0}» already existed.'],
  renamed: ['Mappen heter nå «{0}».', 'The folder is now called «{0}».'],
  deleted: ['Mappen er slettet. Møtene i den har ingen mappe nå.', 'The folder is deleted. Its meetings have no folder now.'],
  cut: ['Navnet ble kortet ned til {0} tegn: «{1}».', 'The name was shortened to {0} characters: «{1}».'],
  list: ['Møter', 'Meetings'], none: ['Ingen møter ennå', 'No meetings yet'],
  noneHelp: ['Start et møte, så kommer det her med transkripsjon og referat.',
    'Start a meeting and it comes here with its transcript and minutes.'],
  noneInFolder: ['Ingen møter i denne mappen', 'No meetings in this folder'],
  moveTo: ['Mappe for {0}', 'Folder of {0}'], noFolder: ['Ingen mappe', 'No folder'],
  retry: ['Prøv igjen', 'Try again'],
  retried: ['Møtet står i kø igjen.', 'The meeting is queued again.'], count: ['{0} møter', '{0} meetings'],
  count1: ['1 møte', '1 meeting'], moved: ['«{0}» ligger nå i {1}.', '«{0}» is now in {1}.'],
  movedOut: ['«{0}» ligger ikke i noen mappe nå.', '«{0}» is in no folder now.'],
  participants: ['Deltakere: {0}', 'Participants: {0}'], length: ['Lengde', 'Length'],
});

/** Whitespace collapsed and cut to 40 characters, as the folder commands do. @param {string} name */
function cleanedName(name) {
  return [...name.trim().split(/\s+/u).join(' ')].slice(0, FOLDER_NAME_CHARS).join('');
}


/** @param {HTMLElement} root @param {ViewContext} c */
async function mount(root, c) {
  /** @type {WindowedList<MoteMeta> | null} */
  let list = null;
  const lang = c.lang;
  const t = texts(T, lang);

  /** @type {MoteMeta[]} */
  let meetings = [];
  /** @type {Mappe[]} */
  let folders = [];
  /** @type {string} */
  let chosen = '';  // the folder shown; '' for all
  // The folder whose deletion is asked, and the one being renamed.
  let asking = '';
  let renaming = '';
  // A row is drawn anew when its meeting or the folder list changed.
  /** @type {Map<string, number>} */
  const revision = new Map();
  let folderRevision = 0;
  const folderStatus = new StatusLine('moter-mappe-status');
  const listStatus = new StatusLine('moter-status');

  const live = el('div', { id: 'moter-opptak', class: 'm-banner', hidden: true });
  const card = el('section', { class: 'm-section m-meeting-card', id: 'moter-kort', 'aria-labelledby': 'moter-kort-tittel' },
    el('h3', { id: 'moter-kort-tittel' }, t('card')));
  const folderBar = el('ul', { class: 'm-folder-list', id: 'moter-mapper' });
  const folderTools = el('div', { class: 'm-folder-tools' });
  const counter = el('p', { class: 'm-muted', id: 'moter-antall', 'aria-live': 'polite' });
  const listHolder = el('div', { id: 'moter-liste-holder' });

  const newName = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'ny-mappe-navn', 'aria-label': t('folderName'), maxlength: 1000 }));
  const newForm = el('form', { class: 'm-inline-form', id: 'ny-mappe' }, newName, el('button', { type: 'submit' }, t('make')));
  newForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const typed = newName.value;
    try {
      const before = folders.map((f) => f.id);
      const f = await cmd.sorviMappeNy(typed);
      newName.value = '';
      const shortened = cleanedName(typed) !== typed.trim().split(/\s+/u).join(' ');
      if (shortened) folderStatus.note(t('cut', FOLDER_NAME_CHARS, f.navn));
      else folderStatus.ok(before.includes(f.id) ? t('exists', f.navn) : t('made', f.navn));
      if (!folders.some((x) => x.id === f.id)) folders = [...folders, f];
      drawFolders();
    } catch (e) {
      folderStatus.error(codeText(e, lang));
      newName.focus();
    }
  });

  root.append(
    el('div', { class: 'm-actions m-view-actions' }, button(t('newMeeting'), () => c.navigate('opptak'), { id: 'nytt-mote' })),
    live, card,
    el('section', { class: 'm-section', 'aria-labelledby': 'moter-mapper-tittel' },
      el('h3', { id: 'moter-mapper-tittel' }, t('folders')), folderBar, folderTools,
      el('details', { class: 'm-new-folder' }, el('summary', {}, t('newFolder')), newForm), folderStatus.node),
    el('section', { class: 'm-section', 'aria-labelledby': 'moter-liste-tittel' },
      el('h3', { id: 'moter-liste-tittel' }, t('list')), counter, listStatus.node, listHolder));

  function folderName(/** @type {string | null | undefined} */ id) {
    return folders.find((f) => f.id === id)?.navn || '';
  }

  function drawFolders() {
    folderRevision++;
    const sorted = [...folders].sort((a, b) => a.navn.toLowerCase().localeCompare(b.navn.toLowerCase()));
    if (chosen && !folders.some((f) => f.id === chosen)) chosen = '';
    const item = (/** @type {string} */ id, /** @type {string} */ name, /** @type {number} */ n) =>
      el('li', {}, el('button', {
        type: 'button', class: 'm-folder' + (chosen === id ? ' m-chosen' : ''), 'aria-pressed': chosen === id ? 'true' : 'false',
        dataset: { folder: id, focusKey: 'mappe:' + id }, onclick: () => { chosen = id; drawFolders(); drawList(); },
      }, name, el('span', { class: 'm-count' }, String(n))));
    keepFocus(folderBar, () => folderBar.replaceChildren(item('', t('all'), meetings.length),
      ...sorted.map((f) => item(f.id, f.navn, meetings.filter((m) => m.mappe === f.id).length))));
    // A meeting's event redraws the folders: a form or a question open stays.
    const f = folders.find((x) => x.id === chosen);
    if (f && asking === f.id) confirmDelete(f);
    else if (!(f && renaming === f.id && folderTools.contains(document.activeElement))) drawFolderTools();
  }

  function drawFolderTools() {
    asking = '';
    renaming = '';
    const f = folders.find((x) => x.id === chosen);
    if (!f) { folderTools.replaceChildren(); return; }
    keepFocus(folderTools, () => folderTools.replaceChildren(
      button(t('rename'), () => renameForm(f), { id: 'mappe-gi-navn' }),
      button(t('deleteFolder'), () => confirmDelete(f), { id: 'mappe-slett', class: 'm-quiet' })));
  }

  function renameForm(/** @type {Mappe} */ f) {
    // The form stands in the place of «Gi nytt navn»: closed, it gives the focus back to it.
    const place = { dataset: { focusKey: 'mappe-gi-navn' } };
    const input = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'mappe-nytt-navn', value: f.navn, 'aria-label': t('renameTo', f.navn), maxlength: 1000, ...place }));
    const form = el('form', { class: 'm-inline-form' }, input, el('button', { type: 'submit', ...place }, t('save')),
      button(t('cancel'), () => drawFolderTools(), { class: 'm-quiet', ...place }));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      try {
        const typed = input.value;
        const renamed = await cmd.sorviMappeNavn(f.id, typed);
        renaming = '';
        folders = folders.map((x) => (x.id === renamed.id ? renamed : x));
        if (cleanedName(typed) !== typed.trim().split(/\s+/u).join(' ')) folderStatus.note(t('cut', FOLDER_NAME_CHARS, renamed.navn));
        else folderStatus.ok(t('renamed', renamed.navn));
        drawFolders();
        drawList();
      } catch (e) {
        folderStatus.error(codeText(e, lang));
        input.focus();
      }
    });
    folderTools.replaceChildren(form);
    renaming = f.id;
    input.focus();
    input.select();
  }

  // Asked with the focus on «Avbryt», which stands in the place of «Slett
  // mappen»; Escape answers no.
  function confirmDelete(/** @type {Mappe} */ f) {
    asking = f.id;
    const { yes, no } = answers({ yes: t('yesDelete'), no: t('cancel'), asker: 'mappe-slett', onNo: () => drawFolderTools(), onYes: async () => {
      try {
        await cmd.sorviMappeSlett(f.id);
        folders = folders.filter((x) => x.id !== f.id);
        meetings = meetings.map((m) => (m.mappe === f.id ? { ...m, mappe: null } : m));
        chosen = '';
        folderStatus.ok(t('deleted'));
        drawFolders();
        drawList();
      } catch (e) {
        folderStatus.error(codeText(e, lang));
      }
    }, yesAttrs: { id: 'mappe-slett-ja' }, noAttrs: { id: 'mappe-slett-nei' } });
    keepFocus(folderTools, () => folderTools.replaceChildren(el('p', { role: 'alert' }, t('confirmDelete', f.navn)), yes, no));
  }

  function shown() {
    return chosen ? meetings.filter((m) => m.mappe === chosen) : meetings;
  }

  /** @param {MoteMeta} m */
  function row(m) {
    const state = stateOf(m.status, lang);
    const people = participants(m.deltakere);
    const select = /** @type {HTMLSelectElement} */ (el('select', { 'aria-label': t('moveTo', meetingTitle(m, lang)), class: 'm-move' },
      el('option', { value: '' }, t('noFolder')),
      ...[...folders].sort((a, b) => a.navn.localeCompare(b.navn)).map((f) => el('option', { value: f.id, selected: m.mappe === f.id }, f.navn))));
    if (!m.mappe) select.value = '';
    select.addEventListener('change', async () => {
      try {
        const saved = await updateMeeting(m.id, { mappe: select.value });
        upsert(saved);
        listStatus.ok(saved.mappe ? t('moved', saved.tittel, folderName(saved.mappe)) : t('movedOut', saved.tittel));
      } catch (e) {
        listStatus.error(codeText(e, lang));
        select.value = m.mappe || '';
      }
    });
    const s = /** @type {any} */ (m.status);
    const failedLine = s.steg === 'feilet' ? failedRowText(s.feil, lang, !m.lyd_slettet) : '';
    const failed = failedLine ? el('span', { class: 'm-error m-small m-meeting-failed', title: failedLine }, failedLine) : null;
    const retry = canRetry(m.status, !m.lyd_slettet) && s.steg !== 'ferdig'
      ? button(t('retry'), async () => {
        try {
          await cmd.sorviMoteRetry(m.id);
          listStatus.ok(t('retried'));
        } catch (e) {
          listStatus.error(codeText(e, lang));
        }
      }, { class: 'm-quiet m-retry', 'aria-label': `${t('retry')}: ${meetingTitle(m, lang)}` })
      : null;
    return el('div', { class: 'm-meeting-row', dataset: { id: m.id, state: s.steg } },
      el('div', { class: 'm-meeting-main' },
        el('a', { href: '#/mote/' + encodeURIComponent(m.id), class: 'm-meeting-title' }, meetingTitle(m, lang)),
        el('span', { class: 'm-state m-state-' + state.kind }, state.text),
        el('span', { class: 'm-meeting-when' }, shortStart(m.startet, lang)),
        s.steg === 'tar_opp' ? null : el('span', { class: 'm-meeting-length', title: t('length') }, lengthText(m.varighet_s, lang))),
      el('div', { class: 'm-meeting-second' },
        failed || el('span', { class: 'm-meeting-people m-muted' }, people.length ? t('participants', people.join(', ')) : ''),
        el('span', { class: 'm-meeting-tools' }, retry, select)));
  }

  function drawList() {
    const items = shown();
    counter.textContent = items.length === 1 ? t('count1') : t('count', items.length);
    if (!items.length) {
      list = null;
      listHolder.replaceChildren(chosen ? emptyState(t('noneInFolder')) : emptyState(t('none'), t('noneHelp')));
      return;
    }
    if (!list) {
      list = new WindowedList({ rowHeight: ROW_HEIGHT, id: 'moter-liste', label: t('list'), key: (m) => `${m.id}:${revision.get(m.id) || 0}:${folderRevision}`,
        render: (m) => row(m) });
      listHolder.replaceChildren(list.node);
    } else if (!list.node.isConnected) {
      listHolder.replaceChildren(list.node);
    }
    list.setItems(items);
  }

  /** @param {MoteMeta} m */
  function upsert(m) {
    revision.set(m.id, (revision.get(m.id) || 0) + 1);
    const s = /** @type {any} */ (m.status);
    const at = meetings.findIndex((x) => x.id === m.id);
    if (s.steg === 'feilet' && s.feil === 'forkastet') {
      if (at >= 0) meetings.splice(at, 1);
    } else if (at >= 0) {
      meetings[at] = m;
    } else {
      meetings.push(m);
    }
    meetings.sort((a, b) => b.startet - a.startet);
    drawFolders();
    drawList();
    drawLive();
  }

  function drawLive() {
    const rec = meetings.find((m) => /** @type {any} */ (m.status).steg === 'tar_opp');
    live.hidden = !rec;
    if (rec) live.replaceChildren(el('span', {}, t('recordingNow'), ' '), el('a', { href: '#/opptak', id: 'vis-opptak' }, t('showRecording')));
  }

  // One line for the card's outcome: the progress events draw the card
  // again while a download runs, and its failure must land in the line shown.
  const cardStatus = new StatusLine('moter-kort-status');
  async function drawCard() {
    /** @type {MoteInfo} */
    let info;
    try {
      info = await cmd.sorviMoteInfo();
    } catch (e) {
      card.replaceChildren(card.firstChild || '', errorLine(e));
      return;
    }
    const gb = (info.modell_bytes / 1e9).toLocaleString(lang === 'en' ? 'en-GB' : 'nb-NO', { maximumFractionDigits: 1 });
    const lines = [
      info.systemlyd ? t('systemOn') : t('systemOff'),
      info.modell ? t('modelReady') : info.modell_laster ? t('modelLoading', gb) : t('modelMissing', gb),
      info.behold_lyd ? t('keepAudio') : t('dropAudio'),
      t(!info.andre_talere ? 'speakersOff' : !info.systemlyd ? 'speakersNoSystem' : info.talermodeller ? 'speakersOn' : 'speakersLater'),
    ];
    const status = cardStatus;
    const download = !info.modell && !info.modell_laster
      ? button(t('download'), async () => {
        status.clear();
        try {
          await cmd.sorviMoteModellDownload();
        } catch (e) {
          status.error(e);
        }
        await drawCard();
      }, { id: 'last-ned-referatmodell', class: 'm-quiet' })
      : null;
    keepFocus(card, () => card.replaceChildren(...present(/** @type {Node} */ (card.firstChild),
      el('ul', { class: 'm-card-lines' }, ...lines.map((l) => el('li', {}, l))),
      download ? el('div', { class: 'm-actions' }, download) : null, status.node)));
  }

  // The changes told while the lists are read are applied to what the read
  // brings, in turn: an answer given before a change would hide it.
  /** @type {MoteMeta[] | null} */
  let toldMeetings = [];
  /** @type {Mappe[] | null} */
  let toldFolders = null;
  c.on('sorvi-mote', (m) => {
    if (!m || !m.id) return;
    if (toldMeetings) toldMeetings.push(m);
    else upsert(m);
  });
  c.on('sorvi-mapper', (fs) => {
    if (!Array.isArray(fs)) return;
    if (toldMeetings) {
      toldFolders = fs;
      return;
    }
    folders = fs;
    drawFolders();
    drawList();
  });
  c.on('sorvi-dizudiv-download-progress', () => { void drawCard(); });

  try {
    [meetings, folders] = await Promise.all([cmd.sorviMoteList(), cmd.sorviMapperList()]);
  } catch (e) {
    listHolder.replaceChildren(errorLine(e, 'moter-feil'));
  }
  const told = toldMeetings;
  toldMeetings = null;
  if (toldFolders) folders = toldFolders;
  meetings.sort((a, b) => b.startet - a.startet);
  drawFolders();
  drawList();
  drawLive();
  for (const m of told ?? []) upsert(m);
  await drawCard();
}

function unmount() {}

export default {
  mount,
  unmount,
};
