// The main window in the real WebKitGTK window under Xvfb, as the screenshot
// runs drive it: found by its title, its views opened from the View menu
// with the keyboard, and kept as screenshots of its area of the screen.
import fs from 'node:fs';
import path from 'node:path';
import { OUT_DIR, VOKRA_EXE, sleep, spawn, startXvfb, until, xdotool, xkeys } from './harness.mjs';
import { skipAll } from './skips.mjs';

/**
 * A screenshot run's display (1280×800 unless asked for larger) and the
 * folder its screenshots go to; ends the run as skipped (77) without vokra
 * or Xvfb.
 */
export async function screenRun({ width = 1280, height = 800 } = {}) {
  if (!VOKRA_EXE || !fs.existsSync(VOKRA_EXE)) {
    skipAll('no vokra executable');
  }
  const x = await startXvfb({ width, height });
  if (!x) {
    skipAll('Xvfb is missing');
  }
  const shots = path.join(OUT_DIR, 'screens');
  fs.mkdirSync(shots, { recursive: true });
  return { x, shots };
}

// The View menu's items in order, with the titles their pages give.
export const VIEWS = [
  { id: 'diktering', nb: 'Diktering', en: 'Dictation' },
  { id: 'historikk', nb: 'Historikk', en: 'History' },
  { id: 'ordlister', nb: 'Ordlister', en: 'Word lists' },
  { id: 'notater', nb: 'Notater', en: 'Notes' },
  { id: 'moter', nb: 'Møter', en: 'Meetings' },
  { id: 'opptak', nb: 'Opptak', en: 'Recording' },
  { id: 'sok', nb: 'Søk og chat', en: 'Search and chat' },
  { id: 'kalender', nb: 'Kalender', en: 'Calendar' },
  { id: 'assistenter', nb: 'Assistenter og team', en: 'Assistants and team' },
  { id: 'konto', nb: 'Konto', en: 'Account' },
  { id: 'sky', nb: 'Sky', en: 'Cloud' },
  { id: 'kom-i-gang', nb: 'Kom i gang', en: 'Get started' },
  { id: 'hjelp', nb: 'Oppdateringer og hjelp', en: 'Updates and support' },
  { id: 'modeller', nb: 'Modeller', en: 'Models' },
  { id: 'innstillinger', nb: 'Innstillinger', en: 'Settings' },
];
// The menu bar's menus before View: the application menu and Edit.
export const MENUS_BEFORE_VIEW = 2;

// The main window's id and title, once it is shown with a page title.
export async function mainWindow(display) {
  let id = '';
  await until('the main window', async () => {
    try {
      id = (await xdotool(display, 'search', '--onlyvisible', '--name', '( – Vokra|^Vokra)$')).split('\n')[0];
    } catch { id = ''; }
    return id !== '';
  }, 60000);
  return id;
}

export const title = (display, id) => xdotool(display, 'getwindowname', id).catch(() => '');

// Gives the window a size, as a tiling window manager would, and waits until it has it.
export async function resizeWindow(display, id, w, h) {
  await xdotool(display, 'windowsize', '--sync', id, String(w), String(h)).catch(() => {});
  await until(`the window at ${w}×${h}`, async () => {
    const g = await xdotool(display, 'getwindowgeometry', '--shell', id);
    return g.includes(`WIDTH=${w}\n`) && g.includes(`HEIGHT=${h}`);
  }, 10000);
}

// A screenshot of the window's area of the screen (there is no window
// manager: the window is where it was mapped).
export async function shoot(display, id, file) {
  const geo = await xdotool(display, 'getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(geo.split('\n').map((l) => l.split('=')));
  const w = Number(v.WIDTH) & ~1, h = Number(v.HEIGHT) & ~1;
  const grab = () => new Promise((resolve, reject) => {
    const c = spawn('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${w}x${h}`,
      '-i', `${display}+${v.X},${v.Y}`, '-frames:v', '1', file], { stdio: ['ignore', 'ignore', 'inherit'] });
    c.on('error', reject);
    c.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('ffmpeg ended with ' + code))));
  });
  // The title changes when the view is mounted; on a loaded machine its
  // paint can come later: an empty window is taken again.
  await until('a painted window in ' + file, async () => {
    await grab();
    return fs.statSync(file).size > 10000;
  }, 20000);
}

