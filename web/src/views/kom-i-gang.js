// «Kom i gang», the first run, in order: the speech model (the models view),
// the dictation key with a press test, the microphone with a live level, the
// speed test that settles the model tier, the two questions (where the user
// heard of Vokra, news by e-mail) and done. Each step that leaves a trace
// (the chosen model, the speed test's tier, the answered questions) is
// passed over when the user comes back, so a run left midway resumes at the
// first unfinished step; the last step completes the onboarding, and the
// window opens on dictation from then on.
import * as cmd from '/src/bindings/commands.js';
import { button, el, StatusLine } from '../lib/dom.js';
import { bilingual, formatNumber, texts } from '../lib/i18n.js';
import { Listeners, on } from '../lib/events.js';
import { heldFires, keyText } from '../lib/keys.js';
import models from './modeller.js';

const T = bilingual({
  step: ['Steg {0} av {1}', 'Step {0} of {1}'],
  next: ['Neste', 'Next'],
  back: ['Tilbake', 'Back'],
  skip: ['Hopp over', 'Skip'],
  s_model: ['Talemodell', 'Speech model'],
  modelHelp: ['Last ned en talemodell og velg den. Den skriver det du sier, på denne maskinen.',
    'Download a speech model and choose it. It writes what you say, on this computer.'],
  modelMissing: ['Velg en modell først, eller hopp over og bruk «Sky».', 'Choose a model first, or skip and use «Sky».'],
  polish: ['Finpuss av teksten', 'Polishing the text'],
  polishHelp: ['En språkmodell på denne maskinen kan rette tegnsetting og småfeil i diktatene. Den må lastes ned først ({0}).',
    'A language model on this computer can mend punctuation and small mistakes in the dictations. It has to be downloaded first ({0}).'],
  polishYes: ['Ja, last ned finpussen', 'Yes, download the polish'],
  polishNo: ['Nei takk', 'No, thanks'],
  polishOn: ['Finpussen lastes ned i bakgrunnen og slås på når den er klar.',
    'The polish downloads in the background and is switched on when it is ready.'],
  polishOff: ['Ingen finpuss. Du kan slå den på senere under Innstillinger.',
    'No polish. You can switch it on later in Settings.'],
  s_key: ['Dikteringstasten', 'The dictation key'],
  keyHelp: ['Hold tasten nede mens du snakker, og slipp når du er ferdig. Teksten limes inn der du skriver.',
    'Hold the key while you speak, and let go when you are done. The text is pasted where you type.'],
  keyIs: ['Dikteringstasten er {0}.', 'The dictation key is {0}.'],
  keyTest: ['Test tasten', 'Test the key'],
  keyPress: ['Trykk dikteringstasten nå …', 'Press the dictation key now …'],
  keyOk: ['Riktig! Vokra kjenner igjen tasten.', 'Right! Vokra knows the key.'],
  keyOther: ['Det var {0}. Trykk {1}, eller endre tasten under Innstillinger.',
    'That was {0}. Press {1}, or change the key in Settings.'],
  keyFailed: ['Tastetesten virker ikke her. Du kan gå videre og prøve tasten senere.',
    'The key test does not work here. You can go on and try the key later.'],
  keyOwnOnly: ['Tastetesten virker bare med Vokras egen tastelytter, og den er ikke valgt. Du kan gå videre og prøve tasten senere.',
    "The key test works only with Vokra's own key listener, and it is not chosen. You can go on and try the key later."],
  change: ['Endre tasten …', 'Change the key …'],
  s_mic: ['Mikrofonen', 'The microphone'],
  micHelp: ['Velg mikrofonen og snakk litt: stolpen viser lyden Vokra hører.',
    'Choose the microphone and say something: the bar shows the sound Vokra hears.'],
  micLabel: ['Mikrofon', 'Microphone'],
  micDefault: ['Standard ({0})', 'Default ({0})'], micSystem: ['Systemets standard', "The system's default"],
  micTest: ['Test mikrofonen', 'Test the microphone'],
  micStop: ['Stopp testen', 'Stop the test'],
  micLevel: ['Lydnivå', 'Sound level'],
  micHeard: ['Vokra hører deg.', 'Vokra hears you.'],
  micSilent: ['Vokra hører ingenting ennå. Snakk litt, eller velg en annen mikrofon.',
    'Vokra hears nothing yet. Say something, or choose another microphone.'],
  // A test that could not start, by the code the native side answers (its
  // own words are in the log).
  no_input_device: ['Fant ingen mikrofon. Koble til en mikrofon, eller velg en annen over.',
    'No microphone was found. Connect a microphone, or choose another one above.'],
  microphone_permission_denied: ['Vokra fikk ikke bruke mikrofonen.', 'Vokra was not allowed to use the microphone.'],
  unknown: ['Mikrofonen svarte ikke. Prøv igjen.', 'The microphone did not respond. Try again.'],
  opptak_pagar: ['Et diktat tas opp nå. Prøv igjen når det er ferdig.',
    'A dictation is recording now. Try again when it is done.'],
  s_speed: ['Hastighet', 'Speed'],
  speedHelp: ['Hold dikteringstasten og si for eksempel «Vokra skriver det jeg sier.» Vi måler hvor fort maskinen skriver teksten, og velger modellstørrelse etter det.',
    'Hold the dictation key and say, for example, «Vokra writes what I say.» We measure how fast this computer writes the text, and choose the model size by it.'],
  speedWaiting: ['Venter på et diktat …', 'Waiting for a dictation …'],
  speedTake: ['Diktat {0}: teksten kom {1} s etter at du slapp tasten.',
    'Dictation {0}: the text came {1} s after you let go of the key.'],
  speedDone: ['Ferdig: {0} ms i snitt. Vi bruker den {1} modellen.', 'Done: {0} ms on average. We use the {1} model.'],
  speedFailed: ['Diktatet ga ingen tekst ({0}). Prøv igjen.', 'The dictation gave no text ({0}). Try again.'],
  outcome_silent: ['mikrofonen sendte bare stillhet', 'the microphone sent only silence'],
  outcome_empty: ['ingenting ble hørt', 'nothing was heard'],
  tier_small: ['lille', 'small'],
  tier_medium: ['mellomstore', 'medium'],
  s_questions: ['To spørsmål', 'Two questions'],
  heard: ['Hvor hørte du om Vokra?', 'Where did you hear about Vokra?'],
  k_google: ['Søk på nettet', 'A web search'], k_ki: ['En KI-assistent', 'An AI assistant'],
  k_linkedin: ['LinkedIn', 'LinkedIn'], k_youtube: ['YouTube', 'YouTube'],
  k_sosiale: ['Andre sosiale medier', 'Other social media'],
  k_kollega: ['En kollega eller venn', 'A colleague or friend'], k_jobben: ['Jobben', 'Work'],
  k_foredrag: ['Et foredrag', 'A talk'],
  k_presse: ['Avis, radio eller TV', 'Newspaper, radio or TV'], k_annet: ['Noe annet', 'Something else'],
  answer: ['Svar', 'Answer'],
  thanks: ['Takk for svaret!', 'Thank you for answering!'],
  news: ['Vil du ha nyheter om Vokra på e-post?', 'Would you like news about Vokra by e-mail?'],
  yes: ['Ja takk', 'Yes, please'], no: ['Nei takk', 'No, thanks'],
  newsSaved: ['Svaret er lagret.', 'The answer is saved.'],
  signedOutQuestions: ['Spørsmålene hører til en konto. Logg inn under Konto hvis du vil svare, eller gå videre.',
    'The questions belong to an account. Sign in under Account if you want to answer, or go on.'],
  toAccount: ['Gå til Konto', 'Go to Account'],
  noQuestions: ['Ingen spørsmål nå.', 'No questions now.'],
  signed_out: ['Du er ikke logget inn.', 'You are not signed in.'],
  network: ['Ingen forbindelse. Svaret er ikke sendt.', 'No connection. The answer was not sent.'],
  server: ['Serveren tok ikke imot svaret.', 'The server did not take the answer.'],
  internal: ['Noe gikk galt i programmet.', 'Something went wrong in the program.'],
  s_done: ['Ferdig', 'Done'],
  doneHelp: ['Alt er klart. Hold dikteringstasten der du vil skrive, snakk, og slipp.',
    'All set. Hold the dictation key where you want to write, speak, and let go.'],
  finish: ['Begynn å diktere', 'Start dictating'],
  busy: ['Et øyeblikk …', 'One moment …'],
});

