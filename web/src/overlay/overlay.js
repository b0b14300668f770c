// The recording overlay's page: one pill that shows the state the native side
// names ("show-overlay"), fades on "hide-overlay", draws the microphone levels
// ("mic-level"), follows the pointer over it ("sorvi-pille-peker") and reports
// where it is drawn (sorvi_pille_flate), so that only the pill takes clicks and,
// without a compositor, only the pill is drawn.
import {
  sorviOverlayShown, sorviOverlayState, sorviOverlayStop, sorviPilleApne, sorviPilleDikter, sorviPilleFlate,
} from '/src/bindings/commands.js';

/** @type {{ listen(event: string, handler: (e: { payload: unknown }) => void): Promise<() => void> }} */
const ipc = /** @type {any} */ (window).__VOKRA__;

/** @param {string} id */
function element(id) {
  const e = document.getElementById(id);
  if (!e) throw new Error(`the overlay page has no #${id}`);
  return e;
}
const pill = element('pill');
const label = element('label');
const levels = element('levels');

/** @type {Record<string, string>} */
const TEXTS = {
  recording: 'Tar opp', streaming: 'Tar opp', transcribing: 'Skriver ut', processing: 'Behandler',
  copied: 'Kopiert', nothing: 'Hørte ingenting', failed: 'Noe gikk galt', mic_failed: 'Mikrofonen svarer ikke',
  net_failed: 'Ingen forbindelse', typed: 'Skrevet inn', meeting: 'Møte pågår', saved: 'Møtet er lagret',
  rest: 'Vokra',
};
const RECORDING = new Set(['recording', 'streaming']);

// Where the pill is, told to the native side when it changed. One call at a
// time and the newest area after it: calls made side by side may be handled
// in any order, and an older area handled last stayed the window's cut.
let told = '';
/** @type {number[] | null} */
let wanted = null;
let telling = false;
async function tell() {
  if (telling) return;
  telling = true;
  while (wanted && wanted.join() !== told) {
    const area = wanted;
    try {
      await sorviPilleFlate(area[0], area[1], area[2], area[3]);
      told = area.join();
    } catch {
      // Told again on the next change.
      told = '';
      break;
    }
  }
  telling = false;
}

// The pill as wide as its content rounded up to a whole pixel and centred on
// a whole pixel, so that its edges are drawn on pixel edges; then told.
function place() {
  pill.style.width = '';
  const width = Math.ceil(pill.getBoundingClientRect().width);
  pill.style.width = `${width}px`;
  pill.style.left = `${Math.floor((document.documentElement.clientWidth - width) / 2)}px`;
  const r = pill.getBoundingClientRect();
  wanted = [r.left, r.top, r.width, r.height];
  tell();
}

/** @param {string} state */
function show(state) {
  pill.hidden = false;
  pill.dataset.state = state;
  label.textContent = TEXTS[state] || state;
  levels.replaceChildren();
  document.body.dataset.state = state;
  place();
  sorviOverlayShown().catch(() => {});
}

// Each state event counts, so that the state asked for at load does not
// replace a newer one.
let heard = 0;
ipc.listen('show-overlay', ({ payload }) => { heard++; show(String(payload)); });
ipc.listen('hide-overlay', () => {
  heard++;
  pill.hidden = true;
  delete document.body.dataset.state;
});
// A state sent before this page listened is drawn from the native side's.
const before = heard;
sorviOverlayState().then((s) => { if (s && heard === before) show(s); }).catch(() => {});
// Level bars only on a pill that records: the levels come on their own
// thread's way and the last of a take may arrive after the next state.
ipc.listen('mic-level', ({ payload }) => {
  if (!Array.isArray(payload) || !RECORDING.has(pill.dataset.state || '')) return;
  const bars = payload.slice(0, 16).map((v) => {
    const i = document.createElement('i');
    const h = Math.max(2, Math.min(18, Math.round((Number(v) || 0) * 18)));
    i.style.height = h + 'px';
    return i;
  });
  levels.replaceChildren(...bars);
});
ipc.listen('sorvi-pille-peker', ({ payload }) => {
  const inne = typeof payload === 'object' && payload !== null && 'inne' in payload && !!payload.inne;
  pill.classList.toggle('hover', inne);
});
pill.addEventListener('click', () => {
  const state = pill.dataset.state;
  if (state === 'recording' || state === 'streaming') sorviOverlayStop().catch(() => {});
  else if (state === 'rest') sorviPilleDikter().catch(() => {});
  else if (state === 'meeting' || state === 'saved') sorviPilleApne().catch(() => {});
});
window.addEventListener('resize', place);
// The pill grows and shrinks with its text and level bars (and a font that
// comes late): the native side cuts the window to it where no compositor runs.
const sized = new ResizeObserver(place);
sized.observe(label);
sized.observe(levels);
document.body.dataset.ready = '1';
