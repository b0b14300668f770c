// «Konto»: signed out, the four ways in (password, a code by e-mail, the
// browser with Google, Microsoft or Apple, and a new account with its
// confirmation code); signed in, the profile (address, provider, first
// name), signing out and deleting the account after a confirmation. Every
// failure is the native side's error code, shown as a line of its own.
import * as cmd from '/src/bindings/commands.js';
import { button, el, StatusLine } from '../lib/dom.js';
import { channel } from '../lib/events.js';
import { answers, keepFocus } from '../lib/focus.js';
import { bilingual, texts } from '../lib/i18n.js';

/** @typedef {import('/src/bindings/commands.js').AuthStatus} AuthStatus */

const T = bilingual({
  signedOut: ['Du er ikke logget inn. Med en konto følger ordlister og notater deg, og du kan diktere i skyen («Sky»).',
    'You are not signed in. With an account your word lists and notes follow you, and you can dictate in the cloud («Sky»).'],
  owner: ['Når du logger inn, blir diktater, møter, ordlister og notater du har laget uten konto på denne maskinen, kontoens.',
    "When you sign in, the dictations, meetings, word lists and notes you made without an account on this computer become the account's."],
  password: ['Logg inn med passord', 'Sign in with a password'],
  code: ['Logg inn med kode på e-post', 'Sign in with a code by e-mail'],
  browser: ['Logg inn i nettleseren', 'Sign in in the browser'],
  signup: ['Opprett konto', 'Create an account'],
  email: ['E-postadresse', 'E-mail address'],
  passwordLabel: ['Passord', 'Password'],
  newPassword: ['Passord (minst 10 tegn)', 'Password (at least 10 characters)'],
  codeLabel: ['Koden fra e-posten', 'The code from the e-mail'],
  signIn: ['Logg inn', 'Sign in'],
  sendCode: ['Send kode', 'Send code'],
  checkCode: ['Logg inn med koden', 'Sign in with the code'],
  codeSent: ['Vi har sendt en kode til {0}.', 'We sent a code to {0}.'],
  create: ['Opprett konto', 'Create account'],
  confirm: ['Bekreft kontoen', 'Confirm the account'],
  confirmSent: ['Skriv inn koden vi sendte til {0} for å bekrefte kontoen.',
    'Type the code we sent to {0} to confirm the account.'],
  resend: ['Send koden på nytt', 'Send the code again'],
  resent: ['En ny kode er sendt.', 'A new code is on its way.'],
  news: ['Ja takk, send meg nyheter om Vokra på e-post', 'Yes, send me news about Vokra by e-mail'],
  google: ['Fortsett med Google', 'Continue with Google'],
  microsoft: ['Fortsett med Microsoft', 'Continue with Microsoft'],
  apple: ['Fortsett med Apple', 'Continue with Apple'],
  waiting: ['Fullfør innloggingen i nettleseren. Vi venter i opptil fem minutter.',
    'Finish signing in in the browser. We wait for up to five minutes.'],
  link: ['Lenken til innloggingen', 'The sign-in link'],
  copy: ['Kopier lenken', 'Copy the link'],
  copied: ['Lenken er kopiert.', 'The link is copied.'],
  openAgain: ['Åpne igjen', 'Open again'],
  cancel: ['Avbryt', 'Cancel'],
  signedIn: ['Logget inn som {0}', 'Signed in as {0}'],
  via: ['Innlogget med {0}', 'Signed in with {0}'],
  firstName: ['Fornavn', 'First name'],
  saveName: ['Lagre navnet', 'Save the name'],
  nameSaved: ['Navnet er lagret.', 'The name is saved.'],
  nameNotSaved: ['Navnet ble ikke lagret (tomt, en e-postadresse, eller ingen forbindelse).',
    'The name was not saved (empty, an e-mail address, or no connection).'],
  signOut: ['Logg ut', 'Sign out'],
  signedOutNow: ['Du er logget ut.', 'You are signed out.'],
  signOutKeeps: ['Logger du ut, blir kontoens diktater, møter, ordlister og notater liggende på denne maskinen. Du ser dem igjen når du logger inn med samme konto.',
    "When you sign out, the account's dictations, meetings, word lists and notes stay on this computer. You see them again when you sign in with the same account."],
  delete: ['Slett kontoen …', 'Delete the account …'],
  deleteWhat: ['Kontoen slettes på serveren. På denne maskinen slettes kontoens diktater med lydopptak, møter, ordlister og notater. Data fra andre kontoer, og det du laget uten konto, blir liggende.',
    "The account is deleted on the server. On this computer the account's dictations with their recordings, meetings, word lists and notes are deleted. Other accounts' data, and what you made without an account, stay."],
  deleteConfirm: ['Ja, slett kontoen', 'Yes, delete the account'],
  deleted: ['Kontoen er slettet.', 'The account is deleted.'],
  busy: ['Et øyeblikk …', 'One moment …'],
  provider_google: ['Google', 'Google'], provider_microsoft: ['Microsoft', 'Microsoft'],
  provider_apple: ['Apple', 'Apple'], provider_email: ['e-post', 'e-mail'],
  cancelled: ['Innloggingen ble avbrutt.', 'Signing in was cancelled.'],
  timed_out: ['Ingen kom tilbake fra nettleseren på fem minutter. Prøv igjen.',
    'Nobody came back from the browser in five minutes. Try again.'],
  ports_busy: ['Innloggingen fant ingen ledig port på maskinen (48711–48713). Lukk programmet som bruker dem, og prøv igjen.',
    'Signing in found no free port on this computer (48711–48713). Close the program using them and try again.'],
  browser_error: ['Nettleseren kunne ikke åpnes. Kopier lenken og åpne den selv.',
    'The browser could not be opened. Copy the link and open it yourself.'],
  denied: ['Innloggingen ble avslått.', 'Signing in was refused.'],
  network: ['Ingen forbindelse med serveren. Sjekk nettet og prøv igjen.',
    'No connection to the server. Check the network and try again.'],
  server: ['Serveren svarte med en feil. Prøv igjen om litt.', 'The server answered with an error. Try again in a while.'],
  keychain: ['Nøkkelringen ville ikke lagre innloggingen.', 'The keyring would not store the sign-in.'],
  unsupported: ['Denne maskinen har ikke noe sikkert lager for innloggingen.',
    'This computer has no secure store for the sign-in.'],
  internal: ['Noe gikk galt i programmet. Prøv igjen.', 'Something went wrong in the program. Try again.'],
  invalid_email: ['Det ser ikke ut som en e-postadresse.', 'That does not look like an e-mail address.'],
  wrong_code: ['Koden er feil, brukt eller for gammel. Be om en ny kode.',
    'The code is wrong, used or too old. Ask for a new one.'],
  rate_limited: ['For mange forsøk. Vent et minutt og prøv igjen.', 'Too many tries. Wait a minute and try again.'],
  email_not_set_up: ['Serveren kan ikke sende e-post til denne adressen ennå.',
    'The server cannot send e-mail to this address yet.'],
  wrong_password: ['Feil e-postadresse eller passord.', 'Wrong e-mail address or password.'],
  email_not_confirmed: ['Kontoen er ikke bekreftet ennå. Skriv inn koden fra e-posten, eller be om en ny.',
    'The account is not confirmed yet. Type the code from the e-mail, or ask for a new one.'],
  weak_password: ['Passordet må ha minst 10 tegn (høyst 72 byte) og kan ikke være for enkelt.',
    'The password needs at least 10 characters (at most 72 bytes) and must not be too simple.'],
  same_password: ['Det nye passordet er det samme som det gamle.', 'The new password is the same as the old one.'],
  already_registered: ['Det finnes allerede en konto for denne adressen. Logg inn i stedet.',
    'There is already an account for this address. Sign in instead.'],
});