const STEPS = ['model', 'key', 'mic', 'speed', 'questions', 'done'];
const KANAL = ['google', 'ki', 'linkedin', 'youtube', 'sosiale', 'kollega', 'jobben', 'foredrag', 'presse', 'annet'];

/** @typedef {import('../frame.js').ViewContext} ViewContext */

/** @type {{ root: HTMLElement, ctx: ViewContext, t: (key: any, ...a: any[]) => string, body: HTMLElement, step: number, cleanup: Array<() => void> } | null} */
let here = null;

/** @param {(key: any, ...a: any[]) => string} t @param {unknown} e */
const codeText = (t, e) => (typeof e === 'string' && Object.prototype.hasOwnProperty.call(T.nb, e) ? t(e) : String(e));

/** The first step without a trace of being done. */
async function firstOpenStep() {
  const s = await cmd.getAppSettings().catch(() => null);
  // Opened again after it was finished: from the start.
  if (!s || !s.selected_model || s.onboarding_completed === true) return 0;
  const engine = s.sorvi && s.sorvi.engine;
  if (!engine || engine.speed_test_p50_ms === null || engine.speed_test_p50_ms === undefined) return 1;
  return 4;
}

/** @param {number} i */
async function go(i) {
  if (!here) return;
  for (const f of here.cleanup.splice(0)) {
    try { f(); } catch { /* gone */ }
  }
  here.step = Math.max(0, Math.min(STEPS.length - 1, i));
  await drawStep();
}

