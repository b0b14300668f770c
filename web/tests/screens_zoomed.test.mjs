// The main window zoomed and small, in the real WebKitGTK window under Xvfb
// with an XSETTINGS manager (the desktop's text scaling as GTK reads it):
// Ctrl+plus, Ctrl+minus, Ctrl+0 and the View menu's item zoom the window in
// steps and keep the zoom in the settings, the desktop's text scaling comes
// on top of it as it changes, and the zoom is kept across starts. The
// zoom is read off the screen: the navigation's border stands at 190 CSS
// pixels. Every view of the View menu is kept as a screenshot at 200 %, in
// an 800×600 window, and in that window at 200 % (large text on a small
// screen), in Norwegian and in English, the navigation's list opened from
// its button where it is folded; there the meeting list, the
// settings' polish group and the whole of Dictation, History, the word
// lists and the models are kept too, reached with the keyboard. Then a
// 1366×768 window at 150 % (910 CSS pixels wide, just above the views'
// 900 px break). With VOKRA_SCREENS_MORE=1 (by hand: long) also 175 %,
// 250 % and 300 %, the desktop's text scaling of 1.5, and an 800×600
// window at 250 % and 300 %, and each view at every size walked to its end
// a page at a time.
import fs from 'node:fs';
import path from 'node:path';
import { screenRun, MENUS_BEFORE_VIEW, VIEWS, grabPixels, mainWindow, navBorder, openView, pageErrors, resizeWindow, shoot, title, untilStill } from './desktop_window.mjs';
import { dataDirOf, eq, finish, freshHome, ok, seedHistory, sleep, spawn, sqlite, startVokra, stopChild, storedSettings, test, until,
  xdotool, xkeys } from './harness.mjs';
import { seedReturningUser } from './meeting_fixtures.mjs';

// Wide enough for a 1366×768 window.
const SCREEN = { width: 1400, height: 800 };
const { x, shots } = await screenRun(SCREEN);

// The desktop's settings daemon: GNOME's text scaling reaches GTK as Xft/DPI
// (96 at 100 %); a new value is read again on SIGHUP.
const xsettingsConf = path.join(freshHome('vokra-xsettings-'), 'xsettingsd.conf');
const setDpi = (dpi) => fs.writeFileSync(xsettingsConf, `Xft/DPI ${Math.round(dpi * 1024)}\n`);
setDpi(96);
const xsettings = spawn('xsettingsd', ['-c', xsettingsConf], { env: { ...process.env, DISPLAY: x.display }, stdio: 'ignore' });
const haveXsettings = await new Promise((resolve) => {
  xsettings.once('error', () => resolve(false));
  setTimeout(() => resolve(xsettings.exitCode === null), 500);
});

