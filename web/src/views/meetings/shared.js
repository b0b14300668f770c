// What the meeting views share: the texts of a meeting's state and of the
// meeting commands' error codes, the minutes' labels, speakers' names and
// colours, times and dates, and copying a text.
import * as cmd from '/src/bindings/commands.js';
import { errorText, inTurn } from '../../lib/dom.js';
import { bilingual } from '../../lib/i18n.js';
import { SAVE_FAILURES } from '../../lib/saving.js';

/** @typedef {import('../../lib/i18n.js').Lang} Lang */
/** @typedef {import('/src/bindings/commands.js').MoteMeta} MoteMeta */
/** @typedef {import('/src/bindings/commands.js').Status} Status */
/** @typedef {import('/src/bindings/commands.js').Taler} Taler */

/** The minutes' labels of the page language (the ones the copies use). */
export const LABELS = bilingual({
  short: ['Kort fortalt', 'In short'], decisions: ['Beslutninger', 'Decisions'], tasks: ['Oppgaver', 'Tasks'],
  open: ['Åpne spørsmål', 'Open questions'],
  main: ['Hovedpunkter', 'Main points'], other: ['Annet', 'Other'], before: ['Før', 'Before'],
  participants: ['Deltakere', 'Participants'], notes: ['Notater', 'Notes'],
  transcript: ['Transkripsjon', 'Transcript'],
});

const STATE = bilingual({
  tar_opp: ['Tar opp', 'Recording'], i_ko: ['Venter', 'Waiting'], skriver: ['Transkriberer', 'Transcribing'],
  skriver_n: ['Transkriberer ({0} %)', 'Transcribing ({0} %)'],
  lager_referat: ['Lager referat', 'Summing up'], ferdig: ['Ferdig', 'Done'], feilet: ['Feilet', 'Failed'],
  venter_nett: ['Venter på nett', 'Waiting for the network'],
  venter_konto: ['Venter på innlogging', 'Waiting for a sign-in'], venter: ['Venter', 'Waiting'],
});

/** Why a meeting failed (`feil` of its state), as a line. */
const FAILED = bilingual({
  ingen_modell: ['Referatmodellen er ikke lastet ned, så møtet fikk ikke noe referat. Last den ned og prøv igjen.',
    'The minutes model is not downloaded, so the meeting got no minutes. Download it and try again.'],
  ingen_tale: ['Ingen tale ble funnet i opptaket.', 'No speech was found in the recording.'],
  ingen_lyd: ['Opptaket har ingen lyd som kan leses.', 'The recording has no readable audio.'],
  stille: ['Opptaket var helt stille.', 'The recording was completely silent.'],
  for_kort: ['Møtet var for kort til å transkriberes (under ett minutt eller hundre ord). Lyden er tatt vare på: spill den av, eller slett møtet.',
    'The meeting was too short to transcribe (under a minute or a hundred words). Its audio is kept: play it, or delete the meeting.'],
  for_kort_tekst: ['Møtet var for kort til et referat (under ett minutt eller hundre ord). Transkripsjonen står nedenfor.',
    'The meeting was too short for minutes (under a minute or a hundred words). Its transcript is below.'],
  for_kort_uten_lyd: ['Møtet var for kort til å transkriberes (under ett minutt eller hundre ord), og lyden er ikke tatt vare på.',
    'The meeting was too short to transcribe (under a minute or a hundred words), and its audio is not kept.'],
  skadet: ['Opplysningene om møtet kan ikke leses. Lyden er tatt vare på: spill den av, eller slett møtet.',
    "The meeting's details cannot be read. Its audio is kept: play it, or delete the meeting."],
  skadet_uten_lyd: ['Opplysningene om møtet kan ikke leses, og det har ingen lyd. Du kan slette møtet.',
    "The meeting's details cannot be read, and it has no audio. You can delete the meeting."],
  tale_feil: ['Transkripsjonen feilet.', 'The transcription failed.'],
  referat_feil: ['Referatet kunne ikke lages.', 'The minutes could not be made.'],
  avbrutt: ['Arbeidet ble avbrutt.', 'The work was stopped.'],
  forkastet: ['Opptaket var for kort og ble forkastet.', 'The recording was too short and was discarded.'],
  other: ['Feilkode: {0}', 'Error code: {0}'],
});