/** @param {boolean} canGoOn @param {() => Promise<boolean> | boolean} [before] */
function nav(canGoOn, before) {
  const h = /** @type {NonNullable<typeof here>} */ (here);
  const t = h.t;
  const step = h.step;
  return el('div', { class: 'm-actions m-steps-nav' },
    step > 0 ? button(t('back'), () => { void go(step - 1); }, { id: 'oppstart-tilbake' }) : null,
    step < STEPS.length - 1 ? button(t('skip'), () => { void go(step + 1); }, { id: 'oppstart-hopp', class: 'm-link' }) : null,
    step < STEPS.length - 1
      ? button(t('next'), async () => {
        if (before && !(await before())) return;
        await go(step + 1);
      }, { id: 'oppstart-neste', class: 'm-primary', disabled: !canGoOn })
      : null);
}

async function modelStep(/** @type {HTMLElement} */ box) {
  const h = /** @type {NonNullable<typeof here>} */ (here);
  const t = h.t;
  const line = new StatusLine('oppstart-modell-status');
  const inner = el('div', { id: 'oppstart-modeller' });
  box.append(el('p', {}, t('modelHelp')), inner, line.node,
    nav(true, async () => {
      const s = await cmd.getAppSettings().catch(() => null);
      if (s && s.selected_model) return true;
      line.error(t('modelMissing'));
      return false;
    }));
  // Its unmount is due also when the step is left before its mount ends;
  // what it listens to goes with the step, not with the whole onboarding.
  const listeners = new Listeners();
  h.cleanup.push(() => { listeners.stop(); models.unmount?.(); });
  await models.mount(inner, { ...h.ctx, path: '', onboarding: true, on: (event, handler) => listeners.on(event, handler) });
  // The step may have been left while the models were read.
  if (here !== h) return;
  const polish = await polishCard(h);
  if (polish && here === h) inner.after(polish);
}

// The polish model is downloaded only once the user says yes here (or turns
// polish on in Settings); the answer is the `polish.enabled` setting.
async function polishCard(/** @type {NonNullable<typeof here>} */ h) {
  const t = h.t;
  const [status, sorvi] = await Promise.all([cmd.sorviDizudivStatus().catch(() => null), cmd.getSorviSettings().catch(() => null)]);
  if (!status || !status.server_available) return null;
  const line = new StatusLine('oppstart-finpuss-status');
  const chosen = sorvi && sorvi.polish ? sorvi.polish.enabled : null;
  if (chosen === true) line.ok(t('polishOn'));
  else if (chosen === false) line.note(t('polishOff'));
  const gb = formatNumber(status.model_bytes / 1e9, h.ctx.lang, 1) + ' GB';
  const answer = async (/** @type {boolean} */ on) => {
    try {
      await cmd.setSorviSettings(/** @type {any} */ ({ polish: { enabled: on } }));
      if (on) line.ok(t('polishOn'));
      else line.note(t('polishOff'));
    } catch (e) {
      line.error(e);
    }
  };
  return el('div', { class: 'm-section', id: 'oppstart-finpuss', role: 'group', 'aria-labelledby': 'oppstart-finpuss-h' },
    el('h4', { id: 'oppstart-finpuss-h' }, t('polish')),
    el('p', { class: 'm-help', id: 'oppstart-finpuss-hjelp' }, t('polishHelp', gb)),
    el('div', { class: 'm-actions' },
      button(t('polishYes'), () => { void answer(true); }, { id: 'oppstart-finpuss-ja', 'aria-describedby': 'oppstart-finpuss-hjelp' }),
      button(t('polishNo'), () => { void answer(false); }, { id: 'oppstart-finpuss-nei' })),
    line.node);
}

