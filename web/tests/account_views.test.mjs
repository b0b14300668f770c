// The account, cloud and support views in chromium, against the
// real vokra and the scripted back end (vokra_service_fakes) on 127.0.0.1.
// The test plays the user's mailbox (the control server's mailed codes) and
// browser (BROWSER names a script that writes the address it is given; the
// test then follows it as a browser would).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import * as h from './harness.mjs';
import { fakeBrowser, startFakes, textOf } from './services.mjs';

/** GET that does not follow redirects. */
function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location, body }));
    }).on('error', reject);
  });
}

async function submit(page, formId, fields) {
  for (const [id, v] of Object.entries(fields)) await page.fill('#' + id, v);
  await page.click(`#${formId} button[type=submit]`);
}

const browser = await h.launchChromium();
const fakes = await startFakes();
const root = h.freshHome('vokra-account-');
const opener = fakeBrowser(root);
// The test build: it alone takes its account server from SORVI_BACKEND_URL.
const app = await h.startVokra({ root, testBuild: true, env: { SORVI_BACKEND_URL: fakes.backend, BROWSER: opener.script, XDG_CURRENT_DESKTOP: '' } });
let page = await h.openPage(browser, app);
const nb = { wrong_password: 'Feil e-postadresse eller passord.', wrong_code: 'Koden er feil, brukt eller for gammel. Be om en ny kode.',
  cancelled: 'Innloggingen ble avbrutt.', server: 'Serveren svarte med en feil. Prøv igjen om litt.',
  network: 'Ingen forbindelse med serveren. Sjekk nettet og prøv igjen.' };

