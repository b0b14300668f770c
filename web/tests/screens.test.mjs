// Every view of the main window in the real WebKitGTK window under Xvfb, in
// Norwegian or in English (the argument): vokra starts as a user starts it
// (a home of its own with a few notes and words, the test microphone and a
// planted model; one dictation made with SIGUSR2), each view is opened
// through the application menu with the keyboard (F10, the View menu, the
// item), its window title names it, and a screenshot of the window is kept
// in the run's folder. The run fails on any page error or unhandled rejection,
// which the pages report to the native log.
import fs from 'node:fs';
import path from 'node:path';
import { screenRun, mainWindow, openView, pageErrors, shoot, title, VIEWS } from './desktop_window.mjs';
import { finish, freshHome, ok, sleep, sqlite, startMicrophone, startVokra, test, until,
  xdotool, xkeys } from './harness.mjs';
import { seedReturningUser as seed } from './meeting_fixtures.mjs';

const { x, shots } = await screenRun();

const MODEL = 'planted-whisper';

// A language a run (its argument, nb or en), so that the two can run side
// by side.
const lang = process.argv[2] ?? 'nb';
if (!['nb', 'en'].includes(lang)) throw new Error(`no language «${lang}»: nb or en`);

const mic = await startMicrophone();
const root = freshHome('vokra-screens-');
try {
  {
    seed(root, lang);
    const app = await startVokra({ root, display: x.display, pulse: mic, model: MODEL, env: { SPDLOG_LEVEL: 'info' } });
    try {
      const id = await mainWindow(x.display);
      // The window is mapped before its page has mounted a view; a View menu
      // choice made before that can be lost with the loading page.
      await until('a view in the window', async () => / – Vokra$/.test(await title(x.display, id)), 60000);
      // The pointer out of the window, so that it covers nothing in the shots.
      await xdotool(x.display, 'mousemove', '1279', '799').catch(() => {});
      {
        await test(`a dictation made with SIGUSR2 reaches the history (${lang})`, async () => {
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
          // its text left on the clipboard, and written by a model of the
          // hub with a long repository name.
          const db = path.join(app.dataDir, 'history.db');
          await until('the take stored', () => sqlite(db, 'SELECT count(*) FROM transcription_history;').stdout.trim() === '1', 20000);
          const marked = sqlite(db,
            "UPDATE transcription_history SET polish_skipped = 'too_slow', paste_result = 'on_clipboard', model = 'NbAiLab/nb-whisper-large-distil-turbo-beta-with-a-long-repository-name-q5_0';");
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
