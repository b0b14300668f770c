// Every view of the main window at the sizes a user with large text or a
// small screen meets, in chromium against the real vokra: the default window
// at 200 % zoom (the page then lays out in half the window's pixels), an
// 800×600 window, and that window at 200 % (400 CSS pixels wide), in
// Norwegian and in English. Each view is measured: no horizontal scroll, no
// page that reaches past its frame, every control and text inside the
// window's width, no text in a box of no width, no button that cuts its
// label, no text clipped to a sliver or cut off by a box of a fixed size, no
// word broken across lines, and no text covered by another box. A
// screenshot of each is kept in the run's folder.
import fs from 'node:fs';
import path from 'node:path';
import { OUT_DIR, dataDirOf, eq, finish, freshHome, launchChromium, mounted, openPage, seedHistory, sleep, sqlite, startVokra, test } from './harness.mjs';
import { BOARD_ID, seedReturningUser } from './meeting_fixtures.mjs';

const MODEL = 'planted-whisper';
// The page's own area in CSS pixels: the window less its menu bar (about 26
// px), divided by the zoom.
export const SIZES = [
  { name: '1100x720-200', width: 550, height: 347, scale: 2 },
  { name: '800x600', width: 800, height: 574, scale: 1 },
  // Large text on a small screen or a half-screen tile.
  { name: '800x600-200', width: 400, height: 287, scale: 2 },
];
// The views and the heading each mounts with, by language.
const VIEWS = [
  ['diktering', 'Diktering', 'Dictation'], ['historikk', 'Historikk', 'History'], ['ordlister', 'Ordlister', 'Word lists'],
  ['notater', 'Notater', 'Notes'], ['moter', 'Møter', 'Meetings'],
  [`mote/${BOARD_ID}`, 'Styremøte desember', 'Styremøte desember'], ['opptak', 'Opptak', 'Recording'],
  ['mote/20261215-100000-aa11', 'Intervju uten talere', 'Intervju uten talere'],
  ['sok', 'Søk og chat', 'Search and chat'], ['kalender', 'Kalender', 'Calendar'],
  ['assistenter', 'Assistenter og team', 'Assistants and team'], ['konto', 'Konto', 'Account'], ['sky', 'Sky', 'Cloud'],
  ['kom-i-gang', 'Kom i gang', 'Get started'], ['hjelp', 'Oppdateringer og hjelp', 'Updates and support'],
  ['modeller', 'Modeller', 'Models'], ['innstillinger', 'Innstillinger', 'Settings'],
];

/**
 * What is wrong with the view's layout, one line each (run in the page).
 * @returns {string[]}
 */