async function keyStep(/** @type {HTMLElement} */ box) {
  const h = /** @type {NonNullable<typeof here>} */ (here);
  const t = h.t;
  const s = await cmd.getAppSettings().catch(() => null);
  const binding = s && s.bindings && s.bindings.transcribe ? s.bindings.transcribe.current_binding : '';
  const line = new StatusLine('oppstart-tast-status');
  let recording = false;
  /** @type {(() => void) | null} */
  let off = null;
  const stop = async () => {
    if (off) off();
    off = null;
    if (recording) {
      recording = false;
      await cmd.stopOrvikKeysRecording().catch(() => {});
    }
  };
  h.cleanup.push(() => { void stop(); });
  const test = button(t('keyTest'), async () => {
    await stop();
    line.note(t('keyPress'));
    off = on('orvik-keys-event', (payload) => {
      if (!payload || !payload.is_key_down || !payload.hotkey_string) return;
      // The key as the key hook takes it: a right Ctrl with a left one held fires a right Ctrl binding.
      if (heldFires(payload.hotkey_string, binding)) {
        line.ok(t('keyOk'));
        void stop();
      } else {
        line.note(t('keyOther', name(payload.hotkey_string), name(binding)));
      }
    });
    try {
      await cmd.initializeShortcuts().catch(() => {});
      await cmd.startOrvikKeysRecording('transcribe');
      recording = true;
    } catch (e) {
      await stop();
      // The key layer's own words are in the log.
      line.error(t(e === 'orvik-keys is not the active keyboard implementation' ? 'keyOwnOnly' : 'keyFailed'));
    }
  }, { id: 'oppstart-tast-test' });
  const name = (/** @type {string} */ b) => (b ? keyText(b, h.ctx.lang) : '–');
  box.append(el('p', {}, t('keyHelp')), el('p', { id: 'oppstart-tast' }, el('strong', {}, t('keyIs', name(binding)))),
    el('div', { class: 'm-actions' }, test, button(t('change'), () => h.ctx.navigate('innstillinger'), { id: 'oppstart-tast-endre' })),
    line.node, nav(true));
}

async function micStep(/** @type {HTMLElement} */ box) {
  const h = /** @type {NonNullable<typeof here>} */ (here);
  const t = h.t;
  const line = new StatusLine('oppstart-mik-status');
  const select = /** @type {HTMLSelectElement} */ (el('select', { id: 'oppstart-mikrofon' }));
  const mics = await cmd.getAvailableMicrophones().catch(() => []);
  const chosen = await cmd.getSelectedMicrophone().catch(() => 'default');
  // A device the sound server itself calls "Default" is the system's
  // default, not a name to show in brackets or twice.
  const generic = (/** @type {string} */ n) => !n.trim() || n.trim().toLowerCase() === 'default';
  const defaultName = (mics.find((m) => m.is_default) || { name: '' }).name;
  select.append(el('option', { value: 'default', selected: chosen === 'default' },
    generic(defaultName) ? t('micSystem') : t('micDefault', defaultName)));
  for (const m of mics) {
    if (!generic(m.name)) select.append(el('option', { value: m.name, selected: chosen === m.name }, m.name));
  }
  select.addEventListener('change', () => { void cmd.setSelectedMicrophone(select.value).catch((e) => line.error(e)); });
  const meter = el('meter', { id: 'oppstart-niva', min: '0', max: '1', value: '0', 'aria-label': t('micLevel') });
  let running = false;
  let heard = false;
  const stop = async () => {
    if (!running) return;
    running = false;
    toggle.textContent = t('micTest');
    await cmd.sorviMikrofonTest(false).catch(() => {});
  };
  h.cleanup.push(() => { void stop(); });
  const toggle = button(t('micTest'), async () => {
    if (running) return stop();
    heard = false;
    try {
      await cmd.sorviMikrofonTest(true);
      running = true;
      toggle.textContent = t('micStop');
      line.note(t('micSilent'));
    } catch (e) {
      line.error(['opptak_pagar', 'no_input_device', 'microphone_permission_denied'].includes(/** @type {string} */ (e)) ? t(/** @type {'unknown'} */ (e)) : t('unknown'));
    }
  }, { id: 'oppstart-mik-test' });
  const offLevel = on('sorvi-mikrofon-niva', (payload) => {
    if (!Array.isArray(payload)) return;
    const level = Math.max(0, ...payload.map(Number).filter((x) => Number.isFinite(x)));
    meter.setAttribute('value', String(Math.min(1, level)));
    if (level > 0.05 && !heard) {
      heard = true;
      line.ok(t('micHeard'));
    }
  });
  h.cleanup.push(offLevel);
  box.append(el('p', {}, t('micHelp')),
    el('div', { class: 'm-field' }, el('label', { for: 'oppstart-mikrofon' }, t('micLabel')), select),
    el('div', { class: 'm-row' }, toggle, meter), line.node, nav(true));
}

