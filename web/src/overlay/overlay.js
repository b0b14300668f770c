// The recording overlay's page: one pill that shows the state the native side
// names ("show-overlay"), fades on "hide-overlay", draws the microphone levels
// ("mic-level"), follows the pointer over it ("sorvi-pille-peker") and reports
// where it is drawn (sorvi_pille_flate), so that only the pill takes clicks.
const ipc = window.__VOKRA__;
const pill = document.getElementById('pill');
const label = document.getElementById('label');
const levels = document.getElementById('levels');

const TEXTS = {
  recording: 'Tar opp', streaming: 'Tar opp', transcribing: 'Skriver ut', processing: 'Behandler',
  copied: 'Kopiert', nothing: 'Hørte ingenting', failed: 'Noe gikk galt', mic_failed: 'Mikrofonen svarer ikke',
  net_failed: 'Ingen forbindelse', typed: 'Skrevet inn', meeting: 'Møte pågår', saved: 'Møtet er lagret',
  rest: 'Vokra',
};

function reportArea() {
  const r = pill.getBoundingClientRect();
  ipc.invoke('sorvi_pille_flate', { x: r.left, y: r.top, w: r.width, h: r.height }).catch(() => {});
}

function show(state) {
  pill.hidden = false;
  pill.dataset.state = state;
  label.textContent = TEXTS[state] || state;
  levels.replaceChildren();
  document.body.dataset.state = state;
  requestAnimationFrame(reportArea);
  ipc.invoke('sorvi_overlay_shown', {}).catch(() => {});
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
ipc.invoke('sorvi_overlay_state', {}).then((s) => { if (s && heard === before) show(String(s)); }).catch(() => {});
ipc.listen('mic-level', ({ payload }) => {
  if (!Array.isArray(payload)) return;
  const bars = payload.slice(0, 16).map((v) => {
    const i = document.createElement('i');
    const h = Math.max(2, Math.min(18, Math.round((Number(v) || 0) * 18)));
    i.style.height = h + 'px';
    return i;
  });
  levels.replaceChildren(...bars);
});
ipc.listen('sorvi-pille-peker', ({ payload }) => pill.classList.toggle('hover', !!(payload && payload.inne)));
pill.addEventListener('click', () => {
  const state = pill.dataset.state;
  if (state === 'recording' || state === 'streaming') ipc.invoke('sorvi_overlay_stop', {}).catch(() => {});
  else if (state === 'rest') ipc.invoke('sorvi_pille_dikter', {}).catch(() => {});
  else if (state === 'meeting' || state === 'saved') ipc.invoke('sorvi_pille_apne', {}).catch(() => {});
});
window.addEventListener('resize', reportArea);
document.body.dataset.ready = '1';
