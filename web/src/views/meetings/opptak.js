// «Opptak»: a new meeting, its title and participants taken from the
// calendar's event under way, started and stopped; while it records, the
// time, both tracks' levels, the warnings of the recorder, «Demp meg» with
// its shortcut, and the title, participants and notes, saved as they are
// typed.
import * as cmd from '/src/bindings/commands.js';
import { button, el, StatusLine } from '../../lib/dom.js';
import { bilingual, texts } from '../../lib/i18n.js';
import { clockText, codeText, Mounting, updateMeeting } from './shared.js';

/** @typedef {import('../../frame.js').ViewContext} ViewContext */
/** @typedef {import('/src/bindings/commands.js').OpptakStatus} OpptakStatus */

// The calendar's events count as under way from 5 minutes before their start.
const EVENT_LEAD_MS = 5 * 60 * 1000;
const POLL_MS = 150;
const READ_AGAIN_MS = 1000;
const SAVE_AFTER_MS = 600;

const T = bilingual({
  start: ['Start opptaket', 'Start recording'], stop: ['Stopp opptaket', 'Stop recording'], title: ['Tittel', 'Title'],
  titleHint: ['Tom tittel gir «Møte kl. …»', 'An empty title gives «Meeting at …»'],
  people: ['Deltakere', 'Participants'],
  peopleHint: ['Ett navn per linje eller skilt med komma. Navnene hjelper transkripsjonen å stave dem.',
    'One name per line or separated by commas. The names help the transcript spell them.'],
  notes: ['Dine notater', 'Your notes'],
  fromCalendar: ['Fra kalenderen: {0} ({1}–{2})', 'From the calendar: {0} ({1}–{2})'],
  starting: ['Starter opptaket …', 'Starting the recording …'],
  stopping: ['Stopper opptaket …', 'Stopping the recording …'], recording: ['Tar opp', 'Recording'],
  time: ['Tid', 'Time'], mic: ['Mikrofon', 'Microphone'], system: ['Lyd fra maskinen', 'Sound from the computer'],
  mute: ['Demp meg', 'Mute me'], unmute: ['Slå på mikrofonen', 'Unmute the microphone'],
  muted: ['Mikrofonen din er dempet: opptaket får stillhet fra den.',
    'Your microphone is muted: the recording gets silence from it.'],
  shortcut: ['Snarvei: {0}', 'Shortcut: {0}'],
  systemSilent: ['Lyden fra maskinen har vært helt stille i 30 sekunder.',
    'The sound from the computer has been completely silent for 30 seconds.'],
  systemGone: ['Lyden fra maskinen falt bort (utgangen ble byttet). Vokra prøver å ta den opp igjen.',
    'The sound from the computer dropped out (the output changed). Vokra keeps trying to record it.'],
  systemAgain: ['Start lyden fra maskinen på nytt', 'Restart the sound from the computer'],
  micSilent: ['Ingenting høres fra mikrofonen.', 'Nothing is heard from the microphone.'],
  diskFull: ['Disken nektet å ta imot lyden: resten av møtet blir ikke lagret.',
    'The disk refused the audio: the rest of the meeting is not saved.'],
  saved: ['Lagret', 'Saved'],
  noSystem: ['Bare mikrofonen tas opp.', 'Only the microphone is recorded.'], levels: ['Lydnivåer', 'Sound levels'],
});

/** The mute shortcut as a Linux keyboard shows it. */
const MUTE_KEYS = 'Ctrl+Shift+M';

/** @type {Mounting | null} */
let mounted = null;

