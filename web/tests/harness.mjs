// The page tests' harness: the real vokra in a fresh home (its own data
// folder, optionally the test microphone of a PulseAudio daemon and a
// planted model), chromium through playwright-core, a private X display,
// keys sent with XTest, and a small runner of named cases.
//
//   const h = await import('./harness.mjs');
//   const browser = await h.launchChromium();          // exits 77 without playwright-core or chromium
//   const mic = await h.startMicrophone();              // PulseAudio with a pipe source
//   const app = await h.startVokra({ pulse: mic, model: 'planted' });
//   const page = await h.openPage(browser, app);        // records page errors
//   await h.test('a case', async () => { ... h.eq(a, b, 'what') ... });
//   await app.stop(); mic.stop(); await browser.close(); h.finish();
import { spawn as spawnChild, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { skipAll } from './skips.mjs';

export const { VOKRA_EXE, VOKRA_TEST_EXE, VOKRA_PAGE_HOST, VOKRA_PAGE_RIG, VOKRA_PLAYWRIGHT, VOKRA_CHROMIUM, VOKRA_AXE } = process.env;
/** The folder a run keeps its files in (screenshots), under the build folder. */
export const OUT_DIR = process.env.VOKRA_TEST_OUT || path.join(os.tmpdir(), 'vokra-page-tests');

// The run's folders in the temporary folder go when the run ends, whether
// it passed or not (VOKRA_KEEP_TEST_HOMES=1 keeps them for a look after).
const scratch = new Set();
/** A new folder in the temporary folder, removed at the run's end. @param {string} prefix */
export function scratchDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  scratch.add(dir);
  return dir;
}
process.on('exit', () => {
  if (process.env.VOKRA_KEEP_TEST_HOMES === '1') return;
  for (const dir of scratch) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch { /* a program of the run still writing there: left */ }
  }
});

/**
 * The fonts the pages are drawn in, the same on every machine: a Debian
 * desktop's as set-up installs them, named by VOKRA_TEST_FONTS ("dejavu",
 * the default: a machine no desktop brought fonts to; "noto": one with
 * fonts-noto-core, as Debian's desktops bring).
 */
export const FONTS = process.env.VOKRA_TEST_FONTS || 'dejavu';
/** @type {string | null} */
let fontsConf = null;
/** The run's fontconfig file for FONTS (FONTCONFIG_FILE of chromium and the program), written once. */
export function fontConfig() {
  if (fontsConf) return fontsConf;
  if (!VOKRA_PAGE_RIG) throw new Error('VOKRA_PAGE_RIG is not set');
  const dir = scratchDir('vokra-fonts-');
  const r = spawnSync(VOKRA_PAGE_RIG, ['fonts', dir, FONTS], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`the fonts «${FONTS}»: ${r.stderr}`);
  fontsConf = r.stdout.trim();
  return fontsConf;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every program the tests start, while it runs: an error thrown outside a
// case (an event handler's, a rejection nobody waits for) ends the run at
// once and takes them along, instead of leaving them to hold the test's
// output open until ctest's time-out.
const running = new Set();
/** child_process.spawn, with the child ended if the run dies. */
export function spawn(...args) {
  const child = spawnChild(...args);
  running.add(child);
  child.once('exit', () => running.delete(child));
  return child;
}
/** The processes below `pid` (its children, theirs, ...), as /proc has them now. @param {number} pid */
function descendants(pid) {
  /** @type {Map<number, number[]>} */
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      kids.set(ppid, [...(kids.get(ppid) || []), Number(d)]);
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  for (const queue = [pid]; queue.length;) for (const c of kids.get(/** @type {number} */ (queue.shift())) || []) out.push(c), queue.push(c);
  return out;
}
const die = (kind) => (e) => {
  console.log(`FAIL ${kind} outside a case\n     ${e && e.stack ? e.stack : e}`);
  // What the programs started themselves goes too (the microphone's sound
  // server, the program's workers): all are read before any is killed,
  // while each still has its parent.
  const all = [...running].flatMap((c) => (c.pid ? [c.pid, ...descendants(c.pid)] : []));
  for (const pid of all) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  process.exit(1);
};
process.on('uncaughtException', die('an uncaught exception'));
process.on('unhandledRejection', die('a rejection nobody handled'));

/** Waits for `f()` to be truthy, polling every 20 ms, at most `ms`. */
export async function until(what, f, ms = 10000) {
  for (const end = Date.now() + ms; Date.now() < end;) {
    if (await f()) return;
    await sleep(20);
  }
  throw new Error('timed out: ' + what);
}

// ---- the runner ----------------------------------------------------------

const results = [];
/** Runs one named case; a failure is reported and the run goes on. */
export async function test(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, null]);
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push([name, e]);
    console.log(`FAIL ${name}\n     ${e && e.stack ? e.stack : e}`);
    for (const [child, { exe, output }] of talking) {
      const lines = output().split('\n');
      console.log(`---- ${path.basename(exe)} (pid ${child.pid}) said, its last ${Math.min(lines.length, TOLD_LINES)} lines:\n${lines.slice(-TOLD_LINES).join('\n')}\n----`);
    }
  }
}

