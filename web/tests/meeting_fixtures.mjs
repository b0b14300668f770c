// Stored meetings for the page tests, the screenshots and the page bench,
// written into a data folder as the meeting job leaves them: "meta.json",
// "referat.json", "transkript.txt", "talere.json", "notater.txt" and the
// folder list.
import fs from 'node:fs';
import path from 'node:path';

const write = (file, text) => fs.writeFileSync(file, text, { mode: 0o600 });
const two = (n) => String(n).padStart(2, '0');

/** "mm:ss" (or "h:mm:ss") of a second count. */
export function stamp(seconds) {
  const h = Math.floor(seconds / 3600), m = Math.floor((seconds % 3600) / 60), s = Math.floor(seconds % 60);
  return h ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** The folder list "mapper.json". @param {Array<{id: string, navn: string, opprettet: number}>} folders */
export function writeFolders(dataDir, folders) {
  const dir = path.join(dataDir, 'moter');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  write(path.join(dir, 'mapper.json'), JSON.stringify(folders, null, 2));
}

/**
 * One meeting folder. `lines` are [speaker id, text] pairs, `seconds` apart;
 * `referat` the minutes (null: none).
 */
export function writeMeeting(dataDir, { id, tittel, startet, varighet_s = 0, status = { steg: 'ferdig' }, deltakere = '',
  mappe = null, lines = [], every = 7, referat = null, notater = null, names = null }) {
  const dir = path.join(dataDir, 'moter', id);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const meta = {
    id, tittel, startet, varighet_s, status, deltakere, systemlyd: true, behold_lyd: false, lyd_slettet: status.steg !== 'tar_opp',
    tider: null, mappe, tale_vei: 'lokal', referat_vei: 'lokal', nytt_forsok: false,
  };
  // Whole seconds keep their ".0", as the native writer stores them.
  write(path.join(dir, 'meta.json'), JSON.stringify(meta, null, 2).replace(/"varighet_s": (\d+)(,|\n)/, '"varighet_s": $1.0$2'));
  if (lines.length) {
    const sid = (i) => 'S' + String(i + 1).padStart(4, '0');
    write(path.join(dir, 'transkript.txt'), lines.map(([, text], i) => `[${sid(i)} ~${stamp(i * every)}] ${text}\n`).join(''));
    const segmenter = {};
    lines.forEach(([who], i) => { if (who) segmenter[sid(i)] = who; });
    write(path.join(dir, 'talere.json'), JSON.stringify({ versjon: 1, segmenter, andre: 0 }));
  }
  if (referat) write(path.join(dir, 'referat.json'), JSON.stringify(referat, null, 2));
  if (notater !== null) write(path.join(dir, 'notater.txt'), notater);
  if (names) write(path.join(dir, 'talernavn.json'), JSON.stringify(names));
  return dir;
}

export const LOGG = {
  blokker: 1, vedtak_vinduer: 0, map_punkter: 0, poeng_inn: 0, poeng_ut: 0, omtypet: 0, fjernet: 0, omskrevet: 0, hvem_tomt: 0,
  kall: 5, kall_feil: 0, map_s: 1.0, vedtak_s: 0.0, omskriving_s: 0.0, sammendrag_s: 0.0, total_s: 1.0, sky_fjernet: 0,
  sky_inn_tokens: 0, sky_ut_tokens: 0, prompt: '', tema: 1, apne: 1, tema_s: 0.0, til_oppgave: 0, dobbel: 0, prat: 0,
  tema_flettet: 0, paastand: 0,
};

export const line = (tekst, kilde_segment, tid, extra = {}) => ({
  tekst, beslutning: false, tidligere: '', under: [], kilde_segment, tid, sitat: '', flagg: [], ...extra,
});

/** A meeting with a long title and many participants, as the screenshot runs show it. */
export const LONG_TITLE_ID = '20261217-090000-aa04';
export const LONG_TITLE = 'Budsjettmøte med kundeservice, nettsideprosjektet og økonomiavdelingen om prioriteringene for våren';

/** The board meeting every view test starts from, and two more. */
export const BOARD_ID = '20261214-090500-ab12';
export const SALES_ID = '20261210-130000-cd34';
export const PLANNING_ID = '20261201-080000-ef56';
export const FOLDER = { id: 'm_1a2b3c4d', navn: 'Styret', opprettet: 1797235500000 };

export const BOARD_LINES = [
  ['deg', 'Velkommen til styremøtet, alle sammen.'],
  ['andre', 'Takk. Skal vi begynne med budsjettet?'],
  ['deg', 'Ja. Forslaget er 2,4 millioner for neste år.'],
  ['andre-1', 'Det er mer enn i fjor, men vi har flere prosjekter.'],
  ['andre', 'Da vedtar vi budsjettet på 2,4 millioner.'],
  ['deg', 'Kari sender referatet til alle innen fredag.'],
  ['andre-1', 'Hvem skal lede arbeidsgruppen for nettsiden?'],
  ['deg', 'Det tar vi opp på neste møte. Takk for i dag.'],
];

export function seedMeetings(dataDir) {
  writeFolders(dataDir, [FOLDER]);
  writeMeeting(dataDir, {
    id: BOARD_ID, tittel: 'Styremøte desember', startet: 1797235500000, varighet_s: 2700, deltakere: 'Kari Nordmann\nOla Hansen\nPer Berg',
    mappe: FOLDER.id, lines: BOARD_LINES, notater: 'Husk å bestille lokale til januar.\n', names: { 'andre-1': 'Per' },
    referat: {
      sammendrag: 'Styret vedtok budsjettet for neste år.', beslutninger: [], oppgaver: [], poeng: [], logg: LOGG,
      tldr: 'Budsjettet er vedtatt.', kort: 'Styret vedtok budsjettet på 2,4 millioner for neste år. Kari sender referatet innen fredag.',
      seksjoner: [{ tittel: 'Hovedpunkter', punkter: [line('Flere prosjekter gir et større budsjett enn i fjor', 'S0004', '00:21')] }],
      besluttet: [line('Budsjettet for neste år er 2,4 millioner', 'S0005', '00:28', { beslutning: true, tidligere: 'Før: 2,1 millioner' })],
      neste_steg: [{ hvem: 'Kari', tekst: 'Sende referatet til alle', frist: 'fredag', kilde_segment: 'S0006', tid: '00:35', sitat: '' }],
      apne: [line('Hvem leder arbeidsgruppen for nettsiden?', 'S0007', '00:42')],
      oppsett: 2, motor: 'lokal',
    },
  });
  writeMeeting(dataDir, {
    id: SALES_ID, tittel: 'Salgsmøte', startet: 1796907600000, varighet_s: 95, status: { steg: 'feilet', feil: 'ingen_tale' },
    deltakere: 'Ola Hansen',
  });
  writeMeeting(dataDir, {
    id: PLANNING_ID, tittel: 'Planlegging av våren', startet: 1796112000000, varighet_s: 1830, status: { steg: 'feilet', feil: 'referat_feil' },
    deltakere: 'Kari Nordmann, Per Berg', lines: [['deg', 'Vi går gjennom planen for våren.'], ['andre', 'Jeg har laget et utkast.']],
  });
}

/** Many meetings for the list bench: `n` folders of one line each. */
export function seedManyMeetings(dataDir, n, start = 1797235500000) {
  for (let i = 0; i < n; i++) {
    const t = start - i * 3600000;
    const id = `2026${two(1 + (i % 12))}${two(1 + (i % 28))}-${two(i % 24)}${two(i % 60)}00-${(i + 4096).toString(16).slice(-4)}`;
    writeMeeting(dataDir, {
      id, tittel: `Møte nummer ${i + 1}`, startet: t, varighet_s: 600 + (i % 90) * 60, deltakere: 'Kari Nordmann\nOla Hansen',
      lines: [['deg', 'Hei.']],
    });
  }
}

/** A meeting with a transcript of `n` lines (a 3-hour meeting has about 30,000). */
export function seedLongMeeting(dataDir, id, n) {
  const who = ['deg', 'andre', 'andre-1', 'andre-2', 'andre-3', 'andre-4'];
  const words = ['budsjettet', 'prosjektet', 'kunden', 'planen', 'leveransen', 'møtet', 'avtalen', 'rapporten'];
  const lines = [];
  for (let i = 0; i < n; i++) lines.push([who[i % who.length], `Linje ${i + 1}: vi snakker om ${words[i % words.length]} og ${words[(i * 7) % words.length]} en gang til.`]);
  return writeMeeting(dataDir, { id, tittel: 'Langt møte', startet: 1797235500000, varighet_s: n * 0.36, lines, every: 0.36 });
}

// A returning user's data folder: the onboarding done, the planted model
// chosen, a few words and two notes.
export function seedReturningUser(root, lang, model = 'planted-whisper') {
  const data = path.join(root, 'home/.local/share/no.vokra.desktop');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  const settingsFile = path.join(data, 'settings_store.json');
  const settings = fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, 'utf8')) : { settings: {} };
  Object.assign(settings.settings, {
    onboarding_completed: true, selected_model: model, app_language: lang, audio_feedback: false,
    always_on_microphone: false, extra_recording_buffer_ms: 0, vad_enabled: true, shortcut_activation: 'toggle',
  });
  settings.settings.sorvi = { ...(settings.settings.sorvi || {}), privacy: { history_retention: 'days30', audio_retention: 'days3', learn_from_corrections: true } };
  fs.writeFileSync(settingsFile, JSON.stringify(settings), { mode: 0o600 });
  if (!fs.existsSync(path.join(data, 'moter'))) {
    seedMeetings(data);
    // A meeting whose lines have no speaker.
    writeMeeting(data, {
      id: '20261215-100000-aa11', tittel: 'Intervju uten talere', startet: 1797321900000, varighet_s: 600,
      lines: [['', 'Vi begynner med spørsmålene om budsjettet og planen for neste år, og så tar vi resten etterpå.'],
        ['', 'Det høres greit ut. Jeg har med meg tallene fra i fjor, så vi kan sammenligne dem direkte.']],
    });
    writeMeeting(data, {
      id: LONG_TITLE_ID, tittel: LONG_TITLE, startet: 1797504300000, varighet_s: 5400,
      deltakere: 'Kari Nordmann\nOla Hansen\nPer Berg\nAnne-Marie Kristiansen-Haugland\nMohammed Al-Rashid\nSiri Johansen\nTorbjørn Evensen',
      lines: [['deg', 'Velkommen. Vi har mye å gå gjennom i dag, så la oss begynne med prioriteringene for nettsiden.'],
        ['andre', 'Kundeservice vil gjerne ha et nytt skjema for henvendelser før sommeren.']],
    });
    // One too short for minutes, and one whose record cannot be read.
    writeMeeting(data, {
      id: '20261216-110000-aa02', tittel: 'Kort prat', startet: 1797418800000, varighet_s: 40,
      status: { steg: 'feilet', feil: 'for_kort' }, lines: [['deg', 'Hei, vi tar det kjapt.'], ['andre', 'Greit, ha det.']],
    });
    const damaged = path.join(data, 'moter', '20261216-120000-aa03');
    fs.mkdirSync(damaged, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(damaged, 'meta.json'), '{"id": "', { mode: 0o600 });
  }
  if (!fs.existsSync(path.join(data, 'dictionary.json'))) {
    const entry = (id, kind, written, spoken) => ({ added: 1797235500, enabled: true, id, kind, source: 'manuell', spoken, written });
    fs.writeFileSync(path.join(data, 'dictionary.json'), JSON.stringify({
      entries: [entry('manuell-1', 'ord', 'Vokra', ['volkra']), entry('manuell-2', 'erstatt', 'Kari Nordmann', ['kari']),
        entry('manuell-3', 'tekstbit', 'Med vennlig hilsen\nKari', ['min signatur'])], version: 1,
    }, null, 2), { mode: 0o600 });
    const notes = path.join(data, 'notater/uten-konto/n');
    fs.mkdirSync(notes, { recursive: true, mode: 0o700 });
    const note = (id, tekst, t) => fs.writeFileSync(path.join(notes, id + '.json'),
      JSON.stringify({ id, tekst, opprettet: t, endret: t }), { mode: 0o600 });
    note('a1b2c3d4e5f6a7b8c9', 'Handleliste\nMelk, brød og kaffe. Husk også pærer til kjøkkenet.', 1797235500000);
    note('b1b2c3d4e5f6a7b8c9', 'Møte med Ola\nGå gjennom budsjettet for 2027 og planen for våren.', 1797321900000);
  }
  return data;
}
