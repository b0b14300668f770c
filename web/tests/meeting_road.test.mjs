// One meeting as a user makes it, in chromium against the real vokra: the
// test PulseAudio daemon gives it a microphone (a pipe source) and an
// output whose monitor is the computer's sound; a planted speech model for
// meetings and the real llama-server with a tiny minutes model lie in its
// data folder. The meeting is started from the page and recorded for a
// minute while the microphone and the computer take turns speaking; the
// list follows it through its states, its page shows the transcript split
// between the two speakers while the minutes are written, search finds it
// by a word of its transcript, and deleting it while it is summed up
// removes it and nothing else. A second meeting is summed up by the local
// model, and a speaker renamed on its page.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { seedMeetings } from './meeting_fixtures.mjs';

const MODEL = 'planted-meeting';
const RECORD_MS = 64000;

const browser = await h.launchChromium();
const mic = await h.startMicrophone();
const root = h.freshHome('vokra-meeting-road-');
const data = h.dataDirOf(root);
fs.mkdirSync(path.join(data, 'models', 'dizudiv'), { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(data, 'settings_store.json'), JSON.stringify({ settings: {
  onboarding_completed: true, app_language: 'nb', selected_model: MODEL,
} }), { mode: 0o600 });
seedMeetings(data);
// The meeting model writes sentences whatever it hears; the minutes model is
// llama-server's tiny one (both from the page rig).
h.eq(spawnSync(h.VOKRA_PAGE_RIG, ['meeting-model', path.join(data, 'models', MODEL + '.gguf')], { stdio: 'inherit' }).status, 0, 'meeting model');
h.eq(spawnSync(h.VOKRA_PAGE_RIG, ['minutes-model', path.join(data, 'models', 'dizudiv', 'gemma-4-E4B-it-Q4_K_M.gguf')],
  { stdio: 'inherit' }).status, 0, 'minutes model');
// What the computer plays: a Norwegian sentence, through the default output.
const sound = path.join(root, 'andre.wav');
h.eq(spawnSync('sh', ['-c', `espeak-ng -v nb -w '${sound}.raw.wav' 'Takk for at dere kom. Vi tar budsjettet først.' && ` +
  `sox -q '${sound}.raw.wav' -r 48000 -c 2 '${sound}'`]).status, 0, 'the computer\'s sound');
const play = () => new Promise((resolve) => {
  const c = h.spawn('paplay', ['--server=' + mic.server, sound], { stdio: 'ignore' });
  c.on('exit', resolve);
  c.on('error', resolve);
});

const app = await h.startVokra({ root, pulse: mic, env: { SORVI_MOTE_MODELL: MODEL, SORVI_PROMPT_TERMS: '0', SPDLOG_LEVEL: 'info' } });
const page = await h.openPage(browser, app);
let id = '';
const stateOf = () => page.$eval(`#moter-liste [data-id="${id}"]`, (r) => r.dataset.state).catch(() => '');

try {
  await h.test('a meeting started from the page records both the microphone and the computer', async () => {
    await page.evaluate(() => { location.hash = '#/moter'; });
    await page.waitForSelector('#nytt-mote');
    await page.click('#nytt-mote');
    await page.waitForSelector('#opptak-skjema');
    await page.fill('#opptak-tittel', 'Ukemøte');
    // Every state the meeting events bring, as the list hears them.
    await page.evaluate(() => {
      window.__states = [];
      window.__VOKRA__.listen('sorvi-mote', ({ payload }) => window.__states.push([payload.id, payload.status.steg]));
    });
    await page.click('#start-opptak');
    await page.waitForSelector('#opptak-live');
    id = (await page.invoke('sorvi_mote_status')).ok.id;
    // The meters' highest values while the two take turns.
    await page.evaluate(() => {
      window.__levels = { mic: 0, system: 0 };
      window.__sampler = setInterval(() => {
        const v = (q) => Number(document.querySelector(q)?.getAttribute('value') || 0);
        window.__levels.mic = Math.max(window.__levels.mic, v('#niva-mikrofon'));
        window.__levels.system = Math.max(window.__levels.system, v('#niva-system'));
      }, 40);
    });
    const t0 = Date.now();
    // The microphone speaks for a while, then the computer, so that each
    // transcript line has one voice.
    for (let turn = 0; Date.now() - t0 < RECORD_MS; turn++)
      for (let i = 0; i < 3; i++) await (turn % 2 ? play() : mic.speak());
    const levels = await page.evaluate(() => { clearInterval(window.__sampler); return window.__levels; });
    h.ok(levels.mic > 0.05 && levels.system > 0.05, 'levels ' + JSON.stringify(levels));
    h.ok(/^1:\d\d$/.test(await page.textContent('#opptak-tid')), 'clock ' + await page.textContent('#opptak-tid'));
  });

  await h.test('stopped, it goes through its states and its page shows the transcript split by speaker', async () => {
    await page.click('#stopp-opptak');
    await page.waitForSelector('#mote-tilstand');
    await h.until('summing up', async () => (await page.textContent('#mote-tilstand')) === 'Lager referat', 120000);
    const seen = (await page.evaluate(() => window.__states)).filter(([m]) => m === id).map(([, s]) => s)
      .filter((s, i, all) => i === 0 || all[i - 1] !== s);
    h.eq(seen, ['tar_opp', 'i_ko', 'skriver', 'lager_referat'], 'states');
    await page.waitForSelector('#transkript .m-line');
    const speakers = await page.$$eval('#talere [data-taler]', (fs) => fs.map((f) => f.dataset.taler));
    h.eq(speakers, ['deg', 'andre'], 'speakers');
    const lines = await page.$$eval('#transkript .m-line', (rs) => rs.map((r) => r.querySelector('.m-line-speaker')?.textContent));
    h.ok(lines.length >= 4 && lines.includes('Deg') && lines.includes('Andre'), 'lines ' + lines);
    h.ok((await page.textContent('#transkript .m-line-text')).startsWith('Hei verden jeg heter Kari.'), 'text');
    h.eq(await page.textContent('#referat .m-muted'), 'Referatet lages når transkripsjonen er ferdig.', 'minutes under way');
    // The list shows it in its state, live.
    await page.evaluate(() => { location.hash = '#/moter'; });
    await page.waitForSelector(`#moter-liste [data-id="${id}"]`);
    h.eq(await page.textContent(`#moter-liste [data-id="${id}"] .m-state`), 'Lager referat', 'in the list');
    h.eq(await stateOf(), 'lager_referat', 'row state');
  });

  await h.test('search finds it by a word of its transcript', async () => {
    await page.evaluate(() => { location.hash = '#/sok'; });
    await page.waitForSelector('#sok-ord');
    await page.fill('#sok-ord', 'verden');
    await page.press('#sok-ord', 'Enter');
    await page.waitForSelector(`#sok-treff [data-id="${id}"]`);
    h.eq(await page.$$eval('#sok-treff .m-hit', (hs) => hs.map((x) => x.dataset.id)), [id], 'only it');
  });

  await h.test('deleting it while it is summed up removes it and nothing else', async () => {
    h.eq(await page.evaluate((mid) => fetch('/').then(() => mid), id), id, 'page alive');
    await page.evaluate((mid) => { location.hash = '#/mote/' + mid; }, id);
    await page.waitForSelector('#mote-slett');
    h.eq(await page.textContent('#mote-tilstand'), 'Lager referat', 'still summing up');
    const others = fs.readdirSync(path.join(data, 'moter')).filter((n) => n !== id).sort();
    await page.click('#mote-slett');
    await page.click('#mote-slett-ja');
    await page.waitForSelector('#til-moter');
    h.eq(await page.textContent('#mote-status'), '«Ukemøte» er slettet.', 'line');
    h.ok(!fs.existsSync(path.join(data, 'moter', id)), 'folder');
    // The job gives the meeting up: nothing of it comes back.
    await h.sleep(3000);
    h.ok(!fs.existsSync(path.join(data, 'moter', id)), 'folder written again');
    h.eq(fs.readdirSync(path.join(data, 'moter')).sort(), others, 'the other meetings and the folder list');
    const list = (await page.invoke('sorvi_mote_list')).ok.map((m) => m.id);
    h.ok(!list.includes(id) && list.length === 3, 'list ' + list);
    h.eq(page.errors, [], 'page errors');
  });

  await h.test('a second meeting is summed up by the local model: the list says it is done, its page shows the minutes and a renamed speaker on every line', async () => {
    await page.evaluate(() => { location.hash = '#/opptak'; });
    await page.waitForSelector('#opptak-skjema');
    await page.fill('#opptak-tittel', 'Oppfølging');
    await page.click('#start-opptak');
    await page.waitForSelector('#opptak-live');
    const second = (await page.invoke('sorvi_mote_status')).ok.id;
    const t0 = Date.now();
    for (let turn = 0; Date.now() - t0 < RECORD_MS; turn++)
      for (let i = 0; i < 3; i++) await (turn % 2 ? play() : mic.speak());
    await page.click('#stopp-opptak');
    await page.waitForSelector('#mote-tilstand');
    await h.until('done', async () => ['Ferdig', 'Feilet'].includes(await page.textContent('#mote-tilstand')), 240000);
    h.eq(await page.textContent('#mote-tilstand'), 'Ferdig', 'state');
    // The tiny model's answers hold no item: the card says so under its reading time.
    h.eq(await page.textContent('#lesetid'), '1 min å lese · Skrevet av Vokra på denne maskinen', 'reading time');
    h.eq(await page.textContent('#referat-tomt'), 'Vokra fant ikke noe å ta med i referatet: ingen beslutninger, oppgaver eller åpne spørsmål.', 'empty minutes');
    await page.waitForSelector('#kopier-referat');
    const d = (await page.invoke('sorvi_mote_get', { id: second })).ok;
    h.ok(d.kopi.startsWith('Oppfølging (') && d.markdown.includes('## Transkripsjon\n['), 'the copies');
    // Every line of the other voice takes the new name.
    const others = d.transkript.filter((r) => r.taler === 'andre').length;
    h.ok(others >= 1, 'lines of the other voice');
    await page.fill('#talere [data-taler="andre"] input', 'Per');
    await page.press('#talere [data-taler="andre"] input', 'Enter');
    await page.waitForSelector('#talere-status.m-ok');
    const names = await page.$$eval('#transkript .m-line', (rs) => rs.map((r) => [r.dataset.taler, r.querySelector('.m-line-speaker')?.textContent]));
    h.eq(names.filter(([w]) => w === 'andre').map(([, n]) => n), Array(others).fill('Per'), 'renamed lines');
    h.ok(names.some(([w, n]) => w === 'deg' && n === 'Deg'), 'own lines kept');
    await page.evaluate(() => { location.hash = '#/moter'; });
    await page.waitForSelector(`#moter-liste [data-id="${second}"]`);
    h.eq(await page.textContent(`#moter-liste [data-id="${second}"] .m-state`), 'Ferdig', 'in the list');
    h.eq(page.errors, [], 'page errors');
  });
} finally {
  await page.close();
  await app.stop();
  await mic.stop();
  await browser.close();
}
h.finish();
