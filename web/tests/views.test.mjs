// The views of the main window in chromium against the real vokra, as a
// user meets them: vokra starts in a home of its own with the test
// microphone and a planted model, the user chooses that model in the
// models view, dictates with SIGUSR2, and works through History, the word
// lists, the notes and every setting. Nothing is routed: each click goes
// to the program's own commands, and the outcome is read back from the
// program's files (the settings store, the notes, the recordings).
import fs from 'node:fs';
import path from 'node:path';
import { OUT_DIR, axeProblems, eq, finish, holdAnswer, holdBack, launchChromium, letGo, mounted, ok, openPage, seedHistory, shootWhole, sleep, startMicrophone, startVokra, storedSettings, test, unnamedControls, until } from './harness.mjs';

const MODEL = 'planted-whisper';
const browser = await launchChromium();
const mic = await startMicrophone();
const app = await startVokra({ pulse: mic, model: MODEL, env: { SPDLOG_LEVEL: 'info' } });
const page = await openPage(browser, app);
const dataDir = app.dataDir;

const recordingsOf = () => {
  const dir = path.join(dataDir, 'recordings');
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => /^orvik-\d+\.wav$/.test(f)) : [];
};
const go = async (route) => {
  await page.evaluate((r) => { location.hash = r; }, route);
  await page.waitForSelector(`body[data-view="${route.split('/')[1]}"]`);
};
// The events of the page's own channel, collected from now on.
const heard = async (names) => page.evaluate((ns) => {
  window.__heard = [];
  for (const n of ns) window.__VOKRA__.listen(n, ({ payload }) => window.__heard.push([n, payload]));
}, names);

/** One dictation: SIGUSR2 starts it, the microphone speaks, SIGUSR2 stops it; resolves with the new history row. */
async function dictate() {
  await heard(['recording-state-event', 'transcription-complete-event', 'history-update-payload']);
  app.child.kill('SIGUSR2');
  await page.waitForFunction(() => window.__heard.some(([n, p]) => n === 'recording-state-event' && p.phase === 'started'), null, { timeout: 20000 });
  await mic.speak();
  app.child.kill('SIGUSR2');
  await page.waitForFunction(() => window.__heard.some(([n]) => n === 'transcription-complete-event'), null, { timeout: 120000 });
  const added = await page.waitForFunction(() => {
    const a = window.__heard.find(([n, p]) => n === 'history-update-payload' && p.action === 'added');
    return a && a[1].entry;
  }, null, { timeout: 20000 });
  return added.jsonValue();
}
const row = (id) => `#history-list .h-row[data-id="${id}"]`;

