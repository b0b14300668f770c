// The words a user reads, in chromium against the real vokra (no sound
// server, no network): what each line says happened, in the window's
// language. History rows say when polish was skipped and why.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { eq, finish, launchChromium, openPage, seedHistory, startVokra, storedSettings, test, until, ok } from './harness.mjs';

const browser = await launchChromium();
const root = await seedHistory(6);
const data = path.join(root, 'home/.local/share/no.vokra.desktop');
// The newest row: its polish skipped for time; the one before it partly
// polished, the rest failed.
const sql = `UPDATE transcription_history SET polish_skipped = 'too_slow' WHERE id = (SELECT max(id) FROM transcription_history);
UPDATE transcription_history SET polish_skipped = 'failed_partly' WHERE id = (SELECT max(id) - 1 FROM transcription_history);`;
const updated = spawnSync('sqlite3', [path.join(data, 'history.db')], { input: sql, encoding: 'utf8' });
if (updated.status !== 0) throw new Error('sqlite3: ' + updated.stderr);

const app = await startVokra({ root });
const page = await openPage(browser, app);
const go = async (route) => {
  await page.evaluate((r) => { location.hash = r; }, route);
  await page.waitForSelector(`body[data-view="${route.split('/')[1]}"]`);
};
/** @param {'nb' | 'en'} lang */
const language = async (lang) => {
  ok((await page.invoke('change_app_language_setting', { language: lang })).err === undefined, 'language ' + lang);
  await until('the language on disk', () => storedSettings(data).app_language === lang);
  // A view is drawn again in the new language when it is opened again.
  await go('#/hjelp');
};
const newest = '#history-list .h-row[data-index="0"]';

try {
  for (const [lang, skipped, partly] of /** @type {const} */ ([
    ['nb', 'ikke finpusset: tok for lang tid', 'delvis finpusset: resten feilet'],
    ['en', 'not polished: took too long', 'partly polished: the rest failed'],
  ])) {
    await test(`History rows say when polish was skipped and why (${lang})`, async () => {
      await language(lang);
      await go('#/historikk');
      await page.waitForSelector(`${newest} .h-polish-skipped`, { timeout: 20000 });
      eq(await page.textContent(`${newest} .h-polish-skipped`), skipped, 'the newest row');
      eq(await page.textContent('#history-list .h-row[data-index="1"] .h-polish-skipped'), partly, 'the row before it');
      eq(await page.$$eval('#history-list .h-row[data-index="2"] .h-polish-skipped', (n) => n.length), 0, 'a polished row');
    });
  }
  await test('no page errors', async () => { eq(page.errors, [], 'errors'); });
} finally {
  await page.close();
  await app.stop();
  await browser.close();
}
finish();
