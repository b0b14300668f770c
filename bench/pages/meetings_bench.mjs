// The meeting views in chromium against the real vokra (a page bench, not a
// test): the meetings list over 2,000 stored meetings and the page of a
// 3-hour meeting (30,000 transcript lines). For each: first paint (from the
// route change to the first frame with rows drawn, the commands' round trip
// included) and scrolling (the frame times while the view scrolls 120 px a
// frame), beside the round trip of the view's command alone. Medians of five openings; the figures go to standard output and
// to meetings-bench.json in the run's folder. Run by hand, not as a test:
//   build/release/bench/bench_meetings_page
// (the wrapper sets the programs' paths).
import fs from 'node:fs';
import path from 'node:path';
import * as h from '../../web/tests/harness.mjs';
import { seedLongMeeting, seedManyMeetings } from '../../web/tests/meeting_fixtures.mjs';

const MEETINGS = Number(process.env.BENCH_MEETINGS || 2000);
const LINES = Number(process.env.BENCH_LINES || 30000);
const RUNS = 5;
const LONG_ID = '20261214-120000-beef';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

const root = h.freshHome('vokra-meetings-bench-');
const data = h.dataDirOf(root);
fs.mkdirSync(data, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(data, 'settings_store.json'), JSON.stringify({ settings: { onboarding_completed: true, app_language: 'nb' } }), { mode: 0o600 });
seedManyMeetings(data, MEETINGS - 1);
seedLongMeeting(data, LONG_ID, LINES);

const browser = await h.launchChromium();
const app = await h.startVokra({ root });
const page = await h.openPage(browser, app, { viewport: { width: 1280, height: 800 } });

/** From the route change to the first frame in which `selector` is drawn. */
async function firstPaint(route, selector) {
  return page.evaluate(([r, s]) => new Promise((resolve) => {
    const t0 = performance.now();
    location.hash = r;
    const look = () => {
      if (document.querySelector(s)) requestAnimationFrame(() => resolve(performance.now() - t0));
      else requestAnimationFrame(look);
    };
    look();
  }), [route, selector]);
}

/** Frame times while the main area scrolls `step` px per frame for `frames` frames. */
async function scrolling(frames = 240, step = 120) {
  return page.evaluate(([n, d]) => new Promise((resolve) => {
    const main = document.querySelector('.m-main');
    main.scrollTop = 0;
    const times = [];
    let last = performance.now();
    const tick = (now) => {
      times.push(now - last);
      last = now;
      main.scrollTop += d;
      if (times.length < n) requestAnimationFrame(tick);
      else resolve({ times: times.slice(1), rows: document.querySelectorAll('.m-chunked [data-index]').length });
    };
    requestAnimationFrame(tick);
  }), [frames, step]);
}

const figures = {};
/** The command's round trip alone (the native side and the JSON), in the page. */
async function commandTime(command, args) {
  return page.evaluate(([c, a]) => {
    const t0 = performance.now();
    return window.__VOKRA__.invoke(c, a).then(() => performance.now() - t0);
  }, [command, args]);
}

async function measure(name, route, selector, command, args) {
  const calls = [];
  for (let i = 0; i < RUNS; i++) calls.push(await commandTime(command, args));
  const paints = [];
  for (let i = 0; i < RUNS; i++) {
    await page.evaluate(() => { location.hash = '#/innstillinger'; });
    await page.waitForSelector('#innstillinger');
    paints.push(await firstPaint(route, selector));
  }
  await page.waitForTimeout(300);
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await scrolling());
  const times = runs.flatMap((r) => r.times);
  figures[name] = {
    first_paint_ms: { median: Math.round(median(paints)), all: paints.map(Math.round) },
    command_ms: { median: Math.round(median(calls)), all: calls.map(Math.round) },
    scroll: {
      frames: times.length, median_frame_ms: +median(times).toFixed(1), p95_frame_ms: +pct(times, 0.95).toFixed(1),
      fps: +(1000 / median(times)).toFixed(1), frames_over_20ms: times.filter((t) => t > 20).length,
      rows_in_the_page: Math.max(...runs.map((r) => r.rows)),
    },
  };
  console.log(name, JSON.stringify(figures[name]));
}

try {
  await measure(`meetings list (${MEETINGS} meetings)`, '#/moter', '#moter-liste .m-meeting-row', 'sorvi_mote_list', {});
  await measure(`meeting page (${LINES} transcript lines)`, '#/mote/' + LONG_ID, '#transkript .m-line', 'sorvi_mote_get', { id: LONG_ID });
  fs.mkdirSync(h.OUT_DIR, { recursive: true });
  fs.writeFileSync(path.join(h.OUT_DIR, 'meetings-bench.json'), JSON.stringify(figures, null, 2));
  if (page.errors.length) console.log('page errors:', page.errors);
} finally {
  await page.close();
  await app.stop();
  await browser.close();
}
