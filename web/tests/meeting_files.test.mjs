// What the user recorded stays theirs, in chromium against the real vokra
// with the test PulseAudio daemon: a meeting too short to transcribe keeps
// its audio, its page says so, plays it and deletes it; a meeting whose
// "meta.json" cannot be read is listed as damaged, with its date from its
// folder and its audio playable, and can be deleted; a recordings folder no
// take can be written into is told in a banner at start-up.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

const MODEL = 'planted-meeting';
const DAMAGED = '20250314-090500-ab12';

/** A 16 kHz mono 16-bit WAV of `seconds` of a quiet tone. */
function writeWav(file, seconds) {
  const n = 16000 * seconds;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 2, 4); b.write('WAVE', 8); b.write('fmt ', 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(3000 * Math.sin(i / 10)), 44 + i * 2);
  fs.writeFileSync(file, b, { mode: 0o600 });
}

const browser = await h.launchChromium();
const mic = await h.startMicrophone();
const root = h.freshHome('vokra-meeting-files-');
const data = h.dataDirOf(root);
fs.mkdirSync(path.join(data, 'moter', DAMAGED), { recursive: true, mode: 0o700 });
fs.mkdirSync(path.join(data, 'models'), { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(data, 'settings_store.json'), JSON.stringify({ settings: {
  onboarding_completed: true, app_language: 'nb', selected_model: MODEL,
} }), { mode: 0o600 });
h.eq(spawnSync(h.VOKRA_PAGE_RIG, ['meeting-model', path.join(data, 'models', MODEL + '.gguf')], { stdio: 'inherit' }).status, 0, 'meeting model');
// A meeting whose record was cut short, its audio whole beside it.
fs.writeFileSync(path.join(data, 'moter', DAMAGED, 'meta.json'), `{\n  "id": "${DAMAGED}",\n  "tittel": "Budsj`, { mode: 0o600 });
writeWav(path.join(data, 'moter', DAMAGED, 'mikrofon.wav'), 3);
// A file where the recordings folder should be.
fs.writeFileSync(path.join(data, 'recordings'), 'not a folder', { mode: 0o600 });

const app = await h.startVokra({ root, pulse: mic, env: { SORVI_MOTE_MODELL: MODEL, SORVI_PROMPT_TERMS: '0', SPDLOG_LEVEL: 'info' } });
const page = await h.openPage(browser, app);
const log = () => fs.readFileSync(path.join(data, 'logs', 'orvik.log'), 'utf8');
/** Plays with the button and waits until the page's player has played. */
const plays = async (button) => {
  await page.click(button);
  await page.waitForFunction(() => {
    const a = /** @type {HTMLAudioElement | null} */ (document.getElementById('mote-lyd'));
    return a && (a.currentTime > 0 || a.ended);
  }, null, { timeout: 15000 });
  h.ok(!(await page.$('#mote-handling-status.m-error')), 'an error line while playing');
};

try {
  await h.test('a recordings folder that cannot be written is told at start-up, with the folder', async () => {
    await page.waitForSelector('#banner-recordings');
    const text = await page.textContent('#banner-recordings');
    // Why, in the window's language: the system's own text stays in the log.
    h.ok(text.startsWith(`Vokra kan ikke skrive i opptaksmappen ${path.join(data, 'recordings')}: det er en fil, ikke en mappe.`), text);
    h.ok(!text.includes('Not a directory'), 'no system text: ' + text);
    h.ok(await page.$('#banner-recordings #banner-open-data'), 'a way to the folder');
  });

  await h.test('a meeting whose meta.json cannot be read is listed as damaged, plays, and is deleted', async () => {
    await page.evaluate(() => { location.hash = '#/moter'; });
    const row = `#moter-liste [data-id="${DAMAGED}"]`;
    await page.waitForSelector(row);
    h.eq(await page.textContent(`${row} .m-meeting-failed`),
      'Opplysningene om møtet kan ikke leses. Lyden er tatt vare på: spill den av, eller slett møtet.', 'the line');
    const listed = (await page.invoke('sorvi_mote_list')).ok.find((m) => m.id === DAMAGED);
    h.eq(listed.startet, new Date(2025, 2, 14, 9, 5, 0).getTime(), 'its start from its folder');
    h.eq(listed.varighet_s, 3, 'its length from its audio');
    h.ok(log().includes(`Meeting ${DAMAGED}: meta.json is not a valid meeting record; it is listed as damaged`), 'why, in the log');
    await page.click(`${row} a.m-meeting-title`);
    await page.waitForSelector('#mote-spill');
    h.eq(await page.textContent('#mote-feilkode'),
      'Opplysningene om møtet kan ikke leses. Lyden er tatt vare på: spill den av, eller slett møtet.', 'its page');
    h.ok(!(await page.$('#mote-prov-igjen')), 'nothing to run again');
    await plays('#mote-spill');
    await page.click('#mote-slett');
    await page.click('#mote-slett-ja');
    await page.waitForSelector('#til-moter');
    h.ok(!fs.existsSync(path.join(data, 'moter', DAMAGED)), 'the folder is gone');
  });

  let id = '';
  await h.test('a meeting too short to transcribe keeps its audio, says so, plays it, and is deleted', async () => {
    await page.evaluate(() => { location.hash = '#/opptak'; });
    await page.waitForSelector('#opptak-skjema');
    await page.fill('#opptak-tittel', 'Kort prat');
    await page.click('#start-opptak');
    await page.waitForSelector('#opptak-live');
    id = (await page.invoke('sorvi_mote_status')).ok.id;
    // Past the shortest kept recording (10 s), far below a minute.
    const t0 = Date.now();
    while (Date.now() - t0 < 12000) await mic.speak();
    await page.click('#stopp-opptak');
    await page.waitForSelector('#mote-tilstand');
    await h.until('failed', async () => (await page.textContent('#mote-tilstand')) === 'Feilet', 120000);
    const meta = JSON.parse(fs.readFileSync(path.join(data, 'moter', id, 'meta.json'), 'utf8'));
    h.eq(meta.status, { steg: 'feilet', feil: 'for_kort' }, 'state');
    h.eq(meta.lyd_slettet, false, 'audio kept');
    for (const track of ['mikrofon.wav', 'system.wav']) h.ok(fs.existsSync(path.join(data, 'moter', id, track)), track);
    // Its words were written out: the line says the transcript is below, not that it could not be transcribed.
    h.eq(await page.textContent('#mote-feilkode'),
      'Møtet var for kort til et referat (under ett minutt eller hundre ord). Transkripsjonen står nedenfor.', 'its page');
    await plays('#mote-spill');
    h.eq(await page.textContent('#mote-spill'), 'Stopp', 'the button stops it');
    h.eq(page.errors, [], 'page errors');
    // A restart tidies nothing the user has not been asked about.
    await app.stop();
    const again = await h.startVokra({ root, pulse: mic, env: { SORVI_MOTE_MODELL: MODEL, SORVI_PROMPT_TERMS: '0', SPDLOG_LEVEL: 'info' } });
    try {
      const second = await h.openPage(browser, again);
      await second.evaluate((mid) => { location.hash = '#/mote/' + mid; }, id);
      await second.waitForSelector('#mote-spill');
      for (const track of ['mikrofon.wav', 'system.wav']) h.ok(fs.existsSync(path.join(data, 'moter', id, track)), track + ' after a restart');
      await second.click('#mote-slett');
      await second.click('#mote-slett-ja');
      await second.waitForSelector('#til-moter');
      h.ok(!fs.existsSync(path.join(data, 'moter', id)), 'the folder is gone');
      h.eq(second.errors, [], 'page errors');
      await second.close();
    } finally {
      await again.stop();
    }
  });
} finally {
  await page.close();
  await app.stop();
  await mic.stop();
  await browser.close();
}
h.finish();
