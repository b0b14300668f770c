// The meeting views in chromium against the real vokra: stored meetings in
// its data folder, the test microphone, the calendar providers and the
// browser played by the services host. The list with its folders and live
// updates, one meeting's page (minutes, links to lines, speakers, copies,
// thumbs, notes, delete), search and chat, the calendar (connected in the
// browser, an event started as a meeting, recorded with «Demp meg» and
// stopped), the assistants card, and a build without client ids.
import { spawn } from './harness.mjs';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { BOARD_ID, BOARD_LINES, FOLDER, LOGG, line, PLANNING_ID, SALES_ID, seedLongMeeting, seedMeetings, writeMeeting } from './meeting_fixtures.mjs';

const { VOKRA_SERVICES_HOST } = process.env;
const browser = await h.launchChromium();

/** The services host in a folder of its own; its control port and the calendar stand-in file. */
async function startServices(root) {
  const dir = path.join(root, 'services');
  fs.mkdirSync(dir, { mode: 0o700 });
  const child = spawn(VOKRA_SERVICES_HOST, [dir], { stdio: ['ignore', 'inherit', 'inherit'] });
  await h.until('the services host', () => fs.existsSync(path.join(dir, 'services.json')), 20000);
  const { control } = JSON.parse(fs.readFileSync(path.join(dir, 'services.json'), 'utf8'));
  const call = async (method, pathname, body) => {
    const r = await h.raw(control, { method, pathname, body: typeof body === 'string' ? body : JSON.stringify(body),
      headers: { 'Content-Type': 'application/json' } });
    h.eq(r.status, 200, `${method} ${pathname}`);
    return r.body ? JSON.parse(r.body) : null;
  };
  // The system browser: a stand-in xdg-open hands the address to the host.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\nexec curl -s -o /dev/null --data-binary "$1" http://127.0.0.1:${control}/browse\n`, { mode: 0o755 });
  return { child, control, call, calendar: path.join(dir, 'calendar.json'), bin, stop: () => h.stopChild(child) };
}

const b64url = (s) => Buffer.from(s).toString('base64url');
const rfc3339 = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