function layoutFaults() {
  const out = [];
  const vw = document.documentElement.clientWidth;
  const name = (e) => {
    const t = (e.getAttribute('aria-label') || e.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}${e.classList.length ? '.' + [...e.classList].join('.') : ''} «${t}»`;
  };
  // Boxes kept for screen readers only: clipped to nothing.
  const veiled = [...document.body.querySelectorAll('*')].filter((e) => getComputedStyle(e).clip === 'rect(0px, 0px, 0px, 0px)');
  const hiddenAway = (e) => !!e.closest('[hidden], option, script, style, head') || veiled.some((v) => v.contains(e));
  const ownText = (e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  if (document.documentElement.scrollWidth > vw + 1) out.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${vw}`);
  // The view scrolls in its own area; the page itself reaches no further
  // than the frame (a box placed outside it would scroll the navigation away).
  const frameHeight = Math.max(innerHeight, document.querySelector('.vokra')?.getBoundingClientRect().height ?? 0);
  if (document.documentElement.scrollHeight > frameHeight + 1) out.push(`the page scrolls past its frame: ${document.documentElement.scrollHeight} > ${Math.round(frameHeight)}`);
  const all = [...document.body.querySelectorAll('*')].filter((e) => !hiddenAway(e) && e.getClientRects().length);
  for (const e of all) {
    const cs = getComputedStyle(e);
    if (cs.visibility === 'hidden') continue;
    // A box that scrolls sideways (a text field's own text aside).
    if (/auto|scroll/.test(cs.overflowX) && !/^(TEXTAREA|INPUT|SELECT)$/.test(e.tagName) && e.scrollWidth > e.clientWidth + 1)
      out.push(`scrolls sideways: ${name(e)} ${e.scrollWidth} > ${e.clientWidth}`);
  }
  const controls = all.filter((e) => e.matches('button, a[href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])'));
  const texts = all.filter(ownText);
  for (const e of new Set([...controls, ...texts])) {
    const r = e.getBoundingClientRect();
    // Inside a box that scrolls up and down it may lie above or below; never beside.
    if (r.width < 1 && ownText(e)) out.push(`no width: ${name(e)}`);
    else if (r.left < -1 || r.right > vw + 1) out.push(`past the edge: ${name(e)} ${Math.round(r.left)}..${Math.round(r.right)} of ${vw}`);
  }
  // Text cut off at its box's side: a button's never, other text only with
  // an ellipsis and a readable part shown.
  for (const e of new Set([...controls.filter((c) => c.tagName === 'BUTTON' || c.tagName === 'A'), ...texts])) {
    const cs = getComputedStyle(e);
    if (e.scrollWidth <= e.clientWidth + 1 || cs.overflowX === 'visible') continue;
    if (/^(TEXTAREA|INPUT|SELECT)$/.test(e.tagName) || cs.display === 'inline') continue;
    const em = parseFloat(cs.fontSize);
    const readable = cs.textOverflow === 'ellipsis' && e.clientWidth >= 6 * em && e.tagName !== 'BUTTON';
    if (!readable) out.push(`cut: ${name(e)} ${e.clientWidth} of ${e.scrollWidth}`);
  }
  // Text or a control cut off by a box that hides its overflow (a row of a
  // fixed height): part of it lies outside that box's inside.
  for (const e of new Set([...controls, ...texts])) {
    const r = e.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
      const cs = getComputedStyle(a);
      const clipY = /hidden|clip/.test(cs.overflowY), clipX = /hidden|clip/.test(cs.overflowX);
      if (!clipY && !clipX) continue;
      const b = a.getBoundingClientRect();
      const top = b.top + a.clientTop, bottom = top + a.clientHeight, left = b.left + a.clientLeft, right = left + a.clientWidth;
      if ((clipY && (r.bottom > bottom + 1 || r.top < top - 1)) || (clipX && (r.right > right + 1 || r.left < left - 1))) {
        out.push(`clipped: ${name(e)} ${Math.round(r.top)}..${Math.round(r.bottom)} in ${name(a)} ${Math.round(top)}..${Math.round(bottom)}`);
        break;
      }
    }
  }
  // A word broken across lines (a box too narrow for it): words up to 24
  // letters, taken between spaces and after hyphens; longer ones (a path, a
  // command line) may break anywhere.
  for (const e of texts) {
    for (const n of e.childNodes) {
      if (n.nodeType !== 3) continue;
      for (const m of n.textContent.matchAll(/[^\s\-‐–—]{2,24}/gu)) {
        const range = document.createRange();
        range.setStart(n, m.index);
        range.setEnd(n, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) {
          out.push(`word broken: «${m[0]}» in ${name(e)}`);
          break;
        }
      }
    }
  }
  // Text under another box: the topmost element at the middle of the text's
  // first line is the text's own (or a part of it).
  const main = /** @type {HTMLElement} */ (document.querySelector('.m-main'));
  const keep = [main.scrollTop, document.scrollingElement.scrollTop];
  for (const e of texts) {
    if (e.closest('.w-scroll, #moter-liste, .n-cards')) continue;
    const range = document.createRange();
    range.selectNodeContents(e);
    e.scrollIntoView({ block: 'center' });
    const first = [...range.getClientRects()].find((r) => r.width > 0);
    if (!first) continue;
    const x = first.left + Math.min(first.width / 2, 8), y = first.top + first.height / 2;
    if (y < 0 || y > innerHeight || x < 0 || x > vw) continue;
    const hit = document.elementFromPoint(x, y);
    if (hit && hit !== e && !e.contains(hit) && !hit.contains(e)) out.push(`covered: ${name(e)} under ${name(hit)}`);
  }
  main.scrollTop = keep[0];
  document.scrollingElement.scrollTop = keep[1];
  return [...new Set(out)];
}

/**
 * What is wrong with the commands a user binds in the desktop's settings
 * (run in the page): each command and its copy button's label on one line,
 * the button after the command on its line or under its start, and the
 * buttons of both commands in line.
 * @returns {string[]}
 */
function commandFaults() {
  const out = [];
  const lines = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };
  const commands = [...document.querySelectorAll('#shortcuts-unheard code.s-command')];
  if (commands.length !== 2) out.push(`${commands.length} commands`);
  const lefts = [];
  for (const code of commands) {
    const copy = code.parentElement.querySelector('button');
    const what = code.textContent;
    if (lines(code) !== 1) out.push(`«${what}» on ${lines(code)} lines`);
    if (lines(copy) !== 1) out.push(`the copy button of «${what}» on ${lines(copy)} lines`);
    const c = code.getBoundingClientRect(), b = copy.getBoundingClientRect();
    const beside = b.left >= c.right && Math.abs(b.top + b.height / 2 - (c.top + c.height / 2)) < c.height / 2;
    const under = b.top >= c.bottom - 1 && Math.abs(b.left - c.left) <= 1;
    if (!beside && !under) out.push(`the copy button of «${what}» at ${Math.round(b.left)},${Math.round(b.top)}, the command at ${Math.round(c.left)}..${Math.round(c.right)},${Math.round(c.top)}`);
    lefts.push(Math.round(b.left));
  }
  if (new Set(lefts).size > 1) out.push(`the copy buttons out of line: ${lefts.join(', ')}`);
  return out;
}

