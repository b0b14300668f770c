// The words a user reads, in chromium against the real vokra (no sound
// server, no network): what each line says happened, in the window's
// language, naming no feature of another system and no id. History rows
// (a skipped polish, the model's name, the accessible name), the models view
// (descriptions, the built-in Whisper files and their file host, the first
// run), the last result of an empty take, the meetings' actions and names,
// the minutes model's download and the settings without a sound server.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { OUT_DIR, dataDirOf, eq, finish, freshHome, launchChromium, ok, openPage, seedHistory, shootWhole, sqlite, startVokra, storedSettings, test, until } from './harness.mjs';
import { writeMeeting } from './meeting_fixtures.mjs';

const MODEL = 'planted-whisper';
const LONG_REPO = 'NbAiLab/nb-whisper-large-distil-turbo-beta-with-a-long-repository-name-q5_0';
const FAILED_ID = '20261216-100000-aa01', SHORT_ID = '20261216-110000-aa02', DAMAGED_ID = '20261216-120000-aa03';

const browser = await launchChromium();
const root = await seedHistory(6);
const data = path.join(root, 'home/.local/share/no.vokra.desktop');
const db = path.join(data, 'history.db');
// The newest row: its polish skipped for time, a hub model's repository as
// its model, its text not pasted but kept on the clipboard; the one before
// it an empty take.
const sql = `UPDATE transcription_history SET polish_skipped = 'too_slow', paste_result = 'on_clipboard', model = '${LONG_REPO}' WHERE id = (SELECT max(id) FROM transcription_history);
UPDATE transcription_history SET polish_skipped = 'failed_partly' WHERE id = (SELECT max(id) - 1 FROM transcription_history);`;
const updated = sqlite(db, sql);
if (updated.status !== 0) throw new Error('sqlite3: ' + updated.stderr);

// Meetings: one that failed with its audio gone (its record does not say
// so), one too short for minutes with its transcript, one whose record
// cannot be read and has no audio either.
const failedDir = writeMeeting(data, { id: FAILED_ID, tittel: 'Møte uten lyd', startet: 1797415200000, varighet_s: 300,
  status: { steg: 'feilet', feil: 'tale_feil' } });
const failedMeta = JSON.parse(fs.readFileSync(path.join(failedDir, 'meta.json'), 'utf8'));
fs.writeFileSync(path.join(failedDir, 'meta.json'), JSON.stringify({ ...failedMeta, lyd_slettet: false }), { mode: 0o600 });
writeMeeting(data, { id: SHORT_ID, tittel: 'Kort prat', startet: 1797418800000, varighet_s: 40,
  status: { steg: 'feilet', feil: 'for_kort' }, lines: [['deg', 'Hei, vi tar det kjapt.'], ['andre', 'Greit, ha det.']] });
const damaged = path.join(data, 'moter', DAMAGED_ID);
fs.mkdirSync(damaged, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(damaged, 'meta.json'), '{"id": "', { mode: 0o600 });

