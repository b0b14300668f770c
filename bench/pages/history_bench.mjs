// The History page over 100,000 dictations, in chromium against the real
// vokra: how long until the first rows are painted after History is opened,
// and how long each further page of rows takes when the list is scrolled a
// page at a time (a frame is 16.7 ms). Run by hand, not as a test:
//   build/release/bench/bench_history_page [rows] [rounds]
// (the wrapper sets the programs' paths). Prints medians and the 90th
// percentile of each figure.
import fs from 'node:fs';
import { freshHome, launchChromium, openPage, seedHistory, startVokra } from '../../web/tests/harness.mjs';

const ROWS = Number(process.argv[2] || 100000);
const ROUNDS = Number(process.argv[3] || 15);

const root = await seedHistory(ROWS, freshHome('vokra-bench-history-'));
const app = await startVokra({ root });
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
  const steps = await page.evaluate(() => new Promise((resolve, reject) => {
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
        } else if (performance.now() - t0 > 10000) {
          const shown = [...list.querySelectorAll('.w-row')].map((r) => r.dataset.index).join(',');
          reject(new Error(`row ${want} not drawn after 10 s (scrollTop ${list.scrollTop}, height ${list.scrollHeight}, rows ${shown})`));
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