try {
  // A question before a removal, by keyboard: Enter on `ask` asks, with the
  // focus on the safe answer (`keep`, its words); Enter there and Escape
  // each dismiss it, keep what was asked about (`kept`) and give the focus
  // back to `ask`.
  const keptByKeyboard = async (ask, yes, keep, kept) => {
    for (const answer of ['Enter', 'Escape']) {
      await page.focus(ask);
      await page.keyboard.press('Enter');
      await page.waitForSelector(yes);
      eq(await page.evaluate(() => document.activeElement?.textContent), keep, `the focus on the question (${answer})`);
      await page.keyboard.press(answer);
      await page.waitForSelector(yes, { state: 'detached' });
      ok(await page.$eval(ask, (e) => e === document.activeElement), `the focus back on ${ask} after ${answer}`);
      ok(await kept(), `kept after ${answer}`);
    }
  };

  await test('a take with no model chosen says so, and where to choose one', async () => {
    await go('#/diktering');
    await page.waitForSelector('#dictation-phase');
    await heard(['recording-state-event', 'transcription-complete-event']);
    app.child.kill('SIGUSR2');
    await page.waitForFunction(() => window.__heard.some(([n, p]) => n === 'recording-state-event' && p.phase === 'started'), null, { timeout: 20000 });
    await mic.speak();
    app.child.kill('SIGUSR2');
    const done = await page.waitForFunction(() => window.__heard.find(([n]) => n === 'transcription-complete-event'), null, { timeout: 60000 });
    const [, event] = await done.jsonValue();
    eq([event.outcome, event.reason], ['failed', 'ingen_modell'], 'the event');
    await page.waitForSelector('#dictation-outcome');
    eq(await page.textContent('#dictation-outcome'), 'Diktatet mislyktes: ingen talemodell er valgt. Velg en under Modeller.', 'the line');
    await shootWhole(page, path.join(OUT_DIR, 'views-diktering-uten-modell-nb.png'));
  });

  await test('the planted model is chosen in the models view, and the onboarding ends there', async () => {
    // The models view on its own (not the onboarding's step) finishes it.
    await go('#/modeller');
    await page.waitForSelector('#modeller #first-run');
    await page.waitForSelector(`#model-list [data-model="${MODEL}"] .m-choose`, { timeout: 30000 });
    await page.click(`#model-list [data-model="${MODEL}"] .m-choose`);
    await page.waitForSelector('#onboarding-status.m-ok', { timeout: 60000 });
    await until('the choice on disk', () => storedSettings(dataDir).selected_model === MODEL && storedSettings(dataDir).onboarding_completed === true);
    // A plain take: no sounds, the audio kept three days, toggled by the
    // signal; without a display there is nothing to paste into.
    for (const [c, a] of [['change_audio_feedback_setting', { enabled: false }], ['change_shortcut_activation_setting', { activation: 'toggle' }],
      ['change_paste_method_setting', { method: 'none' }],
      ['change_extra_recording_buffer_setting', { ms: 0 }], ['set_sorvi_settings', { patch: { privacy: { audio_retention: 'days3', learn_from_corrections: true } } }]]) {
      ok((await page.invoke(c, a)).err === undefined, c);
    }
  });

  let first = null;
  await test('a dictation made with SIGUSR2 appears in History without a reload', async () => {
    await go('#/historikk');
    await page.waitForSelector('#historikk .m-empty, #history-list');
    const before = await page.$$eval('#history-list .h-row', (r) => r.length).catch(() => 0);
    first = await dictate();
    await page.waitForSelector(row(first.id), { timeout: 10000 });
    eq(await page.$$eval('#history-list .h-row', (r) => r.length), before + 1, 'rows');
    const text = await page.textContent(`${row(first.id)} .h-text`);
    ok(/Kari/.test(text), 'the dictated text in the row: ' + text);
    // Its length and model arrive with the facts.
    await page.waitForSelector(`${row(first.id)} .h-duration`, { timeout: 10000 });
    // The model by its name, as the model list gives it, not by its id.
    const name = (await page.invoke('get_available_models')).ok.find((/** @type {any} */ m) => m.id === MODEL).name;
    ok(name && name !== MODEL, 'the planted model has a name of its own: ' + name);
    await until('the model named', async () => (await page.textContent(`${row(first.id)} .h-model`)) === name, 10000);
    ok(/ord$|words$/.test(await page.textContent(`${row(first.id)} .h-words`)), 'words');
    eq(recordingsOf().length, 1, 'one recording');
    // Signed out the statistics count nothing: the panel says why rather
    // than showing zeros beside the new dictation.
    await page.waitForSelector('#history-stats-signed-out');
    eq(await page.$('#history-figures'), null, 'zero figures shown');
  });

  await test('play, copy, retry and mark work on the new row', async () => {
    await page.click(`${row(first.id)} .h-play`);
    await page.waitForFunction(() => {
      const a = document.querySelector('#historikk audio');
      return a && (a.currentTime > 0 || a.ended);
    }, null, { timeout: 10000 });
    ok(!(await page.$(`${row(first.id)} .h-note.m-error`)), 'an error line while playing');
    // Copy: the program's own copy (no clipboard without a display, which
    // the line then says).
    await page.click(`${row(first.id)} .h-copy`);
    await page.waitForSelector(`${row(first.id)} .h-note`);
    const direct = await page.invoke('sorvi_copy', { text: 'x' });
    eq(await page.textContent(`${row(first.id)} .h-note`), direct.err === undefined ? 'Kopiert' : direct.err, 'copy line');
    // Retry: queued, running with its progress, then the new text.
    await heard(['transcription-job']);
    await page.click(`${row(first.id)} .h-retry`);
    await page.waitForSelector(`${row(first.id)} .h-note.m-ok`, { timeout: 120000 });
    eq(await page.textContent(`${row(first.id)} .h-note`), 'Ny tekst er klar', 'retry line');
    const states = await page.evaluate(() => window.__heard.filter(([n]) => n === 'transcription-job').map(([, p]) => p.status.state));
    eq(states[0], 'queued', 'first job state');
    eq(states[states.length - 1], 'finished', 'last job state');
    await page.click(`${row(first.id)} .h-wrong`);
    await page.waitForSelector(`${row(first.id)} .h-marked`);
    ok(await page.$eval(`${row(first.id)} .h-wrong`, (b) => b.disabled), 'the mark can be given twice');
  });

  await test('a correction is saved next to the original and can be removed', async () => {
    await page.click(`${row(first.id)} .h-correct`);
    await page.fill('#history-correction', 'Hei verden, jeg heter Kari Nordmann.');
    await page.click('#history-correction-save');
    await page.waitForSelector('#history-correction-status.m-ok');
    await page.waitForFunction((sel) => /Nordmann/.test(document.querySelector(sel).textContent), `${row(first.id)} .h-text`);
    ok(await page.$(`${row(first.id)} .h-corrected`), 'the correction badge');
    const back = (await page.invoke('get_history_entries', { cursor: null, limit: 1 })).ok.entries[0];
    eq(back.corrected_text, 'Hei verden, jeg heter Kari Nordmann.', 'stored');
    await page.click('#history-correction-clear');
    await page.waitForFunction((sel) => !document.querySelector(sel), `${row(first.id)} .h-corrected`);
    // Saved and removed at once, the save slow on its way (as on a busy
    // machine): removed it stays.
    let cleared = () => {};
    const clearSent = new Promise((r) => { cleared = r; });
    await page.route('**/ipc/set_history_entry_correction', async (route) => {
      await Promise.race([clearSent, sleep(1000)]);
      await route.continue().catch(() => {});
    });
    await page.route('**/ipc/clear_history_entry_correction', (route) => { cleared(); return route.continue(); });
    try {
      await page.fill('#history-correction', 'Rettet og angret.');
      await page.click('#history-correction-save');
      await page.click('#history-correction-clear');
      await until('both answered', async () => (await page.textContent('#history-correction-status')) === 'Rettelsen er fjernet');
      await sleep(1500);
      const after = (await page.invoke('get_history_entries', { cursor: null, limit: 1 })).ok.entries[0];
      eq(after.corrected_text ?? null, null, 'stored after the removal');
      ok(!(await page.$(`${row(first.id)} .h-corrected`)), 'the correction badge after the removal');
    } finally {
      await page.unroute('**/ipc/set_history_entry_correction');
      await page.unroute('**/ipc/clear_history_entry_correction');
    }
    await page.click('#history-correction-close');
  });

  await test('a word added to the personal list changes the next dictation', async () => {
    await go('#/ordlister');
    await page.waitForSelector('#words-form');
    // The form is drawn before the lists are read; the heading takes the
    // focus once they are, and a field filled before that loses its text.
    await mounted(page, 'Ordlister');
    // An empty word: a clear line, the typed pronunciation kept, nothing stored.
    const listBefore = fs.existsSync(path.join(dataDir, 'dictionary.json')) ? fs.readFileSync(path.join(dataDir, 'dictionary.json'), 'utf8') : null;
    await page.selectOption('#words-kind', 'erstatt');
    await page.fill('#words-spoken', 'kari');
    await page.fill('#words-written', '   ');
    await page.click('#words-submit');
    await page.waitForSelector('#words-status.m-error');
    eq(await page.textContent('#words-status'), 'Skriv ordet slik det skal stå, før du legger det til.', 'empty word');
    eq(await page.inputValue('#words-spoken'), 'kari', 'the pronunciation stays');
    eq(fs.existsSync(path.join(dataDir, 'dictionary.json')) ? fs.readFileSync(path.join(dataDir, 'dictionary.json'), 'utf8') : null, listBefore, 'file unchanged');
    await page.fill('#words-written', 'Kari Nordmann');
    await page.click('#words-submit');
    await page.waitForSelector('#words-status.m-ok');
    await page.waitForSelector('#words-list tr[data-id] >> text=Kari Nordmann');
    const stored = JSON.parse(fs.readFileSync(path.join(dataDir, 'dictionary.json'), 'utf8'));
    eq(stored.entries.map((e) => [e.kind, e.written, e.spoken]), [['erstatt', 'Kari Nordmann', ['kari']]], 'on disk');
    await go('#/historikk');
    const next = await dictate();
    const text = next.post_processed_text || next.transcription_text;
    ok(text.includes('Kari Nordmann'), 'the word list in the next dictation: ' + text);
    await page.waitForSelector(`${row(next.id)} >> text=Kari Nordmann`);
  });

  await test('a word is edited and removed', async () => {
    await go('#/ordlister');
    await mounted(page, 'Ordlister');
    await page.click('#words-list tr:has-text("Kari Nordmann") .o-edit');
    eq(await page.inputValue('#words-written'), 'Kari Nordmann', 'the form holds the word');
    await page.fill('#words-spoken', 'kari, karri');
    await page.click('#words-submit');
    await page.waitForSelector('#words-status.m-ok');
    const after = JSON.parse(fs.readFileSync(path.join(dataDir, 'dictionary.json'), 'utf8')).entries;
    eq(after.map((e) => [e.written, e.spoken]), [['Kari Nordmann', ['kari', 'karri']]], 'edited');
    const stored = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'dictionary.json'), 'utf8')).entries.length === 1;
    await keptByKeyboard('#words-list tr:has-text("Kari Nordmann") .o-remove', '#words-list .o-remove.m-danger', 'Behold', stored);
    await page.click('#words-list tr:has-text("Kari Nordmann") .o-remove');
    await page.click('#words-list tr:has-text("Kari Nordmann") .o-remove');
    await page.waitForSelector('#words-list .m-empty');
    eq(JSON.parse(fs.readFileSync(path.join(dataDir, 'dictionary.json'), 'utf8')).entries, [], 'removed');
  });

  await test('playing a take that retention removed says so, and the row stays', async () => {
    await go('#/historikk');
    await page.waitForSelector(row(first.id));
    // The stricter choice waits for its confirmation; Escape takes the old
    // choice back.
    const audioChoice = await page.inputValue('#history-keep-audio');
    await page.selectOption('#history-keep-audio', 'off');
    await page.waitForSelector('#history-retention-confirm:not([hidden])');
    await page.focus('#history-keep-audio');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#history-retention-confirm', { state: 'hidden' });
    eq(await page.inputValue('#history-keep-audio'), audioChoice, 'the choice after Escape');
    ok(storedSettings(dataDir).sorvi?.privacy?.audio_retention !== 'off', 'the stricter choice stored after Escape');
    // Confirmed, it sweeps the audio.
    await page.selectOption('#history-keep-audio', 'off');
    await page.waitForSelector('#history-retention-confirm:not([hidden])');
    ok(recordingsOf().length > 0, 'deleted before the confirmation');
    await page.click('#history-retention-confirm');
    await page.waitForSelector('#history-retention-status.m-ok');
    await until('the recordings swept', () => recordingsOf().length === 0, 10000);
    await until('stored', () => storedSettings(dataDir).sorvi.privacy.audio_retention === 'off');
    await page.click(`${row(first.id)} .h-play`);
    await page.waitForSelector(`${row(first.id)} .h-note.m-error`);
    eq(await page.textContent(`${row(first.id)} .h-note`), 'Lydopptaket finnes ikke lenger. Det er slettet etter innstillingen «Behold lydopptak».', 'line');
    await page.click(`${row(first.id)} .h-retry`);
    await page.waitForSelector(`${row(first.id)} .h-note.m-error`);
    ok(await page.$(row(first.id)), 'the row is kept');
  });

  await test('a row is deleted after its confirmation', async () => {
    const rows = await page.$$eval('#history-list .h-row', (r) => r.length);
    const stored = async () => (await page.invoke('get_history_entries', { cursor: null, limit: 100 })).ok.entries.some((e) => e.id === first.id);
    await keptByKeyboard(`${row(first.id)} .h-delete`, `${row(first.id)} .h-delete.m-danger`, 'Ikke slett', stored);
    const all = async () => (await page.invoke('get_history_entries', { cursor: null, limit: 100 })).ok.entries.length === rows;
    await keptByKeyboard('#history-clear', '#history-clear-yes', 'Ikke slett', all);
    await page.click(`${row(first.id)} .h-delete`);
    eq(await page.textContent(`${row(first.id)} .h-delete`), 'Bekreft sletting', 'asks first');
    await page.click(`${row(first.id)} .h-delete`);
    await page.waitForFunction((sel) => !document.querySelector(sel), row(first.id));
    eq(await page.$$eval('#history-list .h-row', (r) => r.length), rows - 1, 'rows');
    const left = (await page.invoke('get_history_entries', { cursor: null, limit: 100 })).ok.entries.map((e) => e.id);
    ok(!left.includes(first.id), 'still stored');
  });

  await test('a row kept elsewhere while History reads its first page is shown kept', async () => {
    const e = (await page.invoke('get_history_entries', { cursor: null, limit: 1 })).ok.entries[0];
    const was = e.saved === true;
    await go('#/diktering');
    // The page's read is answered before the change, and reaches the page after it.
    const read = await holdAnswer(page, '**/ipc/get_history_entries');
    try {
      await page.evaluate(() => { location.hash = '#/historikk'; });
      await read.answered;
      await heard(['history-update-payload']);
      eq((await page.invoke('toggle_history_entry_saved', { id: e.id })).err, undefined, 'toggled');
      await page.waitForFunction(() => window.__heard.length > 0);
      await letGo(page, read, '**/ipc/get_history_entries');
    } finally {
      await read.stop();
    }
    await page.waitForSelector(`${row(e.id)} .h-keep[aria-pressed="${!was}"]`);
    eq((await page.invoke('toggle_history_entry_saved', { id: e.id })).err, undefined, 'toggled back');
    await page.waitForSelector(`${row(e.id)} .h-keep[aria-pressed="${was}"]`);
  });

  await test('a note is created, edited, undone, deleted and brought back', async () => {
    await go('#/notater');
    await page.click('#notes-new');
    await page.waitForSelector('#note-text');
    const notesDir = path.join(dataDir, 'notater/uten-konto/n');
    const onDisk = () => fs.readdirSync(notesDir).filter((f) => f.endsWith('.json')).map((f) => JSON.parse(fs.readFileSync(path.join(notesDir, f), 'utf8')));
    await page.type('#note-text', 'Handleliste');
    await until('the first text saved', () => onDisk().some((n) => n.tekst === 'Handleliste'));
    await page.type('#note-text', ': melk og brød');
    await until('the edit saved', () => onDisk().some((n) => n.tekst === 'Handleliste: melk og brød'));
    await page.waitForSelector('#notes-status.m-ok');
    await page.click('#note-undo');
    await until('the undo saved', () => onDisk().some((n) => n.tekst === 'Handleliste'));
    eq(await page.inputValue('#note-text'), 'Handleliste', 'editor after undo');
    // The list is read again after each save: the card of the text before the
    // undo leaves it, so that the one waited for after the redo is new.
    await page.waitForSelector('#notes-list >> text=Handleliste: melk og brød', { state: 'detached' });
    await page.click('#note-redo');
    await until('the redo saved', () => onDisk().some((n) => n.tekst === 'Handleliste: melk og brød'));
    await page.waitForSelector('#notes-list >> text=Handleliste: melk og brød');
    await keptByKeyboard('#note-delete', '#note-delete-yes', 'Ikke slett', () => onDisk().length === 1);
    await page.click('#note-delete');
    await page.click('#note-delete-yes');
    await page.waitForSelector('#notes-restore');
    // The editor of the deleted note leaves, so that the one waited for below is the restored note's.
    await page.waitForSelector('#note-text', { state: 'detached' });
    eq(onDisk().length, 0, 'deleted on disk');
    await page.click('#notes-restore');
    await until('restored on disk', () => onDisk().length === 1 && onDisk()[0].tekst === 'Handleliste: melk og brød');
    await page.waitForSelector('#note-text');
    eq(await page.inputValue('#note-text'), 'Handleliste: melk og brød', 'editor after the restore');
  });

  await test('a note of 10,000 characters is kept whole; one past the limit gives a line and stays in the editor', async () => {
    const notesDir = path.join(dataDir, 'notater/uten-konto/n');
    // The list is read again after the restore: its active card may come after the editor.
    await page.waitForSelector('#notes-list .n-card.active');
    const id = await page.$eval('#notes-list .n-card.active', (a) => a.dataset.id);
    const file = path.join(notesDir, id + '.json');
    const long = 'æ'.repeat(9990) + ' slutt ord';
    await page.fill('#note-text', long);
    await until('10,000 characters on disk', () => JSON.parse(fs.readFileSync(file, 'utf8')).tekst === long, 10000);
    eq([...long].length, 10000, 'length');
    eq((await page.textContent('#note-count')).replace(/\s/g, ' '), '10 000 tegn', 'count');
    const tooLong = 'x'.repeat(400001);
    await page.fill('#note-text', tooLong);
    await page.waitForSelector('#notes-status.m-error');
    ok((await page.textContent('#notes-status')).replace(/\s/g, ' ').startsWith('Notatet er for langt: det kan ha høyst 400 000 tegn'), 'line');
    eq((await page.inputValue('#note-text')).length, 400001, 'the text stays in the editor');
    eq(JSON.parse(fs.readFileSync(file, 'utf8')).tekst, long, 'the stored note is untouched');
    await page.fill('#note-text', long);
    await page.waitForSelector('#notes-status.m-ok');
  });

  await test('a note opened while another is still being read: the one opened last stays in the editor', async () => {
    const made = [];
    for (const text of ['Første notat', 'Andre notat']) {
      const n = (await page.invoke('sorvi_notat_ny')).ok;
      eq((await page.invoke('sorvi_notat_lagre', { id: n.id, tekst: text })).err, undefined, 'saved');
      made.push(n.id);
    }
    const [first, second] = made;
    // Made behind the view's back: it lists them when it is opened again.
    await go('#/diktering');
    await go('#/notater');
    await page.waitForSelector(`#notes-list [data-id="${second}"]`);
    // The read of the first note is held until the second is in the editor.
    const read = await holdBack(page, '**/ipc/sorvi_notat_hent', { naming: first });
    try {
      await page.evaluate((id) => { location.hash = '#/notater/' + id; }, first);
      await until('the first read', () => read.held() > 0);
      await page.evaluate((id) => { location.hash = '#/notater/' + id; }, second);
      await page.waitForFunction(() => /** @type {HTMLTextAreaElement | null} */ (document.getElementById('note-text'))?.value === 'Andre notat');
      await letGo(page, read, (/** @type {any} */ r) => r.url().endsWith('/ipc/sorvi_notat_hent') && (r.request().postData() || '').includes(first));
    } finally {
      await read.stop();
    }
    eq(await page.inputValue('#note-text'), 'Andre notat', 'the editor');
    eq(await page.$eval('#notes-list .n-card.active', (a) => a.dataset.id), second, 'the card marked open');
    ok(page.url().endsWith('#/notater/' + second), page.url());
    for (const id of made) await page.invoke('sorvi_notat_slett', { id });
  });

  await test('every settings control round-trips through the settings file', async () => {
    await go('#/innstillinger');
    await page.waitForSelector('#settings-avansert');
    // Each row gets a handle of the test's own to find it by.
    const rows = await page.$$eval('#innstillinger [data-setting][data-kind]', (rs) => rs.map((r, i) => {
      r.setAttribute('data-test-row', String(i));
      return { path: r.dataset.setting, kind: r.dataset.kind, i };
    }));
    // The language is its own case below.
    const skip = new Set(['app_language']);
    let checked = 0;
    for (const r of rows) {
      if (!['bool', 'select', 'number', 'text', 'list', 'optbool'].includes(r.kind) || skip.has(r.path)) continue;
      const sel = `[data-test-row="${r.i}"]`;
      const control = `${sel} input, ${sel} select`;
      if (await page.$eval(control, (c) => c.disabled)) continue;
      /** @type {any} */
      let want;
      if (r.kind === 'bool') {
        want = !(await page.isChecked(control));
        await page.click(control);
      } else if ((r.kind === 'select' || r.kind === 'optbool') && await page.$(`${sel} input[type=radio]`)) {
        // A choice of long texts: its radio buttons.
        const radios = await page.$$eval(`${sel} input[type=radio]`, (rs) => rs.map((o) => ({ id: o.id, data: o.dataset.value, checked: o.checked, disabled: o.disabled })));
        const next = radios.find((o) => !o.checked && !o.disabled && o.data !== undefined);
        if (!next) continue;
        want = JSON.parse(next.data);
        await page.click(`#${next.id}`);
      } else if (r.kind === 'select' || r.kind === 'optbool') {
        const options = await page.$$eval(`${sel} select option`, (os) => os.map((o) => ({ value: o.value, data: o.dataset.value, selected: o.selected, disabled: o.disabled })));
        const next = options.find((o) => !o.selected && !o.disabled && o.data !== undefined);
        if (!next) continue;
        want = JSON.parse(next.data);
        await page.selectOption(`${sel} select`, next.value);
      } else if (r.kind === 'number') {
        const { value, min, max, step, scale } = await page.$eval(control, (i) => ({ value: Number(i.value), min: Number(i.min), max: Number(i.max),
          step: Number(i.step) || 1, scale: Number(i.dataset.scale || 1) }));
        // A control shown in other units than stored (a volume in per cent)
        // shows no more places than its step.
        ok(String(value).split('.')[1] === undefined || String(value).split('.')[1].length <= Math.max(0, -Math.floor(Math.log10(step))), r.path + ' shown as ' + value);
        const shown = Math.round((value + step <= max ? value + step : Math.max(min, value - step)) * 1000) / 1000;
        await page.fill(control, String(shown));
        await page.press(control, 'Tab');
        want = shown / scale;
      } else if (r.kind === 'text') {
        want = r.path === 'external_script_path' ? '/usr/bin/true' : 'https://sky.vokra.example';
        await page.fill(control, want);
        await page.press(control, 'Tab');
      } else {
        want = ['en', 'sv'];
        await page.fill(control, 'en, sv');
        await page.press(control, 'Tab');
      }
      await page.waitForSelector(`${sel} .m-status:not(:empty)`, { timeout: 10000 }).catch(() => { throw new Error(r.path + ': no outcome shown'); });
      eq(await page.textContent(`${sel} .m-status`), 'Lagret', r.path + ' status');
      const valueAt = (o) => r.path.split('.').reduce((a, k) => (a === undefined || a === null ? a : a[k]), o);
      await until(r.path + ' on disk', () => {
        const got = valueAt(storedSettings(dataDir));
        return typeof want === 'number' ? Math.abs(got - want) < 1e-6 : JSON.stringify(got) === JSON.stringify(want);
      }, 5000);
      checked++;
    }
    ok(checked > 60, 'controls checked: ' + checked);
    // After a reload the controls show what is stored.
    await page.reload();
    await page.waitForSelector('#settings-avansert');
    const s = storedSettings(dataDir);
    eq(await page.isChecked('#innstillinger .s-row[data-setting="sorvi.gesture.fn_space_lock"] input'), s.sorvi.gesture.fn_space_lock, 'read back');
    eq(Number(await page.inputValue('#innstillinger .s-row[data-setting="hold_threshold_ms"] input')), s.hold_threshold_ms, 'read back number');
    // The volume is stored as a float fraction and read back in per cent.
    eq(await page.inputValue('#innstillinger .s-row[data-setting="audio_feedback_volume"] input'), String(Math.round(s.audio_feedback_volume * 100)), 'volume read back');
  });

  await test('the language setting turns the whole window English, and back', async () => {
    // A choice of two: its radio buttons, each labelled by its text.
    const language = '#innstillinger .s-row[data-setting="app_language"]';
    await page.click(`${language} label.s-choice:has-text("Engelsk") input`);
    try {
      await page.waitForFunction(() => document.title === 'Settings – Vokra');
      eq(await page.textContent('#nav-historikk'), 'History', 'navigation');
      // The settings file is written a moment after the change.
      await until('stored', () => storedSettings(dataDir).app_language === 'en', 5000);
      // The whole settings view in both languages, kept with the run to look at.
      await shootWhole(page, path.join(OUT_DIR, 'views-settings-en.png'));
      eq(await page.textContent(`${language} label.s-choice:has(input[value="0"])`), 'Norwegian (Bokmål)', 'the choice back, in English');
    } finally {
      // Back to Norwegian (the first option, in either language) whatever failed above: the cases after this one read its texts.
      await page.click(`${language} input[value="0"]`);
    }
    await page.waitForFunction(() => document.title === 'Innstillinger – Vokra');
    await until('stored', () => storedSettings(dataDir).app_language === 'nb', 5000);
    await shootWhole(page, path.join(OUT_DIR, 'views-settings-nb.png'));
  });

  await test('a language change heard after the settings view has read the settings again turns the window all the same', async () => {
    // The page's event stream holds back the change's event until a read of
    // the settings has been answered after it (the settings view reads them
    // again once its write is answered), as a busy machine may deliver it.
    await page.addInitScript(() => {
      const fetched = window.fetch;
      let lastRead = 0;
      window.fetch = async (input, init) => {
        const res = await fetched(input, init);
        if (String(input).startsWith('/ipc/get_app_settings')) lastRead = Date.now();
        if (String(input) !== '/events' || !res.body) return res;
        const reader = res.body.getReader();
        const body = new ReadableStream({
          async pull(c) {
            const { value, done } = await reader.read();
            if (done) { c.close(); return; }
            if (window.__holdLanguageEvent && new TextDecoder().decode(value).includes('"app_language"')) {
              const since = Date.now();
              for (let i = 0; i < 100 && lastRead <= since; ++i) await new Promise((r) => setTimeout(r, 50));
              await new Promise((r) => setTimeout(r, 300));  // the read's answer taken in
            }
            c.enqueue(value);
          },
          cancel(why) { return reader.cancel(why); },
        });
        return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
      };
    });
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]');
    await page.evaluate(() => window.__VOKRA__.ready());
    await go('#/innstillinger');
    await mounted(page, 'Innstillinger');
    const language = '#innstillinger .s-row[data-setting="app_language"]';
    await page.evaluate(() => { window.__holdLanguageEvent = true; });
    try {
      await page.click(`${language} label.s-choice:has-text("Engelsk") input`);
      await page.waitForFunction(() => document.title === 'Settings – Vokra', null, { timeout: 20000 });
      eq(await page.textContent('#nav-historikk'), 'History', 'navigation');
      await page.click(`${language} input[value="0"]`);
      await page.waitForFunction(() => document.title === 'Innstillinger – Vokra', null, { timeout: 20000 });
      eq(await page.textContent('#nav-historikk'), 'Historikk', 'navigation back');
    } finally {
      await page.evaluate(() => { window.__holdLanguageEvent = false; });
      if (storedSettings(dataDir).app_language !== 'nb') await page.click(`${language} input[value="0"]`);
      await until('stored', () => storedSettings(dataDir).app_language === 'nb', 5000);
      // The window drawn in Norwegian again for the cases after this one.
      await page.reload();
      await page.waitForSelector('body[data-ready="1"]');
      await page.evaluate(() => window.__VOKRA__.ready());
    }
  });

  await test('every control has an accessible name, and axe finds nothing serious', async () => {
    for (const [route, title] of [['#/diktering', 'Diktering'], ['#/historikk', 'Historikk'], ['#/ordlister', 'Ordlister'],
      ['#/notater', 'Notater'], ['#/modeller', 'Modeller'], ['#/innstillinger', 'Innstillinger']]) {
      await go(route);
      await mounted(page, title);
      await sleep(300);
      eq(await unnamedControls(page), [], route + ' unnamed controls');
      eq(await axeProblems(page), [], route + ' axe');
    }
  });

  await test('Tab reaches every control in order, and Enter and Space act', async () => {
    await go('#/ordlister');
    await page.waitForSelector('#words-form');
    // The frame gives the view's heading the focus as the mount ends, with
    // the window's title: the click below comes after that, not before it.
    await mounted(page, 'Ordlister');
    const order = await page.evaluate(() => [...document.querySelectorAll('button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled])')]
      .filter((e) => e.getClientRects().length && !e.closest('[hidden]')).map((e) => e.outerHTML.slice(0, 80)));
    // Tab from the top of the window, as after a click on its title.
    await page.click('.m-nav h1');
    const seen = [];
    for (let i = 0; i < order.length; i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80)));
    }
    eq(seen, order, 'Tab order');
    // Space follows a navigation link, Enter submits the form.
    await page.focus('#nav-notater');
    await page.keyboard.press(' ');
    await page.waitForSelector('body[data-view="notater"]');
    // Each key goes after the mount's end, which moves the focus to the heading.
    await mounted(page, 'Notater');
    await page.focus('#nav-ordlister');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#words-form');
    await mounted(page, 'Ordlister');
    await page.fill('#words-written', 'Vokra');
    await page.focus('#words-submit');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#words-status.m-ok');
    await page.focus('#words-list tr:has-text("Vokra") .o-remove');
    await page.keyboard.press(' ');
    await page.waitForSelector('#words-list tr:has-text("Vokra") .o-remove.m-danger');
    // The question has the focus on «Behold»; the change is the answer before it.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#words-list .m-empty');
  });

  await test('a word typed while the word lists are still read is kept whole', async () => {
    await go('#/notater');
    await mounted(page, 'Notater');
    // The company list's answer comes late: the form is drawn, and clicked
    // into, before the view's mount has ended.
    const company = await holdBack(page, '**/ipc/get_sorvi_company_dictionary');
    try {
      await page.focus('#nav-ordlister');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#words-written');
      await page.click('#words-written');
      await page.keyboard.type('Vo');
      company.release();
      await mounted(page, 'Ordlister');
      await page.keyboard.type('kra');
      eq(await page.inputValue('#words-written'), 'Vokra', 'the word');
      eq(await page.evaluate(() => document.activeElement && document.activeElement.id), 'words-written', 'the focus');
    } finally {
      await company.stop();
      await page.fill('#words-written', '');
    }
    // Without a click into the view its heading has the focus, as before.
    await go('#/notater');
    await mounted(page, 'Notater');
    await page.focus('#nav-ordlister');
    await page.keyboard.press('Enter');
    await mounted(page, 'Ordlister');
    eq(await page.evaluate(() => document.activeElement && document.activeElement.id), 'ordlister-title', 'the heading');
  });

  await test('the dictation view shows no model line of its last visit before its own read answers', async () => {
    await go('#/diktering');
    await mounted(page, 'Diktering');
    const before = await page.textContent('#dictation-model-line');
    ok(before.length > 0, 'the line: ' + before);
    await go('#/notater');
    await mounted(page, 'Notater');
    const model = await holdBack(page, '**/ipc/get_current_model');
    try {
      await go('#/diktering');
      await page.waitForSelector('#diktering #dictation-model-line', { state: 'attached' });
      eq(await page.textContent('#dictation-model-line'), '', 'while its read is held back');
      model.release();
      await mounted(page, 'Diktering');
      eq(await page.textContent('#dictation-model-line'), before, 'once answered');
    } finally {
      await model.stop();
    }
  });

  // The recorder's answer, given before a take began, reaches the view after
  // the take's start: the view goes by the start it heard.
  await test('a take that starts while the dictation view waits for the recorder\'s answer is shown as recording', async () => {
    await go('#/notater');
    await mounted(page, 'Notater');
    const answer = await holdAnswer(page, '**/ipc/is_recording');
    try {
      await page.evaluate(() => { location.hash = '#/diktering'; });
      await answer.answered;
      app.child.kill('SIGUSR2');
      await until('the take started', async () => (await page.invoke('is_recording')).ok === true, 20000);
      answer.release();
      await mounted(page, 'Diktering');
      const phase = await page.textContent('#dictation-phase');
      ok(/^Tar opp/.test(phase), 'the phase once the recorder has answered: ' + phase);
    } finally {
      await answer.stop();
    }
    app.child.kill('SIGUSR2');
    await page.waitForSelector('#dictation-state.d-idle', { timeout: 120000 });
  });

  await test('the page had no errors', async () => {
    // Each view whole as the run left it, kept to look at.
    for (const v of ['diktering', 'historikk', 'ordlister', 'notater']) {
      await go('#/' + v);
      await sleep(300);
      await shootWhole(page, path.join(OUT_DIR, `views-${v}-nb.png`));
    }
    eq(page.errors, [], 'page errors');
  });
} finally {
  await page.close();
  await app.stop();
  // What the program logged, kept with the run.
  fs.mkdirSync(OUT_DIR, { recursive: true });
  fs.writeFileSync(path.join(OUT_DIR, 'views-vokra.log'), app.output());
  await mic.stop();
}