/**
 * The line for an account command's failure code.
 * @param {(key: any, ...a: any[]) => string} t
 * @param {unknown} e
 */
export function authErrorText(t, e) {
  const code = typeof e === 'string' ? e : '';
  const key = code === 'browser' ? 'browser_error' : code;
  if (key && Object.prototype.hasOwnProperty.call(T.nb, key)) return t(key);
  return t('internal') + (code ? ` (${code})` : '');
}

/** @typedef {import('../frame.js').ViewContext} ViewContext */

/** @type {{ root: HTMLElement, ctx: ViewContext, t: (key: any, ...a: any[]) => string } | null} */
let here = null;
/** @type {AuthStatus | null} */
let status = null;
let waitingBrowser = false;
let confirmDelete = false;
/** @type {string | null} what the last finished step said, shown after a redraw */
let notice = null;
/** @type {StatusLine | null} the browser card's line as last drawn */
let browserLine = null;

/** The last step's line goes once the user does something else. */
function clearNotice() {
  notice = null;
  here?.root.querySelector('#konto-melding')?.remove();
}

/**
 * A labelled input.
 * @param {string} id
 * @param {string} label
 * @param {Record<string, any>} attrs
 */
function field(id, label, attrs) {
  return el('div', { class: 'm-field' }, el('label', { for: id }, label), el('input', { id, name: id, ...attrs }));
}

