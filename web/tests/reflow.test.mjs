// Every view of the main window at the sizes a user with large text or a
// small screen meets, in chromium against the real vokra, in the language
// of the argument (nb or en) and in the run's fonts (VOKRA_TEST_FONTS): the
// default window (1100×720) at 100 % to 300 % zoom and at the desktop's
// text scaling of 1.5, a 1366×768 screen at 150 % (just above the views'
// 900 px break), other screens between the break points, and an 800×600
// window at 100 % to 300 %. Each view is opened once and measured at every
// size, as the zoom changes under it: no horizontal scroll, no page that
// reaches past the window, a view at least half the window's height (the
// navigation above it a line), every control and text inside the window's
// width, no text in a box of no width, no button, link or list box whose
// text is cut (a list box is as wide as its chosen text needs), no text cut
// off at its box's side (with or without an ellipsis; a text cut after
// whole lines, as a list's preview of a long text, is not cut) or by a box
// of a fixed size, no word broken across lines, and no text covered by
// another box. Where the navigation is folded into its button, its list
// opens from the keyboard inside the window, each link whole and in sight,
// and Escape closes it. A screenshot of each is kept in the run's folder.
import fs from 'node:fs';
import path from 'node:path';
import { FONTS, OUT_DIR, dataDirOf, eq, finish, freshHome, launchChromium, mounted, openPage, seedHistory, sqlite, startVokra, test, until } from './harness.mjs';
import { BOARD_ID, LONG_TITLE, LONG_TITLE_ID as LONG_ID, seedReturningUser } from './meeting_fixtures.mjs';

const MODEL = 'planted-whisper';
const lang = process.argv[2] ?? 'nb';
if (!['nb', 'en'].includes(lang)) throw new Error(`no language «${lang}»: nb or en`);
/**
 * A window of `w`×`h` at `zoom`: the page's own area in CSS pixels is the
 * window less its menu bar (26 px), divided by the zoom.
 * @param {string} name @param {number} w @param {number} h @param {number} zoom
 */
