// The settings' keys as a Wayland session without a global-shortcuts portal
// shows them, in the real WebKitGTK window (the window on the session's X
// server, as GTK falls back to it): no key reaches the program, so the group
// «Diktering og taster» tells the user so and gives the start-and-stop and
// cancel commands to bind in the desktop's own settings, each with its copy
// button. Reached with the keyboard (the View menu, then the group's link)
// and kept as screenshots at 100 %, at 200 % and in an 800×600 window at
// 200 %, in Norwegian and in English.
import path from 'node:path';
import { screenRun, VIEWS, mainWindow, openView, pageErrors, resizeWindow, shoot, title, untilStill } from './desktop_window.mjs';
import { eq, finish, freshHome, sleep, startVokra, storedSettings, test, until, xdotool, xkeys } from './harness.mjs';
import { seedReturningUser } from './meeting_fixtures.mjs';

const { x, shots } = await screenRun();

// A Wayland session whose compositor offers no shortcuts portal; its socket
// is not there, so GTK draws the window on the X server.
const WAYLAND = { WAYLAND_DISPLAY: 'wayland-vokra-none', XDG_SESSION_TYPE: 'wayland' };
const settings = VIEWS.findIndex((v) => v.id === 'innstillinger');
// From the view's heading: the second of the groups' links.
const TO_KEYS = ['Tab', 'Tab', 'Return'];

try {
  for (const lang of ['nb', 'en']) {
    const root = freshHome(`vokra-screens-wayland-${lang}-`);
    seedReturningUser(root, lang);
    const app = await startVokra({ root, display: x.display, model: 'planted-whisper', env: { ...WAYLAND, SPDLOG_LEVEL: 'info' } });
    try {
      const id = await mainWindow(x.display);
      await until('a view in the window', async () => / – Vokra$/.test(await title(x.display, id)), 60000);
      await xdotool(x.display, 'mousemove', '1279', '799').catch(() => {});
      // The group from its link, and `pages` more a Page Down each. The
      // settings are opened from another view, so that their heading has
      // the focus.
      const shootKeys = async (form, pages) => {
        await openView(x.display, id, 0, `${VIEWS[0][lang]} – Vokra`);
        await openView(x.display, id, settings, `${VIEWS[settings][lang]} – Vokra`);
        await untilStill(x.display, id);
        await xkeys(x.display, ...TO_KEYS);
        await sleep(600);
        const file = (n) => path.join(shots, `${lang}-wayland-${form}-innstillinger-taster${n ? '-' + (n + 1) : ''}.png`);
        await shoot(x.display, id, file(0));
        for (let n = 1; n <= pages; n++) {
          await xkeys(x.display, 'Page_Down');
          await sleep(600);
          await shoot(x.display, id, file(n));
        }
      };
      await test(`the keys' group (${lang}) at 100 % gives the commands to bind, kept as a screenshot`, () => shootKeys('100', 0));
      await test(`five presses of Ctrl+plus (${lang}) zoom the window to 200 %`, async () => {
        await xdotool(x.display, 'windowfocus', '--sync', id).catch(() => {});
        for (let i = 0; i < 5; i++) await xkeys(x.display, 'ctrl+plus');
        await until('the zoom 2 stored', () => storedSettings(app.dataDir).sorvi?.vindu?.zoom === 2, 10000);
      });
      await test(`the keys' group (${lang}) at 200 % is kept as screenshots`, () => shootKeys('200', 1));
      await resizeWindow(x.display, id, 800, 600);
      await test(`the keys' group (${lang}) in an 800×600 window at 200 % is kept as screenshots`, () => shootKeys('800x600-200', 2));
      await test(`the pages reported no error (${lang})`, async () => eq(pageErrors(app.output()), [], 'page errors'));
    } finally {
      await app.stop();
    }
  }
} finally {
  await x.stop();
}
console.log('screenshots in ' + shots);
finish();
