// Every view of the main window in the real WebKitGTK window under Xvfb, in
// Norwegian and in English: vokra starts as a user starts it (a home of its
// own with a few notes and words, the test microphone and a planted model;
// one dictation made with SIGUSR2), each view is opened through the
// application menu with the keyboard (F10, the View menu, the item), its
// window title names it, and a screenshot of the window is kept in the
// run's folder. The run fails on any page error or unhandled rejection,
// which the pages report to the native log.
import fs from 'node:fs';
import path from 'node:path';
import { OUT_DIR, VOKRA_EXE, finish, freshHome, ok, sleep, spawn, sqlite, startMicrophone, startVokra, startXvfb, test, until,
  xdotool, xkeys } from './harness.mjs';
import { seedMeetings, writeMeeting } from './meeting_fixtures.mjs';

// The View menu's items in order, with the titles their pages give.
export const VIEWS = [
  { id: 'diktering', nb: 'Diktering', en: 'Dictation' },
  { id: 'historikk', nb: 'Historikk', en: 'History' },
  { id: 'ordlister', nb: 'Ordlister', en: 'Word lists' },
  { id: 'notater', nb: 'Notater', en: 'Notes' },
  { id: 'moter', nb: 'Møter', en: 'Meetings' },
  { id: 'opptak', nb: 'Opptak', en: 'Recording' },
  { id: 'sok', nb: 'Søk og chat', en: 'Search and chat' },
  { id: 'kalender', nb: 'Kalender', en: 'Calendar' },
  { id: 'assistenter', nb: 'Assistenter og team', en: 'Assistants and team' },
  { id: 'konto', nb: 'Konto', en: 'Account' },
  { id: 'sky', nb: 'Sky', en: 'Cloud' },
  { id: 'kom-i-gang', nb: 'Kom i gang', en: 'Get started' },
  { id: 'hjelp', nb: 'Oppdateringer og hjelp', en: 'Updates and support' },
  { id: 'modeller', nb: 'Modeller', en: 'Models' },
  { id: 'innstillinger', nb: 'Innstillinger', en: 'Settings' },
];
// The menu bar's menus before View: the application menu and Edit.
const MENUS_BEFORE_VIEW = 2;

if (!VOKRA_EXE || !fs.existsSync(VOKRA_EXE)) {
  console.log('skipped: no vokra executable');
  process.exit(77);
}
const x = await startXvfb({ width: 1280, height: 800 });
if (!x) {
  console.log('skipped: Xvfb is missing');
  process.exit(77);
}
const shots = path.join(OUT_DIR, 'screens');
fs.mkdirSync(shots, { recursive: true });

const MODEL = 'planted-whisper';

// A returning user's data folder: the onboarding done, the planted model
// chosen, a few words and two notes.
function seed(root, lang) {
  const data = path.join(root, 'home/.local/share/no.vokra.desktop');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  const settingsFile = path.join(data, 'settings_store.json');
  const settings = fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, 'utf8')) : { settings: {} };
  Object.assign(settings.settings, {
    onboarding_completed: true, selected_model: MODEL, app_language: lang, audio_feedback: false,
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

// The main window's id and title, once it is shown with a page title.
async function mainWindow(display) {
  let id = '';
  await until('the main window', async () => {
    try {
      id = (await xdotool(display, 'search', '--onlyvisible', '--name', '( – Vokra|^Vokra)$')).split('\n')[0];
    } catch { id = ''; }
    return id !== '';
  }, 60000);
  return id;
}

const title = (display, id) => xdotool(display, 'getwindowname', id).catch(() => '');

// A screenshot of the window's area of the screen (there is no window
// manager: the window is where it was mapped).
async function shoot(display, id, file) {
  const geo = await xdotool(display, 'getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(geo.split('\n').map((l) => l.split('=')));
  const w = Number(v.WIDTH) & ~1, h = Number(v.HEIGHT) & ~1;
  const grab = () => new Promise((resolve, reject) => {
    const c = spawn('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${w}x${h}`,
      '-i', `${display}+${v.X},${v.Y}`, '-frames:v', '1', file], { stdio: ['ignore', 'ignore', 'inherit'] });
    c.on('error', reject);
    c.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('ffmpeg ended with ' + code))));
  });
  // The title changes when the view is mounted; on a loaded machine its
  // paint can come later: an empty window is taken again.
  await until('a painted window in ' + file, async () => {
    await grab();
    return fs.statSync(file).size > 10000;
  }, 20000);
}