// Opens the view at `index` of the View menu with the keyboard, as a user
// would: F10 opens the menu bar, Right moves to View (opened with no item
// chosen), each Down goes one item further, Return chooses it.
// On a loaded machine GTK can open a menu after the keys that were meant
// for it: the menu is closed with Escape and the walk is made again.
export async function openView(display, id, index, want) {
  for (let attempt = 1; ; attempt++) {
    await xdotool(display, 'windowfocus', '--sync', id).catch(() => {});
    await xkeys(display, 'F10');
    await sleep(300 * attempt);
    for (let i = 0; i < MENUS_BEFORE_VIEW; i++) {
      await xkeys(display, 'Right');
      await sleep(200 * attempt);
    }
    await xkeys(display, ...Array(index + 1).fill('Down'));
    await sleep(200 * attempt);
    await xkeys(display, 'Return');
    try {
      await until(`the title «${want}»`, async () => (await title(display, id)) === want, 10000);
      return;
    } catch (e) {
      if (attempt === 3) throw e;
      await xkeys(display, 'Escape', 'Escape', 'Escape');
      await sleep(500);
    }
  }
}

/** The page errors the window reported to the native log. */
export const pageErrors = (out) => out.split('\n').filter((l) => l.includes('webview:') && /\berror\b/i.test(l));


/** The window's pixels as the screen shows them: { width, height, rgb } (3 bytes a pixel, rows top down). */
export async function grabPixels(display, id) {
  const geo = await xdotool(display, 'getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(geo.split('\n').map((l) => l.split('=')));
  const width = Number(v.WIDTH), height = Number(v.HEIGHT);
  const rgb = await new Promise((resolve, reject) => {
    const c = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', `${width}x${height}`,
      '-i', `${display}+${v.X},${v.Y}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const chunks = [];
    c.stdout.on('data', (d) => chunks.push(d));
    c.on('error', reject);
    c.on('exit', (code) => (code === 0 ? resolve(Buffer.concat(chunks)) : reject(new Error('ffmpeg ended with ' + code))));
  });
  if (rgb.length !== width * height * 3) throw new Error(`a grab of ${rgb.length} bytes for ${width}x${height}`);
  return { width, height, rgb };
}

/**
 * Waits until the window's picture stops changing (two grabs `gap` ms apart
 * alike), at most `limit` ms (a blinking caret never stops): a view that is
 * still mounting can take the focus from a key sent to it.
 */
export async function untilStill(display, id, { gap = 300, limit = 2000 } = {}) {
  const end = Date.now() + limit;
  let last = (await grabPixels(display, id)).rgb;
  while (Date.now() < end) {
    await sleep(gap);
    const now = (await grabPixels(display, id)).rgb;
    if (Buffer.compare(last, now) === 0) return;
    last = now;
  }
}

/**
 * The x of the navigation's right border in the window's pixels: the column
 * that holds the border's colour (the frame's --line, #cfd6c8) down most of
 * the window's height; -1 when no column does (the navigation is above the
 * view). The border is at 190 CSS pixels, so its place tells the zoom.
 */
export function navBorder({ width, height, rgb }) {
  const near = (i) => Math.abs(rgb[i] - 0xcf) < 12 && Math.abs(rgb[i + 1] - 0xd6) < 12 && Math.abs(rgb[i + 2] - 0xc8) < 12;
  let best = -1, most = 0;
  for (let x = 0; x < width; x++) {
    let n = 0;
    for (let y = 0; y < height; y++) if (near((y * width + x) * 3)) n++;
    if (n > most) most = n, best = x;
  }
  return most > height * 0.7 ? best : -1;
}
