// «Oppdateringer og hjelp»: the update state with «Se etter nå» and the
// restart into a version that is ready; the support bundle (what it holds,
// saved in a folder the user chooses); feedback to the maker and the
// contact mail.
import * as cmd from '/src/bindings/commands.js';
import { button, el, StatusLine } from '../lib/dom.js';
import { keepFocus } from '../lib/focus.js';
import { channel } from '../lib/events.js';
import { bilingual, formatDateTime, texts } from '../lib/i18n.js';

/** @typedef {import('/src/bindings/commands.js').OppdateringStatus} OppdateringStatus */

const T = bilingual({
  updates: ['Oppdateringer', 'Updates'],
  running: ['Du bruker Vokra {0}.', 'You are using Vokra {0}.'],
  upToDate: ['Vokra er oppdatert.', 'Vokra is up to date.'],
  notChecked: ['Det er ikke sett etter oppdateringer ennå.', 'No check for updates has run yet.'],
  checking: ['Ser etter oppdateringer …', 'Checking for updates …'],
  loading: ['Laster ned og installerer Vokra {0} …', 'Downloading and installing Vokra {0} …'],
  ready: ['Vokra {0} er installert og tas i bruk når du starter på nytt.', 'Vokra {0} is installed and runs when you restart.'],
  notes: ['Nytt: {0}', 'New: {0}'],
  lastChecked: ['Sist sett etter: {0}.', 'Last checked: {0}.'],
  noBuild: ['Den nyeste versjonen finnes ikke for denne maskinen ennå.', 'The newest version is not out for this computer yet.'],
  fail_sjekk: ['Fikk ikke sjekket etter oppdateringer (ingen forbindelse eller feil hos serveren). Vi prøver igjen senere.',
    'Could not check for updates (no connection, or an error at the server). We try again later.'],
  fail_nedlasting: ['Vokra {0} ble funnet, men kunne ikke lastes ned. Vi prøver igjen senere.',
    'Vokra {0} was found but could not be downloaded. We try again later.'],
  fail_signatur: ['Vokra {0} ble avvist: pakken er ikke signert av Vokra (signaturen stemmer ikke). Ingenting ble endret.',
    'Vokra {0} was refused: the package is not signed by Vokra (the signature does not match). Nothing was changed.'],
  fail_installering: ['Vokra {0} ble lastet ned, men kunne ikke installeres. Den versjonen du har, er urørt.',
    'Vokra {0} was downloaded but could not be installed. The version you have is untouched.'],
  fail: ['Den siste sjekken feilet. Vi prøver igjen senere.', 'The last check failed. We try again later.'],
  locked: ['Oppdateringer styres ikke av Vokra i denne installasjonen (kjør fra en installasjonsmappe).',
    'Updates are not run by Vokra in this installation (run it from an install folder).'],
  auto: ['Se etter oppdateringer automatisk', 'Check for updates automatically'],
  checkNow: ['Se etter nå', 'Check now'],
  restart: ['Start på nytt', 'Restart'],
  bundle: ['Loggpakke til kundestøtte', 'Log bundle for support'],
  bundleWhat: ['Pakken er en zip-fil med en kort beskrivelse av installasjonen (om.txt: versjon, system og tidspunkt) og en kopi av loggfilene: alt Vokra selv har logget, og bare advarsler og feil fra resten. Den inneholder ikke lydopptak, diktater, passord eller nøkler.',
    'The bundle is a zip file with a short description of the installation (om.txt: version, system and time) and a copy of the log files: everything Vokra itself logged, and only warnings and errors of the rest. It holds no recordings, dictations, passwords or keys.'],
  folder: ['Mappe', 'Folder'],
  folderHelp: ['Tomt: Nedlastinger (ellers Skrivebord).', 'Empty: Downloads (else the Desktop).'],
  chooseFolder: ['Velg mappe …', 'Choose folder …'],
  save: ['Lagre loggpakken', 'Save the log bundle'],
  saved: ['Lagret {0} i {1}.', 'Saved {0} in {1}.'],
  ingen_logg: ['Det finnes ingen loggfiler ennå.', 'There are no log files yet.'],
  skrivefeil: ['Loggpakken kunne ikke skrives der. Velg en annen mappe.',
    'The log bundle could not be written there. Choose another folder.'],
  ingen_mappe: ['Mappen finnes ikke.', 'The folder does not exist.'],
  feedback: ['Tilbakemelding', 'Feedback'],
  feedbackHelp: ['Skriv hva som virker, hva som ikke gjør det, eller hva du savner. Meldingen går til oss som lager Vokra.',
    'Tell us what works, what does not, or what you miss. The message goes to us who make Vokra.'],
  message: ['Melding', 'Message'],
  contact: ['Hvordan kan vi nå deg? (valgfritt)', 'How can we reach you? (optional)'],
  send: ['Send', 'Send'],
  sent: ['Takk! Referanse: {0}.', 'Thank you! Reference: {0}.'],
  tom: ['Skriv en melding først.', 'Write a message first.'],
  nett: ['Ingen forbindelse. Meldingen er ikke sendt.', 'No connection. The message was not sent.'],
  grense: ['Du har sendt mange meldinger nå. Prøv igjen senere.', 'You have sent many messages just now. Try again later.'],
  avvist: ['Meldingen ble avvist (for lang?).', 'The message was refused (too long?).'],
  server: ['Meldingen kom ikke fram. Prøv igjen senere.', 'The message did not get through. Try again later.'],
  mail: ['Skriv til oss', 'Write to us'],
  mailHelp: ['Du kan også sende oss en e-post. Legg gjerne ved loggpakken.',
    'You can also send us an e-mail. Attach the log bundle if you like.'],
  busy: ['Et øyeblikk …', 'One moment …'],
});

