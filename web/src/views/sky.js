// «Sky»: whether dictations go to the product's cloud service now, whether
// this computer has a speech model of its own to fall back on, the user's
// switch, whether an account is signed in, the live state of a streamed take
// and why the last cloud dictation did not work.
import * as cmd from '/src/bindings/commands.js';
import { button, el, StatusLine } from '../lib/dom.js';
import { keepFocus } from '../lib/focus.js';
import { bilingual, texts } from '../lib/i18n.js';

const T = bilingual({
  about: ['Med «Sky» skrives diktatene av Vokras egen server i stedet for på denne maskinen. Lyden strømmes mens du snakker, og møter lastes opp i deler og skrives der.',
    "With «Sky» your dictations are written by Vokra's own server instead of on this computer. The sound is streamed while you speak, and meetings are uploaded in parts and written there."],
  switchLabel: ['Bruk «Sky» til diktering og møter', 'Use «Sky» for dictation and meetings'],
  inUse: ['Diktater går til skyen nå.', 'Dictations go to the cloud now.'],
  notInUse: ['Diktater skrives på denne maskinen.', 'Dictations are written on this computer.'],
  local: ['Denne maskinen har en egen talemodell, som skriver når skyen ikke kan.',
    'This computer has a speech model of its own, which writes when the cloud cannot.'],
  noLocal: ['Denne maskinen har ingen talemodell klar. Uten konto og sky kan du ikke diktere før du laster ned en modell.',
    'This computer has no speech model ready. Without an account and the cloud you cannot dictate until you download a model.'],
  notChosen: ['Du har ikke valgt selv: skyen brukes bare når maskinen mangler en egen modell.',
    'You have not chosen yourself: the cloud is used only while this computer has no model of its own.'],
  signedIn: ['Logget inn som {0}.', 'Signed in as {0}.'],
  signedOut: ['Skyen krever en konto. Du er ikke logget inn.', 'The cloud needs an account. You are not signed in.'],
  toAccount: ['Gå til Konto', 'Go to Account'],
  toModels: ['Gå til Modeller', 'Go to Models'],
  streaming: ['Strømmer til skyen …', 'Streaming to the cloud …'],
  streamDone: ['Siste diktat ble strømmet og skrevet i skyen.', 'The last dictation was streamed and written in the cloud.'],
  saved: ['Lagret.', 'Saved.'],
  reserve: ['Skyen svarte ikke ({0}); denne maskinen skrev diktatet i stedet.',
    'The cloud did not answer ({0}); this computer wrote the dictation instead.'],
  kort_konto: ['Skyen godtok ikke innloggingen. Logg inn på nytt.', 'The cloud did not accept the sign-in. Sign in again.'],
  kort_nett: ['Ingen forbindelse med skyen.', 'No connection to the cloud.'],
  kort_lang: ['Diktatet var for langt for skyen.', 'The dictation was too long for the cloud.'],
  kort_mikrofon: ['Skyen fikk bare stillhet. Sjekk mikrofonen.', 'The cloud got only silence. Check the microphone.'],
  kort_mikrofon_nektet: ['Vokra har ikke tilgang til mikrofonen.', 'Vokra has no access to the microphone.'],
  kort_grense: ['Du har brukt opp skyen for nå. Prøv igjen senere.', 'You have used up the cloud for now. Try again later.'],
  kort_server: ['Skyen svarte med en feil.', 'The cloud answered with an error.'],
  kort_opptatt: ['Skyen er opptatt. Prøv igjen om litt.', 'The cloud is busy. Try again in a while.'],
  lost: ['Diktatet gikk tapt: {0}', 'The dictation was lost: {0}'],
  written: ['{0} Diktatet ble skrevet på denne maskinen.', '{0} The dictation was written on this computer.'],
});

/** @typedef {import('../frame.js').ViewContext} ViewContext */

/** @type {{ root: HTMLElement, ctx: ViewContext, t: (key: any, ...a: any[]) => string, live: StatusLine, last: StatusLine, saved: StatusLine } | null} */
let here = null;
/** The newest draw: an older one whose answers come later paints nothing. */
let drawn = 0;

async function draw() {
  if (!here) return;
  const mine = here;
  const seq = ++drawn;
  const t = mine.t;
  const [sky, auth] = await Promise.all([
    cmd.sorviSkyStatus().catch(() => null),
    cmd.sorviAuthStatus().catch(() => null),
  ]);
  if (here !== mine || seq !== drawn) return;
  const line = mine.saved;
  const box = /** @type {HTMLInputElement} */ (el('input', { type: 'checkbox', id: 'sky-bryter', role: 'switch',
    checked: !!(sky && sky.i_bruk), 'aria-describedby': 'sky-tilstand' }));
  box.addEventListener('change', async () => {
    try {
      await cmd.setSorviSettings(/** @type {any} */ ({ sky: { paa: box.checked } }));
      line.ok(t('saved'));
      await draw();
    } catch (e) {
      line.error(e);
    }
  });
  const signedIn = !!(auth && auth.signed_in);
  const body = el('div', { id: 'sky-innhold', class: 'm-card' },
    el('p', {}, t('about')),
    el('div', { class: 'm-field m-check' }, box, el('label', { for: 'sky-bryter' }, t('switchLabel'))),
    el('ul', { id: 'sky-tilstand', class: 'm-facts' },
      el('li', { id: 'sky-i-bruk' }, sky && sky.i_bruk ? t('inUse') : t('notInUse')),
      el('li', { id: 'sky-lokal' }, sky && sky.lokal_klar ? t('local') : t('noLocal')),
      sky && sky.valgt === null ? el('li', { id: 'sky-ikke-valgt' }, t('notChosen')) : null,
      el('li', { id: 'sky-konto' }, signedIn ? t('signedIn', auth && auth.email ? auth.email : '') : t('signedOut'))),
    el('div', { class: 'm-actions' },
      signedIn ? null : button(t('toAccount'), () => mine.ctx.navigate('konto'), { id: 'sky-til-konto' }),
      sky && !sky.lokal_klar ? button(t('toModels'), () => mine.ctx.navigate('modeller'), { id: 'sky-til-modeller' }) : null),
    line.node, mine.live.node, mine.last.node);
  // The view's events draw it again: the control the user is on keeps the focus.
  keepFocus(mine.root, () => {
    mine.root.querySelector('#sky-innhold')?.remove();
    mine.root.append(body);
  });
}

export default {
  /** @param {HTMLElement} root @param {ViewContext} ctx */
  async mount(root, ctx) {
    const t = texts(T, ctx.lang);
    here = { root, ctx, t, live: new StatusLine('sky-strom'), last: new StatusLine('sky-siste'), saved: new StatusLine('sky-status-linje') };
    const mine = here;
    ctx.on('sorvi-konto-endret', () => { void draw(); });
    ctx.on('settings-changed', () => { void draw(); });
    ctx.on('sorvi-sky-kort', (p) => {
      if (!p || here !== mine) return;
      const reason = t(/** @type {any} */ ('kort_' + p.grunn));
      if (p.skrevet) mine.last.note(t('written', reason));
      else mine.last.error(t('lost', reason));
    });
    ctx.on('sorvi-sky-reserve', (code) => { if (here === mine) mine.last.note(t('reserve', String(code))); });
    ctx.on('stream-phase-event', (p) => {
      if (here !== mine || !p) return;
      const phase = typeof p === 'string' ? p : p.phase || p.state || '';
      if (/start|open|live|stream/i.test(phase)) mine.live.note(t('streaming'));
      else mine.live.clear();
    });
    await draw();
  },
  unmount() {
    here = null;
  },
};