// A returning user with a dozen dictations in the history, the newest as a
// busy machine leaves it: not pasted, not polished (two badges), written by
// a model with a long name.
const root = await seedHistory(12, freshHome('vokra-screens-zoomed-'));
{
  const marked = sqlite(path.join(dataDirOf(root), 'history.db'), `UPDATE transcription_history SET polish_skipped = 'not_ready',
    paste_result = 'on_clipboard', model = 'NbAiLab/nb-whisper-large-distil-turbo-beta-with-a-long-repository-name-q5_0'
    WHERE rowid = (SELECT max(rowid) FROM transcription_history);`);
  if (marked.status !== 0) throw new Error('sqlite3: ' + marked.stderr);
}
const zoomOf = (app) => (storedSettings(app.dataDir).sorvi?.vindu?.zoom ?? 1);
const stored = (app, want) => until(`the zoom ${want} stored`, () => zoomOf(app) === want, 10000);
// The navigation's border where the zoom (times the text scaling) puts it.
const borderAt = async (id, factor) => {
  const want = Math.round(190 * factor) - 1;
  let at = -2;
  await until(`the border at ${want}`, async () => Math.abs((at = navBorder(await grabPixels(x.display, id))) - want) <= 2, 10000)
    .catch(() => { throw new Error(`the navigation's border at ${at}, not ${want} (zoom ${factor})`); });
};
const resize = (id, w, h) => resizeWindow(x.display, id, w, h);
// Below the fold, as the keyboard reaches it from the view's heading: the
// meeting list at the view's end, and the settings' group «Finpuss og
// leverandører» from its link (the sixth), a page at a time down to its
// provider's model. The views in WHOLE are kept a page at a time, with Page
// Down, to their end (where the picture stops changing).
const FURTHER = {
  moter: [['list', ['End']]],
  innstillinger: [['finpuss', [...Array(6).fill('Tab'), 'Return']], ...[2, 3, 4, 5, 6].map((n) => [`finpuss-${n}`, ['Page_Down']])],
};
const WHOLE = new Set(['diktering', 'historikk', 'ordlister', 'modeller']);
// By hand (VOKRA_SCREENS_MORE=1) every view is walked to its end, at every size.
const MORE = process.env.VOKRA_SCREENS_MORE === '1';
const ALL = new Set(VIEWS.map((v) => v.id));
// By hand: only the sizes named (VOKRA_SCREENS_ONLY=text-150,800x600-300).
const ONLY = process.env.VOKRA_SCREENS_ONLY ? process.env.VOKRA_SCREENS_ONLY.split(',') : null;
const shootViews = async (id, lang, form, { further = false, whole = MORE ? ALL : further ? WHOLE : new Set(), mostPages = MORE ? 150 : 20 } = {}) => {
  if (ONLY && !ONLY.includes(form)) return;
  for (const [i, v] of VIEWS.entries()) {
    await test(`${v[lang]} (${lang}) at ${form} opens from the View menu and is kept as a screenshot`, async () => {
      const file = (part) => path.join(shots, `${lang}-${form}-${String(i + 1).padStart(2, '0')}-${v.id}${part}.png`);
      await openView(x.display, id, i, `${v[lang]} – Vokra`);
      await untilStill(x.display, id);
      await shoot(x.display, id, file(''));
      // The navigation folded into its button above the view (no border at
      // the side): from the view's heading Shift+Tab reaches the button,
      // Return opens its list over the view, Escape closes it.
      if (i === 0 && navBorder(await grabPixels(x.display, id)) === -1) {
        const closed = (await grabPixels(x.display, id)).rgb;
        await xkeys(x.display, 'shift+Tab', 'Return');
        await untilStill(x.display, id);
        ok(Buffer.compare(closed, (await grabPixels(x.display, id)).rgb) !== 0, 'the list opened');
        await shoot(x.display, id, file('-nav'));
        await xkeys(x.display, 'Escape');
        await untilStill(x.display, id);
      }
      for (const [part, keys] of further ? FURTHER[v.id] || [] : []) {
        await xkeys(x.display, ...keys);
        await sleep(600);
        await shoot(x.display, id, file('-' + part));
      }
      if (!whole.has(v.id)) return;
      let last = (await grabPixels(x.display, id)).rgb;
      for (let page = 2; page <= mostPages; page++) {
        await xkeys(x.display, 'Page_Down');
        await sleep(500);
        const now = (await grabPixels(x.display, id)).rgb;
        if (Buffer.compare(last, now) === 0) return;
        last = now;
        await shoot(x.display, id, file('-page-' + page));
      }
      throw new Error(`no end after ${mostPages} pages`);
    });
  }
};
const started = async (lang) => {
  seedReturningUser(root, lang);
  const app = await startVokra({ root, display: x.display, model: 'planted-whisper', env: { SPDLOG_LEVEL: 'info' } });
  const id = await mainWindow(x.display);
  await until('a view in the window', async () => / – Vokra$/.test(await title(x.display, id)), 60000);
  await xdotool(x.display, 'mousemove', String(SCREEN.width - 1), String(SCREEN.height - 1)).catch(() => {});
  return { app, id };
};
// The window at `zoom` with the keys: Ctrl+0, then Ctrl+plus a step at a time.
const STEPS = [1.1, 1.25, 1.5, 1.75, 2, 2.5, 3];
const zoomTo = async (app, id, zoom) => {
  await xdotool(x.display, 'windowfocus', '--sync', id).catch(() => {});
  await xkeys(x.display, 'ctrl+0');
  await stored(app, 1);
  for (const step of STEPS.filter((z) => z <= zoom)) {
    await xkeys(x.display, 'ctrl+plus');
    await stored(app, step);
  }
};
// The sizes beyond 200 % and 800×600: a window, its zoom and the desktop's text scaling.
const FORMS = [
  { form: '1366x768-150', w: 1366, h: 768, zoom: 1.5 },
  // The shortest window with the navigation at the side: its last link whole.
  { form: '1280x720-150', w: 1280, h: 720, zoom: 1.5 },
  ...(MORE ? [
    { form: '175', w: 1100, h: 720, zoom: 1.75 }, { form: '250', w: 1100, h: 720, zoom: 2.5 }, { form: '300', w: 1100, h: 720, zoom: 3 },
    { form: 'text-150', w: 1100, h: 720, zoom: 1, dpi: 144 }, { form: '800x600-250', w: 800, h: 600, zoom: 2.5 },
    { form: '800x600-300', w: 800, h: 600, zoom: 3 },
  ] : []),
];
const walkForms = async (app, id, lang) => {
  for (const f of FORMS) {
    if (ONLY && !ONLY.includes(f.form)) continue;
    await test(`the window at ${f.form} (${lang})`, async () => {
      // A window as wide as the screen all on it.
      await xdotool(x.display, 'windowmove', '--sync', id, '0', '0').catch(() => {});
      await resize(id, f.w, f.h);
      await zoomTo(app, id, f.zoom);
      if (f.dpi) {
        ok(haveXsettings, 'xsettingsd runs');
        setDpi(f.dpi);
        xsettings.kill('SIGHUP');
        // The navigation's border leaves its place at 190 pixels.
        await until('the text scaling applied', async () => Math.abs(navBorder(await grabPixels(x.display, id)) - 189) > 2, 10000);
      }
    });
    try {
      await shootViews(id, lang, f.form);
    } finally {
      if (f.dpi) {
        setDpi(96);
        xsettings.kill('SIGHUP');
      }
    }
  }
  await resize(id, 1100, 720);
};

