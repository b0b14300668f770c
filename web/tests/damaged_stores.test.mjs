// Damaged stores as a user meets them, in chromium against the real vokra:
// a history whose middle pages are garbled, a word list with one byte that
// is no UTF-8, a meeting-folder list cut inside its third entry, and a
// meeting whose speaker file is cut and whose minutes hold a bad byte. Each
// view shows what still reads, and the window says, in its language, what
// was kept and where the damaged file is.
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { BOARD_ID, seedMeetings } from './meeting_fixtures.mjs';

const browser = await h.launchChromium();
const root = await h.seedHistory(400);
const data = h.dataDirOf(root);
fs.writeFileSync(path.join(data, 'settings_store.json'), JSON.stringify({ settings: {
  onboarding_completed: true, app_language: 'nb', sorvi: { diag: { save_latency: true } },
} }), { mode: 0o600 });
// The record of the owner migration, cut inside its second member, and the
// latency log with a byte that is no UTF-8 in its second record.
const owner = Buffer.from('{\n  "aktiv": null,\n  "mi');
fs.writeFileSync(path.join(data, 'eier.json'), owner, { mode: 0o600 });
const now = Date.now();
const latency = Buffer.from([1, 2, 3].map((i) => JSON.stringify({ v: 1, at_unix_ms: now - i * 60000, app_version: `versjon-${i}` })).join('\n') + '\n');
latency[latency.indexOf('versjon-2') + 1] = 0xff;
// The feedback identity with a byte that is no UTF-8 in its secret.
const identity = Buffer.from(JSON.stringify({ install_id: '0f8fad5b-d9cb-469f-a165-70867728950e', install_secret: 'c'.repeat(64) }));
identity[identity.indexOf('cccc') + 1] = 0xff;
fs.writeFileSync(path.join(data, 'feedback-install.json'), identity, { mode: 0o600 });
fs.mkdirSync(path.join(data, 'diagnostics'), { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(data, 'diagnostics', 'latency.jsonl'), latency, { mode: 0o600 });

// History: three pages in its middle overwritten.
const db = path.join(data, 'history.db');
const pages = fs.readFileSync(db);
const from = Math.floor(pages.length / 4096 * 0.45) * 4096;
for (let i = from; i < from + 3 * 4096; i++) pages[i] = (i * 7919 + 13) % 251;
fs.writeFileSync(db, pages, { mode: 0o600 });
// The word list: four good words, and one whose second byte is no UTF-8.
const words = ['Ordeen', 'Ordto', 'Ordtre', 'Ordfire', 'Ordfem'];
const list = Buffer.from(JSON.stringify({ entries: words.map((w, i) => ({ id: `manuell-${i}`, kind: 'ord', spoken: [], written: w,
  enabled: true, source: 'manuell', added: 0 })), version: 1 }, null, 2));
list[list.indexOf('Ordtre') + 1] = 0xff;
fs.writeFileSync(path.join(data, 'dictionary.json'), list, { mode: 0o600 });
// A meeting whose speaker file is cut inside its fifth line's entry and
// whose minutes have one byte that is no UTF-8 in their summary.
seedMeetings(data);
const meeting = path.join(data, 'moter', BOARD_ID);
const speakers = fs.readFileSync(path.join(meeting, 'talere.json'), 'utf8');
fs.writeFileSync(path.join(meeting, 'talere.json'), speakers.slice(0, speakers.indexOf('"S0005"') + 3), { mode: 0o600 });
const minutes = fs.readFileSync(path.join(meeting, 'referat.json'));
minutes[minutes.indexOf('millioner') + 1] = 0xff;
fs.writeFileSync(path.join(meeting, 'referat.json'), minutes, { mode: 0o600 });

// The meeting folders, cut inside the third.
fs.mkdirSync(path.join(data, 'moter'), { recursive: true, mode: 0o700 });
const folders = JSON.stringify(['Styret', 'Prosjekt', 'Kunder', 'Ledermøter'].map((navn, i) => ({ id: `m_0000000${i}`, navn,
  opprettet: 1700000000000 + i })), null, 2);
fs.writeFileSync(path.join(data, 'moter', 'mapper.json'), folders.slice(0, folders.indexOf('Kunder') + 3), { mode: 0o600 });

const app = await h.startVokra({ root });
const page = await h.openPage(browser, app);
const banner = (store) => page.textContent(`.m-banner[data-store="${store}"]`);

try {
  await h.test('the stores read at start are told in a banner: what was kept, and where the damaged file is', async () => {
    for (const store of ['historikk', 'ordliste']) await page.waitForSelector(`.m-banner[data-store="${store}"]`);
    const kept = (/** @type {string} */ text) => /beholdt (\d+)/.exec(text)?.[1];
    const history = await banner('historikk');
    h.ok(/^Historikken var skadet\. Vokra leste og beholdt \d+ diktater\. Den skadde fila er tatt vare på uendret som .*history\.db\.korrupt-\d+; det som ikke kunne leses, ligger bare der\.$/.test(history), history);
    h.ok(Number(kept(history)) > 200 && Number(kept(history)) < 400, history);
    h.ok(!history.includes('malformed'), 'no SQLite text: ' + history);
    const aside = fs.readdirSync(data).filter((f) => f.startsWith('dictionary.json.korrupt-'));
    h.eq(aside.length, 1, 'one copy: ' + aside.join(', '));
    h.eq(await banner('ordliste'), `Ordlisten var skadet. Vokra leste og beholdt 5 ord. Den skadde fila er tatt vare på uendret som ${
      path.join(data, aside[0])}; det som ikke kunne leses, ligger bare der.`, 'the word list');
    h.ok(fs.readFileSync(path.join(data, aside[0])).equals(list), 'kept byte for byte');
  });

  await h.test('the owner record and the latency log read at start are told, each kept aside byte for byte', async () => {
    for (const store of ['eier', 'latens']) await page.waitForSelector(`.m-banner[data-store="${store}"]`);
    const aside = (dir, name) => fs.readdirSync(dir).filter((f) => f.startsWith(name + '.korrupt-')).map((f) => path.join(dir, f));
    const [ownerAside] = aside(data, 'eier.json');
    h.eq(await banner('eier'), `Det Vokra husker om sist brukte konto var skadet. Vokra leste og beholdt det som fortsatt kunne leses, og det du har laget uten konto, blir der det er. Den skadde fila er tatt vare på uendret som ${
      ownerAside}; det som ikke kunne leses, ligger bare der.`, 'the owner record');
    h.ok(fs.readFileSync(ownerAside).equals(owner), 'kept byte for byte');
    const diagnostics = path.join(data, 'diagnostics');
    const [latencyAside] = aside(diagnostics, 'latency.jsonl');
    h.eq(await banner('latens'), `Loggen over diktatenes ventetid var skadet. Vokra leste og beholdt 3 målinger. Den skadde fila er tatt vare på uendret som ${
      latencyAside}; det som ikke kunne leses, ligger bare der.`, 'the latency log');
    h.ok(fs.readFileSync(latencyAside).equals(latency), 'kept byte for byte');
  });

  await h.test('feedback sent over a damaged identity tells that a new one was made and where the old one is', async () => {
    await page.invoke('sorvi_send_tilbakemelding', { melding: 'Fin app', kontakt: '' });
    await page.waitForSelector('.m-banner[data-store="installasjon"]');
    const [kept] = fs.readdirSync(data).filter((f) => f.startsWith('feedback-install.json.korrupt-'));
    h.eq(await banner('installasjon'), `Nøkkelen til tilbakemeldingene dine fra denne maskinen var skadet, og ingenting i fila kunne leses. Vokra har laget en ny, så det du sender nå, blir ikke knyttet til det du sendte før. Den skadde fila er tatt vare på uendret som ${
      path.join(data, kept)}.`, 'the feedback identity');
    h.ok(fs.readFileSync(path.join(data, kept)).equals(identity), 'kept byte for byte');
  });

  await h.test('History shows every dictation still read, page after page, with no error', async () => {
    await page.evaluate(() => { location.hash = '#/historikk'; });
    const want = Number(/beholdt (\d+)/.exec(await banner('historikk'))?.[1]);
    let shown = 0;
    /** @type {number | null} */
    let cursor = null;
    for (;;) {
      const r = await page.invoke('get_history_entries', { cursor, limit: 100 });
      h.ok(r.ok, 'a page of History: ' + JSON.stringify(r.err));
      shown += r.ok.entries.length;
      if (!r.ok.has_more) break;
      cursor = r.ok.entries[r.ok.entries.length - 1].id;
    }
    h.eq(shown, want, 'every row kept is shown');
    await page.waitForSelector('#historikk-liste, .h-list, main');
    h.ok(!(await page.textContent('main')).includes('malformed'), 'no SQLite text in the view');
  });

  await h.test('the word list shows the four good words and the fifth, and a new word keeps them', async () => {
    await page.evaluate(() => { location.hash = '#/ordlister'; });
    await page.waitForSelector('#words-list');
    await h.until('the words', async () => (await page.textContent('#words-list')).includes('Ordfire'));
    const text = await page.textContent('#words-list');
    for (const w of ['Ordeen', 'Ordto', 'O\ufffddtre', 'Ordfire', 'Ordfem']) h.ok(text.includes(w), w + ' in ' + text);
    h.ok((await page.invoke('sorvi_dict_add', { entry: { kind: 'ord', written: 'Nyord' } })).ok !== undefined, 'added');
    const after = (await page.invoke('get_sorvi_dictionary')).ok.map((e) => e.written);
    h.eq(after.length, 6, 'six words: ' + after.join(', '));
  });

  await h.test('Meetings lists the folders still read, tells of the damage, and makes a new one', async () => {
    await page.evaluate(() => { location.hash = '#/moter'; });
    await page.waitForSelector('.m-banner[data-store="mapper"]');
    h.ok((await banner('mapper')).startsWith('Listen over møtemapper var skadet. Vokra leste og beholdt 2 mapper.'), await banner('mapper'));
    const listed = (await page.invoke('sorvi_mapper_list')).ok.map((f) => f.navn);
    h.eq(listed, ['Prosjekt', 'Styret'], 'the two before the cut');
    const made = await page.invoke('sorvi_mappe_ny', { navn: 'Kunder' });
    h.ok(made.ok, 'made: ' + JSON.stringify(made.err));
    h.eq((await page.invoke('sorvi_mapper_list')).ok.map((f) => f.navn), ['Kunder', 'Prosjekt', 'Styret'], 'three');
  });

  await h.test('a meeting shows who said each line still read and its minutes, and tells of both', async () => {
    await page.evaluate((id) => { location.hash = '#/mote/' + id; }, BOARD_ID);
    for (const store of ['replikker', 'referat']) await page.waitForSelector(`.m-banner[data-store="${store}"]`);
    const aside = (name) => path.join(meeting, fs.readdirSync(meeting).filter((f) => f.startsWith(name + '.korrupt-'))[0]);
    h.eq(await banner('replikker'), `Hvem som sa hva i et møte var skadet. Vokra leste og beholdt hvem som sa 4 av replikkene. Den skadde fila er tatt vare på uendret som ${
      aside('talere.json')}; det som ikke kunne leses, ligger bare der.`, 'the speakers');
    h.eq(await banner('referat'), `Referatet av et møte var skadet. Vokra leste og beholdt det som fortsatt kunne leses av det. Den skadde fila er tatt vare på uendret som ${
      aside('referat.json')}; det som ikke kunne leses, ligger bare der.`, 'the minutes');
    h.ok(fs.readFileSync(aside('referat.json')).equals(minutes), 'kept byte for byte');
    const got = (await page.invoke('sorvi_mote_get', { id: BOARD_ID })).ok;
    h.eq(got.transkript.map((l) => l.taler), ['deg', 'andre', 'deg', 'andre-1', '', '', '', ''], 'the first four lines keep their speakers');
    h.ok(got.referat.kort.includes('m\ufffdllioner'), got.referat.kort);
    await h.until('the minutes shown', async () => (await page.textContent('main')).includes('m\ufffdllioner'));
    await page.screenshot({ path: path.join(h.OUT_DIR, 'damaged-meeting-nb.png') });
  });

  await h.test('the banners are drawn again in English', async () => {
    await page.screenshot({ path: path.join(h.OUT_DIR, 'damaged-stores-nb.png') });
    h.ok((await page.invoke('change_app_language_setting', { language: 'en' })).err === undefined, 'the language changed');
    await h.until('in English', async () => (await banner('ordliste').catch(() => '')).startsWith('The word list was damaged. Vokra read and kept 5 words.'));
    h.ok((await banner('historikk')).startsWith('The history was damaged. Vokra read and kept '), await banner('historikk'));
    h.ok((await banner('mapper')).startsWith('The list of meeting folders was damaged. Vokra read and kept 2 folders.'), await banner('mapper'));
    h.ok((await banner('replikker')).startsWith('Who said what in a meeting was damaged. Vokra read and kept who said 4 of the lines.'), await banner('replikker'));
    h.ok((await banner('eier')).startsWith('What Vokra keeps of the account last used was damaged. Vokra read and kept what could still be read, and what you made without an account stays where it is.'), await banner('eier'));
    h.ok((await banner('latens')).startsWith('The log of dictation latency was damaged. Vokra read and kept 3 measurements.'), await banner('latens'));
    h.ok((await banner('installasjon')).startsWith('The key to your feedback from this computer was damaged, and nothing in the file could be read. Vokra made a new one, so what you send now is not tied to what you sent before.'), await banner('installasjon'));
    h.eq(page.errors, [], 'page errors');
  });
} finally {
  await page.close();
  await app.stop();
  await browser.close();
}
h.finish();