// Opens the view at `index` of the View menu with the keyboard, as a user
// would: F10 opens the menu bar, Right moves to View (opened with no item
// chosen), each Down goes one item further, Return chooses it.
// On a loaded machine GTK can open a menu after the keys that were meant
// for it: the menu is closed with Escape and the walk is made again.
async function openView(display, id, index, want) {
  for (let attempt = 1; ; attempt++) {
    await xdotool(display, 'windowfocus', '--sync', id).catch(() => {});
    await xkeys(display, 'F10');
    await sleep(300 * attempt);
    for (let i = 0; i < MENUS_BEFORE_VIEW; i++) {
      await xkeys(display, 'Right');
      await sleep(200 * attempt);
    }
    for (let i = 0; i <= index; i++) await xkeys(display, 'Down');
    await sleep(200 * attempt);
    await xkeys(display, 'Return');
    try {
      await until(`the title «${want}»`, async () => (await title(display, id)) === want, 10000);
      return;
    } catch (e) {
      if (attempt === 3) throw e;
      await xkeys(display, 'Escape', 'Escape', 'Escape');
      await sleep(500);
    }
  }
}

/** The page errors the window reported to the native log. */
const pageErrors = (out) => out.split('\n').filter((l) => l.includes('webview:') && /\berror\b/i.test(l));