// The run is in two halves, each a test of its own that can run beside the
// other: `nb` (the zoom's keys, menu items and text scaling, the Norwegian
// views, the zoom kept across starts) and `en` (the English views).
const half = process.argv[2] ?? 'nb';
if (!['nb', 'en'].includes(half)) throw new Error(`no half «${half}»: nb or en`);
// The zoom is read off the navigation's border: a view walked to its end
// can show a section's side as long as that border, so the zoom's checks
// look at the settings' top, as a walk of first screens leaves the window.
const settingsTop = async (id, lang) => {
  if (!MORE) return;
  const i = VIEWS.length - 1;
  await openView(x.display, id, i, `${VIEWS[i][lang]} – Vokra`);
  await xkeys(x.display, 'Home');
  await untilStill(x.display, id);
};
const fivePresses = async (app, id, lang) => {
  await settingsTop(id, lang);
  await test('five presses of Ctrl+plus reach 200 %, where the navigation goes above the view', async () => {
    for (let i = 0; i < 5; i++) await xkeys(x.display, 'ctrl+plus');
    await stored(app, 2);
    await until('no border at the side', async () => navBorder(await grabPixels(x.display, id)) === -1, 10000);
  });
};
const ctrl0 = async (app, id, lang) => {
  await settingsTop(id, lang);
  await test('Ctrl+0 draws the window at its own size again', async () => {
    await xkeys(x.display, 'ctrl+0');
    await stored(app, 1);
    await borderAt(id, 1);
  });
};