/** @typedef {import('../frame.js').ViewContext} ViewContext */

/** @type {{ root: HTMLElement, ctx: ViewContext, t: (key: any, ...a: any[]) => string, update: HTMLElement } | null} */
let here = null;
// The update's states drawn so far: a read's answer is drawn only where no
// state has been drawn since it was asked (an event's newer one, a later read).
let drawn = 0;

/** @param {() => Promise<OppdateringStatus>} ask */
async function readUpdate(ask) {
  const mine = here;
  const at = ++drawn;
  const s = await ask();
  if (here === mine && at === drawn) drawUpdate(s);
}

/** @param {(key: any, ...a: any[]) => string} t @param {unknown} e */
const codeText = (t, e) => (typeof e === 'string' && Object.prototype.hasOwnProperty.call(T.nb, e) ? t(e) : String(e));

/** @param {OppdateringStatus} s */
function drawUpdate(s) {
  if (!here) return;
  const { t, ctx } = here;
  const line = new StatusLine('oppdatering-status');
  const facts = [el('p', { id: 'oppdatering-versjon' }, t('running', s.versjon))];
  const state = el('p', { id: 'oppdatering-tilstand', role: 'status', 'aria-live': 'polite' });
  if (s.tilstand === 'sjekker') state.textContent = t('checking');
  else if (s.tilstand === 'laster') state.textContent = t('loading', s.ny_versjon || '');
  else if (s.tilstand === 'klar') state.textContent = t('ready', s.ny_versjon || '');
  else if (s.siste_feil) {
    state.className = 'm-error';
    state.setAttribute('role', 'alert');
    state.textContent = s.feil ? t(/** @type {any} */ ('fail_' + s.feil), s.feilet_versjon || '') : t('fail');
  } else if (s.uten_bygg) state.textContent = t('noBuild');
  else state.textContent = s.sist_sjekket ? t('upToDate') : t('notChecked');
  facts.push(state);
  if (s.notater && (s.tilstand === 'laster' || s.tilstand === 'klar')) facts.push(el('p', { id: 'oppdatering-nytt' }, t('notes', s.notater)));
  if (s.sist_sjekket) facts.push(el('p', { class: 'm-help', id: 'oppdatering-sist' }, t('lastChecked', formatDateTime(s.sist_sjekket, ctx.lang))));
  // An installed update moves the running folder aside: locked until the restart.
  if (s.laast && s.tilstand !== 'klar') facts.push(el('p', { class: 'm-help', id: 'oppdatering-laast' }, t('locked')));
  const auto = /** @type {HTMLInputElement} */ (el('input', { type: 'checkbox', id: 'oppdatering-auto', role: 'switch', checked: s.aktiv }));
  auto.addEventListener('change', async () => {
    try {
      await cmd.changeUpdateChecksSetting(auto.checked);
    } catch (e) {
      line.error(e);
    }
  });
  const check = button(t('checkNow'), async () => {
    check.setAttribute('disabled', '');
    try {
      await readUpdate(cmd.sorviOppdateringSjekk);
    } catch (e) {
      line.error(e);
    } finally {
      check.removeAttribute('disabled');
    }
  }, { id: 'oppdatering-sjekk', disabled: s.laast || s.tilstand === 'sjekker' || s.tilstand === 'laster' });
  const card = el('div', { class: 'm-card', id: 'oppdatering' },
    el('h3', {}, t('updates')), ...facts,
    s.laast ? null : el('div', { class: 'm-field m-check' }, auto, el('label', { for: 'oppdatering-auto' }, t('auto'))),
    el('div', { class: 'm-actions' }, check,
      s.tilstand === 'klar' ? button(t('restart'), () => { void cmd.sorviOppdateringStartPaNytt(); }, { id: 'oppdatering-start', class: 'm-primary' }) : null),
    line.node);
  const update = here.update;
  keepFocus(update, () => update.replaceChildren(card));
}

