// The first run in chromium against the real vokra, from an empty data
// folder to the first dictation: «Kom i gang» opens by itself, the user
// chooses the planted model, tries the key and the microphone (the test
// microphone of a PulseAudio daemon), dictates once for the speed test
// (SIGUSR2 starts and stops the take; without a display the take reaching
// the history is the outcome), leaves for Konto to sign in, comes back
// after a restart to the questions, answers them and finishes. A third
// start opens on dictation. The back end is the scripted one on 127.0.0.1.
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { skipAll } from './skips.mjs';
import { startFakes, startKeyring, textOf } from './services.mjs';

const MODEL = 'planted-whisper';
const browser = await h.launchChromium();
const fakes = await startFakes();
const mic = await h.startMicrophone();
const root = h.freshHome('vokra-onboarding-');
// The sign-in outlives the restart in the keyring, as on a desktop.
const keyring = await startKeyring(root);
if (!keyring) {
  skipAll('dbus-daemon or gnome-keyring is missing (tools/debian-packages.txt lists them)');
}
// The test build: it alone takes its account server from SORVI_BACKEND_URL.
const env = { SORVI_BACKEND_URL: fakes.backend, SPDLOG_LEVEL: 'info', DBUS_SESSION_BUS_ADDRESS: keyring.bus };
let app = await h.startVokra({ root, pulse: mic, model: MODEL, env, testBuild: true });
let page = await h.openPage(browser, app);
const stored = () => h.storedSettings(app.dataDir);
const step = async (name) => {
  await page.waitForSelector(`#oppstart-steg[data-steg="${name}"]`, { timeout: 20000 });
  // The step's heading takes the focus, so that a screen reader reads it.
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'oppstart-steg-h');
};
const next = async (name) => {
  await page.click('#oppstart-neste');
  await step(name);
};
// The dictations in the history (recordings are not kept by default).
const takes = async () => (await page.invoke('get_history_entries', { cursor: null, limit: 10 })).ok.entries.length;
const restart = async () => {
  await page.close();
  await app.stop();
  app = await h.startVokra({ root, pulse: mic, env, testBuild: true });
  page = await h.openPage(browser, app);
};
const accessible = async (what) => {
  h.eq(await h.unnamedControls(page), [], what + ': unnamed controls');
  h.eq(await h.axeProblems(page), [], what + ': axe');
};