/** @param {number} ms */
function hhmm(ms) {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/**
 * A level meter (0..1).
 * @param {string} id @param {string} label
 */
function meter(id, label) {
  const bar = el('meter', { id, min: '0', max: '1', value: '0', low: '0.6', high: '0.9', optimum: '0.3', 'aria-label': label });
  return { node: el('div', { class: 'm-level' }, el('label', { for: id }, label), bar), bar: /** @type {HTMLMeterElement} */ (bar) };
}

/** @param {HTMLElement} root @param {ViewContext} ctx */
async function mount(root, ctx) {
  const live = mounted = new Mounting();
  /** @type {number | null} */
  let timer = null;
  live.onStop(() => { if (timer !== null) clearTimeout(timer); });
  const lang = ctx.lang;
  const t = texts(T, lang);
  const status = new StatusLine('opptak-status');
  const body = el('div', { id: 'opptak-innhold' });
  root.append(body, status.node);

  // The recording drawn now ('' when none): a second answer for the same
  // meeting (the mount's read and a change's event cross) draws nothing, so
  // what is typed stays and one poll runs.
  let shown = '';
  /** @param {OpptakStatus} s */
  const showRecording = (s) => {
    if (!live.alive || s.id === shown) return;
    shown = s.id;
    // A refused read or the start's note before it no longer holds.
    status.clear();
    drawRecording(s);
  };
  ctx.on('sorvi-mote-demp', (on) => {
    const b = body.querySelector('#demp-meg');
    if (b) b.setAttribute('aria-pressed', on ? 'true' : 'false');
  });
  ctx.on('sorvi-mote', async (m) => {
    if (!m || !live.alive) return;
    if (m.status?.steg === 'tar_opp' && !shown) {
      const now = await cmd.sorviMoteStatus().catch(() => null);
      if (now) showRecording(now);
    }
  });

  /** @type {OpptakStatus | null} */
  let st = null;
  let readFailed = false;
  try {
    st = await cmd.sorviMoteStatus();
  } catch (e) {
    readFailed = true;
    status.error(e);
  }
  if (st) showRecording(st);
  else if (!shown) await drawForm();
  // A refused read says nothing of a meeting under way: it is read again
  // until an answer comes, and a recording found then is drawn.
  if (readFailed) {
    const again = async () => {
      timer = null;
      if (!live.alive || shown) return;
      try {
        const now = await cmd.sorviMoteStatus();
        if (now) showRecording(now);
        else status.clear();
      } catch {
        if (live.alive && !shown) timer = window.setTimeout(again, READ_AGAIN_MS);
      }
    };
    if (!shown) timer = window.setTimeout(again, READ_AGAIN_MS);
  }

  async function drawForm() {
    const title = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'opptak-tittel', maxlength: 120, 'aria-describedby': 'opptak-tittel-hjelp' }));
    const people = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'opptak-deltakere', rows: 3, 'aria-describedby': 'opptak-deltakere-hjelp' }));
    const calendarLine = el('p', { class: 'm-muted', id: 'opptak-kalender' });
    const start = el('button', { type: 'submit', id: 'start-opptak' }, t('start'));
    const form = el('form', { class: 'm-section', id: 'opptak-skjema' },
      el('div', { class: 'm-field' }, el('label', { for: 'opptak-tittel' }, t('title')), title),
      el('p', { class: 'm-hint', id: 'opptak-tittel-hjelp' }, t('titleHint')),
      el('div', { class: 'm-field' }, el('label', { for: 'opptak-deltakere' }, t('people')), people),
      el('p', { class: 'm-hint', id: 'opptak-deltakere-hjelp' }, t('peopleHint')),
      calendarLine, el('div', { class: 'm-actions' }, start));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      start.setAttribute('disabled', '');
      status.note(t('starting'));
      try {
        await cmd.sorviMoteStart(title.value, people.value);
        const now = await cmd.sorviMoteStatus();
        if (now) showRecording(now);
        else status.clear();
      } catch (e) {
        status.error(codeText(e, lang));
        start.removeAttribute('disabled');
      }
    });
    body.replaceChildren(form);
    title.focus();
    // The event under way gives the title and the participants.
    try {
      const events = await cmd.sorviKalenderKommende(10);
      const now = Date.now();
      const e = events.find((x) => x.start - EVENT_LEAD_MS <= now && now < x.slutt);
      if (e && live.alive) {
        if (!title.value) title.value = e.tittel;
        if (!people.value) people.value = e.deltakere.join('\n');
        calendarLine.textContent = t('fromCalendar', e.tittel, hhmm(e.start), hhmm(e.slutt));
      }
    } catch {
      // No calendar: the fields stay as typed.
    }
  }

  /** @param {OpptakStatus} first */
  function drawRecording(first) {
    const id = first.id;
    const clock = el('p', { class: 'm-clock', id: 'opptak-tid', role: 'timer', 'aria-label': t('time') }, clockText(first.sekunder));
    const mic = meter('niva-mikrofon', t('mic'));
    const sys = meter('niva-system', t('system'));
    const warnings = el('ul', { class: 'm-warnings', id: 'opptak-varsler', 'aria-live': 'polite' });
    const mute = el('button', { type: 'button', id: 'demp-meg', class: 'm-quiet', 'aria-pressed': first.dempet ? 'true' : 'false',
      'aria-keyshortcuts': 'Control+Shift+M' }, t('mute'));
    mute.addEventListener('click', async () => {
      const want = mute.getAttribute('aria-pressed') !== 'true';
      try {
        const now = await cmd.sorviMoteDemp(want);
        mute.setAttribute('aria-pressed', now ? 'true' : 'false');
      } catch (e) {
        status.error(e);
      }
    });
    const stop = button(t('stop'), async () => {
      stop.setAttribute('disabled', '');
      status.note(t('stopping'));
      try {
        const m = await cmd.sorviMoteStop();
        if (live.alive) ctx.navigate('mote/' + encodeURIComponent(m.id));
      } catch (e) {
        status.error(codeText(e, lang));
        stop.removeAttribute('disabled');
      }
    }, { id: 'stopp-opptak', class: 'm-danger' });

    const title = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'opptak-tittel', value: first.tittel, maxlength: 120 }));
    const people = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'opptak-deltakere', rows: 3 }));
    const notes = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'opptak-notater', rows: 6 }));
    const saved = new StatusLine('opptak-lagret');
    /** @type {Record<string, number>} */
    const pending = {};
    const save = (/** @type {'tittel' | 'deltakere' | 'notater'} */ key, /** @type {HTMLInputElement | HTMLTextAreaElement} */ field) => {
      clearTimeout(pending[key]);
      pending[key] = window.setTimeout(async () => {
        try {
          await updateMeeting(id, key === 'tittel' ? { tittel: field.value } : key === 'deltakere' ? { deltakere: field.value } : { notater: field.value });
          saved.ok(t('saved'));
        } catch (e) {
          saved.error(codeText(e, lang));
        }
      }, SAVE_AFTER_MS);
    };
    title.addEventListener('input', () => save('tittel', title));
    people.addEventListener('input', () => save('deltakere', people));
    notes.addEventListener('input', () => save('notater', notes));
    cmd.sorviMoteGet(id, null).then((d) => {
      if (!d || !live.alive) return;
      if (!people.value) people.value = d.meta.deltakere || '';
      if (!notes.value) notes.value = d.notater;
    }).catch(() => {});

    body.replaceChildren(
      el('section', { class: 'm-section m-recording', id: 'opptak-live', dataset: { id } },
        el('p', { class: 'm-rec-dot' }, el('span', { class: 'm-dot', 'aria-hidden': 'true' }), t('recording')),
        clock,
        el('div', { class: 'm-levels', role: 'group', 'aria-label': t('levels') }, mic.node, first.systemlyd ? sys.node : el('p', { class: 'm-muted' }, t('noSystem'))),
        warnings,
        el('div', { class: 'm-actions' }, mute, el('span', { class: 'm-muted m-small' }, t('shortcut', MUTE_KEYS)), stop)),
      el('section', { class: 'm-section' },
        el('div', { class: 'm-field' }, el('label', { for: 'opptak-tittel' }, t('title')), title),
        el('div', { class: 'm-field' }, el('label', { for: 'opptak-deltakere' }, t('people')), people),
        el('div', { class: 'm-field' }, el('label', { for: 'opptak-notater' }, t('notes')), notes),
        saved.node));

    const draw = (/** @type {OpptakStatus} */ s) => {
      clock.textContent = clockText(s.sekunder);
      mic.bar.value = s.mikrofon;
      sys.bar.value = s.system;
      mute.setAttribute('aria-pressed', s.dempet ? 'true' : 'false');
      /** @type {HTMLElement[]} */
      const w = [];
      if (s.dempet) w.push(el('li', { id: 'varsel-dempet' }, t('muted')));
      if (s.mikrofon_stille) w.push(el('li', { id: 'varsel-mikrofon' }, t('micSilent')));
      if (s.system_stille) w.push(el('li', { id: 'varsel-system-stille' }, t('systemSilent')));
      if (s.system_borte) w.push(el('li', { id: 'varsel-system-borte' }, t('systemGone'), ' ',
        button(t('systemAgain'), () => { void cmd.sorviMoteSystemlydIgjen(); }, { class: 'm-quiet' })));
      if (s.skrivefeil) w.push(el('li', { id: 'varsel-disk', class: 'm-error' }, t('diskFull')));
      const text = w.map((x) => x.id).join(' ');
      if (warnings.dataset.shown !== text) {
        warnings.dataset.shown = text;
        warnings.replaceChildren(...w);
      }
    };
    draw(first);
    const poll = async () => {
      timer = null;
      if (!live.alive) return;
      try {
        const s = await cmd.sorviMoteStatus();
        if (!live.alive) return;
        if (!s || s.id !== id) {
          // Stopped elsewhere (the tray, the pill): the meeting's page follows.
          ctx.navigate('mote/' + encodeURIComponent(id));
          return;
        }
        draw(s);
      } catch (e) {
        status.error(e);
      }
      if (live.alive) timer = window.setTimeout(poll, POLL_MS);
    };
    if (timer !== null) clearTimeout(timer);
    timer = window.setTimeout(poll, POLL_MS);
    stop.focus();
  }
}

function unmount() {
  mounted?.stop();
  mounted = null;
}

export default {
  mount,
  unmount,
};