// The programs startProgram started, while they run: a failed case shows
// the end of what each of them wrote.
const talking = new Map();
const TOLD_LINES = 80;
export function eq(a, b, what) {
  if (JSON.stringify(a) !== JSON.stringify(b)) throw new Error(`${what}: ${JSON.stringify(a)} != ${JSON.stringify(b)}`);
}
export function ok(c, what) { if (!c) throw new Error(what); }
/** Prints the closing line and ends the process with the run's outcome. */
export function finish() {
  const failed = results.filter(([, e]) => e);
  console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
  process.exit(failed.length ? 1 : 0);
}

// ---- programs ------------------------------------------------------------

/** A fresh home: HOME and the runtime folder, both 0700. */
export function freshHome(prefix = 'vokra-pages-') {
  const root = scratchDir(prefix);
  for (const d of ['home', 'run']) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  return root;
}

/** The data folder of a program started in `root`. */
export const dataDirOf = (root) => path.join(root, 'home/.local/share/no.vokra.desktop');

/**
 * Starts a program of the build (vokra itself by default) in a fresh home,
 * as a user would start it, and waits for its launch file (the pages'
 * addresses). Without `display` it has no X display and runs its pages
 * headless. `pulse` (a startMicrophone result) gives it the test
 * microphone; `model` writes a planted model into its models folder first.
 */
export async function startProgram(exe, root, extra = {}, { args = [], model, launchFile = true } = {}) {
  const launch = path.join(root, 'launch.json');
  // A second start in the same home must not read the first one's addresses.
  fs.rmSync(launch, { force: true });
  const env = {
    ...process.env, HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'home/.local/share'),
    XDG_CONFIG_HOME: path.join(root, 'home/.config'), XDG_RUNTIME_DIR: path.join(root, 'run'),
    SPDLOG_LEVEL: 'warn', NO_AT_BRIDGE: '1', FONTCONFIG_FILE: fontConfig(),
  };
  if (launchFile) env.VOKRA_SHELL_LAUNCH_FILE = launch;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // No sound server unless one is given: a take finds no microphone.
  env.PULSE_SERVER = 'unix:' + path.join(root, 'no-pulse');
  Object.assign(env, extra);
  // On a display, the session bus of the display's (startXvfb), or none.
  if (env.DISPLAY && env.DBUS_SESSION_BUS_ADDRESS === undefined) env.DBUS_SESSION_BUS_ADDRESS = busOf.get(env.DISPLAY) || NO_BUS;
  if (model) writePlantedModel(dataDirOf(root), model);
  const child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  talking.set(child, { exe, output: () => out });
  child.once('exit', () => talking.delete(child));
  const p = {
    child, root, dataDir: dataDirOf(root), launch: null,
    /** What the program wrote to its standard output and error so far. */
    output: () => out,
    stop: async () => {
      await stopChild(child);
      // dbus-launch notes a bus it started in the home (see startXvfb).
      if (fs.existsSync(path.join(env.HOME, '.dbus/session-bus'))) throw new Error(`${exe} started a session bus of its own`);
    },
  };
  if (!launchFile) return p;
  // Up to 30 s: a start on a loaded machine is slow.
  for (let i = 0; i < 3000; i++) {
    if (fs.existsSync(launch)) {
      try {
        const j = JSON.parse(fs.readFileSync(launch, 'utf8'));
        if (j.windows && j.windows.main) {
          p.launch = j;
          return p;
        }
      } catch { /* being written */ }
    }
    if (child.exitCode !== null) throw new Error(`${exe} ended: ${out}`);
    await sleep(10);
  }
  throw new Error('no launch file: ' + out);
}

/**
 * vokra itself (see startProgram); `pulse` a startMicrophone result. With
 * `testBuild` the program's test build, which alone honours the test seams
 * (VOKRA_CALENDAR_STAND_IN).
 */