const browser = await launchChromium();
const root = await seedHistory(40, freshHome('vokra-reflow-'));
const data = dataDirOf(root);
seedReturningUser(root, 'nb', MODEL);
// A history row as a busy machine leaves it, written by a model with a long name.
const db = path.join(data, 'history.db');
const marked = sqlite(db, "UPDATE transcription_history SET polish_skipped = 'too_slow', model = 'NbAiLab/nb-whisper-large-distil-turbo-beta-with-a-long-repository-name-q5_0' WHERE rowid = (SELECT max(rowid) FROM transcription_history);");
if (marked.status !== 0) throw new Error('sqlite3: ' + marked.stderr);
const app = await startVokra({ root, model: MODEL });
const shots = path.join(OUT_DIR, 'reflow');
fs.mkdirSync(shots, { recursive: true });

// One page for every size (the window's address opens one page): drawn two
// device pixels to a CSS pixel, as the window at 200 % is.
const page = await openPage(browser, app, { viewport: { width: SIZES[0].width, height: SIZES[0].height }, scale: 2 });
try {
  for (const lang of ['nb', 'en']) {
    if (lang === 'en') eq((await page.invoke('change_app_language_setting', { language: 'en' })).err, undefined, 'English chosen');
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height });
      for (const [route, nb, en] of VIEWS) {
        await test(`${route} (${lang}) at ${size.name} reflows with nothing cut, covered or past the edge`, async () => {
          await page.evaluate((r) => { location.hash = '#/' + r; }, route);
          await mounted(page, lang === 'nb' ? nb : en, { timeout: 20000 });
          // What the view reads after its mount (lists, model lines) is drawn first.
          await sleep(400);
          const faults = await page.evaluate(layoutFaults);
          await page.screenshot({ path: path.join(shots, `${lang}-${size.name}-${route.replace('/', '-')}.png`) });
          eq(faults, [], 'layout faults');
        });
      }
    }
  }
  // The zoom changed while a list is open (Ctrl+plus, Ctrl+minus): its rows
  // take the new width's height and layout without the view drawn anew.
  for (const [route, title] of [['historikk', 'History'], ['moter', 'Meetings']]) {
    await test(`${route} (en) keeps its rows whole as the zoom goes from 100 % to 200 % at 800×600 and back`, async () => {
      const [small, zoomed] = [SIZES[1], SIZES[2]];
      await page.setViewportSize({ width: small.width, height: small.height });
      await page.evaluate((r) => { location.hash = '#/' + r; }, route);
      await mounted(page, title, { timeout: 20000 });
      await sleep(400);
      for (const size of [zoomed, small]) {
        await page.setViewportSize({ width: size.width, height: size.height });
        await sleep(400);
        eq(await page.evaluate(layoutFaults), [], `layout faults at ${size.name}`);
      }
    });
  }
  await test('the page had no errors', async () => eq(page.errors, [], 'page errors'));
} finally {
  await page.close();
  await app.stop();
}

// A Wayland session without a shortcuts portal: the settings give the
// commands to bind in the desktop's settings, each with its copy button, at
// the default size too.
const wayland = await startVokra({ root: freshHome('vokra-reflow-wayland-'), model: MODEL,
  env: { WAYLAND_DISPLAY: 'wayland-vokra-none', XDG_SESSION_TYPE: 'wayland' } });
const wp = await openPage(browser, wayland, { viewport: { width: SIZES[0].width, height: SIZES[0].height }, scale: 2 });
try {
  for (const lang of ['nb', 'en']) {
    if (lang === 'en') eq((await wp.invoke('change_app_language_setting', { language: 'en' })).err, undefined, 'English chosen');
    for (const size of [{ name: '1100x720', width: 1100, height: 694, scale: 1 }, ...SIZES]) {
      await test(`the commands to bind (${lang}) at ${size.name} stand whole, each button after or under its command`, async () => {
        await wp.setViewportSize({ width: size.width, height: size.height });
        await wp.evaluate(() => { location.hash = '#/innstillinger'; });
        await mounted(wp, lang === 'nb' ? 'Innstillinger' : 'Settings', { timeout: 20000 });
        await wp.waitForSelector('#shortcuts-unheard code.s-command');
        await sleep(400);
        const faults = [...await wp.evaluate(layoutFaults), ...await wp.evaluate(commandFaults)];
        await wp.evaluate(() => document.querySelector('#shortcuts-unheard').scrollIntoView());
        await wp.screenshot({ path: path.join(shots, `${lang}-${size.name}-wayland-innstillinger.png`) });
        eq(faults, [], 'layout faults');
      });
    }
  }
  await test('the page had no errors (Wayland)', async () => eq(wp.errors, [], 'page errors'));
} finally {
  await wp.close();
  await wayland.stop();
  await browser.close();
}
finish();