/**
 * A form whose submit runs `run` with its inputs, with a status line that
 * shows the failure code's text.
 * @param {string} id
 * @param {string} heading
 * @param {HTMLElement[]} fields
 * @param {string} submit
 * @param {(form: HTMLFormElement, line: StatusLine) => Promise<void>} run
 */
function form(id, heading, fields, submit, run) {
  const t = /** @type {NonNullable<typeof here>} */ (here).t;
  const line = new StatusLine(id + '-status');
  const go = el('button', { type: 'submit', class: 'm-primary' }, submit);
  const f = /** @type {HTMLFormElement} */ (el('form', { id, class: 'm-card', 'aria-labelledby': id + '-h' },
    el('h3', { id: id + '-h' }, heading), ...fields, el('div', { class: 'm-actions' }, go), line.node));
  f.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clearNotice();
    go.setAttribute('disabled', '');
    line.note(t('busy'));
    try {
      await run(f, line);
    } catch (e) {
      line.error(authErrorText(t, e));
    } finally {
      go.removeAttribute('disabled');
    }
  });
  return f;
}

/** @param {HTMLFormElement} f @param {string} name */
const value = (f, name) => /** @type {HTMLInputElement} */ (f.elements.namedItem(name)).value;

function signedOutView() {
  const t = /** @type {NonNullable<typeof here>} */ (here).t;
  const password = form('konto-passord', t('password'), [
    field('passord-epost', t('email'), { type: 'email', autocomplete: 'username', required: true }),
    field('passord-passord', t('passwordLabel'), { type: 'password', autocomplete: 'current-password' }),
  ], t('signIn'), async (f) => {
    await cmd.sorviAuthPasswordSignIn(value(f, 'passord-epost'), value(f, 'passord-passord'));
  });

  const codeStep = el('div', { class: 'm-code-step', hidden: true });
  const code = form('konto-kode', t('code'), [
    field('kode-epost', t('email'), { type: 'email', autocomplete: 'email', required: true }), codeStep,
  ], t('sendCode'), async (f, line) => {
    const email = value(f, 'kode-epost');
    if (codeStep.hidden) {
      await cmd.sorviAuthEmailSend(email);
      codeStep.hidden = false;
      codeStep.replaceChildren(field('kode-kode', t('codeLabel'), { inputmode: 'numeric', autocomplete: 'one-time-code' }));
      /** @type {HTMLElement} */ (f.querySelector('button[type=submit]')).textContent = t('checkCode');
      line.ok(t('codeSent', email));
      /** @type {HTMLElement} */ (codeStep.querySelector('input')).focus();
      return;
    }
    await cmd.sorviAuthEmailVerify(email, value(f, 'kode-kode'));
  });

  const line = new StatusLine('konto-nettleser-status');
  browserLine = line;
  const providers = /** @type {Array<'google' | 'microsoft' | 'apple'>} */ (['google', 'microsoft']);
  const browserButtons = el('div', { class: 'm-actions' },
    providers.map((p) => button(t(p), () => startBrowser(p), { id: 'konto-' + p })));
  const browser = el('div', { class: 'm-card', id: 'konto-nettleser', role: 'group', 'aria-labelledby': 'konto-nettleser-h' },
    el('h3', { id: 'konto-nettleser-h' }, t('browser')), browserButtons, line.node);
  void cmd.sorviAuthAppleKlar().then((ready) => {
    if (ready && !browserButtons.querySelector('#konto-apple'))
      browserButtons.append(button(t('apple'), () => startBrowser('apple'), { id: 'konto-apple' }));
  }, () => {});
  if (waitingBrowser) void showWaiting(browser, line);

  const confirmStep = el('div', { class: 'm-code-step', hidden: true });
  const consentBox = el('div', { class: 'm-field m-check', hidden: true },
    el('input', { type: 'checkbox', id: 'ny-nyheter', name: 'ny-nyheter' }), el('label', { for: 'ny-nyheter' }, t('news')));
  void cmd.sorviNyheter().then((n) => { if (n && n.vis) consentBox.hidden = false; }, () => {});
  const signup = form('konto-ny', t('signup'), [
    field('ny-epost', t('email'), { type: 'email', autocomplete: 'email', required: true }),
    field('ny-passord', t('newPassword'), { type: 'password', autocomplete: 'new-password', minlength: '10' }),
    consentBox, confirmStep,
  ], t('create'), async (f, line) => {
    const email = value(f, 'ny-epost');
    const consent = /** @type {HTMLInputElement} */ (f.elements.namedItem('ny-nyheter')).checked && !consentBox.hidden;
    const afterSignIn = async () => {
      if (consent) await cmd.sorviEpostSamtykke('ja', 'registrering').catch(() => {});
    };
    if (confirmStep.hidden) {
      const r = await cmd.sorviAuthSignup(email, value(f, 'ny-passord'));
      if (!r.confirm) return afterSignIn();
      confirmStep.hidden = false;
      confirmStep.replaceChildren(field('ny-kode', t('codeLabel'), { inputmode: 'numeric', autocomplete: 'one-time-code' }),
        button(t('resend'), async () => {
          try {
            await cmd.sorviAuthSignupResend(email);
            line.ok(t('resent'));
          } catch (e) {
            line.error(authErrorText(t, e));
          }
        }, { id: 'ny-send-igjen', class: 'm-link' }));
      /** @type {HTMLElement} */ (f.querySelector('button[type=submit]')).textContent = t('confirm');
      line.ok(t('confirmSent', email));
      /** @type {HTMLElement} */ (confirmStep.querySelector('input')).focus();
      return;
    }
    await cmd.sorviAuthSignupVerify(email, value(f, 'ny-kode'));
    await afterSignIn();
  });

  return el('div', { class: 'm-account', id: 'konto-ut' },
    el('p', {}, t('signedOut')), el('p', { class: 'm-help' }, t('owner')),
    el('div', { class: 'm-grid' }, password, code, browser, signup));
}