const mic = await startMicrophone();
const root = freshHome('vokra-screens-');
try {
  for (const lang of ['nb', 'en']) {
    seed(root, lang);
    const app = await startVokra({ root, display: x.display, pulse: mic, model: lang === 'nb' ? MODEL : undefined,
      env: { SPDLOG_LEVEL: 'info' } });
    try {
      const id = await mainWindow(x.display);
      // The window is mapped before its page has mounted a view; a View menu
      // choice made before that can be lost with the loading page.
      await until('a view in the window', async () => / – Vokra$/.test(await title(x.display, id)), 60000);
      // The pointer out of the window, so that it covers nothing in the shots.
      await xdotool(x.display, 'mousemove', '1279', '799').catch(() => {});
      if (lang === 'nb') {
        await test('a dictation made with SIGUSR2 reaches the history', async () => {
          const recordings = path.join(app.dataDir, 'recordings');
          const takes = () => (fs.existsSync(recordings) ? fs.readdirSync(recordings).filter((f) => /^orvik-\d+\.wav$/.test(f)) : []);
          const opened = () => app.output().split('Microphone stream initialized').length - 1;
          const before = opened();
          app.child.kill('SIGUSR2');
          await until('the microphone opened', () => opened() > before, 20000);
          await mic.speak();
          app.child.kill('SIGUSR2');
          await until('the take in the history', () => takes().length === 1, 90000);
          // The take as a busy machine leaves it: polish skipped for time,
          // and written by a model of the hub with a long repository name.
          const db = path.join(app.dataDir, 'history.db');
          await until('the take stored', () => sqlite(db, 'SELECT count(*) FROM transcription_history;').stdout.trim() === '1', 20000);
          const marked = sqlite(db,
            "UPDATE transcription_history SET polish_skipped = 'too_slow', model = 'NbAiLab/nb-whisper-large-distil-turbo-beta-with-a-long-repository-name-q5_0';");
          ok(marked.status === 0, 'sqlite3: ' + marked.stderr);
        });
      }
      for (const [i, v] of VIEWS.entries()) {
        await test(`${v[lang]} (${lang}) opens from the View menu and is kept as a screenshot`, async () => {
          await openView(x.display, id, i, `${v[lang]} – Vokra`);
          await sleep(700);
          await shoot(x.display, id, path.join(shots, `${lang}-${String(i + 1).padStart(2, '0')}-${v.id}.png`));
        });
      }
      // The meeting views the View menu does not list: one meeting's page,
      // opened from a search hit, and a meeting recording now, muted with
      // its shortcut, then its page.
      const titled = (want) => until(`the title «${want}»`, async () => (await title(x.display, id)) === want, 15000);
      // A meeting's page from the first hit of a search for `words`.
      const meetingFromSearch = async (words, want, file) => {
        const sok = VIEWS.findIndex((v) => v.id === 'sok');
        // On a loaded machine the hits may come after the keys that open
        // the first one: the search is made again, waiting longer each time.
        for (let attempt = 1; ; attempt++) {
          // The search field has the focus: the view gives it to it.
          await openView(x.display, id, sok, `${VIEWS[sok][lang]} – Vokra`);
          await xdotool(x.display, 'type', '--delay', '30', words);
          await xkeys(x.display, 'Return');
          await sleep(900 * attempt * attempt);
          await xkeys(x.display, 'Tab', 'Tab', 'Return');
          try {
            await titled(`${want} – Vokra`);
            break;
          } catch (e) {
            if (attempt === 3) throw e;
          }
        }
        await sleep(700);
        await shoot(x.display, id, path.join(shots, file));
      };
      await test(`a meeting's page (${lang}) opens from a search hit and is kept as a screenshot`, async () => {
        await meetingFromSearch('arbeidsgruppen', 'Styremøte desember', `${lang}-20-mote.png`);
      });
      await test(`a meeting's page a page on with Page Down (${lang}) is kept as a screenshot`, async () => {
        // The line the search hit opened has the focus; it goes on to the first line in sight.
        await xkeys(x.display, 'Next');
        await sleep(700);
        await shoot(x.display, id, path.join(shots, `${lang}-24-mote-side-ned.png`));
      });
      await test(`History two pages on with Page Down (${lang}) is kept as a screenshot`, async () => {
        const db = path.join(app.dataDir, 'history.db');
        const rows = Array.from({ length: 40 }, (_, i) =>
          `('side-${i}.wav', ${1797235500 + i * 60}, 0, 'side', 'Diktat ${i + 1} av 40: en rad å bla forbi med Page Down.')`);
        const put = sqlite(db, `INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES ${rows.join(', ')};`);
        ok(put.status === 0, 'sqlite3: ' + put.stderr);
        try {
          const historikk = VIEWS.findIndex((v) => v.id === 'historikk');
          await openView(x.display, id, historikk, `${VIEWS[historikk][lang]} – Vokra`);
          await sleep(700);
          // The heading has the focus; Tab gives it to the list's first row.
          await xkeys(x.display, 'Tab', 'Next', 'Next');
          await sleep(700);
          await shoot(x.display, id, path.join(shots, `${lang}-25-historikk-side-ned.png`));
        } finally {
          sqlite(db, "DELETE FROM transcription_history WHERE title = 'side';");
        }
      });
      await test(`a meeting's page without speakers (${lang}) is kept as a screenshot`, async () => {
        await meetingFromSearch('sammenligne', 'Intervju uten talere', `${lang}-23-mote-uten-talere.png`);
      });
      await test(`a meeting recorded from the page (${lang}) is muted with ctrl+shift+m and kept as screenshots`, async () => {
        const opptak = VIEWS.findIndex((v) => v.id === 'opptak');
        // The title field has the focus: the view gives it to it.
        await openView(x.display, id, opptak, `${VIEWS[opptak][lang]} – Vokra`);
        await xdotool(x.display, 'type', '--delay', '30', 'Ukemote ' + lang);
        await xkeys(x.display, 'Return');
        await until('the recording', () => app.output().includes('Meeting: recording started'), 15000);
        const speaking = mic.speak();
        await sleep(1500);
        const muted = () => app.output().split('«Demp meg» on (shortcut)').length - 1;
        const before = muted();
        await xkeys(x.display, 'ctrl+shift+m');
        await until('muted by the shortcut', () => muted() > before, 10000);
        await speaking;
        await sleep(500);
        await shoot(x.display, id, path.join(shots, `${lang}-21-opptak-live.png`));
        // Long enough to be kept; «Stopp» has the keyboard focus.
        await sleep(9000);
        await xkeys(x.display, 'ctrl+shift+m');
        await xkeys(x.display, 'Return');
        await titled(`Ukemote ${lang} – Vokra`);
        await sleep(900);
        await shoot(x.display, id, path.join(shots, `${lang}-22-mote-ny.png`));
      });
      await test(`the pages reported no error (${lang})`, async () => {
        const errors = pageErrors(app.output());
        ok(errors.length === 0, 'page errors:\n' + errors.join('\n'));
      });
    } finally {
      await app.stop();
    }
  }
} finally {
  await mic.stop();
  await x.stop();
}
console.log('screenshots in ' + shots);
finish();