export function startVokra({ root = freshHome(), pulse, model, display, env = {}, args, testBuild = false } = {}) {
  const extra = { ...env };
  if (pulse) extra.PULSE_SERVER = pulse.server;
  if (display) extra.DISPLAY = display;
  // One engine thread: the tests share a loaded machine.
  extra.SORVI_ENGINE_THREADS = extra.SORVI_ENGINE_THREADS || '1';
  // A planted model writes its script from the first decoder position on:
  // no prompt of word-list terms goes before it (the word lists still
  // shape the text).
  if (model && extra.SORVI_PROMPT_TERMS === undefined) extra.SORVI_PROMPT_TERMS = '0';
  return startProgram(testBuild ? VOKRA_TEST_EXE : VOKRA_EXE, root, extra, { args, model, launchFile: !display });
}

/**
 * Runs `sql` on the SQLite file `db` with the sqlite3 program, waiting up to
 * 10 s for a lock the running program holds instead of failing at once.
 * @param {string} db @param {string} sql
 */
export function sqlite(db, sql) {
  return spawnSync('sqlite3', ['-cmd', '.timeout 10000', db], { input: sql, encoding: 'utf8' });
}

/**
 * A home whose history holds `rows` dictations ("Diktat nummer 1" the oldest),
 * five seconds apart (all younger than a fresh install's retention): a first start makes
 * the database, the rows are written in one transaction while the program
 * is stopped. Resolves with the home's root.
 */
export async function seedHistory(rows, root = freshHome('vokra-history-')) {
  const app = await startVokra({ root });
  const db = path.join(app.dataDir, 'history.db');
  await until('the history tables', () => fs.existsSync(db) &&
    sqlite(db, "SELECT count(*) FROM pragma_table_info('transcription_history') WHERE name = 'model';").stdout.trim() === '1', 30000);
  await app.stop();
  const sql = `BEGIN; WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ${Number(rows)})
INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, post_process_requested, audio_ms, model)
SELECT 'orvik-' || (strftime('%s', 'now') - (${Number(rows)} + 1 - x) * 5) || '.wav', strftime('%s', 'now') - (${Number(rows)} + 1 - x) * 5, x % 17 = 0, 'row',
  'Diktat nummer ' || x || ': vi går gjennom budsjettet for neste år, og Kari sender referatet til alle innen fredag.', 0, 4000 + x % 9000, 'nb-whisper-small'
FROM n; COMMIT;`;
  const r = sqlite(db, sql);
  if (r.status !== 0) throw new Error('sqlite3: ' + r.stderr);
  return root;
}

/** A screenshot of the whole view, below the fold too (the main area scrolls on its own). */
export async function shootWhole(page, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await page.evaluate(() => { const m = /** @type {HTMLElement} */ (document.querySelector('.m-main')); m.style.maxHeight = 'none'; });
  try {
    await page.screenshot({ path: file, fullPage: true });
  } finally {
    await page.evaluate(() => { /** @type {HTMLElement} */ (document.querySelector('.m-main')).style.maxHeight = ''; });
  }
}

/** SIGTERM, then SIGKILL after 5 s; resolves once the child is gone. */
export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await Promise.race([done, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await Promise.race([done, sleep(2000)]);
  }
}

/** Writes the planted Whisper model ("hei verden jeg heter Kari") as `<id>.gguf` in the data folder's models folder. */
export function writePlantedModel(dataDir, id) {
  const dir = path.join(dataDir, 'models');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = path.join(dir, id + '.gguf');
  const r = spawnSyncChecked(VOKRA_PAGE_RIG, ['model', file]);
  if (r !== 0) throw new Error('the planted model was not written');
  return file;
}

function spawnSyncChecked(exe, args) {
  if (!exe) throw new Error('VOKRA_PAGE_RIG is not set');
  return spawnSync(exe, args, { stdio: 'inherit' }).status;
}

/**
 * The test microphone: a PulseAudio daemon of its own with a pipe source as
 * the default source (the page rig). `speak()` plays the Norwegian
 * utterance between a second of silence on each side and resolves once it
 * is written; `stop()` ends the daemon.
 */