/** The line of a failed meeting in the list, where it has one of its own: the list does not know whether a transcript was written. */
const FAILED_ROW = bilingual({
  for_kort: ['For kort til et referat (under ett minutt eller hundre ord).', 'Too short for minutes (under a minute or a hundred words).'],
});

/** The meeting commands' error codes, as lines. */
const CODES = bilingual({
  ingen_mappe: ['Vokra finner ikke datamappen sin.', 'Vokra cannot find its data folder.'],
  ugyldig: ['Fant ikke møtet eller mappen.', 'The meeting or the folder was not found.'],
  tar_opp: ['Møtet tas opp ennå.', 'The meeting is still being recorded.'],
  tar_opp_allerede: ['Et møte tas allerede opp.', 'A meeting is already being recorded.'],
  tar_ikke_opp: ['Ingen møter tas opp nå.', 'No meeting is being recorded.'],
  ingen_lyd: ['Lyden til møtet er slettet, så det kan ikke transkriberes på nytt.',
    "The meeting's audio is deleted, so it cannot be transcribed again."],
  slett_feil: ['Møtet kunne ikke slettes helt.', 'The meeting could not be deleted completely.'],
  lagre: ['Tilbakemeldingen kunne ikke lagres.', 'The feedback could not be saved.'],
  ingen_referat: ['Møtet har ikke noe referat ennå.', 'The meeting has no minutes yet.'],
  tomt_navn: ['Skriv et navn.', 'Type a name.'],
  finnes: ['En annen mappe har allerede det navnet.', 'Another folder already has that name.'],
  ingen_tilgang: ['Du kan ikke legge møter i den teammappen.', 'You cannot file meetings in that team folder.'],
  krever_synk: ['Slå på «Synk referater» under Assistenter for å bruke teammapper.',
    'Turn on «Sync minutes» under Assistants to use team folders.'],
  lagring: ['Det er for lite plass på disken til et møteopptak (under 1 GB ledig).',
    'There is too little disk space for a meeting recording (under 1 GB free).'],
  mikrofon: ['Mikrofonen kunne ikke åpnes.', 'The microphone could not be opened.'],
  tilgang: ['Vokra har ikke tilgang til mikrofonen.', 'Vokra has no access to the microphone.'],
  start: ['Opptaket kunne ikke startes.', 'The recording could not be started.'],
  stop: ['Opptaket kunne ikke stoppes.', 'The recording could not be stopped.'],
  forkastet: ['Opptaket var for kort og ble forkastet.', 'The recording was too short and was discarded.'],
  'fant ikke møtet': ['Fant ikke møtet.', 'The meeting was not found.'],
  'ukjent taler': ['Ukjent taler.', 'Unknown speaker.'],
  other: ['Noe gikk galt ({0}).', 'Something went wrong ({0}).'],
});

/** @param {Record<string, string>} set @param {string} key @param {string} code */
function fill(set, key, code) {
  return (set[key] ?? set.other).replace('{0}', code);
}

/**
 * A meeting command's rejection as a line.
 * @param {unknown} e @param {Lang} lang
 */
export function codeText(e, lang) {
  const code = errorText(e);
  // A failed save reads as every store's does.
  const saving = /** @type {Record<string, string>} */ (SAVE_FAILURES[lang] || SAVE_FAILURES.nb);
  if (Object.prototype.hasOwnProperty.call(saving, code)) return saving[code];
  return fill(CODES[lang] || CODES.nb, code, code);
}

/**
 * A failed meeting's code (`feil`) as a line; `transcribed`: the meeting has
 * a transcript to show; `hasAudio`: its audio is there to play.
 * @param {string} code @param {Lang} lang @param {boolean} [transcribed] @param {boolean} [hasAudio]
 */
export function failedText(code, lang, transcribed = false, hasAudio = true) {
  const key = code === 'for_kort' && transcribed ? 'for_kort_tekst'
    : (code === 'for_kort' || code === 'skadet') && !hasAudio ? code + '_uten_lyd' : code;
  return fill(FAILED[lang] || FAILED.nb, key, code);
}

/**
 * A failed meeting's code as the line of its row in the list; `hasAudio`:
 * its audio is there to play.
 * @param {string} code @param {Lang} lang @param {boolean} [hasAudio]
 */
