// The views as they meet a user in the main window, in chromium against the
// real vokra (no sound server: a take cannot start): History's rows at the
// default window size and with the keyboard, a take that cannot start, the
// words of the dictation, models and notes views, the meeting page, and the
// keys and the navigation in a small window.
import fs from 'node:fs';
import path from 'node:path';
import { axeProblems, eq, finish, launchChromium, mounted, ok, openPage, seedHistory, startVokra, storedSettings, test, until, writePlantedModel } from './harness.mjs';
import { BOARD_ID, seedLongMeeting, seedMeetings, writeMeeting } from './meeting_fixtures.mjs';

const MODEL = 'planted-whisper';
const INTERVIEW_ID = '20261215-100000-aa11';
const LONG_ID = '20261130-080000-ee01';

const browser = await launchChromium();
const root = await seedHistory(40);
const data = path.join(root, 'home/.local/share/no.vokra.desktop');
seedMeetings(data);
// A meeting whose lines have no speaker.
writeMeeting(data, {
  id: INTERVIEW_ID, tittel: 'Intervju uten talere', startet: 1797321900000, varighet_s: 600,
  lines: [['', 'Vi begynner med spørsmålene om budsjettet og planen for neste år, og så tar vi resten etterpå.'],
    ['', 'Det høres greit ut. Jeg har med meg tallene fra i fjor, så vi kan sammenligne dem direkte.']],
});
// A meeting whose transcript is drawn in chunks as it comes in sight.
seedLongMeeting(data, LONG_ID, 600);
const app = await startVokra({ root, model: MODEL });
const page = await openPage(browser, app);

const go = async (route) => {
  await page.evaluate((r) => { location.hash = r; }, route);
  await page.waitForSelector(`body[data-view="${route.split('/')[1]}"]`);
};
const focused = () => page.evaluate(() => {
  const a = /** @type {HTMLElement} */ (document.activeElement);
  const row = a && a.closest('.h-row');
  return { tag: a ? a.tagName : '', cls: a ? a.className : '', label: a ? a.getAttribute('aria-label') || '' : '',
    row: row ? /** @type {HTMLElement} */ (row).dataset.index : null, isRow: !!a && a === row };
});

/** Where the view's area and the page are scrolled to. @param {any} p */
const scrolled = (p) => p.evaluate(() => {
  const m = /** @type {HTMLElement} */ (document.querySelector('.m-main'));
  return { top: m.scrollTop, end: m.scrollHeight - m.clientHeight, page: document.scrollingElement?.scrollTop };
});
/**
 * End on the long meeting's page: at its end and kept there, the last line
 * of the transcript in sight. Gives where it is scrolled to.
 * @param {any} p
 */
async function endOfMeeting(p) {
  await p.keyboard.press('End');
  let still = 0;
  await until('the meeting at its end', async () => {
    const m = await scrolled(p);
    still = Math.abs(m.top - m.end) <= 1 ? still + 1 : 0;
    return still >= 10;
  }, 10000).catch(async () => { throw new Error('End on the meeting: ' + JSON.stringify(await scrolled(p))); });
  ok(await p.evaluate(() => {
    const lines = [...document.querySelectorAll('#transkript .m-line')];
    const last = lines[lines.length - 1];
    const box = /** @type {HTMLElement} */ (document.querySelector('.m-main')).getBoundingClientRect();
    return !!last && last.textContent.includes('Linje 600:') && last.getBoundingClientRect().top < box.bottom;
  }), 'the last line of the transcript in sight');
  return scrolled(p);
}