async function speedStep(/** @type {HTMLElement} */ box) {
  const h = /** @type {NonNullable<typeof here>} */ (here);
  const t = h.t;
  const line = new StatusLine('oppstart-fart-status');
  const list = el('ul', { id: 'oppstart-fart-liste' });
  /** @type {number[]} */
  const waits = [];
  let settled = false;
  const next = nav(false);
  const nextButton = /** @type {HTMLElement} */ (next.querySelector('#oppstart-neste'));
  const tier = await cmd.sorviMachineTier().catch(() => 'small');
  // Back at this step after a test: its result stands until another take.
  const before = await cmd.getSorviSettings().catch(() => null);
  const engine = before && before.engine;
  if (engine && typeof engine.speed_test_p50_ms === 'number' && engine.tier) {
    line.ok(t('speedDone', engine.speed_test_p50_ms, t(/** @type {any} */ ('tier_' + engine.tier))));
    nextButton.removeAttribute('disabled');
  } else {
    line.note(t('speedWaiting'));
  }
  // A take counts once it gave a text; its paste may fail (no field had the
  // focus) without changing how long the text took.
  const off = on('transcription-complete-event', async (payload) => {
    if (!payload || settled || here !== h) return;
    if (typeof payload.text !== 'string' || !payload.text.trim()) {
      line.error(t('speedFailed', t(/** @type {any} */ ('outcome_' + (payload.outcome === 'silent' ? 'silent' : 'empty')))));
      return;
    }
    const wait = Number(payload.wait_seconds) || 0;
    waits.push(Math.round(wait * 1000));
    list.append(el('li', {}, t('speedTake', waits.length, formatNumber(wait, h.ctx.lang, 1))));
    const sorted = [...waits].sort((a, b) => a - b);
    const p50 = sorted[Math.floor((sorted.length - 1) / 2)];
    // The hardware's guess holds only while the machine writes a take fast.
    const chosen = tier === 'medium' && p50 <= 1500 ? 'medium' : 'small';
    settled = true;
    try {
      await cmd.setSorviSettings(/** @type {any} */ ({ engine: { tier: chosen, speed_test_p50_ms: p50 } }));
      line.ok(t('speedDone', p50, t(/** @type {any} */ ('tier_' + chosen))));
      nextButton.removeAttribute('disabled');
    } catch (e) {
      line.error(e);
    } finally {
      settled = false;
    }
  });
  h.cleanup.push(off);
  box.append(el('p', {}, t('speedHelp')), list, line.node, next);
}

