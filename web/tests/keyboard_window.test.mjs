// The keyboard's place in the real WebKitGTK window under Xvfb, by keys
// alone (XTest), each verdict read from what the keys did (a request to the
// model host, a meeting's files): in Models «Last ned» keeps the focus when
// the window is left and taken back, Enter on it gives the focus to
// «Avbryt», which keeps it through the download's progress, so that Enter
// cancels the download; a question before a removal takes the focus on its
// safe answer, so that two Enters remove nothing, and Escape dismisses it.
// Screenshots in test-out/screens.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { mainWindow, openView, pageErrors, screenRun, shoot, title, untilStill, VIEWS } from './desktop_window.mjs';
import { finish, freshHome, ok, sleep, spawn, sqlite, startVokra, stopChild, test, until, xdotool, xkeys } from './harness.mjs';
import { LONG_TITLE_ID, seedReturningUser } from './meeting_fixtures.mjs';

const { x, shots } = await screenRun();
const shot = (name) => shoot(x.display, id, path.join(shots, `tastatur-${name}.png`));

// A model host that sends its file slowly and never ends it: the download
// runs, with its progress events, until it is cancelled.
/** @type {string[]} */
const asked = [];
let closed = 0;
const host = http.createServer((req, res) => {
  asked.push(String(req.url));
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(400 * 1024 * 1024) });
  const timer = setInterval(() => res.write(Buffer.alloc(64 * 1024)), 100);
  res.on('close', () => { clearInterval(timer); closed++; });
});
await new Promise((resolve) => host.listen(0, '127.0.0.1', () => resolve(null)));
const HOST = `http://127.0.0.1:${/** @type {any} */ (host.address()).port}/filer`;

const root = freshHome('vokra-keyboard-');
seedReturningUser(root, 'nb');
const data = path.join(root, 'home/.local/share/no.vokra.desktop');
const settingsFile = path.join(data, 'settings_store.json');
const stored = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
stored.settings.sorvi.engine = { ...(stored.settings.sorvi.engine || {}), model_file_host: HOST };
fs.writeFileSync(settingsFile, JSON.stringify(stored), { mode: 0o600 });