const root = h.freshHome('vokra-meetings-');
const data = h.dataDirOf(root);
fs.mkdirSync(data, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(data, 'settings_store.json'), JSON.stringify({ settings: { onboarding_completed: true, app_language: 'nb' } }), { mode: 0o600 });
seedMeetings(data);
const mic = await h.startMicrophone();
const services = await startServices(root);
const app = await h.startVokra({ root, pulse: mic, testBuild: true, env: {
  VOKRA_CALENDAR_STAND_IN: services.calendar, PATH: `${services.bin}:${process.env.PATH}`,
} });
const page = await h.openPage(browser, app);
await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
const go = async (route, selector) => {
  await page.evaluate((r) => { location.hash = r; }, route);
  await page.waitForSelector(selector);
};
const texts = (selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
// Every control of the view has a name, and axe finds nothing serious; the
// whole view is kept as a screenshot of the run.
const accessible = async (view) => {
  h.eq(await h.unnamedControls(page), [], view + ' controls without a name');
  h.eq(await h.axeProblems(page), [], view + ' axe');
  await h.shootWhole(page, path.join(h.OUT_DIR, `meetings-${view.slice(1)}-nb.png`));
};

try {
  await h.test('the list shows the stored meetings, newest first, with their date, length, participants and state', async () => {
    await go('#/moter', '#moter-liste .m-meeting-row');
    // The card is drawn last, after the rows: the mount's end has it.
    await h.mounted(page, 'Møter');
    h.eq(await texts('#moter-liste .m-meeting-title'), ['Styremøte desember', 'Salgsmøte', 'Planlegging av våren'], 'titles');
    h.eq(await texts('#moter-liste .m-state'), ['Ferdig', 'Feilet', 'Feilet'], 'states');
    h.eq(await texts('#moter-liste .m-meeting-length'), ['45 min', '2 min', '31 min'], 'lengths');
    h.eq((await texts('#moter-liste .m-meeting-when'))[0], '14.12.2026 09.05', 'date');
    h.eq((await texts('#moter-liste .m-meeting-people'))[0], 'Deltakere: Kari Nordmann, Ola Hansen, Per Berg', 'participants');
    h.eq(await texts('#moter-liste .m-meeting-failed'), ['Ingen tale ble funnet i opptaket.', 'Referatet kunne ikke lages.'], 'failure lines');
    h.eq(await page.textContent('#moter-antall'), '3 møter', 'count');
    const card = await texts('#moter-kort li');
    h.ok(card.includes('Lyden fra høyttalerne tas opp sammen med mikrofonen.'), 'capability card: ' + card);
    h.ok(card.some((l) => l.startsWith('Referatmodellen er ikke lastet ned')), 'minutes model line: ' + card);
    // No speaker models on disk yet: the voices are not told apart until they are.
    h.ok(card.includes('Talerne skilles fra hverandre når talermodellene er lastet ned. Det gjøres ved neste møte.'),
      'speakers line: ' + card);
    await accessible('#moter');
  });

  await h.test('failed meetings whose audio is gone offer no «Prøv igjen»; asked anyway, the retry says why and nothing changes', async () => {
    for (const id of [SALES_ID, PLANNING_ID]) {
      await page.waitForSelector(`#moter-liste [data-id="${id}"] .m-meeting-failed`);
      h.eq(await page.$$eval(`#moter-liste [data-id="${id}"] .m-retry`, (b) => b.length), 0, 'retry of ' + id);
    }
    h.eq((await page.invoke('sorvi_mote_retry', { id: SALES_ID })).err, 'ingen_lyd', 'the retry asked anyway');
    h.eq(JSON.parse(fs.readFileSync(path.join(data, 'moter', SALES_ID, 'meta.json'), 'utf8')).status, { steg: 'feilet', feil: 'ingen_tale' }, 'stored');
  });

  await h.test('folders: a name of 500 characters is cut with a line, a slash is only a character, rename, move and delete', async () => {
    await page.click('#moter .m-new-folder summary');
    await page.fill('#ny-mappe-navn', 'x'.repeat(500));
    await page.press('#ny-mappe-navn', 'Enter');
    await page.waitForSelector('#moter-mappe-status:not(:empty)');
    h.eq(await page.textContent('#moter-mappe-status'), `Navnet ble kortet ned til 40 tegn: «${'x'.repeat(40)}».`, 'cut line');
    await page.fill('#ny-mappe-navn', 'Kunder / Leverandører');
    await page.press('#ny-mappe-navn', 'Enter');
    await page.waitForSelector('#moter-mapper [data-folder] >> text=Kunder / Leverandører');
    const stored = JSON.parse(fs.readFileSync(path.join(data, 'moter', 'mapper.json'), 'utf8'));
    h.eq(stored.map((f) => f.navn).sort(), ['Kunder / Leverandører', 'Styret', 'x'.repeat(40)].sort(), 'stored names');
    h.eq(fs.readdirSync(path.join(data, 'moter')).filter((n) => n.startsWith('Kunder')), [], 'a path from the name');
    const kunder = stored.find((f) => f.navn.startsWith('Kunder'));
    // The same name again in other case is the existing folder.
    await page.fill('#ny-mappe-navn', 'kunder / leverandører');
    await page.press('#ny-mappe-navn', 'Enter');
    await h.until('the existing folder', async () => (await page.textContent('#moter-mappe-status')) === 'Mappen «Kunder / Leverandører» fantes fra før.');
    // Rename to another folder's name: refused with a line; then to a new one.
    await page.click(`#moter-mapper [data-folder="${kunder.id}"]`);
    await page.click('#mappe-gi-navn');
    await page.fill('#mappe-nytt-navn', 'styret');
    await page.press('#mappe-nytt-navn', 'Enter');
    await page.waitForSelector('#moter-mappe-status.m-error');
    h.eq(await page.textContent('#moter-mappe-status'), 'En annen mappe har allerede det navnet.', 'taken name');
    await page.fill('#mappe-nytt-navn', '   ');
    await page.press('#mappe-nytt-navn', 'Enter');
    await h.until('the empty name', async () => (await page.textContent('#moter-mappe-status')) === 'Skriv et navn.');
    await page.fill('#mappe-nytt-navn', 'Kunder');
    await page.press('#mappe-nytt-navn', 'Enter');
    await h.until('renamed', async () => (await page.textContent('#moter-mappe-status')) === 'Mappen heter nå «Kunder».');
    // The form closed gives the focus back to the control that opened it.
    await page.waitForSelector('#mappe-nytt-navn', { state: 'detached' });
    h.eq(await page.evaluate(() => document.activeElement?.id), 'mappe-gi-navn', 'the focus after the rename');
    // Move the sales meeting in: the folder shows it, the file holds it.
    await page.click('#moter-mapper [data-folder=""]');
    await page.selectOption(`#moter-liste [data-id="${SALES_ID}"] select.m-move`, kunder.id);
    await h.until('moved', async () => (await page.textContent('#moter-status')) === '«Salgsmøte» ligger nå i Kunder.');
    h.eq(JSON.parse(fs.readFileSync(path.join(data, 'moter', SALES_ID, 'meta.json'), 'utf8')).mappe, kunder.id, 'stored folder');
    await page.click(`#moter-mapper [data-folder="${kunder.id}"]`);
    h.eq(await texts('#moter-liste .m-meeting-title'), ['Salgsmøte'], 'the folder\'s meetings');
    // Asked, the focus is on «Avbryt»: Enter or Escape there keeps the
    // folder and gives the focus back to «Slett mappen»; a meeting's event
    // while it is asked leaves the question and its focus as they were.
    const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
    const people = (await page.invoke('sorvi_mote_get', { id: SALES_ID })).ok.meta.deltakere;
    // Resolves once the view has taken in the meeting's next event.
    const nextEvent = () => page.evaluate(() => new Promise((resolve) => {
      const off = window.__VOKRA__.listen('sorvi-mote', () => { off(); setTimeout(resolve, 0); });
    }));
    for (const [answer, name] of [['Enter', 'Ola'], ['Escape', 'Per']]) {
      await page.focus('#mappe-slett');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#mappe-slett-ja');
      h.eq(await focused(), 'mappe-slett-nei', `the focus on the question (${answer})`);
      const heard = nextEvent();
      await page.invoke('sorvi_mote_update', { id: SALES_ID, endring: { deltakere: 'Kari, ' + name } });
      await heard;
      h.ok(await page.$('#mappe-slett-ja'), `the question after an event (${answer})`);
      h.eq(await focused(), 'mappe-slett-nei', `the focus after an event (${answer})`);
      await page.keyboard.press(answer);
      await page.waitForSelector('#mappe-slett-ja', { state: 'detached' });
      h.eq(await focused(), 'mappe-slett', `the focus after ${answer}`);
      h.ok((await page.invoke('sorvi_mapper_list')).ok.some((f) => f.id === kunder.id), `the folder kept after ${answer}`);
    }
    await page.invoke('sorvi_mote_update', { id: SALES_ID, endring: { deltakere: people } });
    // Delete it: the meeting stays, without a folder.
    await page.click('#mappe-slett');
    await page.click('#mappe-slett-ja');
    await h.until('deleted', async () => (await page.textContent('#moter-mappe-status')) === 'Mappen er slettet. Møtene i den har ingen mappe nå.');
    h.eq(await texts('#moter-liste .m-meeting-title'), ['Styremøte desember', 'Salgsmøte', 'Planlegging av våren'], 'all meetings kept');
    h.eq(JSON.parse(fs.readFileSync(path.join(data, 'moter', SALES_ID, 'meta.json'), 'utf8')).mappe, null, 'no folder');
  });

  await h.test('a change made elsewhere reaches the list without a reload', async () => {
    const r = await page.invoke('sorvi_mote_update', { id: PLANNING_ID, endring: { tittel: 'Vårplan' } });
    h.ok(r.ok, JSON.stringify(r));
    await page.waitForSelector(`#moter-liste [data-id="${PLANNING_ID}"] .m-meeting-title >> text=Vårplan`);
    // A change told while the list is read, whose answer was given before it.
    await go('#/kalender', '#kalender-kort h3');
    const list = await h.holdAnswer(page, '**/ipc/sorvi_mote_list');
    try {
      await page.evaluate(() => { location.hash = '#/moter'; });
      await list.answered;
      await page.evaluate(() => {
        const w = /** @type {any} */ (window);
        w.__told = [];
        w.__VOKRA__.listen('sorvi-mote', (/** @type {any} */ e) => w.__told.push(e.payload && e.payload.tittel));
      });
      h.ok((await page.invoke('sorvi_mote_update', { id: PLANNING_ID, endring: { tittel: 'Vårplan 2027' } })).ok, 'changed');
      // The view has heard the change (it listens before this page's own listener).
      await page.waitForFunction(() => /** @type {any} */ (window).__told.includes('Vårplan 2027'));
      await h.letGo(page, list, '**/ipc/sorvi_mote_list');
    } finally {
      await list.stop();
    }
    await page.waitForSelector(`#moter-liste [data-id="${PLANNING_ID}"]`);
    h.eq(await page.textContent(`#moter-liste [data-id="${PLANNING_ID}"] .m-meeting-title`), 'Vårplan 2027', 'the title in the list');
    h.eq((await page.invoke('sorvi_mote_update', { id: PLANNING_ID, endring: { tittel: 'Vårplan' } })).err, undefined, 'changed back');
    await page.waitForSelector(`#moter-liste [data-id="${PLANNING_ID}"] .m-meeting-title >> text=/^Vårplan$/`);
  });

  await h.test('the meeting page shows the facts, the minutes under their headings and the reading time', async () => {
    await page.click(`#moter-liste [data-id="${BOARD_ID}"] .m-meeting-title`);
    await page.waitForSelector('#referat');
    h.eq(await page.textContent('#mote-title'), 'Styremøte desember', 'heading');
    h.eq(await page.title(), 'Styremøte desember – Vokra', 'window title');
    h.eq(await page.textContent('.m-facts-line'), '14. desember 2026 kl. 09.05 · 45 min Ferdig', 'facts');
    h.eq(await texts('#referat h4'), ['Kort fortalt', 'Beslutninger', 'Oppgaver', 'Åpne spørsmål', 'Hovedpunkter'], 'headings');
    h.eq(await page.textContent('#lesetid'), '1 min å lese · Skrevet av Vokra på denne maskinen', 'reading time');
    h.eq(await texts('#referat-besluttet li'), ['✓Budsjettet for neste år er 2,4 millioner 00:28Før: 2,1 millioner', 'Før: 2,1 millioner'], 'decision');
    h.eq(await texts('#referat-oppgaver li'), ['Kari: Sende referatet til alle (frist fredag) 00:35'], 'task');
    h.eq(await page.inputValue('#mote-mappe'), FOLDER.id, 'folder');
    await accessible('#mote');
  });

  await h.test("the window's title goes from the list's straight to the meeting's, with the meeting's first frame", async () => {
    await go('#/moter', '#moter-liste .m-meeting-row');
    // The list is done when its own title is set (after its rows are drawn):
    // only the titles from there on belong to the step to the meeting.
    await page.waitForFunction(() => document.title === 'Møter – Vokra');
    await page.evaluate(() => {
      window.__titles = [];
      // Each title as it was set, and whether the page's facts were drawn then.
      new MutationObserver(() => window.__titles.push([document.title, !!document.querySelector('#mote-innhold .m-meeting-facts')]))
        .observe(/** @type {Node} */ (document.querySelector('title')), { childList: true, characterData: true, subtree: true });
    });
    await page.click(`#moter-liste [data-id="${BOARD_ID}"] .m-meeting-title`);
    await page.waitForFunction(() => document.title === 'Styremøte desember – Vokra');
    await h.sleep(200);
    h.eq(await page.evaluate(() => window.__titles), [['Styremøte desember – Vokra', true]], 'the titles seen');
  });

  await h.test('a meeting asked for while another meeting\'s page is still being read: the one asked for last stays', async () => {
    await go(`#/mote/${SALES_ID}`, '#referat, #mote-innhold .m-meeting-facts');
    // The read of one meeting is held until the next one is drawn.
    const read = await h.holdBack(page, '**/ipc/sorvi_mote_get', { naming: PLANNING_ID });
    try {
      await page.evaluate((id) => { location.hash = '#/mote/' + id; }, PLANNING_ID);
      await h.until('the first read', () => read.held() > 0);
      await page.evaluate((id) => { location.hash = '#/mote/' + id; }, BOARD_ID);
      await page.waitForFunction(() => document.getElementById('mote-title')?.textContent === 'Styremøte desember');
      await h.letGo(page, read, (/** @type {any} */ r) => r.url().endsWith('/ipc/sorvi_mote_get') && (r.request().postData() || '').includes(PLANNING_ID));
    } finally {
      await read.stop();
    }
    h.eq(await page.textContent('#mote-title'), 'Styremøte desember', 'the meeting shown');
    h.ok(page.url().endsWith('#/mote/' + BOARD_ID), page.url());
    await page.waitForSelector('#referat-apne .m-line-link');
  });

  await h.test('a minutes item opens its transcript line', async () => {
    await page.click('#referat-apne .m-line-link');
    await page.waitForSelector('#linje-S0007.m-line-open');
    h.ok(page.url().endsWith(`#/mote/${BOARD_ID}/S0007`), page.url());
    h.eq(await page.evaluate(() => document.activeElement.id), 'linje-S0007', 'focus');
    h.eq(await page.textContent('#linje-S0007 .m-line-text'), BOARD_LINES[6][1], 'the line');
  });

  await h.test('the transcript shows time, speaker and colour; renaming a speaker changes every line', async () => {
    const rows = () => page.$$eval('#transkript .m-line', (rs) => rs.map((r) => [r.querySelector('.m-line-time').textContent,
      r.querySelector('.m-line-speaker')?.textContent || '', (r.querySelector('.m-line-speaker')?.style.getPropertyValue('--spk') || '').trim()]));
    const before = await rows();
    h.eq(before.slice(0, 4), [['00:00', 'Deg', 'var(--m-spk-0)'], ['00:07', 'Andre', 'var(--m-spk-1)'], ['00:14', 'Deg', 'var(--m-spk-0)'],
      ['00:21', 'Per', 'var(--m-spk-2)']], 'first lines');
    await page.fill('#talere [data-taler="andre"] input', '  Ola   Hansen ');
    await page.press('#talere [data-taler="andre"] input', 'Enter');
    await page.waitForSelector('#talere-status.m-ok');
    const after = await rows();
    h.eq(after.filter(([, who]) => who === 'Ola Hansen').length, BOARD_LINES.filter(([w]) => w === 'andre').length, 'renamed lines');
    h.eq(after.filter(([, who]) => who === 'Andre').length, 0, 'old name left');
    h.eq(JSON.parse(fs.readFileSync(path.join(data, 'moter', BOARD_ID, 'talernavn.json'), 'utf8')), { andre: 'Ola Hansen', 'andre-1': 'Per' }, 'stored');
  });

  await h.test('the keyboard: Tab goes down the list, Enter opens a meeting, Space gives a thumb', async () => {
    await go('#/moter', '#moter-liste .m-meeting-row');
    // The rows are drawn before the card is read; the heading takes the
    // focus once it is, which would move a Tab walk begun before it.
    await h.mounted(page, 'Møter');
    await page.focus('#nytt-mote');
    const seen = [];
    for (let i = 0; i < 12 && !seen.includes('Styremøte desember'); i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => document.activeElement.textContent.trim()));
    }
    h.ok(seen.includes('Styremøte desember'), 'the first meeting reached: ' + seen);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#referat');
    h.ok(page.url().endsWith('#/mote/' + BOARD_ID), page.url());
    await page.focus('#tommel-opp');
    await page.keyboard.press(' ');
    await h.until('the thumb', async () => (await page.getAttribute('#tommel-opp', 'aria-pressed')) === 'true');
  });

  await h.test('«Kopier som Markdown» and the minutes copy reach the clipboard', async () => {
    const d = (await page.invoke('sorvi_mote_get', { id: BOARD_ID })).ok;
    await page.click('#kopier-markdown');
    await page.waitForSelector('#mote-handling-status.m-ok');
    h.eq(await page.evaluate(() => navigator.clipboard.readText()), d.markdown, 'markdown');
    await page.click('#kopier-referat');
    await h.until('the minutes copy', async () => (await page.evaluate(() => navigator.clipboard.readText())) === d.kopi);
    h.ok(d.kopi.startsWith('Styremøte desember (14. desember 2026)\n\nKort fortalt\n'), d.kopi);
  });

  await h.test('thumbs and the user\'s notes are stored', async () => {
    await page.click('#tommel-ned');
    await page.waitForSelector('#grunner:not([hidden])');
    await page.check('#grunner input[value="feil_navn"]');
    await h.until('the reason stored', () => {
      const f = path.join(data, 'moter', BOARD_ID, 'tilbakemelding.json');
      return fs.existsSync(f) && JSON.parse(fs.readFileSync(f, 'utf8')).grunn === 'feil_navn';
    });
    h.eq(await page.getAttribute('#tommel-ned', 'aria-pressed'), 'true', 'pressed');
    await page.fill('#mote-notater', 'Husk å bestille lokale.\nOg kaffe.');
    await page.click('#lagre-notater');
    await page.waitForSelector('#mote-notater-status.m-ok');
    h.eq(fs.readFileSync(path.join(data, 'moter', BOARD_ID, 'notater.txt'), 'utf8'), 'Husk å bestille lokale.\nOg kaffe.', 'notes file');
    // A change event redraws the page; the lines of what was just done stay.
    await page.evaluate(() => { /** @type {HTMLElement} */ (document.getElementById('mote-tittel')).dataset.before = '1'; });
    const meta = (await page.invoke('sorvi_mote_get', { id: BOARD_ID })).ok.meta;
    await page.invoke('sorvi_mote_update', { id: BOARD_ID, endring: { deltakere: meta.deltakere } });
    await page.waitForSelector('#mote-tittel:not([data-before])');
    h.eq(await page.textContent('#mote-notater-status'), 'Lagret', 'the notes line after a redraw');
    h.eq(await page.inputValue('#mote-notater'), 'Husk å bestille lokale.\nOg kaffe.', 'the notes after a redraw');
  });

  // Saved twice in a row, the first save slow on its way (as on a busy
  // machine): the file keeps the text saved last.
  await h.test('notes saved twice, the first save arriving late, keep the second text', async () => {
    const last = 'Først dette. Så dette.';
    let changes = 0;
    let lastSent = () => {};
    const lastOnItsWay = new Promise((r) => { lastSent = r; });
    await page.route('**/ipc/sorvi_mote_update', async (route) => {
      const n = ++changes;
      if (JSON.stringify(route.request().postDataJSON()).includes(last)) lastSent();
      else if (n === 1) await Promise.race([lastOnItsWay, h.sleep(1000)]);
      await route.continue().catch(() => {});
    });
    const file = path.join(data, 'moter', BOARD_ID, 'notater.txt');
    try {
      await page.fill('#mote-notater', 'Først dette.');
      await page.click('#lagre-notater');
      await page.fill('#mote-notater', last);
      await page.click('#lagre-notater');
      await h.until('the last text saved', () => fs.readFileSync(file, 'utf8') === last).catch(() => {});
      await h.sleep(1500);
      h.eq(fs.readFileSync(file, 'utf8'), last, 'notes file');
    } finally {
      await page.unroute('**/ipc/sorvi_mote_update');
    }
  });

  await h.test('search finds a meeting by a word of its transcript and opens the line', async () => {
    await go('#/sok', '#sok-ord');
    await page.fill('#sok-ord', 'arbeidsgruppen');
    await page.press('#sok-ord', 'Enter');
    await page.waitForSelector('#sok-treff .m-hit');
    h.eq(await page.textContent('#sok-antall'), '1 møte funnet', 'count');
    h.eq(await texts('#sok-treff .m-hit-title'), ['Styremøte desember'], 'hit');
    await page.waitForSelector('#sok-treff a.m-place mark');
    const marks = await texts('#sok-treff .m-place mark');
    h.ok(marks.length >= 1 && marks.every((m) => m === 'arbeidsgruppen'), 'the matched words: ' + marks);
    await page.click('#sok-treff a.m-place');
    await page.waitForSelector('#linje-S0007.m-line-open');
    await h.until('the line has the focus', async () => (await page.evaluate(() => document.activeElement?.id)) === 'linje-S0007');
    await go('#/sok', '#sok-ord');
    await page.fill('#sok-ord', 'finnesikke');
    await page.press('#sok-ord', 'Enter');
    await page.waitForSelector('#sok-treff .m-empty');
    h.eq(await page.textContent('#sok-antall'), '0 møter funnet', 'nothing');
  });

  await h.test('the chat without Vokra Sky says so; a question of 50,000 characters stays whole in the field', async () => {
    await go('#/sok', '#chat-sporsmal');
    const long = 'Hva ble vedtatt om budsjettet? '.repeat(1700).slice(0, 50000);
    await page.fill('#chat-sporsmal', long);
    h.eq(await page.textContent('#chat-lengde'), `Spørsmålet har ${(50000).toLocaleString('nb-NO')} tegn: bare de første 1000 blir sendt. ` +
      'Hele teksten står igjen i feltet.', 'length line');
    await page.click('#chat-spor');
    await page.waitForSelector('#chat-status.m-error');
    h.eq(await page.textContent('#chat-status'), 'Chatten går gjennom Vokra Sky. Slå på Sky og logg inn for å spørre; ingenting ble sendt.', 'line');
    h.eq((await page.inputValue('#chat-sporsmal')).length, 50000, 'the question kept');
    await page.fill('#chat-sporsmal', '  \n ');
    await page.click('#chat-spor');
    await h.until('the empty question', async () => (await page.textContent('#chat-status')) === 'Skriv et spørsmål.');
    await accessible('#sok');
  });

  await h.test('the calendar is connected in the browser and its next events listed', async () => {
    const now = Date.now();
    await services.call('POST', '/calendar/events', { items: [
      { id: 'e1', summary: 'Prosjektmøte Nordlys', status: 'confirmed', start: { dateTime: rfc3339(now - 10 * 60000) }, end: { dateTime: rfc3339(now + 50 * 60000) },
        attendees: [{ email: 'kari@firma.no', displayName: 'Kari Nordmann', self: true }, { email: 'ola@firma.no', displayName: 'Ola Hansen' },
          { email: 'per@firma.no', displayName: 'Per Berg' }] },
      { id: 'e2', summary: 'Lunsj med kunde', status: 'confirmed', start: { dateTime: rfc3339(now + 26 * 3600000) }, end: { dateTime: rfc3339(now + 27 * 3600000) } },
    ] });
    await services.call('POST', '/calendar/exchange', { code: 'kode-1', status: 200, body: JSON.stringify({
      access_token: 'at-1', refresh_token: 'rt-1', expires_in: 3600,
      scope: 'openid email https://www.googleapis.com/auth/calendar.events.readonly',
      id_token: `h.${b64url(JSON.stringify({ email: 'kari@firma.no' }))}.s`,
    }) });
    await go('#/kalender', '#kalender-kort button');
    h.eq((await texts('#kalender-kort button')).sort(), ['Koble til Google Kalender', 'Koble til Outlook / Microsoft 365'], 'buttons');
    await page.click('#kalender-koble-google');
    await page.waitForSelector('#kalender-tilkoblet');
    h.eq(await page.textContent('#kalender-tilkoblet'), 'Koblet til Google Kalender som kari@firma.no', 'connected');
    await page.waitForSelector('#kalender-liste .m-event');
    h.eq(await texts('#kalender-liste .m-event-title'), ['Prosjektmøte Nordlys', 'Lunsj med kunde'], 'events');
    h.eq((await texts('#kalender-liste .m-event .m-small'))[0], '3 deltakere: Ola Hansen, Per Berg', 'participants');
    const log = await services.call('GET', '/calendar/log');
    h.eq(log.forms[0].client_id, 'vokra-test-google', 'the stand-in client');
    await accessible('#kalender');
  });

  await h.test('a meeting started from the event is titled from it, records, mutes and is kept on stop', async () => {
    await page.click('#kalender-liste [data-event="e1"]');
    await page.waitForSelector('#opptak-live');
    h.eq(await page.inputValue('#opptak-tittel'), 'Prosjektmøte Nordlys', 'title');
    h.eq(await page.inputValue('#opptak-deltakere'), 'Ola Hansen\nPer Berg', 'participants');
    // The meter follows the voice while it speaks.
    let heard = 0;
    const speaking = mic.speak();
    await h.until('the microphone level', async () => {
      heard = Math.max(heard, Number(await page.getAttribute('#niva-mikrofon', 'value')));
      return heard > 0.05;
    }, 15000);
    await speaking;
    await page.click('#demp-meg');
    await page.waitForSelector('#varsel-dempet');
    h.eq(await page.getAttribute('#demp-meg', 'aria-pressed'), 'true', 'muted');
    h.eq((await page.invoke('sorvi_mote_status')).ok.dempet, true, 'native mute');
    await accessible('#opptak');
    await page.fill('#opptak-notater', 'Notat under møtet.');
    await h.until('the notes saved', async () => (await page.textContent('#opptak-lagret')) === 'Lagret');
    const id = (await page.invoke('sorvi_mote_status')).ok.id;
    await page.click('#stopp-opptak');
    await page.waitForSelector('#referat');
    h.ok(page.url().endsWith('#/mote/' + id), page.url());
    h.eq(await page.textContent('#mote-title'), 'Prosjektmøte Nordlys', 'the meeting page');
    h.eq(fs.readFileSync(path.join(data, 'moter', id, 'notater.txt'), 'utf8'), 'Notat under møtet.', 'notes kept');
  });

  await h.test('deleting a meeting asks first with the focus on «Avbryt», which Enter and Escape answer, then removes it with its files', async () => {
    const id = decodeURIComponent(page.url().split('#/mote/')[1]);
    const focused = () => page.evaluate(() => document.activeElement?.id);
    // Two Enters on «Slett møtet» and Escape on the question delete nothing;
    // each gives the focus back to «Slett møtet».
    for (const answer of ['Enter', 'Escape']) {
      await page.focus('#mote-slett');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#mote-slett-ja');
      h.eq(await focused(), 'mote-slett-nei', `the focus on the question (${answer})`);
      await page.keyboard.press(answer);
      await page.waitForSelector('#mote-slett-ja', { state: 'detached' });
      h.eq(await focused(), 'mote-slett', `the focus after ${answer}`);
      h.ok(fs.existsSync(path.join(data, 'moter', id)), `the meeting kept after ${answer}`);
    }
    await page.keyboard.press('Enter');
    await page.waitForSelector('#mote-slett-ja');
    // The meeting changes while the question stands (its job runs): the question stays, with the focus.
    await page.evaluate(() => { /** @type {HTMLElement} */ (document.getElementById('mote-tittel')).dataset.before = '1'; });
    await page.invoke('sorvi_mote_update', { id, endring: { deltakere: (await page.invoke('sorvi_mote_get', { id })).ok.meta.deltakere } });
    await page.waitForSelector('#mote-tittel:not([data-before])');
    h.eq(await focused(), 'mote-slett-nei', 'the focus');
    await page.click('#mote-slett-ja');
    await page.waitForSelector('#til-moter');
    h.eq(await page.textContent('#mote-status'), '«Prosjektmøte Nordlys» er slettet.', 'line');
    h.ok(!fs.existsSync(path.join(data, 'moter', id)), 'the folder is gone');
    await page.click('#til-moter');
    await page.waitForSelector('#moter-liste .m-meeting-row');
    h.ok(!(await page.$(`#moter-liste [data-id="${id}"]`)), 'still in the list');
    h.eq((await texts('#moter-liste .m-meeting-title')).length, 3, 'the others kept');
  });

  await h.test('the recording view drawn while it records: its read and a change crossing draw one view, a refused read is read again', async () => {
    await go('#/opptak', '#start-opptak');
    await page.fill('#opptak-tittel', 'Kort møte');
    await page.click('#start-opptak');
    await page.waitForSelector('#opptak-live');
    const id = (await page.invoke('sorvi_mote_status')).ok.id;
    try {
      // Back to the view: its read of the recording is held, a change's event
      // reads it too, and the two answers come one after the other.
      await go('#/moter', '#moter-liste');
      /** @type {any[]} */
      const held = [];
      // The first two reads are held; the recording's polls go through.
      await page.route('**/ipc/sorvi_mote_status', (route) => (held.length < 2 ? held.push(route) : route.continue()));
      await page.evaluate(() => { location.hash = '#/opptak'; });
      await h.until("the view's read", () => held.length === 1);
      await page.invoke('sorvi_mote_update', { id, endring: { deltakere: 'Ola Hansen' } });
      await h.until("the event's read", () => held.length === 2);
      await held[0].continue();
      await page.waitForSelector('#opptak-live');
      await page.evaluate(() => { /** @type {HTMLElement} */ (document.getElementById('opptak-live')).dataset.first = '1'; });
      await page.fill('#opptak-notater', 'Skrevet før svaret');
      const second = page.waitForResponse('**/ipc/sorvi_mote_status');
      await held[1].continue();
      await second;
      await page.unroute('**/ipc/sorvi_mote_status');
      await page.invoke('sorvi_mote_status');
      h.ok(await page.$('#opptak-live[data-first]'), 'the view was drawn again');
      h.eq(await page.inputValue('#opptak-notater'), 'Skrevet før svaret', 'what was typed');

      // The view's read refused once: read again, the recording drawn, no new meeting offered.
      await go('#/moter', '#moter-liste');
      let asked = 0;
      await page.route('**/ipc/sorvi_mote_status', (route) => (asked++ === 0 ? route.fulfill({ status: 503, body: '' }) : route.continue()));
      try {
        await page.evaluate(() => { location.hash = '#/opptak'; });
        await page.waitForSelector('#opptak-live', { timeout: 15000 });
      } finally {
        await page.unroute('**/ipc/sorvi_mote_status');
      }
      h.eq(await page.$('#opptak-skjema'), null, 'the form of a new meeting');
      h.eq(await page.textContent('#opptak-status'), '', 'the refusal still shown');
    } finally {
      await page.invoke('sorvi_mote_delete', { id });
    }
  });

  await h.test('a recording stopped elsewhere just as the user turns to another view: the page turns to the view the user asked for', async () => {
    // The page's hashchange listeners can be held back: a page busy with an
    // answer handles it before the change of address it was asked for.
    await page.addInitScript(() => {
      const add = window.addEventListener;
      /** @type {any} */ (window).addEventListener = function (/** @type {string} */ type, /** @type {any} */ f, /** @type {any} */ o) {
        if (type !== 'hashchange' || this !== window) return add.call(this, type, f, o);
        const w = /** @type {any} */ (window);
        return add.call(this, type, (/** @type {Event} */ e) => (w.__heldHashChanges ? w.__heldHashChanges.push(() => f.call(window, e)) : f.call(window, e)), o);
      };
    });
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]');
    await go('#/moter', '#moter-liste');
    await go('#/opptak', '#start-opptak');
    await page.fill('#opptak-tittel', 'Stoppes i skuffen');
    await page.click('#start-opptak');
    await page.waitForSelector('#opptak-live');
    const id = (await page.invoke('sorvi_mote_status')).ok.id;
    // The view's reads of the recording are held from here; the first one
    // goes on only after the recording is stopped (as the tray stops it).
    const reads = await h.holdBack(page, '**/ipc/sorvi_mote_status');
    try {
      await h.until("the view's read", () => reads.held() > 0);
      // A recording this short is not kept («forkastet»): it is stopped all the same.
      const stopped = await page.invoke('sorvi_mote_stop');
      h.ok(stopped.ok?.id === id || stopped.err === 'forkastet', JSON.stringify(stopped));
      // The user asks for the calendar; the page turns to it after the view's answer.
      await page.evaluate(() => {
        /** @type {any} */ (window).__heldHashChanges = [];
        location.hash = '#/kalender';
      });
      await h.letGo(page, reads, '**/ipc/sorvi_mote_status');
      await page.evaluate(() => {
        const w = /** @type {any} */ (window);
        const changes = w.__heldHashChanges;
        w.__heldHashChanges = null;
        for (const f of changes) f();
      });
      await page.waitForSelector('#kalender-kort h3');
      h.eq(await page.evaluate(() => location.hash), '#/kalender', 'the address');
      h.eq(await page.evaluate(() => document.body.dataset.view), 'kalender', 'the view');
      await go('#/moter', '#moter-liste');
    } finally {
      await reads.stop();
      await page.invoke('sorvi_mote_delete', { id });
    }
  });

  await h.test('the calendar is disconnected, and the meetings read before it are not drawn after it', async () => {
    // The meetings the view reads as it opens are answered only after the disconnect.
    const meetings = await h.holdBack(page, '**/ipc/sorvi_kalender_kommende');
    try {
      await go('#/kalender', '#kalender-koble-fra');
      await page.click('#kalender-koble-fra');
      await page.waitForSelector('#kalender-koble-google');
      await page.waitForSelector('#kalender-moter #kalender-koble-forst');
      await h.letGo(page, meetings, '**/ipc/sorvi_kalender_kommende');
    } finally {
      await meetings.stop();
    }
    h.eq(await page.$('#kalender-liste'), null, 'the meetings of the calendar before');
    h.eq(await page.textContent('#kalender-status'), 'Kalenderen er koblet fra.', 'line');
    // No calendar, so no «no meetings»: the section asks for a calendar.
    await page.waitForSelector('#kalender-moter #kalender-koble-forst');
    h.eq(await page.textContent('#kalender-koble-forst'), 'Koble til en kalender, så vises de neste møtene her.', 'the meetings line');
    h.eq(await page.$('#kalender-moter .m-empty'), null, 'an empty list of a calendar not connected');
  });

  await h.test('the assistants card: local access round-trips, Claude Desktop is not installed, no team folders', async () => {
    await go('#/assistenter', '#mcp-lokal');
    h.eq(await page.textContent('#claude-desktop'), 'Claude Desktop er ikke installert på denne maskinen.', 'desktop');
    h.eq(await page.isChecked('#mcp-lokal'), false, 'off');
    await page.check('#mcp-lokal');
    await h.until('stored', () => {
      const f = path.join(data, 'mcp', 'tilgang.json');
      return fs.existsSync(f) && JSON.parse(fs.readFileSync(f, 'utf8')).lokal === true;
    });
    h.ok((await page.textContent('#claude-code')).includes('--mcp'), 'the Claude Code line');
    await page.check('#mcp-synk');
    await page.waitForSelector('#assistenter-status.m-error');
    h.eq(await page.textContent('#assistenter-status'), 'Logg inn for å synke referatene.', 'signed out');
    // The card is drawn again as each answer comes: a switch the page drew
    // while the earlier answer was on its way may be clicked once more.
    await h.until('the switch went back', async () => !(await page.isChecked('#mcp-synk')));
    await page.waitForSelector('#team .m-empty');
    await accessible('#assistenter');
  });

  await h.test('an English meeting says, in the user\'s language, that the minutes are made for Norwegian ones; a Norwegian one does not', async () => {
    const ENGLISH_ID = '20261218-100000-aa05';
    writeMeeting(data, {
      id: ENGLISH_ID, tittel: 'Budget meeting', startet: 1797588000000, varighet_s: 600, lines: [
        ['deg', 'Welcome everyone, let\'s start with the budget.'], ['andre', 'The proposal is 2.4 million for next year.'],
        ['deg', 'So we agree: the budget is approved.'], ['andre', 'Kari will send the minutes to everyone by Friday.'],
        ['deg', 'We will take the website up at the next meeting. Thanks for today.']],
      referat: {
        sammendrag: '', beslutninger: [], oppgaver: [], poeng: [], logg: LOGG, tldr: '', kort: '',
        seksjoner: [{ tittel: 'Hovedpunkter', punkter: [line('So we agree: the budget is approved.', 'S0003', '00:14')] }],
        besluttet: [], neste_steg: [], apne: [], oppsett: 2, motor: 'lokal',
      },
    });
    const note = async (lang) => {
      h.eq((await page.invoke('change_app_language_setting', { language: lang })).err, undefined, lang + ' chosen');
      await page.reload();
      await go(`#/mote/${BOARD_ID}`, '#referat');
      // The reload comes back to the English meeting; its minutes may still stand as the Norwegian ones come.
      await page.waitForFunction(() => !document.querySelector('#referat-sprak'), null, { timeout: 5000 }).catch(() => {});
      h.eq(await page.$$eval('#referat-sprak', (e) => e.length), 0, 'the Norwegian meeting in ' + lang);
      await go(`#/mote/${ENGLISH_ID}`, '#referat-seksjon-0');
      return page.textContent('#referat-sprak');
    };
    try {
      h.eq(await note('en'), 'The minutes are made for meetings in Norwegian, and this meeting seems to be in another language: '
        + 'decisions and tasks may be missing or stand among the main points.', 'in English');
      h.eq(await note('nb'), 'Referatet lages for møter på norsk, og dette møtet ser ut til å være på et annet språk: '
        + 'beslutninger og oppgaver kan mangle eller stå blant hovedpunktene.', 'in Norwegian');
    } finally {
      fs.rmSync(path.join(data, 'moter', ENGLISH_ID), { recursive: true, force: true });
    }
  });

  await h.test('the pages reported no error', async () => {
    h.eq(page.errors, [], 'page errors');
  });
} finally {
  await page.close();
  await app.stop();
}