async function questionsStep(/** @type {HTMLElement} */ box) {
  const h = /** @type {NonNullable<typeof here>} */ (here);
  const t = h.t;
  const auth = await cmd.sorviAuthStatus().catch(() => null);
  if (!auth || !auth.signed_in) {
    box.append(el('p', { id: 'oppstart-sporsmal-ut' }, t('signedOutQuestions')),
      el('div', { class: 'm-actions' }, button(t('toAccount'), () => h.ctx.navigate('konto'), { id: 'oppstart-til-konto' })),
      nav(true));
    return;
  }
  const [kanal, nyheter] = await Promise.all([cmd.sorviKanal().catch(() => null), cmd.sorviNyheter().catch(() => null)]);
  const parts = [];
  if (kanal && kanal.vis) {
    const line = new StatusLine('oppstart-kanal-status');
    const group = el('fieldset', { id: 'oppstart-kanal' }, el('legend', {}, t('heard')),
      KANAL.map((k) => el('div', { class: 'm-check' },
        el('input', { type: 'radio', name: 'kanal', id: 'kanal-' + k, value: k }),
        el('label', { for: 'kanal-' + k }, t(/** @type {any} */ ('k_' + k))))));
    const send = async (/** @type {string} */ svar) => {
      try {
        await cmd.sorviKanalSvar(/** @type {any} */ (svar));
        line.ok(t('thanks'));
        for (const b of group.querySelectorAll('input,button')) b.setAttribute('disabled', '');
      } catch (e) {
        line.error(codeText(t, e));
      }
    };
    group.append(el('div', { class: 'm-actions' },
      button(t('answer'), () => {
        const picked = /** @type {HTMLInputElement | null} */ (group.querySelector('input[name=kanal]:checked'));
        if (picked) void send(picked.value);
      }, { id: 'oppstart-kanal-svar' }),
      button(t('skip'), () => { void send('hopp'); }, { id: 'oppstart-kanal-hopp', class: 'm-link' })), line.node);
    parts.push(group);
  }
  // The one-time news question left without an answer is told as such.
  let newsOpen = false;
  if (nyheter && nyheter.vis && nyheter.sporsmal) {
    newsOpen = true;
    const line = new StatusLine('oppstart-nyheter-status');
    const answer = async (/** @type {'ja' | 'nei'} */ svar) => {
      try {
        await cmd.sorviEpostSamtykke(svar, 'sporsmal');
        newsOpen = false;
        line.ok(t('newsSaved'));
      } catch (e) {
        line.error(codeText(t, e));
      }
    };
    parts.push(el('div', { id: 'oppstart-nyheter', role: 'group', 'aria-labelledby': 'oppstart-nyheter-h' },
      el('p', { id: 'oppstart-nyheter-h' }, t('news')),
      el('div', { class: 'm-actions' }, button(t('yes'), () => { void answer('ja'); }, { id: 'oppstart-nyheter-ja' }),
        button(t('no'), () => { void answer('nei'); }, { id: 'oppstart-nyheter-nei' })), line.node));
  }
  if (!parts.length) parts.push(el('p', { id: 'oppstart-ingen-sporsmal' }, t('noQuestions')));
  const leave = () => {
    if (newsOpen) void cmd.sorviEpostSamtykke('tom', 'sporsmal').catch(() => {});
    newsOpen = false;
    return true;
  };
  const buttons = nav(true, leave);
  buttons.querySelector('#oppstart-hopp')?.addEventListener('click', leave);
  box.append(...parts, buttons);
}

async function doneStep(/** @type {HTMLElement} */ box) {
  const h = /** @type {NonNullable<typeof here>} */ (here);
  const t = h.t;
  const line = new StatusLine('oppstart-ferdig-status');
  const finish = button(t('finish'), async () => {
    try {
      await cmd.completeOnboarding();
      await h.ctx.reloadSettings();
      h.ctx.navigate('diktering');
    } catch (e) {
      line.error(e);
    }
  }, { id: 'oppstart-ferdig', class: 'm-primary' });
  box.append(el('p', {}, t('doneHelp')), el('div', { class: 'm-actions' }, finish), line.node,
    el('div', { class: 'm-actions' }, button(t('back'), () => { void go(h.step - 1); }, { id: 'oppstart-tilbake' })));
}

async function drawStep() {
  if (!here) return;
  const h = here;
  const t = h.t;
  const name = STEPS[h.step];
  const box = el('div', { id: 'oppstart-steg', class: 'm-card', dataset: { steg: name }, role: 'group', 'aria-labelledby': 'oppstart-steg-h' },
    el('p', { class: 'm-help', id: 'oppstart-nummer' }, t('step', h.step + 1, STEPS.length)),
    el('h3', { id: 'oppstart-steg-h', tabindex: '-1' }, t(/** @type {any} */ ('s_' + name))));
  h.body.replaceChildren(box);
  /** @type {Record<string, (box: HTMLElement) => Promise<void>>} */
  const steps = { model: modelStep, key: keyStep, mic: micStep, speed: speedStep, questions: questionsStep, done: doneStep };
  const draw = steps[name];
  await draw(box);
  if (here === h) /** @type {HTMLElement} */ (box.querySelector('#oppstart-steg-h')).focus();
}

export default {
  /** @param {HTMLElement} root @param {ViewContext} ctx */
  async mount(root, ctx) {
    const body = el('div', { id: 'oppstart' });
    root.append(body);
    here = { root, ctx, t: texts(T, ctx.lang), body, step: 0, cleanup: [] };
    await go(await firstOpenStep());
  },
  unmount() {
    if (!here) return;
    for (const f of here.cleanup.splice(0)) {
      try { f(); } catch { /* gone */ }
    }
    here = null;
  },
};