/**
 * Runs the browser sign-in; the view follows the account event once it
 * lands, and the browser card (as drawn now) shows a failure's line.
 * @param {'google' | 'microsoft' | 'apple'} provider
 */
async function startBrowser(provider) {
  if (!here || !browserLine) return;
  const t = here.t;
  clearNotice();
  const card = /** @type {HTMLElement} */ (here.root.querySelector('#konto-nettleser'));
  waitingBrowser = true;
  const call = cmd.sorviAuthStart(provider);
  void showWaiting(card, browserLine);
  try {
    await call;
  } catch (e) {
    if (here) {
      here.root.querySelector('#konto-vent')?.remove();
      browserLine?.error(authErrorText(t, e));
    }
  } finally {
    waitingBrowser = false;
  }
}

/** @param {HTMLElement} card @param {StatusLine} line */
async function showWaiting(card, line) {
  if (!here) return;
  const t = here.t;
  line.note(t('waiting'));
  card.querySelector('#konto-vent')?.remove();
  const linkInput = /** @type {HTMLInputElement} */ (el('input', { id: 'konto-lenke', readonly: true, value: '' }));
  const wait = el('div', { id: 'konto-vent', class: 'm-waiting' },
    el('label', { for: 'konto-lenke' }, t('link')), linkInput,
    el('div', { class: 'm-actions' },
      button(t('copy'), async () => {
        try {
          await navigator.clipboard.writeText(linkInput.value);
        } catch {
          linkInput.select();
          document.execCommand('copy');
        }
        line.ok(t('copied'));
      }, { id: 'konto-kopier' }),
      button(t('openAgain'), () => {
        if (linkInput.value) void channel().invoke('plugin:opener|open_url', { url: linkInput.value }).catch(() => {});
      }, { id: 'konto-apne' }),
      button(t('cancel'), async () => { await cmd.sorviAuthCancel(); }, { id: 'konto-avbryt' })));
  card.insertBefore(wait, line.node);
  // The address appears once the sign-in has opened its port, however long
  // that takes: asked for while the sign-in waits and this view shows it
  // (a view drawn again in its place asks for itself).
  const mine = here;
  let shown = false;
  while (here === mine && waitingBrowser && !linkInput.value) {
    if (linkInput.isConnected) shown = true;
    else if (shown) break;
    const link = await cmd.sorviAuthLenke().catch(() => null);
    if (link) linkInput.value = link;
    else await new Promise((r) => setTimeout(r, 100));
  }
}