try {
  if (half === 'nb') {
    const { app, id } = await started('nb');
    try {
      await test('Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the window in steps, each kept in the settings', async () => {
        await borderAt(id, 1);
        for (const [key, zoom] of [['ctrl+plus', 1.1], ['ctrl+plus', 1.25], ['ctrl+minus', 1.1], ['ctrl+0', 1], ['ctrl+minus', 0.9], ['ctrl+0', 1]]) {
          await xdotool(x.display, 'windowfocus', '--sync', id).catch(() => {});
          await xkeys(x.display, key);
          await stored(app, zoom);
          await borderAt(id, zoom);
        }
        // The keypad's keys and Ctrl+= (the key of "+" without Shift) do the same.
        await xkeys(x.display, 'ctrl+KP_Add');
        await stored(app, 1.1);
        await xkeys(x.display, 'ctrl+equal');
        await stored(app, 1.25);
        await xkeys(x.display, 'ctrl+KP_Subtract');
        await stored(app, 1.1);
        await xkeys(x.display, 'ctrl+KP_0');
        await stored(app, 1);
        await borderAt(id, 1);
      });

      await test("the View menu's «Zoom inn» and «Faktisk størrelse» zoom the window", async () => {
        // Its zoom items follow the views and a separator, which the arrow keys pass over.
        const zoomIn = VIEWS.length, actual = VIEWS.length + 2;
        for (const [index, zoom] of [[zoomIn, 1.1], [actual, 1]]) {
          await xdotool(x.display, 'windowfocus', '--sync', id).catch(() => {});
          await xkeys(x.display, 'F10');
          await sleep(300);
          for (let i = 0; i < MENUS_BEFORE_VIEW; i++) await xkeys(x.display, 'Right');
          await sleep(200);
          await xkeys(x.display, ...Array(index + 1).fill('Down'));
          await sleep(200);
          await xkeys(x.display, 'Return');
          await stored(app, zoom);
          await borderAt(id, zoom);
        }
      });

      await test("the desktop's text scaling comes on top of the zoom as it changes", async () => {
        ok(haveXsettings, 'xsettingsd runs');
        try {
          setDpi(120);
          xsettings.kill('SIGHUP');
          await borderAt(id, 1.25);
          await xkeys(x.display, 'ctrl+plus');
          await stored(app, 1.1);
          await borderAt(id, 1.25 * 1.1);
          await xkeys(x.display, 'ctrl+0');
          await stored(app, 1);
          await borderAt(id, 1.25);
        } finally {
          setDpi(96);
          xsettings.kill('SIGHUP');
        }
        await borderAt(id, 1);
      });

      // The smallest window a tiling window manager gives beside another.
      await resize(id, 800, 600);
      await shootViews(id, 'nb', '800x600');
      await resize(id, 1100, 720);
      await fivePresses(app, id, 'nb');
      await shootViews(id, 'nb', '200');
      await resize(id, 800, 600);
      await shootViews(id, 'nb', '800x600-200', { further: true });
      await walkForms(app, id, 'nb');
      // The zoom the next start finds kept.
      await zoomTo(app, id, 2);
      await test('the pages reported no error (nb)', async () => eq(pageErrors(app.output()), [], 'page errors'));
    } finally {
      await app.stop();
    }
    const again = await started('nb');
    try {
      await test('the zoom is kept across starts', async () => {
        eq(zoomOf(again.app), 2, 'the stored zoom');
        await until('no border at the side', async () => navBorder(await grabPixels(x.display, again.id)) === -1, 10000);
      });
      await ctrl0(again.app, again.id, 'nb');
    } finally {
      await again.app.stop();
    }
  } else {
    const { app, id } = await started('en');
    try {
      await fivePresses(app, id, 'en');
      await shootViews(id, 'en', '200');
      await resize(id, 800, 600);
      await shootViews(id, 'en', '800x600-200', { further: true });
      await ctrl0(app, id, 'en');
      await shootViews(id, 'en', '800x600');
      await walkForms(app, id, 'en');
      await test('the pages reported no error (en)', async () => eq(pageErrors(app.output()), [], 'page errors'));
    } finally {
      await app.stop();
    }
  }
} finally {
  await stopChild(xsettings);
  await x.stop();
}
console.log('screenshots in ' + shots);
finish();