try {
  await h.test('an empty data folder opens on «Kom i gang» at the model step; choosing the model there does not end it', async () => {
    await step('model');
    h.eq(await page.title(), 'Kom i gang – Vokra', 'title');
    h.eq(await page.$eval('#nav-kom-i-gang', (a) => a.getAttribute('aria-current')), 'page', 'navigation');
    h.eq(await textOf(page, '#oppstart-nummer'), 'Steg 1 av 6', 'step number');
    // Next without a model says why and stays.
    await page.click('#oppstart-neste');
    h.eq(await textOf(page, '#oppstart-modell-status[role=alert]'), 'Velg en modell først, eller hopp over og bruk «Sky».', 'no model yet');
    const choose = `#oppstart-modeller [data-model="${MODEL}"] .m-choose`;
    await page.waitForSelector(choose, { timeout: 30000 });
    await page.click(choose);
    await page.waitForSelector(`#oppstart-modeller [data-model="${MODEL}"].m-active`, { timeout: 60000 });
    await h.until('the choice on disk', () => stored().selected_model === MODEL);
    h.eq(stored().onboarding_completed, false, 'the onboarding goes on');
    h.ok(!(await page.$('#first-run')), 'the models view\'s own welcome inside the onboarding');
    await accessible('the model step');
  });

  await h.test('the model step left while its list is still read reads nothing after', async () => {
    // Neither the rescan its mount ends with nor one each time the window
    // comes to the front, for the rest of the onboarding.
    await page.click('#oppstart-hopp');
    await step('key');
    const list = await h.holdBack(page, '**/ipc/get_available_models');
    const rescans = [];
    const seen = (r) => { if (r.url().endsWith('/ipc/rescan_local_models')) rescans.push(r.url()); };
    try {
      // The step is drawn with its buttons; its models' list is what waits.
      await page.click('#oppstart-tilbake');
      await page.waitForSelector('#oppstart-steg[data-steg="model"] #oppstart-hopp');
      await page.click('#oppstart-hopp');
      await step('key');
      page.on('request', seen);
      const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/get_available_models'));
      list.release();
      await answered;
      await page.invoke('get_app_settings');
      await page.evaluate(() => { window.dispatchEvent(new Event('focus')); });
      await page.invoke('get_app_settings');
    } finally {
      page.off('request', seen);
      await list.stop();
    }
    // Back at the model step for the cases after this one, whatever it found.
    await page.click('#oppstart-tilbake');
    await step('model');
    h.eq(rescans.length, 0, 'rescans after the step was left');
  });

  await h.test('after visits to the model step and back, a change of the models draws the step once', async () => {
    await page.click('#oppstart-hopp');
    await step('key');
    const reads = [];
    const seen = (r) => { if (r.url().endsWith('/ipc/get_available_models')) reads.push(r.url()); };
    page.on('request', seen);
    try {
      // The step's mount draws the list, rescans and draws it again, and the
      // rescan says the models changed (a third drawing); then a rescan of
      // the test's own (a fourth). Each set of listeners an earlier visit
      // left behind would draw the step once more for each of the two.
      await page.click('#oppstart-tilbake');
      await step('model');
      await page.invoke('rescan_local_models');
      await h.until('the step drawn for both changes', () => reads.length >= 4);
      for (let i = 0; i < 3; i++) await page.invoke('get_app_settings');
    } finally {
      page.off('request', seen);
    }
    h.eq(reads.length, 4, 'the models read');
  });

  await h.test('the polish is downloaded only when the user says yes; no keeps it off', async () => {
    if (!(await page.$('#oppstart-finpuss'))) return; // no local model server in this build
    h.ok((await textOf(page, '#oppstart-finpuss-hjelp')).includes('GB'), 'the size is told');
    await page.click('#oppstart-finpuss-nei');
    h.eq(await textOf(page, '#oppstart-finpuss-status'), 'Ingen finpuss. Du kan slå den på senere under Innstillinger.', 'line');
    await h.until('the answer on disk', () => stored().sorvi && stored().sorvi.polish && stored().sorvi.polish.enabled === false);
  });

  await h.test('the key step names the dictation key; its press test says plainly when it cannot listen', async () => {
    await next('key');
    h.ok(/^Dikteringstasten er .+\.$/.test(await textOf(page, '#oppstart-tast')), 'the key is named');
    h.ok(!(await textOf(page, '#oppstart-tast')).includes('_'), 'the key as stored, not as a keyboard names it');
    await page.click('#oppstart-tast-test');
    // Without a display no key reaches the program: a line, and the way on stays open.
    const line = await textOf(page, '#oppstart-tast-status');
    h.ok(line === 'Trykk dikteringstasten nå …' || line.startsWith('Tastetesten virker ikke her'), line);
    h.ok(await page.$('#oppstart-neste:not([disabled])'), 'next is open');
    await accessible('the key step');
  });

  await h.test('the microphone step shows the live level of the test microphone and records nothing', async () => {
    await next('mic');
    // The system's default is named as such, not as the sound server's "Default".
    const options = await page.$$eval('#oppstart-mikrofon option', (os) => os.map((o) => o.textContent));
    h.ok(options.length > 0 && options.every((o) => !/^Standard \((Default|)\)$|^Default$/i.test(o)), 'the choices: ' + JSON.stringify(options));
    await page.click('#oppstart-mik-test');
    await page.waitForSelector('#oppstart-mik-test:text-is("Stopp testen")');
    // The meter rises while the words play (and falls in the silence after).
    const rose = page.waitForFunction(() => Number(document.querySelector('#oppstart-niva').getAttribute('value')) > 0.05, null, { timeout: 20000 });
    await mic.speak();
    await rose;
    h.eq(await textOf(page, '#oppstart-mik-status.m-ok'), 'Vokra hører deg.', 'heard');
    await page.click('#oppstart-mik-test');
    await page.waitForSelector('#oppstart-mik-test:text-is("Test mikrofonen")');
    h.eq((await page.invoke('is_recording')).ok, false, 'the microphone test has ended');
    h.eq(await takes(), 0, 'no take was made');
    await accessible('the microphone step');
  });

  await h.test('the speed test takes the first dictation, settles the tier and the take reaches the history', async () => {
    await next('speed');
    h.ok(await page.$('#oppstart-neste[disabled]'), 'next waits for a take');
    await page.evaluate(() => {
      window.__started = false;
      window.__VOKRA__.listen('recording-state-event', ({ payload }) => { if (payload && payload.phase === 'started') window.__started = true; });
    });
    app.child.kill('SIGUSR2');
    await page.waitForFunction(() => window.__started, null, { timeout: 20000 });
    await mic.speak();
    app.child.kill('SIGUSR2');
    const done = await textOf(page, '#oppstart-fart-status.m-ok', 120000);
    h.ok(/^Ferdig: \d+ ms i snitt\. Vi bruker den (lille|mellomstore) modellen\.$/.test(done), done);
    await h.until('the tier on disk', () => stored().sorvi && stored().sorvi.engine && stored().sorvi.engine.tier !== null
      && typeof stored().sorvi.engine.speed_test_p50_ms === 'number');
    await h.until('the take in the history', async () => (await takes()) === 1);
    await page.waitForSelector('#oppstart-neste:not([disabled])');
  });

  await h.test('signed out, the questions send the user to Konto; a restart resumes at the questions once signed in', async () => {
    await next('questions');
    h.eq(await textOf(page, '#oppstart-sporsmal-ut'), 'Spørsmålene hører til en konto. Logg inn under Konto hvis du vil svare, eller gå videre.', 'signed out');
    await page.click('#oppstart-til-konto');
    await page.waitForSelector('#konto-ut');
    await fakes.user('kari@example.no', 'et langt passord');
    await page.fill('#passord-epost', 'kari@example.no');
    await page.fill('#passord-passord', 'et langt passord');
    await page.press('#passord-passord', 'Enter');
    h.eq(await textOf(page, '#konto-hvem'), 'Logget inn som kari@example.no', 'signed in');
    for (const [p, body] of [['kanal', { vis: true, lagret: true }], ['nyheter', { vis: true, sporsmal: true }],
      ['samtykke', { nyheter: true, reservert: false }]]) {
      await fakes.script({ method: 'POST', path: '/functions/v1/epostreise/' + p, status: 200, body: JSON.stringify(body), always: true });
    }
    await restart();
    await step('questions');
    h.eq(await page.title(), 'Kom i gang – Vokra', 'the onboarding again');
    h.eq(await textOf(page, '#oppstart-nummer'), 'Steg 5 av 6', 'resumed at the questions');
  });

  await h.test('the two questions are answered with the keyboard and reach the back end; done ends the onboarding', async () => {
    await page.focus('#kanal-kollega');
    await page.keyboard.press('Space');
    await page.focus('#oppstart-kanal-svar');
    await page.keyboard.press('Enter');
    h.eq(await textOf(page, '#oppstart-kanal-status.m-ok'), 'Takk for svaret!', 'channel');
    await page.focus('#oppstart-nyheter-ja');
    await page.keyboard.press('Space');
    h.eq(await textOf(page, '#oppstart-nyheter-status.m-ok'), 'Svaret er lagret.', 'news');
    const bodies = async (p) => (await fakes.requests('/functions/v1/epostreise/' + p)).map((r) => JSON.parse(r.body || '{}'));
    h.ok((await bodies('kanal')).some((b) => b.svar === 'kollega' && b.flate === 'linux'), 'the channel answer');
    h.ok((await bodies('samtykke')).some((b) => b.svar === 'ja' && b.kilde === 'sporsmal'), 'the consent answer');
    await accessible('the questions');
    await next('done');
    h.eq(stored().onboarding_completed, false, 'not done before the last step');
    await page.click('#oppstart-ferdig');
    await page.waitForSelector('body[data-view="diktering"]');
    // The frame names the window once the view has mounted.
    await h.until('the title «Diktering – Vokra»', async () => (await page.title()) === 'Diktering – Vokra');
    await h.until('done on disk', () => stored().onboarding_completed === true);
    h.eq(page.errors, [], 'page errors');
  });

  await h.test('a later start opens on dictation, not on the onboarding, and the first take is kept', async () => {
    await restart();
    await page.waitForSelector('body[data-view="diktering"]');
    // The frame names the window once the view has mounted.
    await h.until('the title «Diktering – Vokra»', async () => (await page.title()) === 'Diktering – Vokra');
    h.eq(await takes(), 1, 'the take');
    h.eq(page.errors, [], 'page errors');
  });
} finally {
  await page.close();
  await app.stop();
  await mic.stop();
  await fakes.stop();
  await keyring.stop();
  await browser.close();
}
h.finish();