try {
  await test('without a chosen model the dictation view does not say it is ready', async () => {
    await go('#/diktering');
    await page.waitForSelector('#dictation-phase');
    eq(await page.textContent('#dictation-phase'), 'Ingen talemodell er valgt', 'the state line');
    ok(!(await page.textContent('#diktering')).includes('Klar'), 'the view says «Klar»');
  });

  await test('a take that cannot start shows the reason in words, not the event', async () => {
    ok((await page.invoke('set_active_model', { modelId: MODEL })).err === undefined, 'the model chosen');
    await go('#/innstillinger');
    await go('#/diktering');
    await until('the model line', async () => /lastet|Valgt/.test(await page.textContent('#dictation-model')), 30000);
    app.child.kill('SIGUSR2');
    await page.waitForSelector('#dictation-problem', { timeout: 30000 });
    const line = await page.textContent('#dictation-problem');
    eq(line, 'Opptaket kunne ikke starte: Fant ingen mikrofon. Koble til en mikrofon, eller velg en annen under Innstillinger.', 'the line');
    eq(await page.textContent('#dictation-phase'), 'Klar', 'the state line with a model');
  });

  await test("the dictation view names the chosen model by its name, not its file's id", async () => {
    const models = (await page.invoke('get_available_models')).ok;
    const name = models.find((m) => m.id === MODEL).name;
    ok(name && name !== MODEL, 'the planted model has a name of its own: ' + name);
    const line = await page.textContent('#dictation-model');
    ok(line.includes(name) && !line.includes(MODEL), 'the model line: ' + line);
  });

  await test('History rows whose audio was never kept offer neither «Spill av» nor «Prøv igjen»', async () => {
    await go('#/historikk');
    await page.waitForSelector('#history-list .h-row .h-duration', { timeout: 20000 });
    eq(await page.$$eval('#history-list .h-row', (r) => r.length > 5), true, 'rows drawn');
    eq(await page.$$eval('#history-list .h-play, #history-list .h-retry', (b) => b.length), 0, 'play and retry buttons');
    ok((await page.$$eval('#history-list .h-copy', (b) => b.length)) > 5, 'copy buttons');
  });

  await test('Tab stops once in the History list; the arrows walk its rows and their buttons', async () => {
    // Every tab stop of the page from the top, once round.
    await page.evaluate(() => /** @type {HTMLElement} */ (document.activeElement)?.blur());
    const stops = [];
    for (let i = 0; i < 120; i++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      if (stops.length && f.tag === 'BODY') break;
      stops.push(f);
      if (stops.length > 3 && JSON.stringify(f) === JSON.stringify(stops[0])) break;
    }
    const inList = stops.filter((s) => s.row !== null);
    eq(inList.length, 1, 'tab stops in the list');
    ok(inList[0].isRow && inList[0].row === '0', 'the stop is the first row: ' + JSON.stringify(inList[0]));
    await page.focus('#history-list .h-row[data-index="0"]');
    await page.keyboard.press('ArrowDown');
    eq(await focused().then((f) => [f.row, f.isRow]), ['1', true], 'Down: the next row');
    await page.keyboard.press('ArrowRight');
    const first = await focused();
    ok(first.tag === 'BUTTON' && first.row === '1' && /^Kopier: /.test(first.label), 'Right: its first button, named: ' + JSON.stringify(first));
    await page.keyboard.press('ArrowRight');
    ok(/^Rett opp: /.test((await focused()).label), 'Right again: the next button');
    await page.keyboard.press('Escape');
    eq(await focused().then((f) => [f.row, f.isRow]), ['1', true], 'Escape: back to the row');
    await page.keyboard.press('ContextMenu');
    ok(/^Kopier: /.test((await focused()).label), 'the menu key: the row\'s buttons');
    await page.keyboard.press('Escape');
    // The row last used is the list's stop from now on.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    eq(await focused().then((f) => [f.row, f.isRow]), ['1', true], 'Tab back into the list');
  });

  await test('the keys of a History row: each moves the focus where it says, and the keys the list does not use are left to the page', async () => {
    // Every row fetched (40): End goes to the last.
    await page.waitForFunction(() => parseFloat(/** @type {HTMLElement} */ (document.querySelector('#history-list .w-spacer')).style.height) === 40 * 116);
    const last = '39';
    // Page Down from the top: the row a page on, at the top of the list.
    const per = String(await page.$eval('#history-list', (n) => Math.floor(n.clientHeight / 116)));
    // [from (row index, or row index and button), keys, where the focus ends, whether the key's default was kept]
    const cases = [
      [['3'], 'PageDown', [per, true], false], [['3', 'copy'], 'PageDown', [per, true], false],
      [['3'], 'PageUp', ['0', true], false],
      [['3'], 'ArrowDown', ['4', true], false], [['3'], 'ArrowUp', ['2', true], false],
      [['3'], 'Home', ['0', true], false], [['3'], 'End', [last, true], false],
      [['3'], 'ArrowRight', ['3', false, /^Kopier: /], false], [['3'], 'Shift+F10', ['3', false, /^Kopier: /], false],
      [['3', 'copy'], 'ArrowLeft', ['3', true], false], [['3', 'copy'], 'Escape', ['3', true], false],
      [['3', 'copy'], 'ArrowRight', ['3', false, /^Rett opp: /], false],
      // Home on a button is the page's, as are Space, letters and Shift with Page Down on a row.
      [['3', 'copy'], 'Home', ['3', false, /^Kopier: /], true],
      [['3'], 'Shift+PageDown', ['3', true], true], [['3'], 'x', ['3', true], true],
      [['3'], 'Control+ArrowDown', ['3', true], true],
    ];
    for (const [[row, button], key, [toRow, isRow, label], kept] of cases) {
      await page.$eval('#history-list', (n) => { n.scrollTop = 0; });
      await page.waitForSelector(`#history-list .h-row[data-index="${row}"]`);
      await page.focus(`#history-list .h-row[data-index="${row}"]${button ? ' .h-' + button : ''}`);
      await page.evaluate(() => {
        const w = /** @type {any} */ (window);
        w.__kept = null;
        if (!w.__seen) window.addEventListener('keydown', (ev) => { w.__kept = !ev.defaultPrevented; });
        w.__seen = true;
      });
      await page.keyboard.press(key);
      const f = await focused();
      const what = `${key} from row ${row}${button ? ' ' + button : ''}`;
      eq([f.row, f.isRow], [toRow, isRow], what);
      if (label) ok(label.test(f.label), `${what}: the button ${f.label}`);
      eq(await page.evaluate(() => /** @type {any} */ (window).__kept), kept, `${what}: its default kept`);
    }
  });

  await test('Page Down and Page Up move the History list a page of rows at once, past the rows first fetched, the row on top taking the focus', async () => {
    await page.$eval('#history-list', (n) => { n.scrollTop = 0; });
    await page.waitForSelector('#history-list .h-row[data-index="0"]');
    await page.focus('#history-list .h-row[data-index="0"]');
    // Where the list stands once the key is handled, in the key's own task.
    await page.evaluate(() => {
      const w = /** @type {any} */ (window);
      const list = /** @type {HTMLElement} */ (document.querySelector('#history-list'));
      w.__handled = (/** @type {KeyboardEvent} */ ev) => { w.__paged = { top: list.scrollTop, kept: !ev.defaultPrevented }; };
      window.addEventListener('keydown', w.__handled);
    });
    const at = () => page.$eval('#history-list', (n) => {
      const a = /** @type {HTMLElement} */ (document.activeElement);
      return { top: n.scrollTop, page: n.clientHeight, end: n.scrollHeight - n.clientHeight, row: Number(a.dataset.index),
        isRow: a.classList.contains('h-row'), stops: [...n.querySelectorAll('[tabindex="0"]')].map((r) => /** @type {HTMLElement} */ (r).dataset.index),
        paged: /** @type {any} */ (window).__paged };
    });
    for (const [key, step, stop] of /** @type {const} */ ([['PageDown', 1, 39], ['PageUp', -1, 0]])) {
      let before = await at();
      for (let i = 0; before.row !== stop; i++) {
        ok(i < 40, `${key} reached row ${stop}`);
        await page.keyboard.press(key);
        const now = await at();
        const first = Math.ceil(before.top / 116);
        const want = Math.max(0, Math.min(39, first + step * Math.floor(now.page / 116)));
        const what = `${key} from row ${before.row} at ${before.top}`;
        eq([now.row, now.isRow, now.stops], [want, true, [String(want)]], what + ': the focus and the tab stop');
        eq(now.top, Math.min(now.end, want * 116), what + ': the place');
        eq(now.paged, { top: now.top, kept: false }, what + ': moved in the key\'s own task');
        before = now;
      }
    }
    await page.evaluate(() => window.removeEventListener('keydown', /** @type {any} */ (window).__handled));
  });

  await test("a row's outcome line has the row's width at the default window size", async () => {
    await page.$eval('#history-list', (n) => { n.scrollTop = 0; });
    await page.waitForSelector('#history-list .h-row[data-index="0"]');
    await page.click('#history-list .h-row[data-index="0"] .h-copy');
    await page.waitForSelector('#history-list .h-row[data-index="0"] .h-note');
    const box = await page.$eval('#history-list .h-row[data-index="0"] .h-note', (n) => ({ width: n.clientWidth, needs: n.scrollWidth }));
    const row = await page.$eval('#history-list .h-row[data-index="0"]', (n) => n.clientWidth);
    ok(box.width > row * 0.8, `the line is ${box.width} px of a ${row} px row`);
    ok(box.needs <= box.width || box.width > row * 0.8, 'the line is cut');
  });

  await test('the models view shows each description in the window\'s language', async () => {
    // The models view after the first run: the first run offers only what can be had.
    ok((await page.invoke('complete_onboarding')).err === undefined, 'the onboarding completed');
    const cases = [
      ['small', 'Rask og ganske nøyaktig.', 'Fast and fairly accurate.'],
      ['nb-whisper-small-q5_0', 'Rask norsk tale til tekst for maskiner med mindre minne.', 'Fast Norwegian speech to text for machines with less memory.'],
    ];
    for (const lang of ['nb', 'en']) {
      ok((await page.invoke('change_app_language_setting', { language: lang })).err === undefined, 'language ' + lang);
      await until('the language on disk', () => storedSettings(data).app_language === lang);
      await go('#/innstillinger');
      await go('#/modeller');
      await page.waitForSelector('#model-list [data-model="small"]', { timeout: 20000 });
      for (const [id, nb, en] of cases) {
        eq(await page.textContent(`#model-list [data-model="${id}"] .m-model-desc`), lang === 'nb' ? nb : en, `${id} (${lang})`);
      }
    }
    await page.invoke('change_app_language_setting', { language: 'nb' });
    await until('the language on disk', () => storedSettings(data).app_language === 'nb');
  });

  await test('the models whose file host this build lacks say so and offer no download', async () => {
    await go('#/modeller');
    // The case before left the models view in English and set Norwegian: the
    // frame draws it again in place, with the same ids, and names it anew.
    await mounted(page, 'Modeller', { timeout: 20000 });
    await page.waitForSelector('#model-list [data-model="small"]', { timeout: 20000 });
    for (const id of ['small', 'medium', 'turbo', 'large', 'breeze-asr']) {
      const row = `#model-list [data-model="${id}"]`;
      eq(await page.$$eval(`${row} button`, (b) => b.length), 0, id + ': buttons');
      eq(await page.textContent(`${row} .m-not-in-build`),
        'Denne modellen kan ikke lastes ned: ingen adresse å hente modellfiler fra er satt under Innstillinger, Avansert.', id + ': the line');
    }
    // A model of the hub is still offered.
    ok(await page.$('#model-list [data-model="nb-whisper-small-q5_0"] .m-download'), 'the hub model\'s download');
  });

  await test('a model file put into the models folder while the program runs is listed when the models view opens', async () => {
    await go('#/diktering');
    writePlantedModel(data, 'lagt-til-senere');
    await go('#/modeller');
    await page.waitForSelector('#model-list [data-model="lagt-til-senere"]', { timeout: 20000 });
  });

  await test('«Nytt notat» puts the keyboard in the new note', async () => {
    await go('#/notater');
    await page.click('#notes-new');
    await page.waitForFunction(() => /^#\/notater\/.+/.test(location.hash));
    await page.waitForFunction(() => document.activeElement && document.activeElement.tagName === 'TEXTAREA', null, { timeout: 10000 });
    await page.keyboard.type('Handle melk');
    const id = await page.evaluate(() => location.hash.split('/')[2]);
    const file = path.join(data, 'notater/uten-konto/n', id + '.json');
    await until('the typed text on disk', () => fs.existsSync(file) && JSON.parse(fs.readFileSync(file, 'utf8')).tekst === 'Handle melk', 15000);
  });

  await test('transcript lines without a speaker have the whole width of the line', async () => {
    await go('#/mote/' + INTERVIEW_ID);
    await page.waitForSelector('#transkript .m-line-text');
    const widths = await page.$$eval('#transkript .m-line', (ls) => ls.map((l) => [l.clientWidth, /** @type {HTMLElement} */ (l.querySelector('.m-line-text')).clientWidth]));
    ok(widths.length === 2, 'lines: ' + widths.length);
    for (const [line, text] of widths) ok(text > line * 0.7, `the text is ${text} px of a ${line} px line`);
  });

  await test('the thumb for bad minutes is turned inside its drawing, where WebKit turns it too', async () => {
    await go('#/mote/' + BOARD_ID);
    await page.waitForSelector('#tommel-ned svg');
    const t = await page.$eval('#tommel-ned svg', (s) => ({
      outer: s.getAttribute('transform'), a: /** @type {SVGGraphicsElement} */ (s.querySelector('path')).getCTM()?.a,
    }));
    eq(t.outer, null, 'a transform on the outer svg');
    ok(t.a !== undefined && t.a < 0, 'the drawing is turned: ' + t.a);
  });

  await test('the pages reported no error', async () => {
    eq(page.errors, [], 'page errors');
  });

  // A fresh start in a small window (800×600 at 200 %), nothing clicked:
  // the keyboard scrolls the first view, and End reaches the end of a
  // meeting's page whose transcript is drawn as it comes in sight.
  await test('Page Down and End scroll the first view from the start, and End reaches the end of a meeting', async () => {
    const fresh = page;
    await fresh.setViewportSize({ width: 400, height: 287 });
    // The page loaded anew without a route: the start's own first view.
    await fresh.evaluate(() => history.replaceState(null, '', location.pathname + location.search));
    await fresh.reload();
    await fresh.waitForFunction(() => / – Vokra$/.test(document.title), null, { timeout: 20000 }).catch(async () => { throw new Error(`after the reload: ${fresh.url()} «${await fresh.title()}» ${(await fresh.content()).slice(0, 300)}`); });
    try {
      const main = () => fresh.evaluate(() => {
        const m = /** @type {HTMLElement} */ (document.querySelector('.m-main'));
        return { top: m.scrollTop, end: m.scrollHeight - m.clientHeight, view: document.body.dataset.view };
      });
      await fresh.waitForFunction(() => / – Vokra$/.test(document.title));
      const first = await main();
      ok(first.end > 100, `the first view (${first.view}) is taller than the window: ${first.end}`);
      await fresh.keyboard.press('PageDown');
      await until('the view a page on', async () => (await main()).top > 100, 5000).catch(async () => {
        throw new Error(`Page Down: ${JSON.stringify(await main())}, the focus on ${await fresh.evaluate(() => document.activeElement?.tagName)}`);
      });
      await fresh.keyboard.press('End');
      await until('the view at its end', async () => { const m = await main(); return Math.abs(m.top - m.end) <= 1; }, 5000)
        .catch(async () => { throw new Error('End: ' + JSON.stringify(await main())); });
      await fresh.evaluate((id) => { location.hash = '#/mote/' + id; }, LONG_ID);
      await fresh.waitForFunction(() => document.title === 'Langt møte – Vokra');
      await fresh.waitForSelector('#transkript', { state: 'attached' });
      await endOfMeeting(fresh);
      eq(fresh.errors, [], 'page errors');
    } finally {
      await fresh.setViewportSize({ width: 1100, height: 720 });
    }
  });

  // An 800×600 window at 250 % and 300 %: the navigation folded into one
  // button above the view, which keeps the rest of the window and scrolls
  // in its own area; End reaches the end of a long transcript there.
  for (const [name, width, height] of [['250', 320, 229], ['300', 266, 191]]) {
    await test(`End reaches the end of a long meeting in an 800×600 window at ${name} %, the view under a navigation of one line`, async () => {
      await page.setViewportSize({ width, height });
      try {
        await go('#/moter');
        await mounted(page, 'Møter');
        await go('#/mote/' + LONG_ID);
        await page.waitForFunction(() => document.title === 'Langt møte – Vokra');
        // Its lines are drawn as they come in sight, below the fold here.
        await page.waitForSelector('#transkript', { state: 'attached' });
        const frame = await page.evaluate(() => ({
          nav: Math.round(/** @type {HTMLElement} */ (document.querySelector('.m-nav')).getBoundingClientRect().height),
          view: Math.round(/** @type {HTMLElement} */ (document.querySelector('.m-main')).getBoundingClientRect().height),
          button: document.querySelector('#nav-toggle')?.textContent,
        }));
        ok(frame.view >= height * 0.75 && frame.nav <= 40, `the view ${frame.view} px of ${height}, the navigation ${frame.nav}`);
        eq(frame.button, 'Visninger: Møte', 'the button');
        eq((await endOfMeeting(page)).page, 0, 'the page itself scrolled');
        // Home, from the navigation's button too, goes back to the top.
        await page.focus('#nav-toggle');
        await page.keyboard.press('Home');
        await until('the meeting at its top', async () => (await scrolled(page)).top === 0, 5000);
      } finally {
        await page.setViewportSize({ width: 1100, height: 720 });
      }
    });
  }

  await test('the folded navigation opens, moves and closes with the keyboard, and names the view it shows', async () => {
    await page.setViewportSize({ width: 266, height: 191 });
    const state = () => page.evaluate(() => {
      const b = /** @type {HTMLElement} */ (document.querySelector('#nav-toggle'));
      const a = /** @type {HTMLElement} */ (document.activeElement);
      return { focus: a.id || a.tagName, expanded: b.getAttribute('aria-expanded'), list: document.querySelector('#nav-list')?.getClientRects().length ?? 0,
        button: b.textContent, view: document.body.dataset.view };
    });
    try {
      await go('#/ordlister');
      await mounted(page, 'Ordlister');
      // Tab from the top of the window (a click on the bar beside the button): the button first, its list closed.
      await page.mouse.click(260, 8);
      await page.keyboard.press('Tab');
      eq(await state(), { focus: 'nav-toggle', expanded: 'false', list: 0, button: 'Visninger: Ordlister', view: 'ordlister' }, 'Tab from the top');
      // Enter opens it on the current view's link; the arrows, Home and End move.
      await page.keyboard.press('Enter');
      eq(await state(), { focus: 'nav-ordlister', expanded: 'true', list: 1, button: 'Visninger: Ordlister', view: 'ordlister' }, 'opened with Enter');
      for (const [key, want] of [['ArrowDown', 'nav-notater'], ['ArrowUp', 'nav-ordlister'], ['End', 'nav-innstillinger'], ['ArrowDown', 'nav-innstillinger'],
        ['Home', 'nav-diktering'], ['ArrowUp', 'nav-diktering']]) {
        await page.keyboard.press(key);
        eq((await state()).focus, want, key);
      }
      // Escape closes it on the button.
      await page.keyboard.press('Escape');
      eq(await state(), { focus: 'nav-toggle', expanded: 'false', list: 0, button: 'Visninger: Ordlister', view: 'ordlister' }, 'closed with Escape');
      // Space opens it; Tab goes through the links and on into the view, which closes it.
      await page.keyboard.press(' ');
      eq((await state()).expanded, 'true', 'opened with Space');
      const links = await page.$$eval('#nav-list a', (as) => as.length);
      const current = await page.$$eval('#nav-list a', (as) => as.findIndex((a) => a.id === 'nav-ordlister'));
      for (let i = current + 1; i < links; i++) await page.keyboard.press('Tab');
      eq((await state()).focus, 'nav-innstillinger', 'Tab to the last link');
      await page.keyboard.press('Tab');
      const into = await state();
      ok(await page.evaluate(() => !!document.activeElement?.closest('.m-main')), 'the focus in the view: ' + into.focus);
      eq([into.expanded, into.list], ['false', 0], 'closed as the focus left it');
      // Shift+Tab from the view comes back to the button, closed.
      await page.focus('#ordlister-title');
      await page.keyboard.press('Shift+Tab');
      eq(await state(), { focus: 'nav-toggle', expanded: 'false', list: 0, button: 'Visninger: Ordlister', view: 'ordlister' }, 'Shift+Tab from the view');
      // A link chosen with Enter shows its view, closed, with the focus on its heading and the button naming it.
      await page.keyboard.press('Enter');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      await mounted(page, 'Historikk');
      eq(await state(), { focus: 'historikk-title', expanded: 'false', list: 0, button: 'Visninger: Historikk', view: 'historikk' }, 'a link chosen');
      // The current view's link closes the list too.
      await page.click('#nav-toggle');
      await page.click('#nav-historikk');
      eq(await state(), { focus: 'nav-toggle', expanded: 'false', list: 0, button: 'Visninger: Historikk', view: 'historikk' }, 'the current link chosen');
      // A click on the view closes it, and so does a view opened from the window's View menu (the address).
      await page.click('#nav-toggle');
      await page.mouse.click(240, 180);
      eq((await state()).expanded, 'false', 'a click on the view');
      await page.click('#nav-toggle');
      await go('#/notater');
      await mounted(page, 'Notater');
      eq(await state(), { focus: 'notater-title', expanded: 'false', list: 0, button: 'Visninger: Notater', view: 'notater' }, 'a view opened from the menu');
      // The open list has no accessibility fault.
      await page.click('#nav-toggle');
      eq(await axeProblems(page), [], 'axe with the list open');
      await page.keyboard.press('Escape');
      // At the window's own size the list stands at the side and Tab goes
      // from the top of the page to its first link; the button is not there.
      await page.setViewportSize({ width: 1100, height: 720 });
      await page.evaluate(() => /** @type {HTMLElement} */ (document.activeElement).blur());
      await page.keyboard.press('Tab');
      eq(await state(), { focus: 'nav-diktering', expanded: 'false', list: 1, button: 'Visninger: Notater', view: 'notater' }, 'Tab at the window\'s own size');
      eq(page.errors, [], 'page errors');
    } finally {
      await page.setViewportSize({ width: 1100, height: 720 });
    }
  });
} finally {
  await page.close();
  await app.stop();
  await browser.close();
}
finish();