// A long meeting, whose transcript the page reads a page at a time:
// scrolling reaches its last line, a search hit deep in it opens that line,
// and the copy holds the whole transcript.
const longRoot = h.freshHome('vokra-meetings-long-');
const longData = h.dataDirOf(longRoot);
fs.mkdirSync(longData, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(longData, 'settings_store.json'), JSON.stringify({ settings: { onboarding_completed: true, app_language: 'nb' } }), { mode: 0o600 });
const LONG_ID = '20261214-120000-beef';
seedLongMeeting(longData, LONG_ID, 3000);
const longApp = await h.startVokra({ root: longRoot });
const lp = await h.openPage(browser, longApp);
await lp.context().grantPermissions(['clipboard-read', 'clipboard-write']);
try {
  await h.test('a long transcript: scrolling reaches the last line, a search hit deep in it opens that line, the copy is whole', async () => {
    await lp.evaluate((id) => { location.hash = '#/mote/' + id; }, LONG_ID);
    await lp.waitForSelector('#transkript .m-line');
    h.eq(await lp.textContent('#linjer-antall'), '3000 linjer', 'the count of the whole transcript');
    h.ok(await lp.$$eval('#transkript .m-line', (r) => r.length) <= 180, 'only the lines near the view are drawn');
    // Down to the end a screen at a time; each place is drawn once its page is read.
    const last = await lp.evaluate(() => new Promise((resolve, reject) => {
      const main = /** @type {HTMLElement} */ (document.querySelector('.m-main'));
      const t0 = performance.now();
      const step = () => {
        main.scrollTop += main.clientHeight;
        const look = () => {
          if (performance.now() - t0 > 60000) return reject(new Error(`stuck at ${main.scrollTop} of ${main.scrollHeight}`));
          const end = document.querySelector('#transkript [data-index="2999"]');
          if (end) return resolve(end.textContent);
          if (main.scrollTop + main.clientHeight >= main.scrollHeight - 1) return void setTimeout(step, 50);
          requestAnimationFrame(step);
        };
        requestAnimationFrame(look);
      };
      step();
    }));
    h.ok(/Linje 3000:/.test(String(last)), 'the last line: ' + last);
    await lp.evaluate(() => { location.hash = '#/sok'; });
    await lp.waitForSelector('#sok-ord');
    await lp.fill('#sok-ord', '2500');
    await lp.press('#sok-ord', 'Enter');
    await lp.waitForSelector('#sok-treff a.m-place');
    await lp.click('#sok-treff a.m-place');
    await lp.waitForSelector('#linje-S2500.m-line-open');
    h.ok(/Linje 2500:/.test(await lp.textContent('#linje-S2500')), 'the line found');
    await h.until('the line has the focus', async () => (await lp.evaluate(() => document.activeElement?.id)) === 'linje-S2500');
    await lp.click('#kopier-markdown');
    await h.until('the copy', async () => /\] Linje 3000:/.test(await lp.evaluate(() => navigator.clipboard.readText())), 10000);
    const copy = await lp.evaluate(() => navigator.clipboard.readText());
    h.ok(copy.includes('Linje 1: ') && copy.includes('Linje 1500: '), 'the whole transcript in the copy');
    h.eq(lp.errors, [], 'page errors');
  });
  await h.test('Page Down, Page Up, Home and End move a long meeting at once; a transcript line hands the focus on; text fields keep the keys', async () => {
    await lp.evaluate(() => { location.hash = '#/moter'; });
    await lp.waitForSelector('body[data-view="moter"]');
    await lp.evaluate((id) => { location.hash = '#/mote/' + id; }, LONG_ID);
    await lp.waitForSelector('#transkript .m-line');
    // Where the main area stands as a key comes and once the page has
    // handled it, in the key's own task.
    await lp.evaluate(() => {
      const w = /** @type {any} */ (window);
      const main = /** @type {HTMLElement} */ (document.querySelector('.m-main'));
      w.__keyed = { came: () => { w.__came = { top: main.scrollTop, page: main.clientHeight, end: main.scrollHeight - main.clientHeight }; },
        handled: (/** @type {KeyboardEvent} */ ev) => { w.__paged = { top: main.scrollTop, kept: !ev.defaultPrevented }; } };
      window.addEventListener('keydown', w.__keyed.came, true);
      window.addEventListener('keydown', w.__keyed.handled);
    });
    const at = () => lp.evaluate(() => {
      const main = /** @type {HTMLElement} */ (document.querySelector('.m-main'));
      const a = /** @type {HTMLElement} */ (document.activeElement);
      return { top: main.scrollTop, page: main.clientHeight, end: main.scrollHeight - main.clientHeight, focus: a.id || a.tagName,
        line: a.matches('#transkript .m-line') ? Math.round(a.getBoundingClientRect().top - main.getBoundingClientRect().top) : null,
        above: a.previousElementSibling ? Math.round(a.previousElementSibling.getBoundingClientRect().top - main.getBoundingClientRect().top) : null,
        came: /** @type {any} */ (window).__came, paged: /** @type {any} */ (window).__paged };
    });
    const step = (/** @type {number} */ h) => Math.round(Math.max(h * 0.875, h - 40));
    const press = async (/** @type {string} */ key) => {
      const before = await at();
      await lp.keyboard.press(key);
      const now = await at();
      return { before, now, what: `${key} from ${before.top} (${before.focus})` };
    };
    // From the view's heading: a page each, the heading keeping the focus.
    await lp.focus('#mote-title');
    for (const [key, to] of /** @type {const} */ ([['PageDown', (b) => b.top + step(b.page)], ['PageDown', (b) => b.top + step(b.page)],
      ['PageUp', (b) => b.top - step(b.page)], ['End', (b) => b.end], ['Home', () => 0]])) {
      const { now, what } = await press(key);
      h.eq(now.paged, { top: to(now.came), kept: false }, what + ': moved in the key\'s own task');
      h.eq(now.focus, 'mote-title', what + ': the focus');
    }
    // From nowhere (a click on the page's text): a page each.
    await lp.evaluate(() => /** @type {HTMLElement} */ (document.activeElement).blur());
    for (const key of ['PageDown', 'PageUp']) {
      const { now, what } = await press(key);
      h.eq(now.paged, { top: key === 'PageDown' ? now.came.top + step(now.came.page) : Math.max(0, now.came.top - step(now.came.page)), kept: false },
        what + ': moved in the key\'s own task');
    }
    // From a line: the first line wholly in sight after the page takes the focus.
    await lp.focus('#transkript .m-line[data-index="0"]');
    for (const key of ['PageDown', 'PageDown', 'PageUp']) {
      const { now, what } = await press(key);
      h.eq(now.paged.kept, false, what + ': its default kept');
      h.ok(now.line !== null && now.line >= 0 && (now.above === null || now.above < 0), what + ': the focus on the first line in sight: ' + JSON.stringify(now));
      h.ok(now.paged.top !== now.came.top, what + ': moved');
    }
    // The notes and the title keep the keys for their text.
    for (const field of ['#mote-notater', '#mote-tittel']) {
      await lp.focus(field);
      for (const key of ['PageDown', 'End', 'Home']) {
        const { now, what } = await press(key);
        h.eq(now.paged, { top: now.came.top, kept: true }, `${what} in ${field}`);
      }
    }
    await lp.evaluate(() => {
      const w = /** @type {any} */ (window);
      window.removeEventListener('keydown', w.__keyed.came, true);
      window.removeEventListener('keydown', w.__keyed.handled);
    });
    h.eq(lp.errors, [], 'page errors');
  });
  await h.test('the transcript page command answers a page past the end, an unknown line and a meeting that is not there', async () => {
    const page = async (args) => (await lp.invoke('sorvi_mote_transkript', { id: LONG_ID, ...args })).ok;
    const end = await page({ fra: 2990, antall: 60 });
    h.eq([end.fra, end.linjer.length, end.i_alt], [2990, 10, 3000], 'the last page');
    const past = await page({ fra: 5000, antall: 60 });
    h.eq([past.fra, past.linjer.length], [3000, 0], 'past the end');
    const unknown = await page({ fra: 60, antall: 60, sid: 'S9999' });
    h.eq([unknown.fra, unknown.linjer[0].sid], [60, 'S0061'], 'an unknown line');
    h.eq((await lp.invoke('sorvi_mote_transkript', { id: '20261214-120000-0000', fra: 0, antall: 60 })).ok, null, 'no such meeting');
    for (const args of [{ id: LONG_ID, antall: -1 }, { id: LONG_ID, antall: 60, fra: 'S1' }, { id: LONG_ID }, { id: 7, antall: 60 }]) {
      const r = await lp.invoke('sorvi_mote_transkript', args);
      h.ok(r.err !== undefined && /invalid args|missing/.test(String(r.err)), `an error for ${JSON.stringify(args)}: ${JSON.stringify(r)}`);
    }
  });
} finally {
  await lp.close();
  await longApp.stop();
}

// A build's own clients: none, so the card says so and offers nothing.
const bare = await h.startVokra({ root: h.freshHome('vokra-meetings-bare-') });
const bp = await h.openPage(browser, bare);
try {
  await h.test('a build without client ids says the calendar is not available, offers no button and lists no meetings', async () => {
    await bp.evaluate(() => { location.hash = '#/kalender'; });
    await bp.waitForSelector('#kalender-ingen');
    h.eq(await bp.textContent('#kalender-ingen'), 'Kalenderen er ikke tilgjengelig i denne utgaven av Vokra.', 'line');
    h.eq(await bp.$$eval('#kalender-kort button', (b) => b.length), 0, 'buttons');
    // No calendar, so no word about its meetings.
    await bp.waitForFunction(() => !!document.querySelector('#kalender-moter'));
    h.eq(await bp.isVisible('#kalender-moter'), false, 'the meetings section shown');
    h.ok(!/Ingen møter/.test(await bp.textContent('#kalender')), 'a line about the meetings of no calendar');
    h.eq(bp.errors, [], 'page errors');
  });
} finally {
  await bp.close();
  await bare.stop();
  await services.stop();
  await mic.stop();
  await browser.close();
}
h.finish();
