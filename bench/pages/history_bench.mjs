// The History page over 100,000 dictations, in chromium against the real
// vokra: how long until the first rows are painted after History is opened,
// and how long each further page of rows takes when the list is scrolled a
// page at a time (a frame is 16.7 ms). Run by hand, not as a test:
//   build/release/bench/bench_history_page [rows] [rounds]
// (the wrapper sets the programs' paths). Prints medians and the 90th
// percentile of each figure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freshHome, launchChromium, openPage, startVokra, until } from '../../web/tests/harness.mjs';

const ROWS = Number(process.argv[2] || 100000);
const ROUNDS = Number(process.argv[3] || 15);

const root = freshHome('vokra-bench-history-');
// A first start makes the database; the rows are then written in one
// transaction while the program is stopped: five seconds apart, so that all
// are younger than the retention of a fresh install (7 days).
let app = await startVokra({ root });
const db = path.join(app.dataDir, 'history.db');
await until('the history tables', () => fs.existsSync(db) &&
  spawnSync('sqlite3', [db, "SELECT count(*) FROM pragma_table_info('transcription_history') WHERE name = 'model'"], { encoding: 'utf8' }).stdout.trim() === '1', 30000);
await app.stop();
const sql = `BEGIN; WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ${ROWS})
INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, post_process_requested, audio_ms, model)
SELECT 'orvik-' || (strftime('%s', 'now') - x * 5) || '.wav', strftime('%s', 'now') - x * 5, x % 17 = 0, 'row',
  'Diktat nummer ' || x || ': vi går gjennom budsjettet for neste år, og Kari sender referatet til alle innen fredag.', 0, 4000 + x % 9000, 'nb-whisper-small'
FROM n; COMMIT;`;
const r = spawnSync('sqlite3', [db], { input: sql, encoding: 'utf8' });
if (r.status !== 0) throw new Error('sqlite3: ' + r.stderr);

app = await startVokra({ root });
const browser = await launchChromium();
const page = await openPage(browser, app);
await page.invoke('complete_onboarding', {});

const open = [], pages = [], fetches = [];
for (let round = 0; round < ROUNDS; round++) {
  if (process.env.BENCH_TRACE) console.error('round', round);
  await page.evaluate(() => { location.hash = '#/diktering'; });
  await page.waitForSelector('body[data-view="diktering"]');
  // From the click to the frame in which the first rows are on screen.
  open.push(await page.evaluate(() => new Promise((resolve) => {
    const t0 = performance.now();
    location.hash = '#/historikk';
    const look = () => {
      if (document.querySelector('#history-list .h-row')) requestAnimationFrame(() => resolve(performance.now() - t0));
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  })));
  // A page down at a time: from the scroll to the frame that shows the rows
  // of the new place. Twenty pages each round, fetching further rows ahead.
  const steps = await page.evaluate(() => new Promise((resolve) => {
    const list = /** @type {HTMLElement} */ (document.querySelector('#history-list'));
    const out = [];
    let n = 0;
    const step = () => {
      const t0 = performance.now();
      list.scrollTop += list.clientHeight;
      const want = Math.floor(list.scrollTop / 116);
      const look = () => {
        if (list.querySelector(`.w-row[data-index="${want}"]`)) {
          out.push(performance.now() - t0);
          if (++n < 20) requestAnimationFrame(step);
          else resolve(out);
        } else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    };
    step();
  }));
  pages.push(...steps);
  // One further page of rows from the program (100 rows).
  fetches.push(await page.evaluate(async () => {
    const t0 = performance.now();
    await window.__VOKRA__.invoke('get_history_entries', { cursor: 50000, limit: 100 });
    return performance.now() - t0;
  }));
}
const stat = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, p90 ${s[Math.floor(s.length * 0.9)].toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms (n=${s.length})`;
};
console.log(`History over ${ROWS} rows, ${ROUNDS} rounds`);
console.log(`first rows painted after opening: ${stat(open)}`);
console.log(`each further page on scrolling:    ${stat(pages)}`);
console.log(`one page of 100 rows fetched:      ${stat(fetches)}`);
console.log(`rows in the DOM at the end: ${await page.$$eval('#history-list .w-row', (x) => x.length)}`);
await page.close();
await browser.close();
await app.stop();
fs.rmSync(root, { recursive: true, force: true });
