// The outside services of the page tests: the scripted back end
// (vokra_service_fakes, with its control server) and a browser for
// xdg-open that only writes down the addresses it is given.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import * as h from './harness.mjs';

const { VOKRA_SERVICE_FAKES } = process.env;

/** The fakes' process with its two addresses, and a client of the control server. */
export async function startFakes() {
  const child = h.spawn(VOKRA_SERVICE_FAKES, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the fakes ended')));
  });
  const { backend, control } = JSON.parse(line);
  // A connection of its own per call: an idle kept-alive one may be closed
  // by the server just as it is reused.
  const call = (method, p, body) => new Promise((resolve, reject) => {
    const req = http.request(control + p, { method, agent: false, headers: { 'content-type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        try {
          resolve(JSON.parse(text));
        } catch (e) {
          reject(new Error(`${method} ${p}: ${res.statusCode} ${text}`));
        }
      });
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
  return {
    backend, child,
    user: (email, password) => call('POST', '/user', { email, password, confirmed: true }),
    code: (type, email) => call('GET', `/code?type=${type}&email=${encodeURIComponent(email)}`),
    script: (s) => call('POST', '/script', s),
    clear: () => call('POST', '/clear'),
    requests: (p) => call('GET', '/requests' + (p ? '?path=' + encodeURIComponent(p) : '')),
    secrets: () => call('GET', '/secrets'),
    halt: () => call('POST', '/halt'),
    stop: () => h.stopChild(child),
  };
}

/** A browser for xdg-open: writes each address it gets to `file`. */
export function fakeBrowser(root) {
  const file = path.join(root, 'opened.txt');
  const script = path.join(root, 'browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${file}'\n`, { mode: 0o755 });
  return { script, file, opened: () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []) };
}

/** The text of an element once it is not empty. */
export async function textOf(page, sel, ms = 15000) {
  await page.waitForFunction((s) => { const e = document.querySelector(s); return e && e.textContent.trim(); }, sel, { timeout: ms });
  return page.$eval(sel, (e) => e.textContent.trim());
}

/**
 * A private session bus with an unlocked gnome-keyring on it, so that a
 * sign-in outlives a restart as on a desktop; null where either program is
 * missing. `bus` is its address; `stop()` ends both.
 */
export async function startKeyring(root) {
  const dir = path.join(root, 'keyring');
  fs.mkdirSync(path.join(dir, 'run'), { recursive: true, mode: 0o700 });
  const bus = await h.startSuiteBus({ HOME: dir, XDG_RUNTIME_DIR: path.join(dir, 'run') });
  if (!bus) return null;
  const { address } = bus;
  const keyring = h.spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    stdio: ['pipe', 'ignore', 'ignore'],
    env: { HOME: dir, XDG_DATA_HOME: dir, XDG_RUNTIME_DIR: path.join(dir, 'run'), DBUS_SESSION_BUS_ADDRESS: address, PATH: '/usr/bin:/bin' },
  });
  const stop = async () => {
    await h.stopChild(keyring);
    await bus.stop();
  };
  keyring.on('error', () => {});
  keyring.stdin.end('vokra');
  // Ready once the keyring owns its name on the bus.
  const owned = () => spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
  { encoding: 'utf8', env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } }).stdout.includes('true');
  for (let i = 0; i < 500 && keyring.exitCode === null; i++) {
    if (owned()) return { bus: address, stop };
    await h.sleep(10);
  }
  await stop();
  return null;
}