function bundleCard() {
  const t = /** @type {NonNullable<typeof here>} */ (here).t;
  const line = new StatusLine('logg-status');
  const folder = /** @type {HTMLInputElement} */ (el('input', { id: 'logg-mappe', type: 'text', 'aria-describedby': 'logg-mappe-hjelp' }));
  const choose = button(t('chooseFolder'), async () => {
    const picked = await channel().invoke('plugin:dialog|open', { directory: true, title: t('folder') }).catch(() => null);
    if (typeof picked === 'string') folder.value = picked;
  }, { id: 'logg-velg' });
  const save = button(t('save'), async () => {
    save.setAttribute('disabled', '');
    line.note(t('busy'));
    try {
      const p = await cmd.sorviSendLogg(folder.value.trim() || null);
      line.ok(t('saved', p.fil, p.mappe));
    } catch (e) {
      line.error(codeText(t, e));
    } finally {
      save.removeAttribute('disabled');
    }
  }, { id: 'logg-lagre', class: 'm-primary' });
  return el('div', { class: 'm-card', id: 'loggpakke' },
    el('h3', {}, t('bundle')), el('p', { id: 'logg-innhold' }, t('bundleWhat')),
    el('div', { class: 'm-field' }, el('label', { for: 'logg-mappe' }, t('folder')), el('div', { class: 'm-row' }, folder, choose),
      el('p', { class: 'm-help', id: 'logg-mappe-hjelp' }, t('folderHelp'))),
    el('div', { class: 'm-actions' }, save), line.node);
}

function feedbackCard() {
  const t = /** @type {NonNullable<typeof here>} */ (here).t;
  const line = new StatusLine('tilbakemelding-status');
  const message = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'tilbakemelding-melding', rows: '5', maxlength: '5000' }));
  const contact = /** @type {HTMLInputElement} */ (el('input', { id: 'tilbakemelding-kontakt', type: 'text', maxlength: '200', autocomplete: 'email' }));
  const send = el('button', { type: 'submit', class: 'm-primary', id: 'tilbakemelding-send' }, t('send'));
  const f = el('form', { class: 'm-card', id: 'tilbakemelding', 'aria-labelledby': 'tilbakemelding-h' },
    el('h3', { id: 'tilbakemelding-h' }, t('feedback')), el('p', { class: 'm-help' }, t('feedbackHelp')),
    el('div', { class: 'm-field' }, el('label', { for: 'tilbakemelding-melding' }, t('message')), message),
    el('div', { class: 'm-field' }, el('label', { for: 'tilbakemelding-kontakt' }, t('contact')), contact),
    el('div', { class: 'm-actions' }, send), line.node);
  f.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    send.setAttribute('disabled', '');
    line.note(t('busy'));
    try {
      const ref = await cmd.sorviSendTilbakemelding(message.value, contact.value);
      line.ok(t('sent', ref));
      message.value = '';
    } catch (e) {
      line.error(codeText(t, e));
    } finally {
      send.removeAttribute('disabled');
    }
  });
  const mailLine = new StatusLine('kontakt-status');
  const mail = el('div', { class: 'm-card', id: 'kontakt' }, el('h3', {}, t('mail')), el('p', { class: 'm-help' }, t('mailHelp')),
    el('div', { class: 'm-actions' }, button(t('mail'), async () => {
      try {
        await cmd.sorviKontakt();
      } catch (e) {
        // The native side says where to write instead, in the window's language.
        mailLine.error(e);
      }
    }, { id: 'kontakt-epost' })), mailLine.node);
  return [f, mail];
}

export default {
  /** @param {HTMLElement} root @param {ViewContext} ctx */
  async mount(root, ctx) {
    const t = texts(T, ctx.lang);
    const update = el('div', { id: 'oppdatering-boks' });
    here = { root, ctx, t, update };
    const mine = here;
    root.append(update, bundleCard(), ...feedbackCard());
    ctx.on('sorvi-oppdatering', (s) => {
      if (here !== mine || !s) return;
      drawn++;
      drawUpdate(s);
    });
    ctx.on('settings-changed', async (p) => {
      if (here === mine && p && p.setting === 'update_checks_enabled') await readUpdate(cmd.sorviOppdateringStatus);
    });
    // The menus' «Send logg» brings the user here, to the bundle.
    if (ctx.path === 'logg') /** @type {HTMLElement | null} */ (root.querySelector('#logg-lagre'))?.focus();
    await readUpdate(cmd.sorviOppdateringStatus);
  },
  unmount() {
    here = null;
  },
};
