// The words a user reads, in chromium against the real vokra (no sound
// server, no network): what each line says happened, in the window's
// language, naming no feature of another system and no id: History rows
// with a skipped polish, the models view's descriptions and lines, the last
// result of an empty take, the meetings' actions and names, the minutes
// model's download and the settings' help lines.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { eq, finish, launchChromium, ok, openPage, seedHistory, sleep, startVokra, storedSettings, test, until } from './harness.mjs';
import { writeMeeting } from './meeting_fixtures.mjs';

const MODEL = 'planted-whisper';
const FAILED_ID = '20261216-100000-aa01', SHORT_ID = '20261216-110000-aa02', DAMAGED_ID = '20261216-120000-aa03';

const browser = await launchChromium();
const root = await seedHistory(6);
const data = path.join(root, 'home/.local/share/no.vokra.desktop');
const db = path.join(data, 'history.db');
// The newest row: its polish skipped for time, a hub model's repository as
// its model; the one before it an empty take.
const sql = `UPDATE transcription_history SET polish_skipped = 'too_slow' WHERE id = (SELECT max(id) FROM transcription_history);
UPDATE transcription_history SET polish_skipped = 'failed_partly' WHERE id = (SELECT max(id) - 1 FROM transcription_history);`;
const updated = spawnSync('sqlite3', [db], { input: sql, encoding: 'utf8' });
if (updated.status !== 0) throw new Error('sqlite3: ' + updated.stderr);

// Meetings: one that failed with its audio gone, one too short for
// minutes with its transcript, one whose record cannot be read.
writeMeeting(data, { id: FAILED_ID, tittel: 'Møte uten lyd', startet: 1797415200000, varighet_s: 300,
  status: { steg: 'feilet', feil: 'tale_feil' } });
writeMeeting(data, { id: SHORT_ID, tittel: 'Kort prat', startet: 1797418800000, varighet_s: 40,
  status: { steg: 'feilet', feil: 'for_kort' }, lines: [['deg', 'Hei, vi tar det kjapt.'], ['andre', 'Greit, ha det.']] });
const damaged = path.join(data, 'moter', DAMAGED_ID);
fs.mkdirSync(damaged, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(damaged, 'meta.json'), '{"id": "', { mode: 0o600 });

// Nothing answers on port 9: the hub is out of reach, as without network.
const app = await startVokra({ root, model: MODEL, env: { HF_ENDPOINT: 'http://127.0.0.1:9' } });
const page = await openPage(browser, app);

const go = async (route) => {
  await page.evaluate((r) => { location.hash = r; }, route);
  await page.waitForSelector(`body[data-view="${route.split('/')[1]}"]`);
};
/** @param {'nb' | 'en'} lang */
const language = async (lang) => {
  ok((await page.invoke('change_app_language_setting', { language: lang })).err === undefined, 'language ' + lang);
  await until('the language on disk', () => storedSettings(data).app_language === lang);
  // A view is drawn again in the new language when it is opened again.
  await go('#/hjelp');
};
const newest = '#history-list .h-row[data-index="0"]';
// A returning user: the first run is behind them.
ok((await page.invoke('complete_onboarding')).err === undefined, 'the onboarding completed');