export function failedRowText(code, lang, hasAudio = true) {
  /** @type {Record<string, string>} */
  const own = FAILED_ROW[lang] || FAILED_ROW.nb;
  return own[code] ?? failedText(code, lang, false, hasAudio);
}

const UNREADABLE = bilingual({ title: ['Møte som ikke kan leses', 'A meeting that cannot be read'] });

/**
 * A meeting's title as a user reads it: a damaged meeting's record names
 * only its folder, which is no title.
 * @param {MoteMeta} meta @param {Lang} lang
 */
export function meetingTitle(meta, lang) {
  const s = /** @type {any} */ (meta.status);
  if (s && s.steg === 'feilet' && s.feil === 'skadet' && meta.tittel === meta.id) return (UNREADABLE[lang] || UNREADABLE.nb).title;
  return meta.tittel;
}

/**
 * A meeting's state in words, with its kind for the badge's colour.
 * @param {Status} status @param {Lang} lang
 * @returns {{ text: string, kind: 'live' | 'busy' | 'done' | 'failed' | 'waiting' }}
 */
export function stateOf(status, lang) {
  const t = STATE[lang] || STATE.nb;
  const s = /** @type {any} */ (status) || {};
  switch (s.steg) {
    case 'tar_opp': return { text: t.tar_opp, kind: 'live' };
    case 'i_ko': return { text: t.i_ko, kind: 'waiting' };
    case 'skriver': return { text: typeof s.prosent === 'number' ? t.skriver_n.replace('{0}', String(s.prosent)) : t.skriver, kind: 'busy' };
    case 'lager_referat': return { text: t.lager_referat, kind: 'busy' };
    case 'ferdig': return { text: t.ferdig, kind: 'done' };
    case 'feilet': return { text: t.feilet, kind: 'failed' };
    case 'venter': return { text: s.grunn === 'nett' ? t.venter_nett : s.grunn === 'konto' ? t.venter_konto : t.venter, kind: 'waiting' };
    default: return { text: String(s.steg || ''), kind: 'waiting' };
  }
}

/**
 * Whether «Prøv igjen» applies to the state; `hasAudio` false when the
 * meeting is known to have no audio left to run again.
 * @param {Status} status @param {boolean} [hasAudio]
 */
export function canRetry(status, hasAudio = true) {
  const s = /** @type {any} */ (status);
  const steg = s?.steg;
  if (!hasAudio) return false;
  // A damaged meeting has no record to run again; a too short one comes out
  // too short again.
  return (steg === 'feilet' && s.feil !== 'skadet' && s.feil !== 'for_kort') || steg === 'venter' || steg === 'ferdig';
}

/** @param {number} n */
const two = (n) => String(n).padStart(2, '0');

const MONTHS = {
  nb: ['januar', 'februar', 'mars', 'april', 'mai', 'juni', 'juli', 'august', 'september', 'oktober', 'november', 'desember'],
  en: ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'],
};

/**
 * A meeting's start in the local time zone: "14. desember 2026 kl. 09.05" /
 * "14 December 2026, 09:05" (the meeting page's own form).
 * @param {number} ms @param {Lang} lang
 */
export function startText(ms, lang) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  const month = (MONTHS[lang] || MONTHS.nb)[d.getMonth()];
  return lang === 'en'
    ? `${d.getDate()} ${month} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`
    : `${d.getDate()}. ${month} ${d.getFullYear()} kl. ${two(d.getHours())}.${two(d.getMinutes())}`;
}

/**
 * A meeting's start, short, for lists: "14.12.2026 09.05" / "14/12/2026 09:05".
 * @param {number} ms @param {Lang} lang
 */
export function shortStart(ms, lang) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return lang === 'en'
    ? `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}`
    : `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()} ${two(d.getHours())}.${two(d.getMinutes())}`;
}

/**
 * A length in seconds: "45 min", "1 t 05 min" / "1 h 05 min"; "under 1 min" below a minute.
 * @param {number} seconds @param {Lang} lang
 */
export function lengthText(seconds, lang) {
  const min = Math.round((Number(seconds) || 0) / 60);
  if (min < 1) return lang === 'en' ? 'under 1 min' : 'under 1 min';
  if (min < 60) return `${min} min`;
  return `${Math.floor(min / 60)} ${lang === 'en' ? 'h' : 't'} ${two(min % 60)} min`;
}