try {
  await page.evaluate(() => { location.hash = '#/konto'; });
  await page.waitForSelector('#konto-ut');

  // Every control named, nothing serious for axe, in the state at hand.
  const accessible = async (route, title, what) => {
    await page.evaluate((r) => { location.hash = r; }, route);
    await page.waitForFunction((id) => document.body.dataset.view === id, route.slice(2));
    await h.mounted(page, title);
    await h.sleep(300);
    h.eq(await h.unnamedControls(page), [], what + ': unnamed controls');
    h.eq(await h.axeProblems(page), [], what + ': axe');
  };

  await h.test('signed out, the account, cloud and support views name every control', async () => {
    for (const [route, title, what] of [['#/konto', 'Konto', 'the sign-in forms'], ['#/sky', 'Sky', 'the cloud'],
      ['#/hjelp', 'Oppdateringer og hjelp', 'updates and support']])
      await accessible(route, title, what);
    await page.evaluate(() => { location.hash = '#/konto'; });
    await page.waitForSelector('#konto-ut');
  });

  await h.test('a new account is made with the code from its mail and signed in; signing out returns to the sign-in forms', async () => {
    await submit(page, 'konto-ny', { 'ny-epost': '  Kari@Example.NO ', 'ny-passord': 'et langt passord' });
    await page.waitForSelector('#ny-kode');
    const code = await fakes.code('signup', 'kari@example.no');
    h.ok(code, 'no code was mailed');
    await page.fill('#ny-kode', code.slice(0, 3) + ' ' + code.slice(3));
    await page.click('#konto-ny button[type=submit]');
    h.eq(await textOf(page, '#konto-hvem'), 'Logget inn som kari@example.no', 'signed in');
    h.eq(await page.title(), 'Konto – Vokra', 'title');
    h.eq(await page.$eval('#nav-konto', (a) => a.getAttribute('aria-current')), 'page', 'navigation');
    await page.click('#konto-logg-ut');
    await page.waitForSelector('#konto-ut');
    h.eq(await textOf(page, '#konto-melding'), 'Du er logget ut.', 'signed-out line');
  });

  await h.test('a wrong password gives its line and nothing changes; the right one signs in', async () => {
    await fakes.user('ola@example.no', 'riktig passord 1');
    await submit(page, 'konto-passord', { 'passord-epost': 'ola@example.no', 'passord-passord': 'galt passord' });
    h.eq(await textOf(page, '#konto-passord-status[role=alert]'), nb.wrong_password, 'line');
    h.ok(await page.$('#konto-ut'), 'still signed out');
    await page.fill('#passord-passord', 'riktig passord 1');
    await page.press('#passord-passord', 'Enter');
    h.eq(await textOf(page, '#konto-hvem'), 'Logget inn som ola@example.no', 'signed in by Enter');
    await accessible('#/konto', 'Konto', 'the signed-in profile');
    await page.click('#konto-slett');
    await textOf(page, '#konto-slett-hva');
    h.eq(await h.unnamedControls(page), [], 'the deletion\'s confirmation: unnamed controls');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#konto-slett-ja', { state: 'detached' });
    h.eq((await fakes.requests('/rest/v1/rpc/vokra_slett_konto')).length, 0, 'Enter on the focused no deletes nothing');
    await page.click('#konto-logg-ut');
    await page.waitForSelector('#konto-ut');
  });

  await h.test('a one-time code: an expired one gives its line, the mailed one signs in', async () => {
    // A first code, left unused: asking again makes it stale.
    await submit(page, 'konto-kode', { 'kode-epost': 'per@example.no' });
    await page.waitForSelector('#kode-kode');
    const stale = await fakes.code('email', 'per@example.no');
    // Away and back for fresh sign-in forms: the forms of the visit before
    // have the same ids, so each view is waited for by its title.
    await page.click('#nav-sky');
    await h.mounted(page, 'Sky');
    await page.click('#nav-konto');
    await h.mounted(page, 'Konto');
    await submit(page, 'konto-kode', { 'kode-epost': 'per@example.no' });
    await page.waitForSelector('#kode-kode');
    h.ok(stale !== await fakes.code('email', 'per@example.no'), 'a new code was mailed');
    await page.fill('#kode-kode', stale);
    await page.click('#konto-kode button[type=submit]');
    h.eq(await textOf(page, '#konto-kode-status[role=alert]'), nb.wrong_code, 'expired code');
    await page.fill('#kode-kode', await fakes.code('email', 'per@example.no'));
    await page.click('#konto-kode button[type=submit]');
    h.eq(await textOf(page, '#konto-hvem'), 'Logget inn som per@example.no', 'signed in');
    await page.click('#konto-logg-ut');
    await page.waitForSelector('#konto-ut');
  });

  await h.test('the browser sign-in: cancelled from the page, then followed to the end in the browser', async () => {
    const link = async () => {
      await page.waitForFunction(() => document.querySelector('#konto-lenke') && document.querySelector('#konto-lenke').value);
      const shown = await page.$eval('#konto-lenke', (e) => e.value);
      // The page shows the address the browser was sent to.
      await h.until('the browser was opened at the link', () => opener.opened().includes(shown));
      return shown;
    };
    await page.click('#konto-google');
    const first = await link();
    await page.click('#konto-avbryt');
    h.eq(await textOf(page, '#konto-nettleser-status[role=alert]'), nb.cancelled, 'cancelled line');
    await page.click('#konto-google');
    const authorize = await link();
    h.ok(authorize !== first, 'a new sign-in has a new address');
    h.ok(authorize.startsWith(fakes.backend + '/auth/v1/authorize?provider=google&redirect_to='), authorize);
    const back = await get(authorize);
    h.eq(back.status, 302, 'the provider sends the browser back');
    const done = await get(back.location);
    h.ok(done.body.includes('Du er logget inn'), 'the browser page: ' + done.body);
    h.eq(await textOf(page, '#konto-hvem'), 'Logget inn som google@example.no', 'signed in');
    await page.click('#konto-logg-ut');
    await page.waitForSelector('#konto-ut');
  });

  await h.test('a back end answering 500 gives its line; the program goes on and signs in afterwards', async () => {
    await fakes.script({ method: 'POST', path: '/auth/v1/token', status: 500, body: '{}' });
    await submit(page, 'konto-passord', { 'passord-epost': 'ola@example.no', 'passord-passord': 'riktig passord 1' });
    h.eq(await textOf(page, '#konto-passord-status[role=alert]'), nb.server, '500 line');
    await page.click('#konto-passord button[type=submit]');
    h.eq(await textOf(page, '#konto-hvem'), 'Logget inn som ola@example.no', 'signed in on the next try');
  });

  await h.test('the account is deleted after its confirmation, and the back end was asked', async () => {
    // Enter on «Avbryt» and Escape each dismiss the question, with the focus
    // back on «Slett kontoen …».
    const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
    for (const answer of ['Enter', 'Escape']) {
      await page.focus('#konto-slett');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#konto-slett-ja');
      h.eq(await focused(), 'konto-slett-nei', `the safe button has the focus (${answer})`);
      await page.keyboard.press(answer);
      await page.waitForSelector('#konto-slett-ja', { state: 'detached' });
      h.eq(await focused(), 'konto-slett', `the focus after ${answer}`);
    }
    h.eq((await fakes.requests('/rest/v1/rpc/vokra_slett_konto')).length, 0, 'asked of the back end before the confirmation');
    await page.click('#konto-slett');
    h.ok((await textOf(page, '#konto-slett-hva')).includes('diktater'), 'what is deleted is told');
    h.eq(await page.evaluate(() => document.activeElement && document.activeElement.id), 'konto-slett-nei', 'the safe button has the focus');
    await page.click('#konto-slett-ja');
    await page.waitForSelector('#konto-ut');
    h.eq(await textOf(page, '#konto-melding'), 'Kontoen er slettet.', 'deleted line');
    h.eq((await fakes.requests('/rest/v1/rpc/vokra_slett_konto')).length, 1, 'the deletion reached the back end');
  });

  await h.test('the cloud view tells the state and keeps the «Sky» switch', async () => {
    await page.click('#nav-sky');
    await page.waitForSelector('#sky-bryter');
    h.eq(await textOf(page, '#sky-konto'), 'Skyen krever en konto. Du er ikke logget inn.', 'signed out');
    h.eq(await textOf(page, '#sky-lokal'), 'Denne maskinen har ingen talemodell klar. Uten konto og sky kan du ikke diktere før du laster ned en modell.', 'no model');
    // Not chosen yet, and no model here: the cloud is in use, and the switch shows it.
    h.eq(await page.isChecked('#sky-bryter'), true, 'on before a choice');
    h.ok(await page.$('#sky-ikke-valgt'), 'the not-chosen line');
    await page.click('#sky-bryter');
    await h.until('the switch is stored off', async () => (await page.invoke('sorvi_sky_status')).ok.valgt === false);
    h.eq(await textOf(page, '#sky-status-linje'), 'Lagret.', 'saved');
    // The view redraws from the change event, which may come after the command's answer.
    await h.until('the view says the cloud is off', async () => (await textOf(page, '#sky-i-bruk')) === 'Diktater skrives på denne maskinen.');
    h.ok(!(await page.$('#sky-ikke-valgt')), 'the not-chosen line after a choice');
    await page.click('#sky-bryter');
    await h.until('the switch is stored on', async () => (await page.invoke('sorvi_sky_status')).ok.valgt === true);
    await h.until('the view says the cloud is on', async () => (await textOf(page, '#sky-i-bruk')) === 'Diktater går til skyen nå.');
  });

  await h.test('feedback is sent with its reference; a refusal gives its line', async () => {
    await page.click('#nav-hjelp');
    await page.waitForSelector('#tilbakemelding');
    // The form is drawn before the update state is read; the heading takes
    // the focus once it is, and a field filled before that loses its text.
    await h.mounted(page, 'Oppdateringer og hjelp');
    await fakes.script({ method: 'POST', path: '/functions/v1/feedback', status: 200, body: '{"ok":true,"ref":"AB12CD"}' });
    await page.fill('#tilbakemelding-melding', 'Det virker fint.');
    await page.click('#tilbakemelding-send');
    h.eq(await textOf(page, '#tilbakemelding-status.m-ok'), 'Takk! Referanse: AB12CD.', 'sent');
    await fakes.script({ method: 'POST', path: '/functions/v1/feedback', status: 413, body: '{}' });
    await page.fill('#tilbakemelding-melding', 'x');
    await page.click('#tilbakemelding-send');
    h.eq(await textOf(page, '#tilbakemelding-status[role=alert]'), 'Meldingen ble avvist (for lang?).', 'refused');
  });

  await h.test('the support bundle is saved in the chosen folder as a zip with om.txt first and no secret in it', async () => {
    const apiKey = 'sk-test-4f9a2c7e1b8d3a6f0e5c';
    const set = await page.invoke('change_post_process_api_key_setting', { providerId: 'apple_intelligence', apiKey });
    h.ok(!set.err, 'the API key was not taken: ' + set.err);
    const folder = path.join(root, 'valgt mappe');
    fs.mkdirSync(folder);
    await page.fill('#logg-mappe', path.join(root, 'finnes ikke'));
    await page.click('#logg-lagre');
    h.eq(await textOf(page, '#logg-status[role=alert]'), 'Mappen finnes ikke.', 'missing folder');
    await page.fill('#logg-mappe', folder);
    await page.click('#logg-lagre');
    const said = await textOf(page, '#logg-status.m-ok');
    const zip = fs.readdirSync(folder).find((n) => /^vokra-logg-\d{4}-\d\d-\d\d-\d{4}\.zip$/.test(n));
    h.ok(zip, 'no zip in ' + fs.readdirSync(folder));
    h.eq(said, `Lagret ${zip} i ${folder}.`, 'saved line');
    const list = spawnSync('python3', ['-c', [
      'import sys, zipfile, json',
      'z = zipfile.ZipFile(sys.argv[1])',
      'print(json.dumps([[i.filename, z.read(i).decode("utf-8", "replace")] for i in z.infolist()]))',
    ].join('\n'), path.join(folder, zip)], { encoding: 'utf8' });
    const entries = JSON.parse(list.stdout);
    h.eq(entries[0][0], 'om.txt', 'first entry');
    h.ok(entries.length > 1, 'the log files are in it');
    // Tokens, sign-in codes and passwords (the six-digit mail codes could
    // stand in a log line by chance, as a time or a count).
    const secrets = [apiKey, ...(await fakes.secrets()).filter((x) => x.length >= 8 && !/^\d+$/.test(x))];
    h.ok(secrets.length > 4, 'the back end handed out secrets');
    for (const [name, text] of entries)
      for (const s of secrets) h.ok(!text.includes(s), `${name} holds a secret`);
  });

  await h.test('a sign-in elsewhere while the account view reads the account: the view shows the account signed in', async () => {
    await page.invoke('sorvi_auth_sign_out');
    await fakes.user('siri@example.no', 'passord for siri');
    await page.evaluate(() => { location.hash = '#/sky'; });
    await h.mounted(page, 'Sky');
    // The view's first read answers «signed out»; the page gets it only
    // after the sign-in's own read has been drawn.
    const first = await h.holdAnswer(page, '**/ipc/sorvi_auth_status');
    try {
      await page.evaluate(() => { location.hash = '#/konto'; });
      await first.answered;
      h.eq((await page.invoke('sorvi_auth_password_sign_in', { email: 'siri@example.no', password: 'passord for siri' })).err, undefined, 'signed in');
      h.eq(await textOf(page, '#konto-hvem'), 'Logget inn som siri@example.no', 'drawn from the sign-in');
      await h.letGo(page, first, '**/ipc/sorvi_auth_status');
    } finally {
      await first.stop();
    }
    h.eq(await textOf(page, '#konto-hvem'), 'Logget inn som siri@example.no', 'after the late answer');
    h.eq(await page.$('#konto-ut'), null, 'the sign-in forms');
    await page.click('#konto-logg-ut');
    await page.waitForSelector('#konto-ut');
  });

  await h.test('a back end that does not answer at all gives its line, and the program keeps working', async () => {
    await fakes.halt();
    await page.click('#nav-konto');
    await page.waitForSelector('#konto-ut');
    await submit(page, 'konto-passord', { 'passord-epost': 'ola@example.no', 'passord-passord': 'riktig passord 1' });
    h.eq(await textOf(page, '#konto-passord-status[role=alert]'), nb.network, 'network line');
    h.eq((await page.invoke('sorvi_auth_status')).ok.signed_in, false, 'the program answers');
    h.eq(page.errors, [], 'page errors');
  });
} finally {
  await page.close();
  await app.stop();
  await fakes.stop();
  await browser.close();
}
h.finish();