async function signedInView() {
  const h = /** @type {NonNullable<typeof here>} */ (here);
  const t = h.t;
  const s = /** @type {AuthStatus} */ (status);
  const provider = s.provider ? t(/** @type {any} */ ('provider_' + s.provider)) : '';
  const nameLine = new StatusLine('konto-navn-status');
  const name = await cmd.sorviAuthFornavn().catch(() => null);
  const nameForm = /** @type {HTMLFormElement} */ (el('form', { id: 'konto-navn', class: 'm-row' },
    field('konto-fornavn', t('firstName'), { type: 'text', autocomplete: 'given-name', value: name || '' }),
    el('button', { type: 'submit' }, t('saveName')), nameLine.node));
  nameForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const saved = await cmd.sorviAuthLagreFornavn(value(nameForm, 'konto-fornavn')).catch(() => false);
    if (saved) nameLine.ok(t('nameSaved'));
    else nameLine.error(t('nameNotSaved'));
  });
  const line = new StatusLine('konto-inn-status');
  const signOut = button(t('signOut'), async () => {
    clearNotice();
    try {
      await cmd.sorviAuthSignOut();
      notice = t('signedOutNow');
      await draw();
    } catch (e) {
      line.error(authErrorText(t, e));
    }
  }, { id: 'konto-logg-ut', 'aria-describedby': 'konto-logg-ut-hjelp' });
  const danger = el('div', { class: 'm-danger', id: 'konto-slett-boks' });
  // «Slett kontoen …» asks in its place, with the focus on «Avbryt»; Escape
  // answers no.
  const drawDanger = () => keepFocus(danger, () => {
    const question = confirmDelete ? answers({ yes: t('deleteConfirm'), no: t('cancel'), asker: 'konto-slett',
      onNo: () => { confirmDelete = false; drawDanger(); },
      onYes: async () => {
        line.note(t('busy'));
        try {
          const after = await cmd.sorviKontoSlett();
          confirmDelete = false;
          if (!after.signed_in) notice = t('deleted');
          await draw();
        } catch (e) {
          line.error(authErrorText(t, e));
        }
      },
      yesAttrs: { id: 'konto-slett-ja', class: 'm-danger-button', 'aria-describedby': 'konto-slett-hva' },
      noAttrs: { id: 'konto-slett-nei', class: '' } }) : null;
    danger.replaceChildren(
      ...(question ? [el('p', { id: 'konto-slett-hva' }, t('deleteWhat'))] : []),
      el('div', { class: 'm-actions' },
        question ? [question.yes, question.no]
          : button(t('delete'), () => { confirmDelete = true; drawDanger(); }, { id: 'konto-slett' })));
  });
  drawDanger();
  return el('div', { class: 'm-account', id: 'konto-inn' },
    el('div', { class: 'm-card' },
      el('h3', { id: 'konto-hvem' }, t('signedIn', s.email || '')),
      provider ? el('p', { class: 'm-help' }, t('via', provider)) : null,
      nameForm,
      el('div', { class: 'm-actions' }, signOut), el('p', { class: 'm-help', id: 'konto-logg-ut-hjelp' }, t('signOutKeeps')), line.node),
    danger);
}

// Each drawing counts: an account read answered after a newer one (two
// account events close together) is not drawn.
let drawing = 0;

async function draw() {
  if (!here) return;
  const mine = here;
  const seq = ++drawing;
  const read = await cmd.sorviAuthStatus().catch(() => ({ signed_in: false, email: null, provider: null }));
  if (here !== mine || seq !== drawing) return;
  status = read;
  const body = status.signed_in ? await signedInView() : signedOutView();
  if (here !== mine || seq !== drawing) return;
  const wrap = el('div', { id: 'konto-innhold' });
  if (notice) {
    const l = new StatusLine('konto-melding');
    l.ok(notice);
    wrap.append(l.node);
  }
  wrap.append(body);
  // An account event draws the view again: the control the user is on keeps the focus.
  keepFocus(mine.root, () => {
    mine.root.querySelector('#konto-innhold')?.remove();
    mine.root.append(wrap);
  });
}

export default {
  /** @param {HTMLElement} root @param {ViewContext} ctx */
  async mount(root, ctx) {
    here = { root, ctx, t: texts(T, ctx.lang) };
    confirmDelete = false;
    ctx.on('sorvi-konto-endret', () => { void draw(); });
    await draw();
  },
  unmount() {
    here = null;
    notice = null;
    browserLine = null;
  },
};