/** A running clock: "0:07", "12:30", "1:02:03". @param {number} seconds */
export function clockText(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), s = total % 60;
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/**
 * One mounting of a view: `alive` until the view is unmounted, when the
 * cleanups run. Work that ends after that (a command's answer, an event)
 * asks `alive` before it draws, so it never touches a later mounting.
 */
export class Mounting {
  constructor() {
    this.alive = true;
    /** @type {Array<() => void>} */
    this.cleanups = [];
  }
  /** @param {() => void} f */
  onStop(f) { this.cleanups.push(f); }
  stop() {
    this.alive = false;
    for (const f of this.cleanups.splice(0)) f();
  }
}

/**
 * The given nodes without the absent ones (for replaceChildren).
 * @param {...(Node | null | undefined | false)} nodes
 * @returns {Node[]}
 */
export function present(...nodes) {
  return /** @type {Node[]} */ (nodes.filter((n) => n));
}

/** Each meeting's changes in turn. @type {Map<string, ReturnType<typeof inTurn>>} */
const changing = new Map();

/**
 * Changes a meeting after the changes to it made before: only the keys given
 * change (an absent key leaves its part of the meeting as it is); the saved
 * metadata comes back.
 * @param {string} id
 * @param {{ tittel?: string, deltakere?: string, notater?: string, mappe?: string }} change
 */
export function updateMeeting(id, change) {
  let turn = changing.get(id);
  if (!turn) changing.set(id, turn = inTurn());
  return turn(() => cmd.sorviMoteUpdate(id, /** @type {import('/src/bindings/commands.js').MoteEndring} */ (/** @type {unknown} */ (change))));
}

/**
 * The participants as typed (one per line or comma separated), as names.
 * @param {string | null | undefined} text
 */
export function participants(text) {
  return String(text || '').split(/[,\n]/).map((p) => p.trim()).filter(Boolean);
}

/**
 * A speaker's name: the one the user gave, else «Deg», «Andre», «Andre 2».
 * @param {string} id @param {Taler[]} talere @param {Lang} lang
 */
export function speakerName(id, talere, lang) {
  const named = talere.find((t) => t.id === id);
  if (named && named.navn.trim()) return named.navn.trim();
  return defaultSpeakerName(id, lang);
}

/** @param {string} id @param {Lang} lang */
export function defaultSpeakerName(id, lang) {
  if (id === 'deg') return lang === 'en' ? 'You' : 'Deg';
  if (id === 'andre') return lang === 'en' ? 'Others' : 'Andre';
  if (id.startsWith('andre-')) return `${lang === 'en' ? 'Speaker' : 'Taler'} ${id.slice(6)}`;
  return '';
}

/**
 * Copies a text: through the page's clipboard, else the program's; the
 * program's rejection is thrown when both fail.
 * @param {string} text
 */
export async function copyText(text) {
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // The page may not write the clipboard here: the program does.
  }
  await cmd.sorviCopy(text);
}

/**
 * The words of a search, lower-cased (runs between white space).
 * @param {string} query
 */
export function queryWords(query) {
  return String(query || '').trim().toLowerCase().split(/\s+/u).filter(Boolean);
}

/**
 * A text with the given words marked (case-insensitive, also inside longer words).
 * @param {string} text @param {string[]} words
 * @returns {Array<string | HTMLElement>}
 */
export function marked(text, words) {
  const ws = [...new Set(words.filter(Boolean))].sort((a, b) => b.length - a.length);
  if (!ws.length) return [text];
  const lower = text.toLowerCase();
  /** @type {Array<string | HTMLElement>} */
  const out = [];
  let at = 0;
  while (at < text.length) {
    let best = -1, len = 0;
    for (const w of ws) {
      const i = lower.indexOf(w, at);
      if (i >= 0 && (best < 0 || i < best || (i === best && w.length > len))) { best = i; len = w.length; }
    }
    if (best < 0 || lower.length !== text.length) {
      // A lower-casing that changes lengths is shown unmarked.
      out.push(text.slice(at));
      break;
    }
    if (best > at) out.push(text.slice(at, best));
    const m = document.createElement('mark');
    m.textContent = text.slice(best, best + len);
    out.push(m);
    at = best + len;
  }
  return out;
}
