// The updates view of an installed vokra (cmake --install into a test
// folder, the program's test build in it), against a release host on 127.0.0.1 whose releases are signed
// with Debian's minisign: a release with a bad signature is refused with its
// line and leaves the folder alone, a good one is installed into it.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import * as h from './harness.mjs';
import { skipAll } from './skips.mjs';

const { VOKRA_BUILD_DIR } = process.env;
const run = (cmd, args, opts = {}) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
};
if (spawnSync('minisign', ['-v']).status !== 0) {
  skipAll('minisign is missing (tools/debian-packages.txt lists it)');
}

const root = h.freshHome('vokra-update-');
const install = path.join(root, 'opt', 'vokra');
run('cmake', ['--install', VOKRA_BUILD_DIR, '--prefix', install]);
const installed = fs.readFileSync(path.join(install, 'VERSION'), 'utf8');
// The installed layout with the program's test build in it, which alone
// takes its release host from SORVI_RELEASE_URL.
const program = path.join(install, 'bin', 'vokra-app');
fs.copyFileSync(h.VOKRA_TEST_EXE, program);
run('patchelf', ['--set-rpath', '$ORIGIN/../lib', program]);

// Two keys: the release host's, and another one.
const key = (name) => {
  run('minisign', ['-G', '-W', '-p', path.join(root, name + '.pub'), '-s', path.join(root, name + '.key')]);
  return { pub: fs.readFileSync(path.join(root, name + '.pub')), sec: path.join(root, name + '.key') };
};
const release = key('release');
const other = key('other');

// The new version: an install folder of its own, packed.
const next = '99.0.0';
const stage = path.join(root, 'stage', 'vokra');
fs.mkdirSync(path.join(stage, 'bin'), { recursive: true });
fs.writeFileSync(path.join(stage, 'VERSION'), next + '\n');
fs.writeFileSync(path.join(stage, 'bin', 'vokra'), '#!/bin/sh\n', { mode: 0o755 });
const archive = path.join(root, 'vokra.tar.gz');
run('tar', ['-czf', archive, '-C', path.join(root, 'stage'), 'vokra']);
const sign = (sec) => {
  const sig = archive + '.minisig';
  run('minisign', ['-S', '-s', sec, '-m', archive, '-x', sig, '-t', `vokra ${next} linux-x86_64`]);
  return fs.readFileSync(sig, 'utf8');
};

let signature = sign(other.sec);
const server = http.createServer((req, res) => {
  const base = `http://127.0.0.1:${server.address().port}`;
  if (req.url === '/stabil/latest.json') {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ version: next, notes: '# Raskere diktering\n- og mer', platforms: {
      'linux-x86_64': { url: base + '/vokra.tar.gz', signature } } }));
  } else if (req.url === '/vokra.tar.gz') {
    res.end(fs.readFileSync(archive));
  } else {
    res.statusCode = 404;
    res.end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const manifest = `http://127.0.0.1:${server.address().port}/stabil/latest.json`;

const browser = await h.launchChromium();
const app = await h.startProgram(path.join(install, 'bin', 'vokra'), root, {
  SORVI_RELEASE_URL: manifest, SORVI_RELEASE_KEY: release.pub.toString('base64'), SORVI_ENGINE_THREADS: '1',
});
const page = await h.openPage(browser, app);
try {
  await page.evaluate(() => { location.hash = '#/hjelp'; });
  await page.waitForSelector('#oppdatering-sjekk:not([disabled])');

  await h.test('the view\'s read of the update, answered after a check it did not see begin, leaves the check\'s end drawn', async () => {
    await page.evaluate(() => { location.hash = '#/diktering'; });
    await page.waitForSelector('body[data-view="diktering"]');
    const read = await h.holdAnswer(page, '**/ipc/sorvi_oppdatering_status');
    try {
      await page.evaluate(() => { location.hash = '#/hjelp'; });
      await read.answered;
      // The check runs (from the tray, say) while the view's read is on its way.
      await page.invoke('sorvi_oppdatering_sjekk');
      await page.waitForSelector('#oppdatering-tilstand.m-error', { timeout: 60000 });
      await h.letGo(page, read, '**/ipc/sorvi_oppdatering_status');
    } finally {
      await read.stop();
    }
    h.ok(await page.$('#oppdatering-tilstand.m-error'), 'the refusal is still drawn');
    await page.waitForSelector('#oppdatering-sjekk:not([disabled])');
  });

  await h.test('a release signed by another key is refused with its line, and the install folder stays', async () => {
    h.eq(await page.$eval('#oppdatering-versjon', (e) => e.textContent), `Du bruker Vokra ${installed.trim()}.`, 'running');
    await page.click('#oppdatering-sjekk');
    await page.waitForSelector('#oppdatering-tilstand.m-error', { timeout: 60000 });
    h.eq(await page.$eval('#oppdatering-tilstand', (e) => e.textContent),
      `Vokra ${next} ble avvist: pakken er ikke signert av Vokra (signaturen stemmer ikke). Ingenting ble endret.`, 'line');
    h.eq(fs.readFileSync(path.join(install, 'VERSION'), 'utf8'), installed, 'the folder is untouched');
  });

  await h.test('a release signed by the release key is installed and offers the restart', async () => {
    signature = sign(release.sec);
    await page.click('#oppdatering-sjekk');
    await page.waitForSelector('#oppdatering-start', { timeout: 60000 });
    h.eq(await page.$eval('#oppdatering-tilstand', (e) => e.textContent),
      `Vokra ${next} er installert og tas i bruk når du starter på nytt.`, 'ready');
    h.eq(await page.$eval('#oppdatering-nytt', (e) => e.textContent), 'Nytt: Raskere diktering', 'notes');
    h.eq(fs.readFileSync(path.join(install, 'VERSION'), 'utf8'), next + '\n', 'installed');
    h.eq(page.errors, [], 'page errors');
  });
} finally {
  await page.close();
  await app.stop();
  server.close();
  await browser.close();
}
h.finish();