try {
  for (const [lang, skipped, partly] of /** @type {const} */ ([
    ['nb', 'ikke finpusset: tok for lang tid', 'delvis finpusset: resten feilet'],
    ['en', 'not polished: took too long', 'partly polished: the rest failed'],
  ])) {
    await test(`History rows say when polish was skipped and why (${lang})`, async () => {
      await language(lang);
      await go('#/historikk');
      await page.waitForSelector(`${newest} .h-polish-skipped`, { timeout: 20000 });
      eq(await page.textContent(`${newest} .h-polish-skipped`), skipped, 'the newest row');
      eq(await page.textContent('#history-list .h-row[data-index="1"] .h-polish-skipped'), partly, 'the row before it');
      eq(await page.$$eval('#history-list .h-row[data-index="2"] .h-polish-skipped', (n) => n.length), 0, 'a polished row');
    });
  }

  await test('a take that gave no text says so under «Siste resultat»', async () => {
    await language('nb');
    const empty = spawnSync('sqlite3', [db], {
      input: `INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, post_process_requested)
        VALUES ('orvik-' || strftime('%s', 'now') || '.wav', strftime('%s', 'now'), 0, 'row', '', 0);`, encoding: 'utf8' });
    ok(empty.status === 0, 'sqlite3: ' + empty.stderr);
    await go('#/diktering');
    await page.waitForSelector('#dictation-last #dictation-outcome');
    eq(await page.textContent('#dictation-last #dictation-outcome'), 'Det siste diktatet ga ingen tekst.', 'the line');
  });

  for (const [lang, own] of /** @type {const} */ ([['nb', 'Ikke offisielt støttet'], ['en', 'Not officially supported']])) {
    await test(`the models view says a model of the user's own in the window's language, its lines set alike (${lang})`, async () => {
      await language(lang);
      await go('#/modeller');
      await page.waitForSelector(`#model-list [data-model="${MODEL}"] .m-model-desc`, { timeout: 20000 });
      eq(await page.textContent(`#model-list [data-model="${MODEL}"] .m-model-desc`), own, "the user's own model");
      const sizes = await page.$eval('#model-list [data-model="small"]', (row) => [row.querySelector('.m-model-desc'), row.querySelector('.m-not-in-build')]
        .map((n) => getComputedStyle(/** @type {Element} */ (n)).fontSize));
      eq(sizes[1], sizes[0], 'the line is set as the description above it');
    });
  }

  await test('a failed meeting without audio and a too short one offer nothing that cannot help', async () => {
    await language('nb');
    await go('#/mote/' + FAILED_ID);
    await page.waitForSelector('#mote-handlinger');
    eq(await page.$$eval('#kopier-markdown, #mote-prov-igjen', (b) => b.length), 0, 'copy and retry of the failed meeting');
    await go('#/mote/' + SHORT_ID);
    await page.waitForSelector('#mote-feilkode');
    eq(await page.$$eval('#mote-prov-igjen', (b) => b.length), 0, 'retry of the short meeting');
    eq(await page.textContent('#mote-feilkode'),
      'Møtet var for kort til et referat (under ett minutt eller hundre ord). Transkripsjonen står nedenfor.', 'its line');
    ok(await page.$('#transkript .m-line-text'), 'its transcript below');
  });

  await test('a damaged meeting is named in words, not by its folder', async () => {
    await go('#/moter');
    await page.waitForSelector(`.m-meeting-row[data-id="${DAMAGED_ID}"]`, { timeout: 20000 });
    eq(await page.textContent(`.m-meeting-row[data-id="${DAMAGED_ID}"] .m-meeting-title`), 'Møte som ikke kan leses', 'the title');
    ok(!(await page.textContent('#moter')).includes(DAMAGED_ID), 'no folder id on the page');
    await go('#/mote/' + DAMAGED_ID);
    await page.waitForSelector('#mote-feilkode');
    eq(await page.textContent('#mote h2'), 'Møte som ikke kan leses', 'the heading');
    ok(!(await page.textContent('#mote-feilkode')).includes('meta.json'), 'the line names no file');
  });

  await test('«Last ned referatmodellen» without network says why it failed', async () => {
    await go('#/moter');
    await page.waitForSelector('#last-ned-referatmodell', { timeout: 20000 });
    await page.evaluate(() => {
      window.__progress = 0;
      window.__VOKRA__.listen('sorvi-dizudiv-download-progress', () => { window.__progress += 1; });
    });
    await page.click('#last-ned-referatmodell');
    // The download's end is told twice: its answer and a progress event,
    // which draws the card again. The line stands after both.
    await until('the end of the download', () => page.evaluate(() => window.__progress > 0), 60000);
    await until('the card drawn again', async () => !!(await page.$('#last-ned-referatmodell')), 20000);
    await sleep(1000);
    eq(await page.textContent('#moter-kort-status'), 'Ingen kontakt med nettet. Sjekk tilkoblingen og prøv igjen.', 'the line');
  });

  await test('Settings without a provider name no feature of another system', async () => {
    for (const lang of /** @type {const} */ (['nb', 'en'])) {
      await language(lang);
      await go('#/innstillinger');
      await page.waitForSelector('#settings-mikrofon');
      // The help lines name no feature of another system.
      const help = await page.$$eval('#innstillinger .s-help', (ns) => ns.map((n) => n.textContent || ''));
      eq(help.filter((l) => /Apple Intelligence|Mac\b/.test(l)), [], 'help lines naming another system (' + lang + ')');
    }
    await language('nb');
  });

  await test('no page errors', async () => { eq(page.errors, [], 'errors'); });
} finally {
  await page.close();
  await app.stop();
  await browser.close();
}
finish();