const at = (name, w, h, zoom) => ({ name, width: Math.floor(w / zoom), height: Math.floor((h - 26) / zoom), scale: zoom });
export const SIZES = [
  at('1100x720', 1100, 720, 1),
  // The desktop's text scaling of 1.5 (GNOME's «Large Text» and more).
  at('1100x720-150', 1100, 720, 1.5),
  at('1100x720-175', 1100, 720, 1.75),
  at('1100x720-200', 1100, 720, 2),
  at('1100x720-250', 1100, 720, 2.5),
  at('1100x720-300', 1100, 720, 3),
  // A laptop's screen at 150 %: just above the views' 900 px break.
  at('1366x768-150', 1366, 768, 1.5),
  // Between the break points (900, 760 and 520 px).
  at('1920x1080-200', 1920, 1080, 2),
  at('1280x800-150', 1280, 800, 1.5),
  // A laptop's 1280×720 at 150 %: the side navigation in the shortest window it has.
  at('1280x720-150', 1280, 720, 1.5),
  at('1024x768-150', 1024, 768, 1.5),
  // The smallest window, and large text on a small screen or a half-screen tile.
  at('800x600', 800, 600, 1),
  at('800x600-150', 800, 600, 1.5),
  at('800x600-175', 800, 600, 1.75),
  at('800x600-200', 800, 600, 2),
  at('800x600-250', 800, 600, 2.5),
  at('800x600-300', 800, 600, 3),
];
// The views and the heading each mounts with, by language.
const VIEWS = [
  ['diktering', 'Diktering', 'Dictation'], ['historikk', 'Historikk', 'History'], ['ordlister', 'Ordlister', 'Word lists'],
  ['notater', 'Notater', 'Notes'], ['moter', 'Møter', 'Meetings'],
  [`mote/${BOARD_ID}`, 'Styremøte desember', 'Styremøte desember'], [`mote/${LONG_ID}`, LONG_TITLE, LONG_TITLE], ['opptak', 'Opptak', 'Recording'],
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
  const hiddenAway = (e) => !!e.closest('[hidden], option, script, style, head') || veiled.some((v) => v.contains(e)) ||
    // The inside of a closed disclosure.
    [...document.querySelectorAll('details:not([open])')].some((d) => d.contains(e) && !e.closest('summary'));
  const ownText = (e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  if (document.documentElement.scrollWidth > vw + 1) out.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${vw}`);
  // The view and the navigation scroll in their own areas; the page itself
  // reaches no further than the window (a box placed outside it, or a list
  // taller than a short window, would scroll the view's top away).
  if (document.documentElement.scrollHeight > innerHeight + 1) out.push(`the page scrolls past the window: ${document.documentElement.scrollHeight} > ${innerHeight}`);
  // The frame leaves the view at least half the window's height (the
  // navigation above it takes a line, not most of a short window).
  const area = /** @type {HTMLElement} */ (document.querySelector('.m-main')).getBoundingClientRect();
  const shown = Math.min(area.bottom, innerHeight) - Math.max(area.top, 0);
  if (shown < innerHeight / 2) out.push(`the view has ${Math.round(shown)} of the window's ${innerHeight} px in height`);
  // The side navigation shows its last link whole, with no scroll to reach it.
  const nav = /** @type {HTMLElement} */ (document.querySelector('.m-nav'));
  const links = [...nav.querySelectorAll('a')];
  const last = links[links.length - 1];
  if (!document.querySelector('#nav-toggle')?.getClientRects().length && last &&
      last.getBoundingClientRect().bottom > nav.getBoundingClientRect().bottom - (parseFloat(getComputedStyle(nav).paddingBottom) || 0) + 1)
    out.push(`the navigation is cut: ${name(last)} ends at ${Math.round(last.getBoundingClientRect().bottom)} of ${Math.round(nav.getBoundingClientRect().bottom)}`);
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
  // Text cut off at its box's side, with or without an ellipsis, or spilling
  // out of a button or a link; or cut off at its box's bottom, but after
  // whole lines (-webkit-line-clamp: a list's preview of a longer text).
  for (const e of new Set([...controls.filter((c) => c.tagName === 'BUTTON' || c.tagName === 'A'), ...texts])) {
    const cs = getComputedStyle(e);
    if (/^(TEXTAREA|INPUT|SELECT)$/.test(e.tagName) || cs.display === 'inline') continue;
    const spills = e.tagName === 'BUTTON' || e.tagName === 'A';
    if (e.scrollWidth > e.clientWidth + 1 && (spills || cs.overflowX !== 'visible')) out.push(`cut: ${name(e)} ${e.clientWidth} of ${e.scrollWidth}`);
    else if (/hidden|clip/.test(cs.overflowY) && e.scrollHeight > e.clientHeight + 1 && cs.getPropertyValue('-webkit-line-clamp') === 'none')
      out.push(`cut below: ${name(e)} ${e.clientHeight} of ${e.scrollHeight}`);
  }
  // A list box shows its chosen option on one line, cut at its edge: it is
  // as wide as that option needs (a list box of that option alone, at its
  // own width).
  for (const s of /** @type {HTMLSelectElement[]} */ (controls.filter((c) => c.tagName === 'SELECT'))) {
    const chosen = s.selectedOptions[0];
    if (!chosen || !s.parentElement) continue;
    const probe = /** @type {HTMLSelectElement} */ (s.cloneNode(false));
    probe.removeAttribute('id');
    probe.append(new Option(chosen.text));
    probe.style.cssText = 'position: absolute; left: 0; top: 0; visibility: hidden; width: auto; min-width: 0; max-width: none; flex: none;';
    s.parentElement.append(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    const has = s.getBoundingClientRect().width;
    if (has + 0.5 < need) out.push(`cut: select${s.id ? '#' + s.id : ''} «${chosen.text}» ${Math.round(has)} of ${Math.round(need)}`);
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
    // A word breaks only in a text of more than one line.
    const lineHeight = parseFloat(getComputedStyle(e).lineHeight) || 1.2 * parseFloat(getComputedStyle(e).fontSize);
    if (e.getBoundingClientRect().height < 1.5 * lineHeight) continue;
    for (const n of e.childNodes) {
      if (n.nodeType !== 3) continue;
      for (const m of n.textContent.matchAll(/[^\s\-‐–—]{2,}/gu)) {
        if ([...m[0]].length > 24) continue;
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
  // first line is the text's own (or a part of it). The view's area is
  // scrolled a part at a time, each text looked at where it is in sight.
  const main = /** @type {HTMLElement} */ (document.querySelector('.m-main'));
  const keep = [main.scrollTop, document.scrollingElement.scrollTop];
  document.scrollingElement.scrollTop = 0;
  main.scrollTop = 0;
  const placed = [];
  for (const e of texts) {
    if (e.closest('.w-scroll, #moter-liste, .n-cards')) continue;
    const range = document.createRange();
    range.selectNodeContents(e);
    const first = [...range.getClientRects()].find((r) => r.width > 0);
    if (!first) continue;
    const inMain = main.contains(e);
    placed.push({ e, range, inMain, y: first.top + first.height / 2 + (inMain ? main.scrollTop : 0) });
  }
  placed.sort((p, q) => p.y - q.y);
  for (const { e, range, inMain } of placed) {
    const area = main.getBoundingClientRect();
    const top = Math.max(0, inMain ? area.top : 0), bottom = Math.min(innerHeight, inMain ? area.bottom : innerHeight);
    let first = [...range.getClientRects()].find((r) => r.width > 0);
    if (!first) continue;
    if (inMain && (first.top + first.height / 2 < top || first.top + first.height / 2 > bottom)) {
      main.scrollTop += first.top - (top + (bottom - top) / 3);
      first = [...range.getClientRects()].find((r) => r.width > 0) || first;
    }
    const x = first.left + Math.min(first.width / 2, 8), y = first.top + first.height / 2;
    if (y < top || y > bottom || x < 0 || x > vw) continue;
    const hit = document.elementFromPoint(x, y);
    if (hit && hit !== e && !e.contains(hit) && !hit.contains(e)) out.push(`covered: ${name(e)} under ${name(hit)}`);
  }
  main.scrollTop = keep[0];
  document.scrollingElement.scrollTop = keep[1];
  return [...new Set(out)];
}

/**
 * What is wrong with the navigation folded into its button, its list open
 * (run in the page): the button names the current view, the focus is on
 * its link, and the list lies inside the window under the button, each
 * link whole and in sight where the list scrolls to it.
 * @returns {string[]}
 */
function openNavFaults() {
  const out = [];
  const toggle = /** @type {HTMLElement} */ (document.querySelector('#nav-toggle'));
  const list = /** @type {HTMLElement} */ (document.querySelector('#nav-list'));
  const links = /** @type {HTMLElement[]} */ ([...list.querySelectorAll('a')]);
  const here = links.find((a) => a.getAttribute('aria-current') === 'page');
  const named = toggle.textContent.trim();
  const heading = document.querySelector('.m-view-title')?.textContent.trim();
  if (here ? !named.endsWith(here.textContent.trim()) : named === '') out.push(`the button reads «${named}» in ${heading}`);
  if (toggle.getAttribute('aria-expanded') !== 'true') out.push('the button is not expanded');
  if (document.activeElement !== (here ?? links[0])) out.push(`the focus on ${document.activeElement?.id || document.activeElement?.tagName}`);
  const vw = document.documentElement.clientWidth;
  const box = list.getBoundingClientRect();
  if (box.top < toggle.getBoundingClientRect().bottom - 1 || box.bottom > innerHeight + 1 || box.left < -1 || box.right > vw + 1)
    out.push(`the list at ${Math.round(box.left)},${Math.round(box.top)}..${Math.round(box.right)},${Math.round(box.bottom)} in ${vw}×${innerHeight}`);
  const keep = list.scrollTop;
  for (const a of links) {
    if (a.scrollWidth > a.clientWidth + 1) out.push(`cut: «${a.textContent}» ${a.clientWidth} of ${a.scrollWidth}`);
    a.scrollIntoView({ block: 'nearest' });
    const r = a.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 8), r.top + r.height / 2);
    if (hit !== a && !a.contains(hit)) out.push(`covered: «${a.textContent}» under ${hit?.tagName}${hit?.id ? '#' + hit.id : ''}`);
  }
  list.scrollTop = keep;
  if (document.documentElement.scrollHeight > innerHeight + 1) out.push(`the page scrolls past the window: ${document.documentElement.scrollHeight} > ${innerHeight}`);
  return out;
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

/**
 * Waits for the page's commands to be answered (150 ms without one), then
 * for its next frames (where the views measure what fits); only for the
 * frames after a change of size, which asks nothing.
 * @param {any} page @param {{ commands?: boolean }} [o]
 */
async function settled(page, { commands = true } = {}) {
  let quiet = 0;
  if (commands) await until('the page\'s commands answered', async () => {
    quiet = page.asking.size ? 0 : quiet + 1;
    return quiet >= 8;
  }, 15000);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
}
/** Opens a page that counts its commands in flight (`page.asking`; the event channel's long poll aside). */
async function countingPage(app) {
  const page = await openPage(browser, app, { viewport: { width: SIZES[0].width, height: SIZES[0].height }, scale: 2 });
  page.asking = new Set();
  page.on('request', (r) => { if (r.url().includes('/ipc/')) page.asking.add(r); });
  for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => page.asking.delete(r));
  return page;
}

const browser = await launchChromium();
const root = await seedHistory(40, freshHome('vokra-reflow-'));
const data = dataDirOf(root);
seedReturningUser(root, lang, MODEL);
// History rows as a busy machine leaves them, written by a model with a
// long name: the newest not pasted and not polished (two badges), the one
// before it kept, corrected, marked as wrong, typed in and partly polished.
const LONG_MODEL = 'NbAiLab/nb-whisper-large-distil-turbo-beta-with-a-long-repository-name-q5_0';
const db = path.join(data, 'history.db');
const marked = sqlite(db, `UPDATE transcription_history SET polish_skipped = 'not_ready', paste_result = 'on_clipboard', model = '${LONG_MODEL}'
  WHERE rowid = (SELECT max(rowid) FROM transcription_history);
UPDATE transcription_history SET saved = 1, corrected_text = 'Diktatet, rettet av brukeren.', ble_feil_at = strftime('%s', 'now'),
  paste_result = 'typed_instead', polish_skipped = 'too_slow_partly', model = '${LONG_MODEL}'
  WHERE rowid = (SELECT max(rowid) - 1 FROM transcription_history);
UPDATE transcription_history SET polish_skipped = 'too_slow', model = '${LONG_MODEL}' WHERE rowid = (SELECT max(rowid) - 2 FROM transcription_history);`);
if (marked.status !== 0) throw new Error('sqlite3: ' + marked.stderr);
const app = await startVokra({ root, model: MODEL });
const shots = path.join(OUT_DIR, 'reflow', FONTS);
fs.mkdirSync(shots, { recursive: true });

// One page for every size (the window's address opens one page): drawn two
// device pixels to a CSS pixel. Each view is opened at the default size and
// then measured at each size as the window's zoom changes under it.
const page = await countingPage(app);
try {
  if (lang === 'en') eq((await page.invoke('change_app_language_setting', { language: 'en' })).err, undefined, 'English chosen');
  for (const [route, nb, en] of VIEWS) {
    let opened = false;
    await test(`${route} (${lang}, ${FONTS}) opens`, async () => {
      await page.setViewportSize({ width: SIZES[0].width, height: SIZES[0].height });
      await page.evaluate((r) => { location.hash = '#/' + r; }, route);
      await mounted(page, lang === 'nb' ? nb : en, { timeout: 20000 });
      // What the view reads after its mount (lists, model lines) is drawn first.
      await settled(page);
      opened = true;
    });
    for (const size of opened ? SIZES : []) {
      await test(`${route} (${lang}, ${FONTS}) at ${size.name} reflows with nothing cut, covered or past the edge`, async () => {
        await page.setViewportSize({ width: size.width, height: size.height });
        await settled(page, { commands: false });
        const faults = await page.evaluate(layoutFaults);
        const shot = path.join(shots, `${lang}-${size.name}-${route.replace('/', '-')}`);
        await page.screenshot({ path: shot + '.png', scale: 'css' });
        eq(faults, [], 'layout faults');
        // A narrow window's navigation is one button: its list opens from
        // the keyboard over the view, and Escape closes it again.
        if (!await page.isVisible('#nav-toggle')) return;
        await page.focus('#nav-toggle');
        await page.keyboard.press('Enter');
        const open = await page.evaluate(openNavFaults);
        if (route === VIEWS[0][0] || route === VIEWS[VIEWS.length - 1][0]) await page.screenshot({ path: shot + '-nav.png', scale: 'css' });
        await page.keyboard.press('Escape');
        eq(open, [], 'the open navigation\'s faults');
        eq(await page.evaluate(() => [document.activeElement?.id, document.querySelector('#nav-toggle')?.getAttribute('aria-expanded'),
          document.querySelector('#nav-list')?.getClientRects().length]), ['nav-toggle', 'false', 0], 'closed with Escape');
      });
    }
  }
  // A list drawn at a size keeps its rows whole when the zoom changes back.
  for (const [route, nb, en] of [['historikk', 'Historikk', 'History'], ['moter', 'Møter', 'Meetings']]) {
    await test(`${route} (${lang}, ${FONTS}) keeps its rows whole as the zoom goes from 300 % to 100 % at 800×600`, async () => {
      const sizes = SIZES.filter((z) => z.name.startsWith('800x600'));
      await page.setViewportSize({ width: sizes[sizes.length - 1].width, height: sizes[sizes.length - 1].height });
      await page.evaluate((r) => { location.hash = '#/' + r; }, route);
      await mounted(page, lang === 'nb' ? nb : en, { timeout: 20000 });
      await settled(page);
      for (const size of sizes.reverse()) {
        await page.setViewportSize({ width: size.width, height: size.height });
        await settled(page);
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
// commands to bind in the desktop's settings, each with its copy button.
const wayland = await startVokra({ root: freshHome('vokra-reflow-wayland-'), model: MODEL,
  env: { WAYLAND_DISPLAY: 'wayland-vokra-none', XDG_SESSION_TYPE: 'wayland' } });
const wp = await countingPage(wayland);
try {
  if (lang === 'en') eq((await wp.invoke('change_app_language_setting', { language: 'en' })).err, undefined, 'English chosen');
  await wp.evaluate(() => { location.hash = '#/innstillinger'; });
  await mounted(wp, lang === 'nb' ? 'Innstillinger' : 'Settings', { timeout: 20000 });
  await wp.waitForSelector('#shortcuts-unheard code.s-command');
  for (const size of SIZES) {
    await test(`the commands to bind (${lang}, ${FONTS}) at ${size.name} stand whole, each button after or under its command`, async () => {
      await wp.setViewportSize({ width: size.width, height: size.height });
      await settled(wp, { commands: false });
      // Below 28 monospaced characters' width (an 800×600 window at 300 %)
      // a command wraps at its hyphens.
      const faults = [...await wp.evaluate(layoutFaults), ...(size.width < 300 ? [] : await wp.evaluate(commandFaults))];
      await wp.evaluate(() => document.querySelector('#shortcuts-unheard').scrollIntoView());
      await wp.screenshot({ path: path.join(shots, `${lang}-${size.name}-wayland-innstillinger.png`) });
      eq(faults, [], 'layout faults');
    });
  }
  await test('the page had no errors (Wayland)', async () => eq(wp.errors, [], 'page errors'));
} finally {
  await wp.close();
  await wayland.stop();
  await browser.close();
}
finish();