export async function startMicrophone() {
  const child = spawn(VOKRA_PAGE_RIG, ['microphone'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => { const w = waiting.shift(); if (w) w(l); });
  const next = () => new Promise((resolve, reject) => {
    waiting.push(resolve);
    child.once('exit', () => reject(new Error('the page rig ended')));
  });
  const first = JSON.parse(await Promise.race([next(), sleep(30000).then(() => { throw new Error('no microphone'); })]));
  return {
    server: first.server,
    async speak() {
      child.stdin.write('speak\n');
      const l = await next();
      if (l !== 'spoken') throw new Error('the microphone did not speak: ' + l);
    },
    async stop() {
      child.stdin.end();
      await Promise.race([new Promise((r) => child.once('exit', r)), sleep(5000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

// ---- chromium --------------------------------------------------------------

/** Debian's chromium through playwright-core, drawing in the run's fonts; exits 77 (skipped) when either is missing. */
export async function launchChromium() {
  if (!VOKRA_PLAYWRIGHT || !fs.existsSync(path.join(VOKRA_PLAYWRIGHT, 'index.mjs')) || !VOKRA_CHROMIUM) {
    skipAll('playwright-core or chromium is missing (tools/setup.sh fetches it)');
  }
  const { chromium } = await import(path.join(VOKRA_PLAYWRIGHT, 'index.mjs'));
  return chromium.launch({ executablePath: VOKRA_CHROMIUM, args: ['--no-sandbox'], env: { ...process.env, FONTCONFIG_FILE: fontConfig() } });
}

/**
 * Opens the program's main window page in a new tab and waits for its first
 * view, in a viewport of `viewport` CSS pixels, `scale` device pixels each.
 * `page.errors` collects uncaught errors, unhandled rejections and console
 * errors; `page.invoke` calls a command as the page would.
 */
export async function openPage(browser, app, { viewport = { width: 1100, height: 720 }, scale = 1 } = {}) {
  const page = await browser.newPage({ viewport, deviceScaleFactor: scale });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e && e.stack ? e.stack : e)));
  // A refused command is an answer the page handles, not a page error.
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) page.errors.push('console: ' + m.text()); });
  page.invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__VOKRA__.invoke(c, a).then(
    (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);
  await page.goto(app.launch.windows.main);
  await page.waitForSelector('body[data-ready="1"]');
  await page.evaluate(() => window.__VOKRA__.ready());
  return page;
}

/**
 * Holds back the page's requests that match `pattern` (as page.route reads
 * it) until `release()`; `stop()` lets them go and routes them no more. A
 * request let go after the stop is finished by playwright itself. With
 * `naming`, only the requests whose body holds that text are held;
 * `held()` counts the requests held so far.
 * @param {any} page @param {string} pattern @param {{ naming?: string }} [only]
 */
export async function holdBack(page, pattern, only = {}) {
  let release = () => {};
  const go = new Promise((r) => { release = r; });
  let held = 0;
  await page.route(pattern, async (route) => {
    if (only.naming === undefined || (route.request().postData() || '').includes(only.naming)) {
      held++;
      await go;
    }
    await route.continue().catch(() => {});
  });
  return { release, held: () => held, stop: async () => { release(); await page.unroute(pattern); } };
}

/**
 * Lets a held request or answer go (`held.release()`) and returns once the
 * page has had its answer and handled it: a call of the page's made after it
 * has been answered too. `answer` is what page.waitForResponse takes.
 * @param {any} page @param {{ release: () => void }} held @param {any} answer
 */
export async function letGo(page, held, answer) {
  const had = page.waitForResponse(answer);
  held.release();
  await had;
  await page.invoke('get_app_settings');
}

/**
 * Holds back the answer to the page's first request that matches `pattern`:
 * the program answers it at once (`answered` resolves then), the page gets
 * that answer only on `release()`. Later requests go through; `stop()`
 * releases the answer and routes them no more.
 * @param {any} page @param {string} pattern
 */
export async function holdAnswer(page, pattern) {
  let release = () => {};
  const held = new Promise((r) => { release = r; });
  let answered = () => {};
  const got = new Promise((r) => { answered = r; });
  let first = true;
  await page.route(pattern, async (route) => {
    if (!first) return route.continue().catch(() => {});
    first = false;
    const response = await route.fetch();
    answered();
    await held;
    await route.fulfill({ response }).catch(() => {});
  });
  return { answered: got, release, stop: async () => { release(); await page.unroute(pattern); } };
}

/**
 * Waits for the frame to end the mount of the view titled `title` (its
 * label, or the name it gives its page): the window's title is set as the
 * mount ends, with the heading's focus. A view shown in place of another
 * keeps the element ids of the one before; its title is its own.
 */
export function mounted(page, title, { timeout } = {}) {
  return page.waitForFunction((t) => document.title === t + ' – Vokra', title, { timeout });
}

/** The visible controls of the page without an accessible name (their HTML's start). */
export function unnamedControls(page) {
  return page.evaluate(() => [...document.querySelectorAll('button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])')]
    .filter((e) => e.getClientRects().length)
    .filter((e) => {
      const labelled = e.getAttribute('aria-label') || e.getAttribute('aria-labelledby') || (e.id && document.querySelector(`label[for="${e.id}"]`)) || e.closest('label');
      return !labelled && !(e.textContent || '').trim() && !e.getAttribute('title');
    }).map((e) => e.outerHTML.slice(0, 120)));
}

/** What axe-core (WCAG 2 A and AA, no colour contrast) finds serious or critical on the page; none without axe-core. */
export async function axeProblems(page) {
  const file = VOKRA_AXE && path.join(VOKRA_AXE, 'axe.min.js');
  if (!file || !fs.existsSync(file)) return [];
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(fs.readFileSync(file, 'utf8'));
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa'], rules: { 'color-contrast': { enabled: false } } });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
}

/** The settings file of a data folder as stored (its "settings" object). */
export function storedSettings(dataDir) {
  return JSON.parse(fs.readFileSync(path.join(dataDir, 'settings_store.json'), 'utf8')).settings;
}

// ---- X -----------------------------------------------------------------------

// The session bus of each display startXvfb started, which the programs
// started on the display get. Without one, a GLib or libdbus program on an X
// display starts a bus of its own through dbus-launch, whose babysitter
// outlives it and, once the display ends, sends SIGKILL to that bus's pid
// three seconds after its SIGTERM, when the pid may be another process's.
/** @type {Map<string, string>} */
const busOf = new Map();
// The address of no bus: a program told it finds none, and starts none.
const NO_BUS = 'unix:path=/nonexistent/bus';

/**
 * A private session bus (vokra_page_rig bus) that starts, on a first call to
 * a name, only a service of the programs the suite installs, as the C++
 * tests' buses do: not one another desktop installed beside them, which would
 * answer the programs in its place (`services`: their names). Null where
 * none could be started; `stop()` ends it with the services it started.
 * `env`: the bus's and its services' environment changes.
 * @param {Record<string, string>} env
 */
export async function startSuiteBus(env = {}) {
  if (!VOKRA_PAGE_RIG) throw new Error('VOKRA_PAGE_RIG is not set');
  const rig = spawn(VOKRA_PAGE_RIG, ['bus'], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const line = await firstLine(rig, 15000);
  /** @type {{ address: string, services: string[] } | null} */
  let got = null;
  try { got = line ? JSON.parse(line) : null; } catch { got = null; }
  // Standard input closed: the rig stops the bus and what it started (within 10 s), then ends.
  const stop = async () => {
    if (rig.exitCode !== null || rig.signalCode !== null) return;
    const done = new Promise((r) => rig.once('exit', r));
    rig.stdin.end();
    await Promise.race([done, sleep(10000)]);
    await stopChild(rig);
  };
  if (!got || !got.address) { await stop(); return null; }
  return { address: got.address, services: got.services, stop };
}

/** A private X display (-displayfd) with a session bus (startSuiteBus), or null when Xvfb is missing; `stop()` ends both. */
export async function startXvfb({ width = 1280, height = 800 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-noreset', '-screen', '0', `${width}x${height}x24`],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const display = await firstLine(child, 10000);
  if (!display) { child.kill('SIGKILL'); return null; }
  const x = ':' + display;
  // The display's session bus, in a home of its own.
  const home = scratchDir('vokra-bus-');
  const bus = await startSuiteBus({ DISPLAY: x, HOME: home, XDG_RUNTIME_DIR: home });
  if (bus) busOf.set(x, bus.address);
  return {
    child, display: x, bus: bus ? bus.address : NO_BUS, busServices: bus ? bus.services : [],
    stop: async () => {
      busOf.delete(x);
      if (bus) await bus.stop();
      await stopChild(child);
    },
  };
}

/** A child's first line of standard output, without its end; null if none comes within `ms`. @param {import('node:child_process').ChildProcess} child @param {number} ms */
function firstLine(child, ms) {
  return new Promise((resolve) => {
    let got = '';
    const timer = setTimeout(() => resolve(null), ms);
    child.on('error', () => { clearTimeout(timer); resolve(null); });
    child.stdout.on('data', (d) => {
      got += d;
      if (got.includes('\n')) { clearTimeout(timer); resolve(got.slice(0, got.indexOf('\n')).trim()); }
    });
  });
}

/** Runs xdotool on the display (XTest keys, window queries); its standard output. */
export function xdotool(display, ...args) {
  return new Promise((resolve, reject) => {
    const c = spawn('xdotool', args, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.on('error', reject);
    c.on('exit', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`xdotool ${args.join(' ')} ended with ${code}`))));
  });
}

/** Sends keys to the X display with XTest, as a keyboard would. */
export const xkeys = (display, ...keys) => xdotool(display, 'key', '--delay', '40', ...keys);

// ---- raw HTTP ------------------------------------------------------------------

export function raw(port, { method = 'GET', pathname = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathname, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

