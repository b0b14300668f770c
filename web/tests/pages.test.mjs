// The pages in Debian's chromium (through playwright-core): vokra headless
// and the page host, each in a fresh home, each stopped by its pid.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { OUT_DIR, VOKRA_EXE, VOKRA_PAGE_HOST, eq, finish, freshHome, launchChromium, ok, raw, sleep, startProgram, startXvfb,
  storedSettings, test, until, xkeys } from './harness.mjs';
import { noteSkip } from './skips.mjs';

const browser = await launchChromium();
try {
  // vokra itself, headless.
  const root = freshHome();
  const app = await startProgram(VOKRA_EXE, root);
  const port = Number(new URL(app.launch.origin).port);
  const page = await browser.newPage();
  const seen = [];
  page.on('response', async (r) => { try { seen.push(await r.text()); } catch (e) {} });
  await page.goto(app.launch.windows.main);
  await page.waitForSelector('body[data-ready="1"]');
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__VOKRA__.invoke(c, a).then(
    (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);

  await test('a fresh install opens on the onboarding\'s model step with the native list, and the token left the address', async () => {
    await page.waitForSelector('.vokra .m-main #kom-i-gang #oppstart-steg[data-steg="model"] #model-list');
    eq(new URL(page.url()).hash, '', 'fragment');
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    eq(bg, 'rgb(238, 241, 232)', 'background');
    const models = (await invoke('get_available_models', {})).ok;
    ok(models.length > 0, 'no models');
    const rows = await page.$$eval('#model-list [data-model]', (rs) => rs.map((r) => [r.dataset.model,
      r.querySelector('.m-model-name').textContent, !!r.querySelector('.m-download'), !!r.querySelector('.m-badge')]));
    // The first run offers only the models that can be fetched (a file with
    // no web address cannot), and to a Norwegian window those that write
    // Norwegian first.
    const fetchable = (m) => !(m.source && m.source.Url && !/^https?:\/\/[^/]/.test(String(m.source.Url.url)));
    const norwegian = (m) => Number((m.supported_languages || []).includes('no'));
    const offered = models.filter((m) => m.is_downloaded || fetchable(m)).sort((a, b) => norwegian(b) - norwegian(a));
    ok(offered.length < models.length, 'some models cannot be fetched here');
    eq(rows, offered.map((m) => [m.id, m.name, !m.is_downloaded, false]), 'rows');
    ok(await page.$('#nav-kom-i-gang.active'), 'the menu does not mark the onboarding');
    await page.click('#nav-innstillinger');
    await page.waitForSelector('.vokra .m-main #innstillinger');
  });


  // The step reads the list again once it is open and whenever the window
  // comes back to the front.
  await test('the onboarding\'s model step keeps the focus on «Last ned» when its list is drawn again', async () => {
    await page.evaluate(() => { location.hash = '#/kom-i-gang'; });
    const first = '#oppstart-steg[data-steg="model"] #model-list [data-model] .m-download';
    await page.waitForSelector(first);
    await sleep(500);
    const model = await page.$eval(first, (b) => /** @type {HTMLElement} */ (b.closest('[data-model]')).dataset.model);
    await page.focus(first);
    await page.$eval(first, (e) => { /** @type {HTMLElement} */ (e).dataset.old = '1'; });
    await page.evaluate(() => { window.dispatchEvent(new Event('blur')); window.dispatchEvent(new Event('focus')); });
    await page.waitForSelector('[data-old]', { state: 'detached' });
    eq(await page.evaluate(() => {
      const a = /** @type {HTMLElement} */ (document.activeElement);
      const row = a && a.closest('[data-model]');
      return `${row ? /** @type {HTMLElement} */ (row).dataset.model : '-'} ${a ? a.className : ''}`;
    }), `${model} m-download`, 'the focus after the list was drawn again');
    await page.click('#nav-innstillinger');
    await page.waitForSelector('.vokra .m-main #innstillinger');
  });

  await test('the window\'s first frame shows the frame\'s heading before any script has run, and the script fills in that frame', async () => {
    // The page in the window's session, scripts off.
    const quiet = await browser.newContext({ javaScriptEnabled: false });
    await quiet.addCookies(await page.context().cookies());
    const still = await quiet.newPage();
    try {
      await still.goto(new URL(page.url()).origin + '/');
      eq(await still.$$eval('.vokra > .m-nav > h1', (hs) => hs.map((h) => [h.textContent, getComputedStyle(h).color])),
        [['Vokra', 'rgb(31, 77, 58)']], 'heading without scripts');
      eq(await still.$$eval('.m-nav-list, .m-view', (xs) => xs.length), 0, 'nothing drawn by a script');
    } finally {
      await quiet.close();
    }
    eq(await page.$$eval('.m-nav', (ns) => ns.map((n) => [n.querySelectorAll('h1').length, n.querySelectorAll('.m-nav-list').length])),
      [[1, 1]], 'one frame, filled in');
  });
  await test('a product setting is edited, read back and stored on disk', async () => {
    const row = '#innstillinger .s-row[data-setting="sorvi.gesture.fn_space_lock"]';
    const before = await page.isChecked(`${row} input`);
    await page.click(`${row} input`);
    await page.waitForSelector(`${row} .m-status:not(:empty)`);
    eq(await page.textContent(`${row} .m-status`), 'Lagret', 'status');
    const back = await invoke('get_sorvi_settings', {});
    eq(back.ok.gesture.fn_space_lock, !before, 'read back');
    let stored;
    for (let i = 0; i < 750; i++) {
      stored = JSON.parse(fs.readFileSync(path.join(app.dataDir, 'settings_store.json'), 'utf8'));
      if (stored.settings.sorvi.gesture.fn_space_lock === !before) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    eq(stored.settings.sorvi.gesture.fn_space_lock, !before, 'on disk');
  });
  // Two quick clicks on a switch: the first write is slow on its way (as on
  // a busy machine). The value stored is the one the switch shows.
  await test('a switch clicked twice keeps the second click, also when the first write arrives late', async () => {
    const row = '#innstillinger .s-row[data-setting="sorvi.gesture.fn_space_lock"]';
    const before = await page.isChecked(`${row} input`);
    let writes = 0;
    let second = () => {};
    const secondSent = new Promise((r) => { second = r; });
    await page.route('**/ipc/set_sorvi_settings', async (route) => {
      if (++writes === 1) await Promise.race([secondSent, sleep(1000)]);
      else second();
      await route.continue().catch(() => {});
    });
    try {
      await page.click(`${row} input`);
      await page.click(`${row} input`);
      await until('both writes answered', async () => writes === 2 && (await page.textContent(`${row} .m-status`)) === 'Lagret');
      await sleep(200);
      eq(await page.isChecked(`${row} input`), before, 'the switch');
      eq((await invoke('get_sorvi_settings', {})).ok.gesture.fn_space_lock, before, 'read back');
      await until('the file written', () => storedSettings(app.dataDir).sorvi.gesture.fn_space_lock === before, 3000).catch(() => {});
      eq(storedSettings(app.dataDir).sorvi.gesture.fn_space_lock, before, 'on disk');
    } finally {
      await page.unroute('**/ipc/set_sorvi_settings');
    }
  });

  await test('a refused patch is refused; a refused change shows the command\'s own text', async () => {
    const direct = await invoke('set_sorvi_settings', { patch: { engine: { tier: 'enorm' } } });
    ok(direct.err, 'the patch was taken');
    // The only instruction cannot be deleted: the row says why, and it stays.
    const refused = await invoke('delete_post_process_prompt', { id: 'no-such-prompt' });
    ok(refused.err, 'the last prompt could be deleted');
    // «Slett» asks with the focus on «Ikke slett»: Enter there and Escape keep it.
    for (const answer of ['Enter', 'Escape']) {
      await page.focus('#set-prompts .s-prompt button[data-focus-key="delete"]');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#set-prompts .s-prompt-delete-yes');
      eq(await page.evaluate(() => document.activeElement?.textContent), 'Ikke slett', `the focus on the question (${answer})`);
      await page.keyboard.press(answer);
      await page.waitForSelector('#set-prompts .s-prompt-delete-yes', { state: 'detached' });
      ok(await page.$eval('#set-prompts .s-prompt button[data-focus-key="delete"]', (b) => b === document.activeElement), `the focus back on «Slett» after ${answer}`);
      ok(!(await page.textContent('#settings-prompt-status')), `a delete asked of the program after ${answer}`);
    }
    await page.click('#set-prompts .s-prompt button[data-focus-key="delete"]');
    await page.click('#set-prompts .s-prompt-delete-yes');
    await page.waitForSelector('#settings-prompt-status.m-error');
    eq(await page.textContent('#settings-prompt-status'), refused.err, 'shown error');
    eq(await page.$$eval('#set-prompts .s-prompt', (p) => p.length), 1, 'the prompt stays');
  });

  await test('the generated bindings call a synchronous, an asynchronous and a refused command', async () => {
    const r = await page.evaluate(async () => {
      const m = await import('/src/bindings/commands.js');
      const settle = (p) => p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, error: e }));
      return {
        sync: await settle(m.isPortable()),
        async: await settle(m.getAvailableModels()),
        refused: await settle(m.setPostProcessProvider('no-such-provider')),
      };
    });
    eq(r.sync.value, (await invoke('is_portable', {})).ok, 'synchronous');
    ok(r.async.ok && Array.isArray(r.async.value), `asynchronous: ${JSON.stringify(r.async)}`);
    const direct = await invoke('set_post_process_provider', { providerId: 'no-such-provider' });
    ok(!r.refused.ok && typeof r.refused.error === 'string' && r.refused.error.length > 0, 'refused');
    eq(r.refused.error, direct.err, 'rejection text');
  });

  await test('no key reaches the page', async () => {
    const key = 'sk-test-' + Math.random().toString(36).slice(2);
    // The one provider here is the on-device one, which takes no key: the
    // view offers no field for one. A key its command stores is never shown.
    eq(await page.$$eval('#set-providers #api-key-value', (n) => n.length), 0, 'a key field');
    eq(await page.evaluate(async (k) => (await import('/src/bindings/commands.js')).changePostProcessApiKeySetting('apple_intelligence', k), key),
      null, 'the key stored');
    await page.evaluate(() => { location.hash = '#/hjelp'; });
    await page.waitForSelector('body[data-view="hjelp"]');
    await page.evaluate(() => { location.hash = '#/innstillinger'; });
    await page.waitForSelector('#set-providers #settings-provider-no-key');
    const settings = await invoke('get_app_settings', {});
    const keys = settings.ok.post_process_api_keys;
    ok(Object.values(keys).includes('********'), 'the key is not masked as set');
    ok(!JSON.stringify(settings.ok).includes(key), 'key in get_app_settings');
    ok(!(await page.content()).includes(key), 'key in the page');
    ok(!seen.some((t) => t.includes(key)), 'key in a response');
  });

  await test('the settings view writes through the change commands and hears their events', async () => {
    await page.evaluate(() => {
      window.__seen = [];
      for (const n of ['theme-changed', 'settings-changed']) {
        window.__VOKRA__.listen(n, ({ payload }) => window.__seen.push([n, payload]));
      }
    });
    await page.selectOption('#innstillinger .s-row[data-setting="theme"] select', { label: 'Mørkt' });
    await page.waitForSelector('#innstillinger .s-row[data-setting="theme"] .m-status.m-ok');
    await page.click('#innstillinger .s-row[data-setting="start_hidden"] input');
    await page.waitForFunction(() => window.__seen.length >= 2);
    const seen = await page.evaluate(() => window.__seen);
    eq(seen, [['theme-changed', 'dark'], ['settings-changed', { setting: 'start_hidden', value: true }]], 'events');
    const back = await invoke('get_app_settings', {});
    eq([back.ok.theme, back.ok.start_hidden], ['dark', true], 'read back');
    // A text the command does not know is stored as the default, with a warning.
    eq(await invoke('change_theme_setting', { theme: 'Dark' }), { ok: null }, 'unknown theme');
    eq((await invoke('get_app_settings', {})).ok.theme, 'system', 'the default');
    const bad = await invoke('change_hold_threshold_ms_setting', { ms: -1 });
    ok(String(bad.err).startsWith('invalid args `ms` for command `change_hold_threshold_ms_setting`: '), 'refusal: ' + bad.err);
    let warned = false;
    const logs = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
      d.isDirectory() ? logs(path.join(dir, d.name)) : d.name.endsWith('.log') ? [path.join(dir, d.name)] : []);
    for (let i = 0; i < 250 && !warned; i++) {
      warned = logs(root).some((f) => fs.readFileSync(f, 'utf8').includes("Invalid theme 'Dark', defaulting to system"));
      if (!warned) await new Promise((r) => setTimeout(r, 20));
    }
    ok(warned, 'no warning in the log');
  });

  await test('refusals of the grant table and of the scopes have their texts', async () => {
    eq(await invoke('plugin:store|set', { key: 'x' }), { err: 'Command plugin:store|set not allowed by ACL' }, 'store');
    eq(await invoke('plugin:fs|remove', { path: '/tmp' }), { err: 'Command plugin:fs|remove not allowed by ACL' }, 'remove');
    const secret = path.join(root, 'home', 'secret.txt');
    fs.writeFileSync(secret, 'hemmelig');
    eq(await invoke('plugin:fs|read_text_file', { path: secret }), { err: 'forbidden path: ' + secret }, 'scope');
    const own = path.join(app.dataDir, 'notat.txt');
    fs.writeFileSync(own, 'hei');
    eq(await invoke('plugin:fs|read_text_file', { path: own }), { ok: 'hei' }, 'in scope');
    // The stores of settings, history and the owner are closed to reading too.
    for (const name of ['settings_store.json', 'history.db', 'history.db-wal', 'eier.json']) {
      const store = path.join(app.dataDir, name);
      for (const op of ['read_text_file', 'read_file', 'exists']) {
        eq(await invoke('plugin:fs|' + op, { path: store }), { err: 'forbidden path: ' + store }, op + ' ' + name);
      }
    }
    eq(await invoke('plugin:fs|write_file', { path: path.join(app.dataDir, 'settings_store.json'), data: '{}' }),
      { err: 'forbidden path: ' + path.join(app.dataDir, 'settings_store.json') }, 'settings store');
    eq(await invoke('plugin:updater|check', {}), { err: 'not available' }, 'updater');
  });

  await test('assets: outside the scope 403 with an empty body, a seek in recordings 206', async () => {
    const rec = path.join(app.dataDir, 'recordings');
    fs.mkdirSync(rec, { recursive: true });
    const bytes = Buffer.alloc(1000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = i % 251;
    fs.writeFileSync(path.join(rec, 'orvik-1.wav'), bytes);
    const r = await page.evaluate(async ([p, q]) => {
      const a = await fetch(window.__VOKRA__.convertFileSrc(p));
      const b = await fetch(window.__VOKRA__.convertFileSrc(q), { headers: { Range: 'bytes=100-109' } });
      return { a: a.status, abody: await a.text(), b: b.status, range: b.headers.get('Content-Range'),
        bbody: Array.from(new Uint8Array(await b.arrayBuffer())) };
    }, [path.join(app.dataDir, 'settings_store.json'), path.join(rec, 'orvik-1.wav')]);
    eq(r.a, 403, 'out of scope');
    eq(r.abody, '', 'empty body');
    eq(r.b, 206, 'seek');
    eq(r.range, 'bytes 100-109/1000', 'range');
    eq(r.bbody, Array.from(bytes.subarray(100, 110)), 'bytes');
  });

  await test('the meeting page gets its record, folders and feedback through the channel', async () => {
    eq((await invoke('change_app_language_setting', { language: 'nb' })).ok, null, 'language');
    const id = '20261214-090500-ab12';
    const dir = path.join(app.dataDir, 'moter', id);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const meta = {
      id, tittel: 'Styremøte «Q4»', startet: 1797235500000, varighet_s: 2700.0, status: { steg: 'ferdig' },
      deltakere: 'Kari,\nOla', systemlyd: false, behold_lyd: false, lyd_slettet: false, tider: null, mappe: null,
      tale_vei: 'lokal', referat_vei: 'lokal', nytt_forsok: false,
    };
    const writeMeta = (m) => fs.writeFileSync(path.join(dir, 'meta.json'), JSON.stringify(m, null, 2).replace('2700', '2700.0'));
    writeMeta(meta);
    fs.writeFileSync(path.join(dir, 'referat.json'), JSON.stringify({
      sammendrag: '', beslutninger: [], oppgaver: [], poeng: [], logg: {}, kort: 'Budsjettet for 2027 ble vedtatt.',
      besluttet: [{ tekst: 'Budsjett vedtatt' }], neste_steg: [{ hvem: 'Kari', tekst: 'Send referatet', frist: 'fredag' }],
      oppsett: 2, motor: 'lokal',
    }));
    fs.writeFileSync(path.join(dir, 'notater.txt'), ' Husk æøå\n');
    fs.writeFileSync(path.join(dir, 'transkript.txt'), '[S0001 ~00:00] Velkommen til møtet.\n');
    await page.evaluate(() => {
      window.__meet = [];
      for (const n of ['sorvi-mapper', 'sorvi-mote']) window.__VOKRA__.listen(n, ({ payload }) => window.__meet.push([n, payload]));
    });
    const token = await page.evaluate(() => sessionStorage.getItem('vokra-token'));
    const own = `http://127.0.0.1:${port}`;
    const ipc = async (name, args) => {
      const r = await raw(port, { method: 'POST', pathname: '/ipc/' + name, body: JSON.stringify(args),
        headers: { 'Vokra-Token': token, Origin: own, 'Content-Type': 'application/json' } });
      eq(r.status, 200, name);
      return r.body;
    };
    const fields = async (type) => page.evaluate(async (t) => {
      const d = await (await fetch('/src/bindings/commands.d.ts')).text();
      const body = d.slice(d.indexOf(`export interface ${t} {`)).split('\n}')[0];
      return [...body.matchAll(/^ {4}(\w+)\??:/gm)].map((m) => m[1]);
    }, type);

    const text = await ipc('sorvi_mote_get', { id });
    const got = JSON.parse(text);
    // Whole floats keep their ".0" on the wire, which JSON.stringify drops.
    eq(JSON.stringify(got), text.replace(/(\d)\.0(?=[,}\]])/g, '$1'), 'compact, in order, «» and æøå as they are');
    eq(Object.keys(got), await fields('MoteDetalj'), 'record keys');
    eq(Object.keys(got.meta), await fields('MoteMeta'), 'meta keys');
    eq([got.meta.mappe, got.meta.tider, got.tilbakemelding], [null, null, null], 'nulls');
    eq(got.kopi, 'Styremøte «Q4» (14. desember 2026)\n\nKort fortalt\nBudsjettet for 2027 ble vedtatt.\n\n' +
      'Beslutninger\n- ✓ Budsjett vedtatt\n\nOppgaver\n- Kari: Send referatet (fredag)\n\nKI-utkast laget av Vokra · vokra.no', 'kopi');
    eq(got.markdown, '# Styremøte «Q4»\n\n14. desember 2026 kl. 09.05 · 45 min\nDeltakere: Kari, Ola\n\n## Notater\nHusk æøå\n\n' +
      '## Kort fortalt\nBudsjettet for 2027 ble vedtatt.\n\n## Beslutninger\n- ✓ Budsjett vedtatt\n\n## Oppgaver\n' +
      '- [ ] Kari: Send referatet (fredag)\n\n## Transkripsjon\n[00:00] Velkommen til møtet.\n\n' +
      '_KI-utkast laget av Vokra · [vokra.no](https://vokra.no/?kilde=referat)_', 'markdown');
    eq(await ipc('sorvi_mote_get', { id: 'for-kort' }), 'null', 'a short id');

    const folder = JSON.parse(await ipc('sorvi_mappe_ny', { navn: '  Styre   møter ' }));
    eq(folder.navn, 'Styre møter', 'name');
    eq(Object.keys(folder), await fields('Mappe'), 'folder keys');
    await until('sorvi-mapper', () => page.evaluate(() => window.__meet.some(([n]) => n === 'sorvi-mapper')));
    eq(await page.evaluate(() => window.__meet.find(([n]) => n === 'sorvi-mapper')[1]), [folder], 'folder event');

    const thumbs = await ipc('sorvi_mote_tilbakemelding', { id, verdi: 'ned', grunn: 'feil_navn' });
    eq(thumbs, '{"verdi":"ned","grunn":"feil_navn","motor":"lokal"}', 'feedback answer');
    eq(Object.keys(JSON.parse(thumbs)), await fields('Tilbakemelding'), 'feedback keys');
    eq(JSON.parse(await ipc('sorvi_mote_get', { id })).tilbakemelding, JSON.parse(thumbs), 'feedback on the page');

    writeMeta({ ...meta, mappe: folder.id });
    await page.evaluate(() => { window.__meet = []; });
    eq(await ipc('sorvi_mappe_slett', { id: folder.id }), 'null', 'removed');
    await until('both events', () => page.evaluate(() => window.__meet.length >= 2));
    const events = await page.evaluate(() => window.__meet);
    eq(events.map(([n]) => n), ['sorvi-mote', 'sorvi-mapper'], 'event order');
    eq([events[0][1].id, events[0][1].mappe, events[1][1]], [id, null, []], 'event payloads');
  });

  await test('a foreign Host, Origin or token is refused', async () => {
    const token = await page.evaluate(() => sessionStorage.getItem('vokra-token'));
    ok(/^[0-9a-f]{64}$/.test(token), 'no token in the tab');
    const own = `http://127.0.0.1:${port}`;
    const call = (headers) => raw(port, { method: 'POST', pathname: '/ipc/get_app_settings',
      headers: { 'Content-Type': 'application/json', ...headers }, body: '{}' });
    eq((await call({ 'Vokra-Token': token, Origin: own })).status, 200, 'own');
    eq((await call({ 'Vokra-Token': token, Origin: 'http://evil.example' })).status, 403, 'origin');
    eq((await call({ 'Vokra-Token': 'f'.repeat(64), Origin: own })).status, 403, 'token');
    eq((await call({ Origin: own })).status, 403, 'no token');
    eq((await call({ 'Vokra-Token': token, Origin: own, Host: `evil.example:${port}` })).status, 403, 'host');
    const pre = await raw(port, { method: 'OPTIONS', pathname: '/ipc/get_app_settings',
      headers: { Origin: 'http://evil.example', 'Access-Control-Request-Method': 'POST' } });
    eq(pre.status, 403, 'preflight');
    ok(!Object.keys(pre.headers).some((h) => h.startsWith('access-control')), 'CORS header sent');
    // A page of another origin gets nothing either.
    const other = await browser.newPage();
    await other.goto('about:blank');
    const fromOutside = await other.evaluate(async (u) => {
      try { const r = await fetch(u, { method: 'POST', body: '{}' }); return r.status; } catch (e) { return 'blocked'; }
    }, own + '/ipc/get_app_settings');
    ok(fromOutside === 'blocked' || fromOutside === 403, 'reached from another origin: ' + fromOutside);
    await other.close();
  });

  // Each page names the whole graph of its module script for preloading, so
  // the view asks for every module at once instead of one level of imports
  // after another: every module the page loads is named, once, and nothing
  // it does not load.
  await test('the main window\'s page and the pill\'s name every module they load for preloading, once', async () => {
    for (const [pathname, entry] of [['/', '/src/frame.js'], ['/src/overlay/index.html', '/src/overlay/overlay.js']]) {
      const p = await browser.newPage();
      const loaded = new Set();
      p.on('request', (r) => {
        const u = new URL(r.url());
        if (r.resourceType() === 'script' && u.pathname.endsWith('.js')) loaded.add(u.pathname);
      });
      const res = await p.goto(app.launch.origin + pathname);
      const html = await res.text();
      await p.waitForLoadState('load');
      await p.close();
      const named = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
      eq(named.length, new Set(named).size, `${pathname}: a module named twice`);
      const expected = [...loaded].filter((m) => m !== entry && m !== '/__vokra/start.js').sort();
      ok(expected.length > 0, `${pathname}: no module beside ${entry}`);
      eq([...named].sort(), expected, `${pathname}: the modules named for preloading`);
    }
  });

  // A returning user's first view (the dictation view) finds its stylesheet
  // asked for with the page: the one the page names is the view's own.
  await test('the main window\'s page asks for the stylesheet of a returning user\'s first view with itself', async () => {
    const p = await browser.newPage();
    const html = await (await p.goto(app.launch.origin + '/')).text();
    const styles = await p.evaluate(async () => (await import('/src/views/registry.js')).views.find((v) => v.id === 'diktering').styles);
    await p.close();
    const preloaded = [...html.matchAll(/<link rel="preload" href="([^"]+)" as="style">/g)].map((m) => m[1]);
    eq(preloaded, [styles], 'the stylesheets asked for with the page');
  });
  await page.close();
  await app.stop();

  // What vokra sent the window before its page was there: the page's own
  // listener hears it, and so does one a script registers late.
  await test('events of the start reach a page opened after them, and a late listener', async () => {
    const early = freshHome();
    const data = path.join(early, 'home/.local/share/no.vokra.desktop');
    fs.mkdirSync(data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(data, 'settings_store.json'),
      JSON.stringify({ settings: { always_on_microphone: true, debug_mode: true, onboarding_completed: true } }), { mode: 0o600 });
    const p = await startProgram(VOKRA_EXE, early, { PULSE_SERVER: 'unix:' + path.join(early, 'no-pulse') });
    try {
      const log = path.join(data, 'logs/orvik.log');
      await until('the set-up', () => fs.existsSync(log) &&
        fs.readFileSync(log, 'utf8').includes('The always-on microphone could not be opened'));
      const ep = await browser.newPage();
      await ep.goto(p.launch.windows.main);
      await ep.waitForSelector('body[data-ready="1"]');
      await ep.waitForSelector('.m-banner[role=alert]');
      // The banner in the window's language: the system's English words are the log's.
      eq(await ep.textContent('.m-banner[role=alert]'),
        'Mikrofonen kunne ikke åpnes da Vokra startet. Opptaket starter i stedet når du dikterer.', 'banner');
      // In the window's new language once it changes.
      const inEnglish = await ep.evaluate(() => window.__VOKRA__.invoke('change_app_language_setting', { language: 'en' }).then(() => true, () => false));
      ok(inEnglish, 'the language changed');
      await until('the banner in English', async () => (await ep.textContent('#banner-mic').catch(() => '')) ===
        'The microphone could not be opened when Vokra started. Recording starts when you dictate instead.');
      // No script of the page listens to the log records: a listener
      // registered now still gets those of the start (heard once it has
      // them, however long a busy machine takes to hand them over).
      const heard = await ep.evaluate(() => new Promise((resolve) => {
        const seen = [];
        window.__VOKRA__.listen('log://log', ({ payload }) => {
          seen.push(payload.message);
          if (payload.message.includes('The always-on microphone could not be opened')) resolve(seen);
        });
        setTimeout(() => resolve(seen), 10000);
      }));
      ok(heard.some((m) => m.includes('The always-on microphone could not be opened')), 'late listener: ' + heard.length);
      await ep.close();
    } finally {
      await p.stop();
    }
  });

  // vokra with a model hub on 127.0.0.1 that fails as it is told: each
  // failure of a download is one short line in the page's language beside
  // the model, with a retry, and the detail stays in the log.
  {
    let mode = 'refuse';
    const hub = http.createServer((req, res) => {
      if (mode === 'drop') { req.socket.destroy(); return; }
      if (mode === 'refuse') { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('Entry not found'); return; }
      if (mode === 'cut') {
        // Half the file, then the connection goes.
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 8192 });
        res.write(Buffer.alloc(4096, 7), () => req.socket.destroy());
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 4096 });
      res.end(Buffer.alloc(4096, 7));  // not the file its checksum names
    });
    await new Promise((r) => hub.listen(0, '127.0.0.1', r));
    const hubRoot = freshHome();
    const hubApp = await startProgram(VOKRA_EXE, hubRoot, { HF_ENDPOINT: `http://127.0.0.1:${hub.address().port}` });
    const hp = await browser.newPage();
    const errors = [];
    hp.on('pageerror', (e) => errors.push(String(e)));
    await hp.goto(hubApp.launch.windows.main);
    await hp.waitForSelector('body[data-ready="1"]');
    const hinvoke = (cmd, args) => hp.evaluate(([c, a]) => window.__VOKRA__.invoke(c, a).then(
      (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);
    const row = '#model-list [data-model="nb-whisper-small-q5_0"]';
    let shown = '';
    const lines = {
      nb: {
        refuse: 'Modellbiblioteket avviste nedlastingen. Prøv igjen senere.',
        drop: 'Ingen kontakt med nettet. Sjekk tilkoblingen og prøv igjen.',
        cut: 'Nedlastingen stoppet før filen var hel. Prøv igjen.',
        corrupt: 'Filen kunne ikke bekreftes og ble ikke tatt i bruk.',
      },
      en: {
        refuse: 'The model hub refused the download. Try again later.',
        drop: 'No network connection. Check it and try again.',
        cut: 'The download stopped before the file was complete. Try again.',
        corrupt: 'The file could not be verified and was not used.',
      },
    };
    try {
      for (const language of ['nb', 'en']) {
        await test(`a failed model download is one ${language} line beside the model, with a retry`, async () => {
          ok((await hinvoke('change_app_language_setting', { language })).ok !== undefined, 'language');
          await hp.reload();
          await hp.waitForSelector(`${row} .m-download`);
          let first = true;
          for (const m of ['refuse', 'drop', 'cut', 'corrupt']) {
            mode = m;
            await hp.click(`${row} ${first ? '.m-download' : '.m-retry'}`);
            first = false;
            await until(`the ${m} line`, async () => (await hp.textContent(`${row} .m-status`)) === lines[language][m]);
            ok(await hp.$(`${row} .m-status.m-error`), 'not shown as an error');
            if (!(await hp.$(`${row} .m-retry`))) {
              const buttons = await hp.$$eval(`${row} .m-actions button`, (bs) => bs.map((b) => b.className).join(', '));
              throw new Error(`no retry beside the ${m} line; the row's buttons: ${buttons || 'none'}`);
            }
          }
          eq(errors, [], 'page errors');
          // Kept with the run, to look at.
          fs.mkdirSync(OUT_DIR, { recursive: true });
          await hp.screenshot({ path: path.join(OUT_DIR, `models-download-failed-${language}.png`), fullPage: true });
        });
      }
      shown = await hp.textContent('#model-list');
    } finally {
      await hp.close();
      await hubApp.stop();
      hub.close();
    }
    // A hub address off the machine is not fetched from, and the line says so.
    await test('a model hub address the program does not fetch from is told as such', async () => {
      const offRoot = freshHome();
      const off = await startProgram(VOKRA_EXE, offRoot, { HF_ENDPOINT: 'https://hub.example.invalid' });
      const op = await browser.newPage();
      try {
        await op.goto(off.launch.windows.main);
        await op.waitForSelector(`${row} .m-download`);
        await op.click(`${row} .m-download`);
        await until('the line', async () => (await op.textContent(`${row} .m-status`)) === 'Vokra henter ikke modeller fra den adressen. Sjekk HF_ENDPOINT.');
      } finally {
        await op.close();
        await off.stop();
      }
    });
    await test('the technical detail of a failure is in the log, not on the page', async () => {
      const log = fs.readFileSync(path.join(hubApp.dataDir, 'logs', 'orvik.log'), 'utf8');
      ok(/Model download failed for nb-whisper-small-q5_0: .*404/.test(log), 'no 404 in the log');
      ok(!shown.includes('404'), 'the status reached the page');
    });
  }

  // The page host: scripted commands and events.
  const hostRoot = freshHome();
  const host = await startProgram(VOKRA_PAGE_HOST, hostRoot);
  const hp = await browser.newPage();
  await hp.goto(host.launch.windows.main);
  await hp.waitForSelector('body[data-ready="1"]');
  await test('scripted answers and events reach the page unchanged', async () => {
    const r = await hp.evaluate(async () => {
      const v = window.__VOKRA__;
      await v.ready();
      const got = new Promise((res) => v.listen('bench-event', ({ payload }) => res(payload)));
      const echo = await v.invoke('echo', { a: [1, 'ø'] });
      const fail = await v.invoke('fail', { text: 'nei' }).catch((e) => e);
      await v.invoke('emit', { event: 'bench-event', payload: { n: 7 } });
      return { echo, fail, event: await got };
    });
    eq(r, { echo: { a: [1, 'ø'] }, fail: 'nei', event: { n: 7 } }, 'answers');
  });

  // A view drawn again by one of its events while the user is in it keeps
  // the focus on the control the user was on.
  await test('a view\'s event that draws it again leaves the focus on the control it was on', async () => {
    const emitHere = (event, payload) => hp.evaluate(([e, p]) => window.__VOKRA__.invoke('emit', { event: e, payload: p }), [event, payload]);
    const update = { versjon: '1.0.0', tilstand: 'ingen', aktiv: true, laast: false };
    const lost = [];
    for (const { view, control, event, payload, first } of [
      { view: 'sky', control: '#sky-bryter', event: 'settings-changed', payload: { setting: 'sky' } },
      { view: 'konto', control: '#konto-google', event: 'sorvi-konto-endret', payload: null },
      { view: 'notater', control: '#notes-new', event: 'sorvi-notater', payload: null },
      { view: 'moter', control: '#moter-mapper [data-folder=""]', event: 'sorvi-mapper', payload: [] },
      { view: 'hjelp', control: '#oppdatering-sjekk', event: 'sorvi-oppdatering', payload: update, first: update },
    ]) {
      await hp.evaluate((r) => { location.hash = r; }, '#/' + view);
      await hp.waitForSelector(`body[data-view="${view}"]`);
      if (first) await emitHere(event, first);
      await hp.waitForSelector(control);
      // After the mount, which gives the view's heading the focus.
      await until(`${view} mounted`, async () => (await hp.title()).startsWith(await hp.textContent(`#${view} h2`)));
      await sleep(300);
      await hp.focus(control);
      await hp.$eval(control, (e) => { /** @type {HTMLElement} */ (e).dataset.old = '1'; });
      await emitHere(event, payload);
      await hp.waitForSelector('[data-old]', { state: 'detached' });
      const now = await hp.evaluate((sel) => {
        const a = document.activeElement;
        return a === document.querySelector(sel) ? 'kept' : (a && (a.id || a.tagName)) || '';
      }, control);
      if (now !== 'kept') lost.push(`${view} after ${event}: on ${now}`);
    }
    eq(lost, [], 'the focus lost');
  });

  // The pill's page tells where the pill is drawn, and the window is cut to
  // the area told last. Its first call is answered late here (as a busy
  // connection's is): the area told last is still the pill's own. Levels that
  // come after the take has ended draw nothing on the resting pill.
  await test('the pill tells its area one call at a time, the newest last, and draws levels only while recording', async () => {
    const op = await browser.newPage({ viewport: { width: 400, height: 168 } });
    const answered = [];
    const asked = [];
    let letFirstGo = () => {};
    const firstHeld = new Promise((r) => { letFirstGo = r; });
    await op.route('**/ipc/sorvi_pille_flate', async (route) => {
      const a = route.request().postDataJSON();
      const area = [a.x, a.y, a.w, a.h].join();
      asked.push(area);
      if (asked.length === 1) await firstHeld;
      answered.push(area);
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    await op.route('**/ipc/sorvi_overlay_state', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
    try {
      // The launch file names the pill's window once that is made too.
      let launch = {};
      await until('the pill\'s launch address', () => {
        try { launch = JSON.parse(fs.readFileSync(path.join(hostRoot, 'launch.json'), 'utf8')).windows; } catch { /* being written */ }
        return launch.recording_overlay;
      });
      await op.goto(launch.recording_overlay);
      await op.waitForSelector('body[data-ready="1"]', { state: 'attached' });
      await op.evaluate(() => window.__VOKRA__.ready());
      const send = (event, payload) => hp.evaluate(([e, p]) => window.__VOKRA__.invoke('emit', { event: e, payload: p }), [event, payload]);
      const pillArea = () => op.$eval('#pill', (p) => { const r = p.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(); });
      await send('show-overlay', 'recording');
      await until('the recording pill\'s area asked', () => asked.length === 1);
      await send('mic-level', new Array(16).fill(0.5));
      await until('the level bars', async () => (await op.$$('#levels i')).length === 16);
      await send('show-overlay', 'rest');
      await until('the resting pill', async () => (await op.textContent('#label')) === 'Vokra');
      await send('mic-level', new Array(16).fill(0.5));
      await sleep(300);
      eq(asked.length, 1, 'areas asked while the first call was unanswered');
      eq((await op.$$('#levels i')).length, 0, 'level bars on the resting pill');
      letFirstGo();
      const resting = await pillArea();
      await until('the resting pill\'s area told', () => answered.at(-1) === resting);
      await sleep(300);
      eq(answered.at(-1), resting, 'the area told last');
      eq(asked.length, 2, 'areas asked (the first, then the newest)');
    } finally {
      letFirstGo();
      await op.close();
    }
  });

  // The models view over scripted model commands (the page host has no model
  // manager): a download held open while the test sends its progress events,
  // and the real onboarding command behind a counter. A reload keeps the
  // tab's token.
  const mp = hp;
  const fake = {
    models: [['klein', 'Liten modell', 190, false], ['gross', 'Stor modell', 1536, false], ['brutt', 'Brutt modell', 40, false]]
      .map(([id, name, size_mb, is_downloaded]) => ({ id, name, description: '', filename: id + '.bin', size_mb, is_downloaded,
        is_downloading: false, partial_size: 0 })),
    selected: '', calls: [], onboarding: 0, finishDownload: null,
  };
  const answer = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  await mp.route('**/ipc/*', async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.slice('/ipc/'.length));
    const args = route.request().postDataJSON();
    const model = fake.models.find((m) => args && m.id === args.modelId);
    if (name === 'complete_onboarding') {
      fake.onboarding++;
      return route.continue();
    }
    if (name === 'get_app_settings' && fake.selected) {
      const real = await route.fetch();
      return answer(route, 200, { ...(await real.json()), selected_model: fake.selected });
    }
    if (!['get_available_models', 'download_model', 'set_active_model', 'cancel_download', 'delete_model'].includes(name)) return route.continue();
    fake.calls.push([name, args]);
    if (name === 'get_available_models') return answer(route, 200, fake.models);
    if (name === 'set_active_model') {
      fake.selected = model.id;
      return answer(route, 200, null);
    }
    if (name === 'download_model' && model.id === 'brutt') return answer(route, 400, 'Download failed: HTTP status 404');
    if (name === 'download_model') {
      // A cancelled download resolves as well, without the file.
      model.is_downloaded = await new Promise((r) => { fake.finishDownload = r; });
      fake.finishDownload = null;
      return answer(route, 200, null);
    }
    if (name === 'cancel_download' && fake.finishDownload) fake.finishDownload(false);
    return answer(route, 200, null);
  });
  await mp.reload();
  // The models view on its own finishes the onboarding.
  await mp.evaluate(() => { location.hash = '#/modeller'; });
  await mp.waitForSelector('#modeller #first-run');
  const row = (id) => `#model-list [data-model="${id}"]`;
  const emit = (event, payload) => mp.evaluate(([e, p]) => window.__VOKRA__.invoke('emit', { event: e, payload: p }), [event, payload]);

  await test('the models view lists the models with their size and state', async () => {
    const rows = await mp.$$eval('#model-list [data-model]', (rs) => rs.map((r) => [r.dataset.model,
      r.querySelector('.m-model-name').textContent, r.querySelector('.m-model-size').textContent,
      r.querySelector('.m-model-state').textContent]));
    eq(rows, [['klein', 'Liten modell', '190 MB', 'Ikke lastet ned'], ['gross', 'Stor modell', '1,5 GB', 'Ikke lastet ned'],
      ['brutt', 'Brutt modell', '40 MB', 'Ikke lastet ned']], 'rows');
  });

  await test('a download\'s progress events update its row until it ends', async () => {
    await mp.evaluate(() => window.__VOKRA__.ready());
    await mp.click(`${row('klein')} .m-download`);
    await until('the download call', () => fake.finishDownload !== null);
    const steps = [
      [{ downloaded: 0, total: 0, percentage: 0 }, 'Starter nedlastingen …', '0'],
      [{ downloaded: 99614720, total: 199229440, percentage: 50 }, '50 % (95 av 190 MB)', '50'],
      [{ downloaded: 197132288, total: 199229440, percentage: 98.947 }, '98 % (188 av 190 MB)', '98.947'],
    ];
    for (const [p, text, value] of steps) {
      await emit('model-download-progress', { model_id: 'klein', ...p, bytes_per_sec: null });
      await until('progress ' + text, async () => (await mp.textContent(`${row('klein')} .m-progress-text`)) === text);
      eq(await mp.getAttribute(`${row('klein')} progress`, 'value'), value, 'bar');
    }
    ok(!(await mp.$(`${row('gross')} .m-progress`)), 'another row shows progress');
    await emit('model-verification-started', 'klein');
    await until('verifying', async () => (await mp.textContent(`${row('klein')} .m-progress-text`)) === 'Kontrollerer filen …');
    fake.finishDownload(true);
    await mp.waitForSelector(`${row('klein')}:not(.m-downloading) .m-choose`);
    eq(await mp.textContent(`${row('klein')} .m-model-state`), 'Lastet ned', 'state');
  });

  await test('a cancelled download asks with its id and offers the download again', async () => {
    await mp.click(`${row('gross')} .m-download`);
    await until('the download call', () => fake.finishDownload !== null);
    await emit('model-download-progress', { model_id: 'gross', downloaded: 1, total: 4, percentage: 25, bytes_per_sec: 1 });
    await mp.click(`${row('gross')} .m-cancel-download`);
    await emit('model-download-cancelled', 'gross');
    await mp.waitForSelector(`${row('gross')}:not(.m-downloading) .m-download`);
    eq(fake.calls.filter(([n]) => n === 'cancel_download'), [['cancel_download', { modelId: 'gross' }]], 'cancel');
    await until('the cancel note', async () => (await mp.textContent(`${row('gross')} .m-status`)) === 'Nedlastingen ble avbrutt');
  });

  await test('a refused download shows the command\'s text on its row', async () => {
    await mp.click(`${row('brutt')} .m-download`);
    await mp.waitForSelector(`${row('brutt')} .m-status.m-error`);
    eq(await mp.textContent(`${row('brutt')} .m-status`), 'Download failed: HTTP status 404', 'shown');
    ok(await mp.$(`${row('brutt')} .m-retry`), 'no way to try again');
  });

  // The event stream is not ordered with the answers: progress a download
  // sent before its command answered can reach the page after the answer.
  // Such an event shows the download running no more, neither as it comes
  // nor once the row is drawn again.
  await test('progress that comes after a download\'s answer leaves the row as the answer left it', async () => {
    const ends = [
      { id: 'brutt', how: 'refused', press: '.m-retry', end: async () => {}, offers: '.m-retry' },
      { id: 'gross', how: 'cancelled', press: '.m-download', offers: '.m-download', end: async () => {
        await until('the download call', () => fake.finishDownload !== null);
        await mp.click(`${row('gross')} .m-cancel-download`);
      } },
    ];
    for (const { id, how, press, end, offers } of ends) {
      await mp.click(`${row(id)} ${press}`);
      await end();
      await mp.waitForSelector(`${row(id)}:not(.m-downloading) ${offers}`);
      const shown = () => mp.$$eval(`${row(id)} :is(.m-progress, button)`, (es) => es.map((e) => e.className).join(', '));
      const before = await shown();
      for (const [event, payload] of [
        ['model-download-progress', { model_id: id, downloaded: 3, total: 4, percentage: 75, bytes_per_sec: 1 }],
        ['model-verification-started', id],
      ]) {
        // Read as the view's own listener has taken the event in.
        const asItCame = await mp.evaluate(([e, p, r]) => new Promise((resolve) => {
          const off = window.__VOKRA__.listen(e, () => {
            off();
            resolve([...document.querySelectorAll(`${r} :is(.m-progress, button)`)].map((x) => x.className).join(', '));
          });
          window.__VOKRA__.invoke('emit', { event: e, payload: p });
        }), [event, payload, row(id)]);
        eq(asItCame, before, `the ${how} row as ${event} came`);
        await sleep(300);
        eq(await shown(), before, `the ${how} row drawn again after ${event}`);
      }
    }
  });

  // Every redraw of the list (a press, a progress event, the window coming
  // back to the front) keeps the keyboard on the control it was on, or on
  // the one that stands in its place.
  await test('the models view keeps the keyboard\'s place across its redraws, by keyboard alone', async () => {
    const focused = () => mp.evaluate(() => {
      const a = /** @type {HTMLElement} */ (document.activeElement);
      const row = a && a.closest('[data-model]');
      return `${row ? /** @type {HTMLElement} */ (row).dataset.model : '-'} ${a ? a.textContent : ''}`;
    });
    const back = () => mp.evaluate(() => { window.dispatchEvent(new Event('blur')); window.dispatchEvent(new Event('focus')); });
    const drawn = async (why) => {
      const before = fake.calls.filter(([n]) => n === 'get_available_models').length;
      await why();
      await until('the list read again', () => fake.calls.filter(([n]) => n === 'get_available_models').length > before);
      await sleep(200);
    };
    await mp.focus(`${row('gross')} .m-download`);
    await drawn(back);
    eq(await focused(), 'gross Last ned', 'the focus after the window came back');
    await mp.keyboard.press('Enter');
    await until('the download call', () => fake.finishDownload !== null);
    eq(await focused(), 'gross Avbryt', 'the focus after Enter on «Last ned»');
    for (const percentage of [10, 20, 30]) {
      await emit('model-download-progress', { model_id: 'gross', downloaded: percentage, total: 100, percentage, bytes_per_sec: 1 });
      await until('progress ' + percentage, async () => (await mp.textContent(`${row('gross')} .m-progress-text`)).startsWith(percentage + ' %'));
      eq(await focused(), 'gross Avbryt', 'the focus after a progress event');
    }
    await drawn(back);
    eq(await focused(), 'gross Avbryt', 'the focus after the window came back while it downloads');
    await mp.keyboard.press('Enter');
    await until('the cancel', () => fake.calls.some(([n, a]) => n === 'cancel_download' && a.modelId === 'gross' && fake.finishDownload === null));
    await emit('model-download-cancelled', 'gross');
    await mp.waitForSelector(`${row('gross')}:not(.m-downloading) .m-download`);
    eq(await focused(), 'gross Last ned', 'the focus after the cancel');
    // «Slett» asks in its place with the focus on «Ikke slett»: Enter there
    // and Escape keep the model, and give the focus back to «Slett».
    fake.calls = [];
    for (const answer of ['Enter', 'Escape']) {
      await mp.focus(`${row('klein')} .m-delete`);
      await mp.keyboard.press('Enter');
      await mp.waitForSelector(`${row('klein')} .m-keep`);
      eq(await focused(), 'klein Ikke slett', `the focus on the question (${answer})`);
      await drawn(back);
      eq(await focused(), 'klein Ikke slett', `the focus on the question after a redraw (${answer})`);
      await mp.keyboard.press(answer);
      await mp.waitForSelector(`${row('klein')} .m-keep`, { state: 'detached' });
      eq(await focused(), 'klein Slett', `the focus after ${answer}`);
    }
    eq(fake.calls.filter(([n]) => n === 'delete_model'), [], 'deleted');
  });

  await test('choosing a model sets it active and finishes the onboarding once', async () => {
    eq(fake.onboarding, 0, 'finished before a choice');
    fake.calls = [];
    await mp.click(`${row('klein')} .m-choose`);
    await mp.waitForSelector('#onboarding-status.m-ok');
    await mp.waitForSelector(`${row('klein')}.m-active .m-badge`);
    eq(fake.calls.filter(([n]) => n === 'set_active_model'), [['set_active_model', { modelId: 'klein' }]], 'choice');
    eq(fake.onboarding, 1, 'onboarding calls');
    const settings = await mp.evaluate(() => window.__VOKRA__.invoke('get_app_settings', {}));
    eq(settings.onboarding_completed, true, 'stored');
    ok(!(await mp.$('#first-run')), 'still the first-run note');
    ok(!(await mp.$(`${row('klein')} .m-choose`)), 'the active model offers a choice');
    // A later choice is only a choice.
    fake.models[1].is_downloaded = true;
    await emit('models-updated', null);
    await mp.click(`${row('gross')} .m-choose`);
    await mp.waitForSelector(`${row('gross')}.m-active`);
    eq(fake.calls.filter(([n]) => n === 'set_active_model').map(([, a]) => a.modelId), ['klein', 'gross'], 'choices');
    eq(fake.onboarding, 1, 'onboarding calls after a second choice');
  });
  await mp.close();
  await host.stop();

  // The shortcut section, on a private X display: a combination pressed
  // with XTest is recorded through the key listener and saved.
  const x = await startXvfb();
  if (!x) {
    noteSkip('the shortcut section', 'Xvfb is missing');
  } else {
    await test('the display\'s session bus starts only the services of the suite\'s own programs', async () => {
      ok(x.bus.startsWith('unix:') && !x.bus.includes('nonexistent'), `the display has a bus: ${x.bus}`);
      const r = spawnSync('dbus-send', [`--bus=${x.bus}`, '--print-reply=literal', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.ListActivatableNames'], { encoding: 'utf8' });
      eq(r.status, 0, `dbus-send: ${r.stderr}`);
      const names = r.stdout.split(/\s+/).filter((n) => n && n !== 'array' && n !== '[' && n !== ']');
      ok(names.includes('org.freedesktop.DBus'), `the bus answered: ${r.stdout}`);
      eq(names.filter((n) => n !== 'org.freedesktop.DBus' && !x.busServices.includes(n)), [], 'services of programs the suite does not install');
    });
    const keyRoot = freshHome();
    const kh = await startProgram(VOKRA_PAGE_HOST, keyRoot, { DISPLAY: x.display });
    const kp = await browser.newPage();
    try {
      await kp.goto(kh.launch.windows.main);
      // A fresh install opens on the onboarding.
      await kp.waitForSelector('#kom-i-gang');
      const kinvoke = (cmd, args) => kp.evaluate(([c, a]) => window.__VOKRA__.invoke(c, a).then(
        (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);

      await test('the first run\'s key test knows the default right Ctrl pressed with XTest', async () => {
        await kp.click('#oppstart-hopp');
        await kp.waitForSelector('#oppstart-steg[data-steg="key"]');
        await kp.click('#oppstart-tast-test');
        await kp.waitForSelector('#oppstart-tast-status:text-is("Trykk dikteringstasten nå …")');
        // The recording listener is up once another key is heard and named.
        await until('the recording', async () => {
          await xkeys(x.display, 'a');
          return (await kp.textContent('#oppstart-tast-status')).startsWith('Det var A.');
        });
        await xkeys(x.display, 'Control_R');
        await kp.waitForSelector('#oppstart-tast-status.m-ok', { timeout: 10000 });
        eq(await kp.textContent('#oppstart-tast-status'), 'Riktig! Vokra kjenner igjen tasten.', 'line');
      });

      await kp.evaluate(() => { location.hash = '#/innstillinger'; });
      await kp.waitForSelector('#snarveier [data-binding="transcribe"]');
      const keysOf = (id) => kp.textContent(`#binding-${id} .m-keys .m-keys-text`);
      const stored = () => JSON.parse(fs.readFileSync(path.join(kh.dataDir, 'settings_store.json'), 'utf8'));

      await test('the shortcut section lists the bindings in order, with the Linux dictation key', async () => {
        const ids = await kp.$$eval('#snarveier [data-binding]', (rows) => rows.map((r) => r.dataset.binding));
        eq(ids, ['transcribe', 'transcribe_with_post_process', 'cancel'], 'rows');
        eq(await keysOf('transcribe'), 'Høyre Ctrl', 'dictation key');
        eq(await keysOf('cancel'), 'Esc', 'cancel key');
        ok(!(await kp.$('#fn-hint')), 'fn hint without fn');
      });

      await test('a combination pressed with XTest is recorded and saved', async () => {
        await kp.click('#binding-transcribe .m-record');
        await kp.waitForSelector('#binding-transcribe.m-recording');
        await xkeys(x.display, 'ctrl+shift+space');
        await kp.waitForSelector('#binding-transcribe .m-status.m-ok');
        eq(await kp.textContent('#binding-transcribe .m-status'), 'Lagret: Venstre Ctrl + Venstre Shift + Mellomrom', 'status');
        eq(await keysOf('transcribe'), 'Venstre Ctrl + Venstre Shift + Mellomrom', 'shown');
        const back = await kinvoke('get_app_settings', {});
        eq(back.ok.bindings.transcribe.current_binding, 'ctrl_left+shift_left+space', 'read back');
        await until('on disk', () => stored().settings.bindings.transcribe.current_binding === 'ctrl_left+shift_left+space');
        // The recording ended: the bindings are back on the key hook, and
        // a second start is not refused as "Already recording".
        eq(await kinvoke('start_orvik_keys_recording', { bindingId: 'cancel' }), { ok: null }, 'a new recording');
        eq(await kinvoke('stop_orvik_keys_recording', {}), { ok: null }, 'stopped');
      });

      await test('a right Ctrl pressed with XTest is recorded with its side', async () => {
        const before = stored().settings.bindings.transcribe.current_binding;
        await kp.click('#binding-transcribe .m-record');
        await kp.waitForSelector('#binding-transcribe.m-recording');
        await xkeys(x.display, 'Control_R');
        await kp.waitForSelector('#binding-transcribe .m-status.m-ok');
        eq(await keysOf('transcribe'), 'Høyre Ctrl', 'shown');
        await until('on disk', () => stored().settings.bindings.transcribe.current_binding === 'ctrl_right');
        eq((await kinvoke('change_binding', { id: 'transcribe', binding: before })).ok.success, true, 'put back');
      });

      await test('the row of Space\'s lock names the dictation key as soon as it changes, and goes with a key that is no modifier', async () => {
        const lock = '#settings-diktering > .s-row[data-setting="sorvi.gesture.fn_space_lock"]';
        const label = () => kp.$eval(`${lock} .s-label`, (n) => n.textContent).catch(() => null);
        const before = (await kinvoke('get_app_settings', {})).ok.bindings.transcribe.current_binding;
        eq(await label(), 'Høyre Ctrl + Mellomrom låser opptaket på', 'before');
        for (const [keys, want] of /** @type {const} */ ([['Shift_R', 'Høyre Shift + Mellomrom låser opptaket på'], ['ctrl+shift+space', null]])) {
          await kp.click('#binding-transcribe .m-record');
          await kp.waitForSelector('#binding-transcribe.m-recording');
          await xkeys(x.display, keys);
          await kp.waitForSelector('#binding-transcribe .m-status.m-ok');
          await until(`the lock row after ${keys}`, async () => (await label()) === want);
        }
        await kp.click('#binding-transcribe .m-reset');
        await until('the lock row after the reset', async () => (await label()) === 'Høyre Ctrl + Mellomrom låser opptaket på');
        await until('reset on disk', () => stored().settings.bindings.transcribe.current_binding === 'ctrl_right');
        eq((await kinvoke('change_binding', { id: 'transcribe', binding: before })).ok.success, true, 'put back');
      });

      await test('a cancelled recording keeps the binding; reset puts the default back', async () => {
        await kp.click('#binding-cancel .m-record');
        await kp.waitForSelector('#binding-cancel.m-recording');
        await kp.click('#binding-cancel .m-cancel');
        await kp.waitForSelector('#binding-cancel:not(.m-recording)');
        eq(await keysOf('cancel'), 'Esc', 'kept');
        await kp.click('#binding-transcribe .m-reset');
        await kp.waitForSelector('#binding-transcribe .m-status.m-ok');
        eq(await keysOf('transcribe'), 'Høyre Ctrl', 'default');
        await until('reset on disk', () => stored().settings.bindings.transcribe.current_binding === 'ctrl_right');
      });

      await test('a combination another action already uses is refused with a line, and both bindings stay', async () => {
        await kp.click('#binding-transcribe .m-record');
        await kp.waitForSelector('#binding-transcribe.m-recording');
        await xkeys(x.display, 'Escape');
        await kp.waitForSelector('#binding-transcribe .m-status.m-error');
        eq(await kp.textContent('#binding-transcribe .m-status'), 'Esc brukes allerede av «Avbryt». Velg en annen kombinasjon.', 'line');
        eq(await keysOf('transcribe'), 'Høyre Ctrl', 'kept');
        eq(await keysOf('cancel'), 'Esc', 'the other kept');
        eq(stored().settings.bindings.transcribe.current_binding, 'ctrl_right', 'on disk');
      });

      await test('fn as the dictation key shows the hint', async () => {
        eq((await kinvoke('change_binding', { id: 'transcribe', binding: 'fn' })).ok.success, true, 'fn taken');
        await kp.reload();
        await kp.waitForSelector('#snarveier [data-binding="transcribe"]');
        eq(await keysOf('transcribe'), 'Fn', 'shown');
        ok(await kp.$('#fn-hint'), 'no fn hint');
        eq((await kinvoke('sorvi_fn_key_status', {})).ok.needs_hint, true, 'status');
      });
      await test('a recording the key layer refuses says why in the window\'s language, and the binding stays', async () => {
        // The global-shortcut service records nothing itself.
        ok((await kinvoke('change_keyboard_implementation_setting', { implementation: 'shell_shortcuts' })).ok.success, 'switched');
        await kp.reload();
        await kp.waitForSelector('#snarveier [data-binding="cancel"]');
        await kp.click('#binding-cancel .m-record');
        await kp.waitForSelector('#binding-cancel .m-status.m-error');
        eq(await kp.textContent('#binding-cancel .m-status'),
          'Tastene tas bare opp av Vokras egen tastelytter. Velg den under «Hvordan tastene leses» for å endre tastene her.', 'refusal');
        ok(await kp.$('#settings-diktering .s-row[data-setting="keyboard_implementation"]'), 'the row it names');
        await until('the refusal in the log', () => kh.output().includes("The keys for 'cancel' are not recorded: orvik-keys is not the active keyboard implementation"));
        ok(!(await kp.$('#binding-cancel.m-recording')), 'still recording');
        eq(await keysOf('cancel'), 'Esc', 'kept');
      });
    } finally {
      await kp.close();
      await kh.stop();
      await x.stop();
    }
  }

  {
    // A Wayland session whose desktop offers no global-shortcuts portal:
    // the program hears no key, and the settings say so.
    const wh = await startProgram(VOKRA_EXE, freshHome(), { WAYLAND_DISPLAY: 'wayland-vokra-none', XDG_SESSION_TYPE: 'wayland' });
    const wp = await browser.newPage();
    try {
      await wp.goto(wh.launch.windows.main);
      await wp.waitForSelector('body[data-ready="1"]');
      const winvoke = (cmd, args) => wp.evaluate(([c, a]) => window.__VOKRA__.invoke(c, a).then(
        (v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);
      await test('without the shortcuts portal the settings give the command to bind in the desktop, in the window\'s language', async () => {
        const heard = (await winvoke('sorvi_shortcut_source', {})).ok;
        eq([heard.source, heard.command, heard.cancel_command, heard.desktop_keys], ['unheard', 'vokra --toggle-transcription', 'vokra --cancel', {}], 'source');
        for (const [language, starts, copy, copied] of [
          ['nb', 'Skrivebordet ditt gir ikke Vokra tastene', 'Kopier kommandoen', 'Kopiert.'],
          ['en', 'Your desktop does not give Vokra the keys', 'Copy the command', 'Copied.']]) {
          ok((await winvoke('change_app_language_setting', { language })).ok !== undefined, 'language');
          await wp.evaluate(() => { location.hash = '#/innstillinger'; });
          await wp.reload();
          await wp.waitForSelector('#snarveier #shortcuts-unheard');
          const note = await wp.textContent('#shortcuts-unheard .m-banner');
          ok(note.startsWith(starts), `note (${language}): ${note}`);
          eq(await wp.textContent('#toggle-command'), 'vokra --toggle-transcription', 'command');
          // Nothing offers to record a key the program cannot hear.
          eq(await wp.$$eval('#snarveier .m-record', (b) => b.length), 0, 'record buttons');
          eq(await wp.textContent('#copy-toggle-command'), copy, 'copy button');
          await wp.click('#copy-toggle-command');
          await wp.waitForSelector('#shortcuts-unheard .m-status.m-ok, #shortcuts-unheard .m-status.m-error');
          eq(await wp.textContent('#shortcuts-unheard .m-status'), copied, 'copied');
          eq(await wp.textContent('#cancel-command'), 'vokra --cancel', 'cancel command');
          eq(await wp.textContent('#copy-cancel-command'), copy, 'cancel copy button');
          // Only what works without a key: the command toggles, so no
          // hold or double-press, and no choice of how keys are read.
          eq(await wp.$$eval('select#set-shortcut-activation', (e) => e.length), 0, 'no activation choice');
          ok((await wp.textContent('output#set-shortcut-activation')).length > 0, 'the activation told');
          for (const setting of ['keyboard_implementation', 'hold_threshold_ms', 'double_tap_window_ms'])
            eq(await wp.$$eval(`#innstillinger .s-row[data-setting="${setting}"]`, (e) => e.length), 0, setting);
          // The dictation view names the commands, not keys.
          await wp.evaluate(() => { location.hash = '#/diktering'; });
          await wp.waitForSelector('.d-keys code.d-command');
          eq(await wp.$$eval('.d-keys code.d-command', (e) => e.map((c) => c.textContent)),
            ['vokra --toggle-transcription', 'vokra --cancel'], 'the dictation view\'s commands');
        }
      });
    } finally {
      await wp.close();
      await wh.stop();
    }
  }
} finally {
  await browser.close();
}
finish();