const app = await startVokra({ root, display: x.display, model: 'planted-whisper', env: { SPDLOG_LEVEL: 'info' } });
/** @type {any} */
let other = null;
let id = '';
try {
  id = await mainWindow(x.display);
  await until('a view in the window', async () => / – Vokra$/.test(await title(x.display, id)), 60000);
  await xdotool(x.display, 'mousemove', '1279', '799').catch(() => {});
  // Another window to leave the main window for.
  other = spawn('xmessage', ['-geometry', '200x60+1000+700', 'Et annet vindu'], { env: { ...process.env, DISPLAY: x.display }, stdio: 'ignore' });
  let otherId = '';
  await until('the other window', async () => {
    otherId = (await xdotool(x.display, 'search', '--onlyvisible', '--class', 'Xmessage').catch(() => '')).split('\n')[0];
    return otherId !== '';
  }, 20000);
  const leaveAndComeBack = async () => {
    await xdotool(x.display, 'windowfocus', '--sync', otherId).catch(() => {});
    await sleep(500);
    await xdotool(x.display, 'windowfocus', '--sync', id).catch(() => {});
    // The view reads its list again when the window is back.
    await sleep(1500);
  };

  const open = async (view) => {
    const i = VIEWS.findIndex((v) => v.id === view);
    await openView(x.display, id, i, `${VIEWS[i].nb} – Vokra`);
    // A view still mounting can take the focus from a key sent to it.
    await untilStill(x.display, id);
  };

  await test('Models: «Last ned» keeps the focus when the window is left and taken back, «Avbryt» through the progress', async () => {
    await open('modeller');
    // The heading has the focus; each row offers one «Last ned», and the
    // fifth (Breeze ASR, a Whisper file) is fetched from the model host.
    await xkeys(x.display, 'Tab', 'Tab', 'Tab', 'Tab', 'Tab');
    await sleep(300);
    await leaveAndComeBack();
    await shot('modeller-tilbake');
    await xkeys(x.display, 'Return');
    await until('the download asked of the host (Enter on «Last ned» after the window came back)', () => asked.length === 1, 15000);
    // The download runs: its progress events draw the row again and again.
    await sleep(2500);
    await shot('modeller-laster-ned');
    await leaveAndComeBack();
    await xkeys(x.display, 'Return');
    await until('the download cancelled (Enter on «Avbryt» after its progress)', () => closed === 1, 15000);
    await sleep(1500);
    await shot('modeller-avbrutt');
    // «Last ned» stands in the place of «Avbryt» again.
    await xkeys(x.display, 'Return');
    await until('the download asked again (Enter after the cancel)', () => asked.length === 2, 15000);
    await sleep(1000);
    await xkeys(x.display, 'Return');
    await until('the second download cancelled', () => closed === 2, 15000);
  });

  await test('Kom i gang\'s model step: «Last ned» keeps the focus when the window is left and taken back, «Avbryt» through the progress', async () => {
    const [before, ended] = [asked.length, closed];
    await open('kom-i-gang');
    // The step's heading has the focus; Breeze ASR's «Last ned» is the fourth.
    await xkeys(x.display, 'Tab', 'Tab', 'Tab', 'Tab');
    await sleep(300);
    await leaveAndComeBack();
    await xkeys(x.display, 'Return');
    await until('the download asked of the host', () => asked.length === before + 1, 15000);
    await sleep(2500);
    await shot('kom-i-gang-laster-ned');
    await leaveAndComeBack();
    await xkeys(x.display, 'Return');
    await until('the download cancelled', () => closed === ended + 1, 15000);
  });

  await test('a meeting\'s «Slett møtet» asks with the focus on «Avbryt»: two Enters and Escape keep the meeting', async () => {
    const meeting = path.join(data, 'moter', LONG_TITLE_ID);
    ok(fs.existsSync(meeting), 'the meeting stored');
    // Opened anew, with the focus on its heading.
    await open('diktering');
    await open('moter');
    // Nytt møte, Last ned referatmodellen, Alle møter, Styret, Ny mappe, the
    // first meeting's title; Enter opens its page, with the focus on its heading.
    await xkeys(x.display, 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab');
    await sleep(300);
    await shot('mote-veien');
    await xkeys(x.display, 'Return');
    await until('the meeting\'s page', async () => (await title(x.display, id)).startsWith('Budsjettmøte'), 15000);
    await untilStill(x.display, id);
    // Its title, participants, folder, «Kopier som Markdown», «Slett møtet».
    await xkeys(x.display, 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Return');
    await sleep(500);
    await shot('mote-sporsmal');
    await xkeys(x.display, 'Return');
    await sleep(800);
    ok(fs.existsSync(meeting), 'the meeting after two Enters');
    await xkeys(x.display, 'Return');
    await sleep(500);
    await xkeys(x.display, 'Escape');
    await sleep(800);
    ok(fs.existsSync(meeting), 'the meeting after Escape');
    await xkeys(x.display, 'Return');
    await sleep(500);
    await xkeys(x.display, 'shift+Tab', 'Return');
    await until('the meeting deleted', () => !fs.existsSync(meeting), 10000);
    await sleep(500);
    await shot('mote-slettet');
  });

  const folders = () => {
    const f = path.join(data, 'moter', 'mapper.json');
    return fs.existsSync(f) ? JSON.stringify(JSON.parse(fs.readFileSync(f, 'utf8'))) : '';
  };
  await test('Meetings: «Slett mappen» asks with the focus on «Avbryt»: two Enters and Escape keep the folder', async () => {
    await open('moter');
    ok(folders().includes('Styret'), 'the folder stored');
    // Nytt møte, Last ned referatmodellen, Alle møter, Styret.
    await xkeys(x.display, 'Tab', 'Tab', 'Tab', 'Tab');
    // Enter chooses the folder and draws the folders again, under the focus;
    // Tab goes on to «Gi nytt navn», then «Slett mappen».
    await xkeys(x.display, 'Return');
    await sleep(500);
    await xkeys(x.display, 'Tab', 'Tab', 'Return');
    await sleep(500);
    await shot('mappe-sporsmal');
    await xkeys(x.display, 'Return');
    await sleep(800);
    ok(folders().includes('Styret'), 'the folder after two Enters');
    // The focus is back on «Slett mappen»: Enter asks again, Escape dismisses.
    await xkeys(x.display, 'Return');
    await sleep(500);
    await xkeys(x.display, 'Escape');
    await sleep(800);
    ok(folders().includes('Styret'), 'the folder after Escape');
    // Asked again, the change is the answer before «Avbryt».
    await xkeys(x.display, 'Return');
    await sleep(500);
    await xkeys(x.display, 'shift+Tab', 'Return');
    await until('the folder deleted', () => !folders().includes('Styret'), 10000);
  });

  await test('History: a row\'s «Slett» asks with the focus on «Ikke slett»: two Enters and Escape keep the row', async () => {
    const db = path.join(app.dataDir, 'history.db');
    const put = sqlite(db, "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES ('tast.wav', 1797235500, 0, 'tast', 'Et diktat å slette med tastaturet.');");
    ok(put.status === 0, 'sqlite3: ' + put.stderr);
    const rows = () => sqlite(db, "SELECT count(*) FROM transcription_history WHERE title = 'tast';").stdout.trim();
    await open('diktering');
    await open('historikk');
    // Tab gives the first row the focus; Right goes into its buttons:
    // «Kopier», «Rett», «Feil», «Behold», «Slett».
    await xkeys(x.display, 'Tab', 'Right', 'Right', 'Right', 'Right', 'Right', 'Return');
    await sleep(500);
    await shot('historikk-sporsmal');
    await xkeys(x.display, 'Return');
    await sleep(800);
    ok(rows() === '1', 'the row after two Enters');
    await xkeys(x.display, 'Return');
    await sleep(500);
    await xkeys(x.display, 'Escape');
    await sleep(800);
    ok(rows() === '1', 'the row after Escape');
    // Asked again, the change is the answer before «Ikke slett».
    await xkeys(x.display, 'Return');
    await sleep(500);
    await xkeys(x.display, 'Left', 'Return');
    await until('the row deleted', () => rows() === '0', 10000);
  });

  await test('the pages reported no error', async () => {
    const errors = pageErrors(app.output());
    ok(errors.length === 0, 'page errors:\n' + errors.join('\n'));
  });
} finally {
  if (other) await stopChild(other);
  await app.stop();
  host.close();
  await x.stop();
}
finish();