// A long history: scrolling down past the rows first fetched loads the
// next ones, and the list stays where the user scrolled it.
{
  const longApp = await startVokra({ root: await seedHistory(450) });
  const lp = await openPage(browser, longApp);
  try {
    await test('History keeps its place while further rows load, down to the oldest row', async () => {
      await lp.invoke('complete_onboarding', {});
      await lp.evaluate(() => { location.hash = '#/historikk'; });
      await lp.waitForSelector('#history-list .h-row');
      // A page down per frame, each place checked once its rows are drawn.
      const seen = await lp.evaluate(() => new Promise((resolve, reject) => {
        const list = /** @type {HTMLElement} */ (document.querySelector('#history-list'));
        const t0 = performance.now();
        const step = () => {
          const before = list.scrollTop;
          list.scrollTop = before + list.clientHeight;
          const look = () => {
            if (list.scrollTop < before) return reject(new Error(`the list jumped from ${before} to ${list.scrollTop}`));
            const want = Math.floor(list.scrollTop / 116);
            if (performance.now() - t0 > 60000) return reject(new Error(`row ${want} not drawn (scrollTop ${list.scrollTop})`));
            if (!list.querySelector(`.w-row[data-index="${want}"]`)) return void requestAnimationFrame(look);
            const bottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
            const rows = parseFloat(/** @type {HTMLElement} */ (list.querySelector('.w-spacer')).style.height) / 116;
            if (bottom && rows >= 450) resolve({ rows, top: list.scrollTop });
            else requestAnimationFrame(step);
          };
          requestAnimationFrame(look);
        };
        step();
      }));
      eq(seen.rows, 450, 'every row reached');
      const oldest = await lp.textContent('#history-list .w-row[data-index="449"] .h-text');
      ok(/^Diktat nummer 1:/.test(oldest), 'the oldest row at the end: ' + oldest);
      eq(lp.errors, [], 'page errors');
    });
    await test('a row on a later page is deleted, and the next rows move up in its place', async () => {
      const row = await lp.evaluate(() => {
        const list = /** @type {HTMLElement} */ (document.querySelector('#history-list'));
        list.scrollTop = 300 * 116;
        return 300;
      });
      await lp.waitForSelector(`#history-list .w-row[data-index="${row}"] .h-delete`);
      const text = await lp.textContent(`#history-list .w-row[data-index="${row}"] .h-text`);
      const id = Number(await lp.getAttribute(`#history-list .w-row[data-index="${row}"]`, 'data-id'));
      await lp.click(`#history-list .h-row[data-id="${id}"] .h-delete`);
      await lp.click(`#history-list .h-row[data-id="${id}"] .h-delete`);
      await lp.waitForSelector(`#history-list .h-row[data-id="${id}"]`, { state: 'detached' });
      const after = await lp.textContent(`#history-list .w-row[data-index="${row}"] .h-text`);
      ok(after !== text, 'the row in its place is the next one: ' + after);
      const page = (await lp.invoke('get_history_entries', { cursor: id + 1, limit: 1 })).ok;
      ok(page.entries[0].id !== id, 'the row is gone from the history');
      eq(lp.errors, [], 'page errors');
    });
    await test('Page Down and Page Up walk the list a page at a time past the rows first fetched, each page drawn whole with its facts', async () => {
      // A fresh mount: the list holds only its first page of rows again.
      await lp.evaluate(() => { location.hash = '#/diktering'; });
      await lp.waitForSelector('body[data-view="diktering"]');
      await lp.evaluate(() => { location.hash = '#/historikk'; });
      await lp.waitForSelector('#history-list .h-row[data-index="0"]');
      await lp.focus('#history-list .h-row[data-index="0"]');
      // After a key: the list at rest, every row in sight drawn; its place,
      // the rows in sight, and whether the keyboard is still in the list.
      const atRest = () => lp.evaluate(() => new Promise((resolve, reject) => {
        const list = /** @type {HTMLElement} */ (document.querySelector('#history-list'));
        const t0 = performance.now();
        let last = -1, still = 0;
        const look = () => {
          still = list.scrollTop === last ? still + 1 : 0;
          last = list.scrollTop;
          const first = Math.floor(list.scrollTop / 116), end = Math.min(Math.ceil((list.scrollTop + list.clientHeight) / 116),
            parseFloat(/** @type {HTMLElement} */ (list.querySelector('.w-spacer')).style.height) / 116);
          const missing = [];
          for (let i = first; i < end; i++) if (!list.querySelector(`.w-row[data-index="${i}"] .h-text`)) missing.push(i);
          if (still >= 3 && !missing.length) {
            return resolve({ top: list.scrollTop, page: list.clientHeight, first, end,
              inList: !!document.activeElement && list.contains(document.activeElement) });
          }
          if (performance.now() - t0 > 10000) return reject(new Error(`rows ${missing.join(', ')} not drawn at ${list.scrollTop}`));
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      }));
      const down = [await atRest()];
      while (down[down.length - 1].first < 160) {
        await lp.keyboard.press('PageDown');
        const at = await atRest();
        const before = down[down.length - 1];
        ok(at.top > before.top && at.top - before.top <= at.page, `Page Down from ${before.top} went to ${at.top}`);
        ok(at.inList, 'the keyboard stays in the list at ' + at.top);
        down.push(at);
        ok(down.length < 80, 'Page Down reached row 160');
      }
      // The rows of a page fetched later show their length and model too.
      await lp.waitForFunction((first) => !!document.querySelector(`#history-list .w-row[data-index="${first}"] .h-duration`) &&
        !!document.querySelector(`#history-list .w-row[data-index="${first}"] .h-model`), down[down.length - 1].first);
      let up = down[down.length - 1];
      while (up.top > 0) {
        await lp.keyboard.press('PageUp');
        const at = await atRest();
        ok(at.top < up.top && up.top - at.top <= at.page, `Page Up from ${up.top} went to ${at.top}`);
        ok(at.inList, 'the keyboard stays in the list at ' + at.top);
        up = at;
      }
      ok(/^Diktat nummer 450:/.test(await lp.textContent('#history-list .w-row[data-index="0"] .h-text')), 'the newest row on top again');
      eq(lp.errors, [], 'page errors');
    });
    await test('the History command answers a cursor at no row with no rows, and a cursor or limit of the wrong type with an error', async () => {
      const none = (await lp.invoke('get_history_entries', { cursor: -5, limit: 30 })).ok;
      eq([none.entries.length, none.has_more], [0, false], 'a cursor below every row');
      const top = (await lp.invoke('get_history_entries', { cursor: Number.MAX_SAFE_INTEGER, limit: 2 })).ok;
      eq([top.entries.length, top.has_more], [2, true], 'a cursor above every row');
      for (const args of [{ cursor: '300', limit: 30 }, { cursor: 1.5 }, { cursor: { id: 3 } }, { limit: -1 }, { limit: '30' }]) {
        const r = await lp.invoke('get_history_entries', args);
        ok(r.err !== undefined && /invalid args `(cursor|limit)`/.test(String(r.err)), `an error for ${JSON.stringify(args)}: ${JSON.stringify(r)}`);
      }
    });
  } finally {
    await lp.close();
    await longApp.stop();
    await browser.close();
  }
}
finish();