// A Whisper file of the older ggml form, as the engine reads its start: the
// magic, a tiny model's sizes and the mel filter bank's, then `rest`.
const whisperFile = (/** @type {Buffer} */ rest) => {
  const head = Buffer.alloc(56);
  [0x67676d6c, 51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1, 80, 201].forEach((v, i) => head.writeUInt32LE(v, 4 * i));
  return Buffer.concat([head, rest]);
};
// A file host on loopback: the built-in Whisper files by name.
let served = crypto.randomBytes(40000);
const asked = [];
const host = http.createServer((req, res) => {
  asked.push(req.url);
  if (req.url !== '/filer/ggml-small.bin') { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Length': served.length });
  res.end(served);
});
await new Promise((r) => host.listen(0, '127.0.0.1', r));
const HOST = `http://127.0.0.1:${/** @type {any} */ (host.address()).port}/filer`;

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
  for (const [lang, skipped, partly, aria] of /** @type {const} */ ([
    ['nb', 'ikke finpusset: tok for lang tid', 'delvis finpusset: resten feilet', 'Diktat nummer 6'],
    ['en', 'not polished: took too long', 'partly polished: the rest failed', 'Diktat nummer 6'],
  ])) {
    await test(`History rows say when polish was skipped and why, name the model, and are heard whole (${lang})`, async () => {
      await language(lang);
      await go('#/historikk');
      await page.waitForSelector(`${newest} .h-polish-skipped`, { timeout: 20000 });
      eq(await page.textContent(`${newest} .h-polish-skipped`), skipped, 'the newest row');
      eq(await page.textContent('#history-list .h-row[data-index="1"] .h-polish-skipped'), partly, 'the row before it');
      eq(await page.$$eval('#history-list .h-row[data-index="2"] .h-polish-skipped', (n) => n.length), 0, 'a polished row');
      const model = await page.textContent(`${newest} .h-model`);
      ok(!model.includes('/') && !model.includes('--') && model.length < LONG_REPO.length, 'the model: ' + model);
      const fits = await page.$eval(newest, (row) => {
        const r = row.getBoundingClientRect();
        return [...row.querySelectorAll('.h-meta > *')].every((n) => n.getBoundingClientRect().right <= r.right + 0.5);
      });
      ok(fits, 'every part of the line ends inside the row');
      // Beside the not-pasted badge, the skip badge still shows its reason.
      const whole = await page.$eval(`${newest} .h-polish-skipped`, (b) => b.scrollWidth <= b.clientWidth + 0.5 &&
        b.getBoundingClientRect().width > 0 && getComputedStyle(b).textOverflow !== 'ellipsis');
      ok(whole, 'the skip badge is shown whole');
      const label = await page.getAttribute(newest, 'aria-label');
      ok(label.includes(aria), "the row's accessible name has its text: " + label);
    });
  }

  await test('a take that gave no text says so under «Siste resultat»', async () => {
    await language('nb');
    const empty = sqlite(db, `INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, post_process_requested)
        VALUES ('orvik-' || strftime('%s', 'now') || '.wav', strftime('%s', 'now'), 0, 'row', '', 0);`);
    ok(empty.status === 0, 'sqlite3: ' + empty.stderr);
    await go('#/diktering');
    await page.waitForSelector('#dictation-last #dictation-outcome');
    eq(await page.textContent('#dictation-last #dictation-outcome'), 'Det siste diktatet ga ingen tekst.', 'the line');
  });

  for (const [lang, refusal, own] of /** @type {const} */ ([
    ['nb', 'Denne modellen kan ikke lastes ned: ingen adresse å hente modellfiler fra er satt.', 'Ikke offisielt støttet'],
    ['en', 'This model cannot be downloaded: no address to fetch model files from is set.', 'Not officially supported'],
  ])) {
    await test(`a built-in Whisper model without a file host is refused in words (${lang})`, async () => {
      await language(lang);
      await page.evaluate(() => {
        window.__failed = [];
        window.__VOKRA__.listen('model-download-failed', ({ payload }) => window.__failed.push(payload));
      });
      const r = await page.invoke('download_model', { modelId: 'small' });
      eq(r.err, refusal, 'the answer');
      await until('the failure event', () => page.evaluate(() => window.__failed.length > 0));
      const event = await page.evaluate(() => window.__failed[0]);
      eq([event.message, event.kind], [refusal, 'ingen_adresse'], 'the event');
      ok(!/scheme|builder/i.test(JSON.stringify(event)), 'the event names no URL builder: ' + JSON.stringify(event));
      eq(asked.length, 0, 'nothing was asked of any host');
      await go('#/modeller');
      await page.waitForSelector(`#model-list [data-model="${MODEL}"] .m-model-desc`, { timeout: 20000 });
      eq(await page.textContent(`#model-list [data-model="${MODEL}"] .m-model-desc`), own, "the user's own model");
      const other = await page.$$eval('#model-list .m-model-desc', (ds) => ds.map((d) => d.textContent || '')
        .filter((t) => /Apple|Mac\b|Metal/.test(t)));
      eq(other, [], 'descriptions naming another system');
      const sizes = await page.$eval('#model-list [data-model="small"]', (row) => [row.querySelector('.m-model-desc'), row.querySelector('.m-not-in-build')]
        .map((n) => getComputedStyle(/** @type {Element} */ (n)).fontSize));
      eq(sizes[1], sizes[0], 'the line is set as the description above it');
    });
  }

  await test('with a file host set, a built-in Whisper file downloads by its name and is pinned by its first download', async () => {
    await language('nb');
    ok((await page.invoke('set_sorvi_settings', { patch: { engine: { model_file_host: HOST } } })).err === undefined, 'the host set');
    const info = (await page.invoke('get_model_info', { modelId: 'small' })).ok;
    eq(info.source.Url.url, HOST + '/ggml-small.bin', 'the address');
    // What is not a model file is neither kept nor pinned.
    const noise = await page.invoke('download_model', { modelId: 'small' });
    eq(noise.err, 'Filen som ble lastet ned, er ikke en modell Vokra kan bruke, og ble ikke tatt i bruk.', 'random bytes');
    ok(!fs.existsSync(path.join(data, 'models', 'ggml-small.bin')) && !fs.existsSync(path.join(data, 'models', 'ggml-small.bin.pin')),
      'neither kept nor pinned');
    asked.length = 0;
    served = whisperFile(crypto.randomBytes(40000));
    const first = await page.invoke('download_model', { modelId: 'small' });
    eq(first.err, undefined, 'the first download');
    eq(asked, ['/filer/ggml-small.bin'], 'asked by its name');
    const pin = JSON.parse(fs.readFileSync(path.join(data, 'models', 'ggml-small.bin.pin'), 'utf8'));
    eq(pin.sha256, crypto.createHash('sha256').update(served).digest('hex'), 'the pin');
    // Another file under the same name is refused, and the pin stays.
    eq((await page.invoke('delete_model', { modelId: 'small' })).err, undefined, 'deleted');
    served = whisperFile(crypto.randomBytes(40000));
    const changed = 'Filen på nettet er en annen enn den som ble lastet ned første gang, og ble ikke tatt i bruk.';
    const second = await page.invoke('download_model', { modelId: 'small' });
    eq(second.err, changed, 'a changed file');
    ok(!fs.existsSync(path.join(data, 'models', 'ggml-small.bin')), 'the changed file is not kept');
    // The models view offers to take the new file, and asks first.
    await go('#/modeller');
    const row = '#model-list [data-model="small"]';
    await page.waitForSelector(`${row} :is(.m-download, .m-retry, .m-renew)`, { timeout: 20000 });
    // The view heard the refusal if it was open; else its own download hears it.
    if (!(await page.$(`${row} .m-renew`))) await page.click(`${row} :is(.m-download, .m-retry)`);
    await page.waitForSelector(`${row} .m-renew`, { timeout: 20000 });
    eq(await page.textContent(`${row} .m-status`), changed, 'the row says why');
    eq(await page.textContent(`${row} .m-renew`), 'Bruk den nye filen', 'the control');
    await page.click(`${row} .m-renew`);
    await page.waitForSelector(`${row} .m-renew-warning`);
    eq(await page.textContent(`${row} .m-renew-warning`),
      'Filen på nettet er en annen enn den Vokra lastet ned første gang. Bruk den nye bare om du stoler på stedet den kommer fra.', 'the warning');
    eq(await page.textContent(`${row} .m-renew`), 'Bekreft: hent og bruk den nye filen', 'the confirmation');
    ok(fs.existsSync(path.join(data, 'models', 'ggml-small.bin.pin')), 'the pin stays until confirmed');
    await page.screenshot({ path: path.join(OUT_DIR, 'models-renew-nb.png') });
    await page.click(`${row} .m-renew`);
    await page.waitForSelector(`${row} .m-delete`, { timeout: 20000 });
    const renewed = JSON.parse(fs.readFileSync(path.join(data, 'models', 'ggml-small.bin.pin'), 'utf8'));
    eq(renewed.sha256, crypto.createHash('sha256').update(served).digest('hex'), 'the new pin');
    eq((await page.invoke('delete_model', { modelId: 'small' })).err, undefined, 'deleted again');
    ok((await page.invoke('set_sorvi_settings', { patch: { engine: { model_file_host: null } } })).err === undefined, 'the host unset');
  });

  await test('a failed meeting without audio and a too short one offer nothing that cannot help', async () => {
    // Both are the meeting view, which shows the next meeting in place: each
    // is waited for by its own title, not by what the meeting before it had.
    const shown = (title, selector) => page.waitForFunction(([title, selector]) =>
      /** @type {HTMLInputElement | null} */ (document.querySelector('#mote-tittel'))?.value === title
        && document.querySelector(selector) !== null, [title, selector]);
    await go('#/moter');
    await page.waitForSelector(`.m-meeting-row[data-id="${FAILED_ID}"] .m-meeting-failed`, { timeout: 20000 });
    eq(await page.$$eval(`.m-meeting-row[data-id="${FAILED_ID}"] .m-retry`, (b) => b.length), 0, 'retry in the list');
    await go('#/mote/' + FAILED_ID);
    await shown('Møte uten lyd', '#mote-handlinger');
    eq(await page.$$eval('#kopier-markdown, #mote-prov-igjen', (b) => b.length), 0, 'copy and retry of the failed meeting');
    await go('#/mote/' + SHORT_ID);
    await shown('Kort prat', '#mote-feilkode');
    eq(await page.$$eval('#mote-prov-igjen', (b) => b.length), 0, 'retry of the short meeting');
    eq(await page.textContent('#mote-feilkode'),
      'Møtet var for kort til et referat (under ett minutt eller hundre ord). Transkripsjonen står nedenfor.', 'its line');
    ok(await page.$('#transkript .m-line-text'), 'its transcript below');
  });

  for (const [lang, line] of /** @type {const} */ ([
    ['nb', 'For kort til et referat (under ett minutt eller hundre ord).'],
    ['en', 'Too short for minutes (under a minute or a hundred words).'],
  ])) {
    await test(`the meetings list says of a too short meeting what it lacks, on one line (${lang})`, async () => {
      await language(lang);
      await go('#/moter');
      const failed = `.m-meeting-row[data-id="${SHORT_ID}"] .m-meeting-failed`;
      await page.waitForSelector(failed, { timeout: 20000 });
      eq(await page.textContent(failed), line, 'the line');
      const [height, font] = await page.$eval(failed, (n) => [n.getBoundingClientRect().height, parseFloat(getComputedStyle(n).fontSize)]);
      ok(height < 1.8 * font, `one line: ${height} px high at ${font} px`);
    });
  }
  await language('nb');

  await test('a damaged meeting is named in words, not by its folder', async () => {
    await go('#/moter');
    await page.waitForSelector(`.m-meeting-row[data-id="${DAMAGED_ID}"]`, { timeout: 20000 });
    eq(await page.textContent(`.m-meeting-row[data-id="${DAMAGED_ID}"] .m-meeting-title`), 'Møte som ikke kan leses', 'the title');
    ok(!(await page.textContent('#moter')).includes(DAMAGED_ID), 'no folder id on the page');
    await go('#/mote/' + DAMAGED_ID);
    await page.waitForSelector('#mote-feilkode');
    eq(await page.textContent('#mote h2'), 'Møte som ikke kan leses', 'the heading');
    // It has no audio either: the line offers none to play.
    eq(await page.textContent('#mote-feilkode'), 'Opplysningene om møtet kan ikke leses, og det har ingen lyd. Du kan slette møtet.', 'its line');
    eq(await page.$$eval('#mote-spill, #mote-spill-system', (b) => b.length), 0, 'play buttons');
    await shootWhole(page, path.join(OUT_DIR, 'words-mote-skadet-uten-lyd-nb.png'));
  });

  await test('«Hva denne maskinen kan» says the speakers are not told apart without the sound from the speakers', async () => {
    await go('#/moter');
    await page.waitForSelector('#moter-kort li', { timeout: 20000 });
    const card = await page.$$eval('#moter-kort li', (ls) => ls.map((l) => l.textContent || ''));
    ok(card.includes('Bare mikrofonen tas opp: ingen lydutgang ble funnet.'), 'no sound output here: ' + card);
    ok(card.includes('Talerne skilles ikke fra hverandre: det trengs lyden fra høyttalerne.'), 'the speakers line: ' + card);
  });

  await test('an address for model files that cannot be used is refused in its row, saying why', async () => {
    await go('#/innstillinger');
    const field = '#set-sorvi-engine-model-file-host';
    await page.waitForSelector(field, { timeout: 20000 });
    await page.fill(field, 'ftp://files.example.com/whisper');
    await page.dispatchEvent(field, 'change');
    const line = 'Adressen for modellfiler må begynne med https:// (http:// bare til denne maskinen).';
    await until('the refusal', () => page.evaluate((t) => [...document.querySelectorAll('#innstillinger .m-error')]
      .some((n) => n.textContent === t), line));
    eq(storedSettings(data).sorvi.engine.model_file_host, null, 'nothing stored');
    await page.$eval(field, (n) => n.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(OUT_DIR, 'settings-model-file-host-refused-nb.png') });
  });

  await test('«Last ned referatmodellen» without network says why it failed', async () => {
    await go('#/moter');
    await page.waitForSelector('#last-ned-referatmodell', { timeout: 20000 });
    // The card's drawings from now on: the card before the click has the
    // same button and line, so its drawings are counted instead.
    await page.evaluate(() => {
      window.__progress = 0;
      window.__cards = 0;
      window.__VOKRA__.listen('sorvi-dizudiv-download-progress', () => { window.__progress += 1; });
      new MutationObserver((records) => { window.__cards += records.length; })
        .observe(/** @type {Node} */ (document.querySelector('#moter-kort')), { childList: true });
    });
    await page.click('#last-ned-referatmodell');
    // The download's end is told twice: its answer and a progress event,
    // each of which draws the card again. The line stands after both.
    await until('the end of the download', () => page.evaluate(() => window.__progress > 0), 60000);
    await until('the card drawn again after the answer and each progress event',
      () => page.evaluate(() => window.__cards >= window.__progress + 1), 20000);
    eq(await page.textContent('#moter-kort-status'), 'Ingen kontakt med nettet. Sjekk tilkoblingen og prøv igjen.', 'the line');
  });

  await test('Settings without a sound server and without a provider speak in the window\'s language', async () => {
    for (const [lang, mic, out] of /** @type {const} */ ([
      ['nb', 'Mikrofonene kunne ikke vises: lydsystemet svarte ikke.', 'Lydenhetene kunne ikke vises: lydsystemet svarte ikke.'],
      ['en', 'The microphones could not be shown: the sound system did not answer.',
        'The sound outputs could not be shown: the sound system did not answer.'],
    ])) {
      await language(lang);
      eq((await page.invoke('get_available_microphones')).err, mic, 'the microphones ' + lang);
      eq((await page.invoke('get_available_output_devices')).err, out, 'the sound outputs ' + lang);
      await go('#/innstillinger');
      await page.waitForSelector('#settings-mikrofon');
      // The help lines name no feature of another system; the microphones' line is in words.
      const help = await page.$$eval('#innstillinger .s-help', (ns) => ns.map((n) => n.textContent || ''));
      eq(help.filter((l) => /Apple Intelligence|Mac\b/.test(l)), [], 'help lines naming another system (' + lang + ')');
      const group = await page.textContent('#settings-mikrofon');
      ok(!/Failed to list|PulseAudio/.test(group), 'the sound group\'s lines (' + lang + '): ' + group);
    }
    await language('nb');
  });

  await test('the first run offers only models that can be had; after it, a stored file host that is no https address is named', async () => {
    // An earlier version stored the address as typed.
    const freshRoot = freshHome('vokra-first-run-');
    fs.mkdirSync(dataDirOf(freshRoot), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dataDirOf(freshRoot), 'settings_store.json'),
      JSON.stringify({ settings: { sorvi: { engine: { model_file_host: 'ftp://files.example.com/whisper' } } } }), { mode: 0o600 });
    const fresh = await startVokra({ root: freshRoot });
    const first = await openPage(browser, fresh);
    try {
      await first.evaluate(() => { location.hash = '#/modeller'; });
      await first.waitForSelector('#first-run');
      await first.waitForSelector('#model-list .m-model', { timeout: 20000 });
      eq(await first.$$eval('#model-list .m-not-in-build', (n) => n.length), 0, 'unfetchable models listed');
      for (const id of ['small', 'medium', 'turbo', 'large', 'breeze-asr'])
        eq(await first.$(`#model-list [data-model="${id}"]`), null, id);
      const recommended = await first.$$eval('#model-list .m-model', (rows) => rows
        .filter((r) => r.querySelector('.m-recommended')).map((r) => /** @type {HTMLElement} */ (r).dataset.model));
      ok(recommended.length > 0 && /^nb-/.test(recommended[0]), 'the first recommended model writes Norwegian: ' + recommended.join(', '));
      eq((await first.invoke('complete_onboarding')).err, undefined, 'the first run done');
      await first.evaluate(() => { location.hash = '#/diktering'; });
      await first.waitForSelector('body[data-view="diktering"]');
      await first.evaluate(() => { location.hash = '#/modeller'; });
      await first.waitForSelector('#model-list [data-model="small"] .m-not-in-build', { timeout: 20000 });
      eq(await first.textContent('#model-list [data-model="small"] .m-not-in-build'),
        'Denne modellen kan ikke lastes ned: adressen for modellfiler under Innstillinger, Avansert er ikke en https-adresse.', 'the line');
      ok(first.errors.length === 0, 'page errors: ' + first.errors.join('\n'));
    } finally {
      await first.close();
      await fresh.stop();
    }
  });

  for (const [lang, mark] of /** @type {const} */ ([['nb', 'Anbefalt'], ['en', 'Recommended']])) {
    await test(`the models view recommends one model, the one chosen for this machine (${lang})`, async () => {
      await language(lang);
      await go('#/modeller');
      await page.waitForSelector('#model-list .m-model', { timeout: 20000 });
      const marked = await page.$$eval('#model-list .m-recommended', (ns) => ns.map((n) => [
        /** @type {HTMLElement} */ (n.closest('.m-model')).dataset.model, n.textContent]));
      // Not an Apple machine: the small Norwegian model is the machine's default.
      eq(marked, [['nb-whisper-small-q5_0', mark]], 'the recommended models');
    });
  }

  for (const [lang, absent, noKey, none, instruction] of /** @type {const} */ ([
    ['nb', 'Apple Intelligence finnes ikke på denne maskinen, så den kan ikke etterbehandle tekst her.', 'Trenger ingen API-nøkkel.', 'Ingen modell på denne maskinen', 'Forbedre transkripsjonen'],
    ['en', 'Apple Intelligence is not on this computer, so it cannot post-process text here.', 'Needs no API key.', 'No model on this computer', 'Improve Transcriptions'],
  ])) {
    await test(`the on-device provider says it is not on this computer, asks for no key and shows no model (${lang})`, async () => {
      await language(lang);
      await go('#/innstillinger');
      await page.waitForSelector('#set-providers', { timeout: 20000 });
      eq(await page.textContent('#settings-provider-absent'), absent, 'not here');
      eq(await page.textContent('#settings-provider-no-key'), noKey, 'no key');
      eq(await page.$$eval('#set-providers #api-key-value, #set-providers #api-key', (n) => n.length), 0, 'a key field');
      ok(!(await page.textContent('#set-providers')).includes('apple-intelligence://'), 'an address no user can reach');
      // The stored model's name is no model here: the field says so, and
      // offers neither to type one nor to fetch a list, nor what it answers.
      eq(await page.textContent('#set-providers output#settings-provider-model'), none, 'the model');
      eq(await page.$$eval('#set-providers input#settings-provider-model, #settings-provider-fetch', (n) => n.length), 0, 'a model to type or fetch');
      ok(!/strukturert|structure/.test(await page.textContent('#set-providers')), 'what it can answer');
      // The built-in instruction is named in the window's language; saved
      // as it is, its stored name stays.
      const builtIn = '#set-prompts .s-prompt[data-id="default_improve_transcriptions"]';
      eq(await page.inputValue(`${builtIn} input`), instruction, 'the built-in instruction');
      await page.click(`${builtIn} button:has-text("${lang === 'nb' ? 'Lagre' : 'Save'}")`);
      await until('saved', async () => (await page.textContent('#settings-prompt-status')) === (lang === 'nb' ? 'Lagret' : 'Saved'));
      eq((await page.invoke('get_app_settings')).ok.post_process_prompts.find((p) => p.id === 'default_improve_transcriptions').name,
        'Improve Transcriptions', 'the stored name');
      eq((await page.invoke('fetch_post_process_models', { providerId: 'apple_intelligence' })).ok, [], 'the native answer');
    });
  }

  for (const [lang, cpu, help, lock] of /** @type {const} */ ([
    ['nb', 'Prosessoren (CPU)', 'Vokra finner ikke noe grafikkort å regne på her.', 'Høyre Ctrl + Mellomrom låser opptaket på'],
    ['en', 'The processor (CPU)', 'Vokra finds no graphics card to compute on here.', 'Right Ctrl + Space locks the recording on'],
  ])) {
    await test(`settings offer no graphics card the engine does not see, and name the dictation key Space locks with (${lang})`, async () => {
      await language(lang);
      eq((await page.invoke('get_available_accelerators')).ok, { gpu_devices: [], transcribe: ['auto', 'cpu'] }, 'the native answer');
      await go('#/innstillinger');
      const row = '#innstillinger .s-row[data-setting="transcribe_accelerator"]';
      await page.waitForSelector(row, { timeout: 20000 });
      eq(await page.textContent(`${row} output`), cpu, 'computed on');
      eq(await page.textContent(`${row} .s-help`), help, 'why');
      eq(await page.$$eval('#innstillinger option', (os) => os.map((o) => o.textContent || '').filter((t) => /GPU|Grafikk|graphics/i.test(t))), [], 'graphics card options');
      eq(await page.$$eval('#innstillinger .s-row[data-setting="transcribe_gpu_device"]:not([hidden])', (n) => n.length), 0, 'a graphics card row');
      eq(await page.textContent('#innstillinger .s-row[data-setting="sorvi.gesture.fn_space_lock"] .s-label'), lock, 'the lock');
      ok(!/\bFn\b/.test(await page.textContent('#settings-diktering')), 'no Fn key in the group');
    });
  }
  await language('nb');

  await test('where the desktop holds the keys, no gesture of a held key is offered', async () => {
    const wroot = freshHome('vokra-wayland-words-');
    const wayland = await startVokra({ root: wroot, env: { WAYLAND_DISPLAY: 'wayland-vokra-none', XDG_SESSION_TYPE: 'wayland' } });
    const wp = await openPage(browser, wayland);
    try {
      eq((await wp.invoke('sorvi_shortcut_source')).ok.source, 'unheard', 'the source');
      await wp.evaluate(() => { location.hash = '#/innstillinger'; });
      await wp.waitForSelector('#settings-avansert', { timeout: 20000 });
      for (const path of ['sorvi.gesture.fn_space_lock', 'sorvi.gesture.mis_press_guard'])
        eq(await wp.$$eval(`#innstillinger .s-row[data-setting="${path}"]`, (n) => n.length), 0, path);
      ok(wp.errors.length === 0, 'page errors: ' + wp.errors.join('\n'));
    } finally {
      await wp.close();
      await wayland.stop();
    }
  });

  for (const [lang, line] of /** @type {const} */ ([
    ['nb', 'Opplysningene om møtet kan ikke leses, og det har ingen lyd. Du kan slette møtet.'],
    ['en', "The meeting's details cannot be read, and it has no audio. You can delete the meeting."],
  ])) {
    await test(`the meetings list promises no audio of a damaged meeting that has none (${lang})`, async () => {
      await language(lang);
      await go('#/moter');
      const failed = `.m-meeting-row[data-id="${DAMAGED_ID}"] .m-meeting-failed`;
      await page.waitForSelector(failed, { timeout: 20000 });
      eq(await page.textContent(failed), line, 'the line');
    });
  }
  await language('nb');

  for (const [lang, line] of /** @type {const} */ ([
    ['nb', 'Endringen kunne ikke lagres: alle navnene Vokra kan lagre filen under, er lenker til filer andre steder. Loggen sier hvor.'],
    ['en', 'The change could not be saved: every name Vokra can keep the file under is a link to a file elsewhere. The log says where.'],
  ])) {
    await test(`a word list whose every name is a link elsewhere is refused in words, without a path (${lang})`, async () => {
      const names = ['dictionary.json', 'dictionary.vokra-kept.json', ...Array.from({ length: 8 }, (_, i) => `dictionary.vokra-kept-${i + 2}.json`)];
      const elsewhere = fs.mkdtempSync(path.join(root, 'elsewhere-'));
      for (const [i, n] of names.entries()) fs.symlinkSync(path.join(elsewhere, 'f' + i), path.join(data, n));
      try {
        await language(lang);
        await go('#/ordlister');
        await page.waitForSelector('#words-written', { timeout: 20000 });
        await page.fill('#words-written', 'Lenkeby');
        await page.press('#words-written', 'Enter');
        await until('the refusal', async () => (await page.$$eval('#ordlister .m-status.m-error', (ns) => ns.map((n) => n.textContent)))
          .includes(line));
        ok(!(await page.textContent('#ordlister')).includes(data), 'no path on the page');
        eq(fs.readdirSync(elsewhere), [], 'nothing written through a link');
        if (lang === 'nb') await shootWhole(page, path.join(OUT_DIR, 'words-ordliste-lenker-nb.png'));
      } finally {
        for (const n of names) fs.rmSync(path.join(data, n), { force: true });
      }
    });
  }
  await language('nb');

  for (const [lang, line] of /** @type {const} */ ([
    ['nb', 'Endringen kunne ikke lagres: alle navnene Vokra kan lagre filen under, er lenker til filer andre steder. Loggen sier hvor.'],
    ['en', 'The change could not be saved: every name Vokra can keep the file under is a link to a file elsewhere. The log says where.'],
  ])) {
    await test(`a meeting folder whose list has every name a link elsewhere is refused in words, without a path (${lang})`, async () => {
      const list = path.join(data, 'moter', 'mapper.json');
      const names = [list, ...['.vokra-kept', ...Array.from({ length: 8 }, (_, i) => `.vokra-kept-${i + 2}`)].map((k) => list.replace(/\.json$/, `${k}.json`))];
      const aside = list + '.aside';
      if (fs.existsSync(list)) fs.renameSync(list, aside);
      const elsewhere = fs.mkdtempSync(path.join(root, 'elsewhere-'));
      for (const [i, n] of names.entries()) fs.symlinkSync(path.join(elsewhere, 'f' + i), n);
      try {
        await language(lang);
        await go('#/moter');
        await page.waitForSelector('#ny-mappe-navn', { state: 'attached', timeout: 20000 });
        await page.evaluate(() => { const d = document.querySelector('#ny-mappe')?.closest('details'); if (d) d.open = true; });
        await page.fill('#ny-mappe-navn', 'Lenkeby');
        await page.press('#ny-mappe-navn', 'Enter');
        await until('the refusal', async () => (await page.textContent('#moter-mappe-status')) === line);
        ok(!(await page.textContent('#moter')).includes(data), 'no path on the page');
        eq(fs.readdirSync(elsewhere), [], 'nothing written through a link');
        if (lang === 'nb') await shootWhole(page, path.join(OUT_DIR, 'words-mappe-lenker-nb.png'));
      } finally {
        for (const n of names) fs.rmSync(n, { force: true });
        if (fs.existsSync(aside)) fs.renameSync(aside, list);
      }
    });
  }
  await language('nb');

  for (const [lang, line] of /** @type {const} */ ([
    ['nb', 'Adressen for modellfiler ga ikke denne filen. Sjekk at adressen under Innstillinger › Avansert er riktig.'],
    ['en', 'The address of model files did not give this file. Check that the address under Settings › Advanced is right.'],
  ])) {
    await test(`a file host without the file is told as the address of model files, not the hub (${lang})`, async () => {
      await language(lang);
      ok((await page.invoke('set_sorvi_settings', { patch: { engine: { model_file_host: HOST.replace(/\/filer$/, '/tom') } } })).err === undefined, 'the host set');
      try {
        await go('#/modeller');
        const row = '#model-list [data-model="small"]';
        await page.waitForSelector(`${row} :is(.m-download, .m-retry)`, { timeout: 20000 });
        await page.click(`${row} :is(.m-download, .m-retry)`);
        await until('the row says why', async () => (await page.textContent(`${row} .m-status`)) === line, 20000);
        if (lang === 'nb') await shootWhole(page, path.join(OUT_DIR, 'words-modell-uten-fil-nb.png'));
      } finally {
        ok((await page.invoke('set_sorvi_settings', { patch: { engine: { model_file_host: null } } })).err === undefined, 'the host unset');
      }
    });
  }
  await language('nb');

  for (const [lang, line] of /** @type {const} */ ([
    ['nb', 'Modellen kunne ikke lastes. Filen er ikke en talemodell Vokra kan lese. Slett den og last den ned på nytt, eller velg en annen modell.'],
    ['en', 'The model could not be loaded. The file is not a speech model Vokra can read. Delete it and download it again, or choose another model.'],
  ])) {
    await test(`a model file the engine cannot read is told as that, on the Dictation and Models views, the engine's words in the log (${lang})`, async () => {
      await language(lang);
      const broken = path.join(data, 'models', 'ikke-en-modell.gguf');
      fs.writeFileSync(broken, Buffer.concat([Buffer.from('GGUF'), crypto.randomBytes(4000)]), { mode: 0o600 });
      try {
        ok((await page.invoke('rescan_local_models')).err === undefined, 'rescanned');
        // A load that fails while the Dictation view is shown (the one at a
        // start, say): its model line.
        await go('#/diktering');
        await page.waitForSelector('#dictation-model-line.m-ok', { timeout: 20000 });
        eq((await page.invoke('set_active_model', { modelId: 'ikke-en-modell' })).err, line, 'the answer');
        await until('the model line', async () => (await page.textContent('#dictation-model-line')) === line, 20000);
        ok(/set_active_model refused for ikke-en-modell: Failed to load model ikke-en-modell: .*model load failed: /.test(app.output()),
          "the engine's words in the log");
        // Chosen on the Models view: the row says the same.
        await go('#/modeller');
        // A line the models view wrote in the other language is not kept.
        await page.waitForSelector('#model-list [data-model="small"]', { timeout: 20000 });
        eq(await page.textContent('#model-list [data-model="small"] .m-status'), '', 'a line of the window in the other language');
        const row = '#model-list [data-model="ikke-en-modell"]';
        await page.waitForSelector(`${row} .m-choose`, { timeout: 20000 });
        await page.click(`${row} .m-choose`);
        await until('the row says why', async () => (await page.textContent(`${row} .m-status`)) === line, 20000);
        if (lang === 'nb') await shootWhole(page, path.join(OUT_DIR, 'words-modell-uleselig-nb.png'));
      } finally {
        fs.rmSync(broken, { force: true });
        ok((await page.invoke('rescan_local_models')).err === undefined, 'rescanned again');
        ok((await page.invoke('set_active_model', { modelId: MODEL })).err === undefined, 'the planted model again');
      }
    });
  }
  await language('nb');

  for (const [lang, line, title] of /** @type {const} */ ([
    ['nb', 'Filen er ikke en lyd- eller videofil Vokra kan lese.', 'Lydfil å transkribere'],
    ['en', 'The file is not an audio or video file Vokra can read.', 'Audio file to transcribe'],
  ])) {
    await test(`History's «Transkriber en lydfil» says in words why a file that is no audio cannot be transcribed (${lang})`, async () => {
      await language(lang);
      const chosen = path.join(root, 'Handleliste.txt');
      fs.writeFileSync(chosen, 'Melk, brød og kaffe.\n');
      await go('#/historikk');
      await page.waitForSelector('#history-file', { timeout: 20000 });
      // The file dialog (which has no window here) answers with the file a
      // user picks in it.
      const dialog = '**/ipc/plugin%3Adialog%7Copen';
      /** @type {any} */
      let asked = null;
      await page.route(dialog, (route) => {
        asked = route.request().postDataJSON();
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(chosen) });
      });
      try {
        await page.click('#history-file');
        await until('the file dialog asked', () => asked !== null);
        eq(asked.title, title, 'the file dialog\'s title');
        await until('the line', async () => (await page.textContent('#history-retention-status')) === line, 20000);
        ok(/The file .*Handleliste\.txt.* was not taken in: Not a supported audio or video file: /.test(app.output()), "the decoder's words in the log");
        if (lang === 'nb') {
          await page.$eval('#history-retention-status', (n) => n.scrollIntoView({ block: 'center' }));
          await page.screenshot({ path: path.join(OUT_DIR, 'words-lydfil-ikke-lyd-nb.png') });
        }
      } finally {
        await page.unroute(dialog);
      }
    });
  }
  await language('nb');

  for (const [lang, line] of /** @type {const} */ ([
    ['nb', 'Fant ingen mikrofon. Koble til en mikrofon, eller velg en annen over.'],
    ['en', 'No microphone was found. Connect a microphone, or choose another one above.'],
  ])) {
    await test(`the first run's microphone test without a microphone says so in the window's language (${lang})`, async () => {
      await language(lang);
      await go('#/kom-i-gang');
      await page.waitForSelector('#oppstart-steg', { timeout: 20000 });
      for (let i = 0; i < 6 && !(await page.$('#oppstart-steg[data-steg="mic"]')); i++) {
        await page.click('#oppstart-neste');
        await page.waitForTimeout(50);
      }
      await page.waitForSelector('#oppstart-steg[data-steg="mic"]');
      await page.click('#oppstart-mik-test');
      await until('the line', async () => (await page.textContent('#oppstart-mik-status')) === line, 20000);
      eq((await page.invoke('sorvi_mikrofon_test', { pa: true })).err, 'no_input_device', 'the native answer');
      ok(/Failed to open microphone stream: /.test(app.output()), "the recorder's words in the log");
      if (lang === 'nb') await shootWhole(page, path.join(OUT_DIR, 'words-oppstart-uten-mikrofon-nb.png'));
    });
  }
  await language('nb');

  await test('a folder or the support mail no program can open here says where to find it, in the window\'s language', async () => {
    // No xdg-open on the PATH: nothing opens a folder or a mail.
    const oroot = freshHome('vokra-no-opener-');
    const other = await startVokra({ root: oroot, env: { PATH: path.join(oroot, 'no-programs') } });
    const op = await openPage(browser, other);
    try {
      const logs = (await op.invoke('get_log_dir_path')).ok;
      ok(typeof logs === 'string' && logs.startsWith(oroot), 'the log folder: ' + logs);
      for (const [lang, folder, mail] of /** @type {const} */ ([
        ['nb', `Vokra fikk ikke åpnet mappen her. Du finner den i ${logs}.`, /^Vokra fikk ikke åpnet noe e-postprogram her\. Skriv til [^\s@]+@[^\s@]+\.[a-z]+\.$/],
        ['en', `Vokra could not open the folder here. You find it in ${logs}.`, /^Vokra could not open a mail program here\. Write to [^\s@]+@[^\s@]+\.[a-z]+\.$/],
      ])) {
        ok((await op.invoke('change_app_language_setting', { language: lang })).err === undefined, 'language ' + lang);
        await op.evaluate(() => { location.hash = '#/hjelp'; });
        await op.waitForSelector('#kontakt-epost', { timeout: 20000 });
        await op.click('#kontakt-epost');
        await until('the mail line', async () => mail.test(await op.textContent('#kontakt-status')), 10000);
        await op.evaluate(() => { location.hash = '#/innstillinger'; });
        await op.waitForSelector('#settings-open-logs', { timeout: 20000 });
        await op.click('#settings-open-logs');
        const status = '#innstillinger .s-row[data-setting="folders"] .m-status';
        await until('the folder line', async () => (await op.textContent(status)) === folder, 10000);
        if (lang === 'nb') {
          await op.$eval(status, (n) => n.scrollIntoView({ block: 'center' }));
          await op.screenshot({ path: path.join(OUT_DIR, 'words-mappe-uten-apner-nb.png') });
        }
      }
      ok(other.output().includes('Failed to open log directory: xdg-open could not be started'), 'the opener\'s words in the log');
      ok(other.output().includes('The support mail could not be opened: xdg-open could not be started'), 'the mail\'s in the log');
      eq(op.errors, [], 'page errors');
    } finally {
      await op.close();
      await other.stop();
    }
  });

  await test('no page errors', async () => { eq(page.errors, [], 'errors'); });
} finally {
  await page.close();
  await app.stop();
  host.close();
  await browser.close();
}
finish();
