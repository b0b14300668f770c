// «Kalender»: the connection to one calendar account (Google or
// Microsoft) made in the browser, its state and what went wrong, the next
// events with their participants, and a meeting started from one of them.
import * as cmd from '/src/bindings/commands.js';
import { button, el, emptyState, errorLine, StatusLine } from '../../lib/dom.js';
import { keepFocus } from '../../lib/focus.js';
import { bilingual, texts } from '../../lib/i18n.js';
import { codeText, Mounting, present } from './shared.js';

/** @typedef {import('../../frame.js').ViewContext} ViewContext */
/** @typedef {import('/src/bindings/commands.js').KalenderStatus} KalenderStatus */

const UPCOMING = 10;

const T = bilingual({
  card: ['Kalenderkobling', 'Calendar connection'],
  none: ['Kalenderen er ikke tilgjengelig i denne utgaven av Vokra.', 'The calendar is not available in this build of Vokra.'],
  connectFirst: ['Koble til en kalender, så vises de neste møtene her.', 'Connect a calendar and the next meetings show here.'],
  notConnected: ['Ingen kalender er koblet til. Koble til en, så får møtene tittel og deltakere fra kalenderen.',
    'No calendar is connected. Connect one and meetings get their title and participants from it.'],
  connectTo: ['Koble til {0}', 'Connect {0}'], connected: ['Koblet til {0}', 'Connected to {0}'],
  connectedAs: ['Koblet til {0} som {1}', 'Connected to {0} as {1}'],
  lastRead: ['Sist lest {0}', 'Last read {0}'], notRead: ['Ikke lest ennå.', 'Not read yet.'],
  ended: ['{0} avsluttet forbindelsen (tilgangen ble trukket tilbake eller gikk ut). Koble til på nytt.',
    '{0} ended the connection (the access was revoked or expired). Connect again.'],
  waiting: ['Fullfør innloggingen i nettleseren …', 'Finish signing in in the browser …'], cancel: ['Avbryt', 'Cancel'],
  disconnect: ['Koble fra', 'Disconnect'], refresh: ['Les kalenderen nå', 'Read the calendar now'],
  refreshing: ['Kalenderen leses …', 'Reading the calendar …'],
  disconnected: ['Kalenderen er koblet fra.', 'The calendar is disconnected.'],
  google: ['Google Kalender', 'Google Calendar'], microsoft: ['Outlook / Microsoft 365', 'Outlook / Microsoft 365'],
  cancelled: ['Tilkoblingen ble avbrutt.', 'The connection was cancelled.'],
  timed_out: ['Ingen svar fra nettleseren innen fem minutter.', 'No answer from the browser within five minutes.'],
  ports_busy: ['Vokra fant ingen ledig lokal port for innloggingen.', 'Vokra found no free local port for the sign-in.'],
  browser: ['Nettleseren kunne ikke åpnes.', 'The browser could not be opened.'],
  denied: ['Du sa nei i nettleseren, så kalenderen ble ikke koblet til.',
    'You said no in the browser, so the calendar was not connected.'],
  network: ['Kalendertjenesten svarer ikke. Sjekk nettet.', 'The calendar service does not answer. Check the network.'],
  server: ['Kalendertjenesten avviste tilkoblingen.', 'The calendar service refused the connection.'],
  keychain: ['Nøkkelringen ville ikke lagre (eller slette) kalenderkoblingen.',
    'The keyring would not store (or delete) the calendar connection.'],
  unsupported: ['Denne maskinen har ikke noe sikkert lager for kalenderkoblingen.',
    'This machine has no secure store for the calendar connection.'],
  internal: ['Noe gikk galt inne i Vokra.', 'Something went wrong inside Vokra.'],
  not_configured: ['Den kalenderen er ikke tilgjengelig i denne utgaven av Vokra.',
    'That calendar is not available in this build of Vokra.'],
  missing_scope: ['Kalenderen var ikke krysset av i nettleseren. Koble til på nytt og gi tilgang til kalenderen.',
    'The calendar was not ticked in the browser. Connect again and allow the calendar.'],
  other: ['Noe gikk galt ({0}).', 'Something went wrong ({0}).'], events: ['Neste møter', 'Next meetings'],
  noEvents: ['Ingen møter de neste sju dagene.', 'No meetings in the next seven days.'],
  start: ['Start møte', 'Start meeting'],
  startFor: ['Start møte: {0}', 'Start meeting: {0}'], people: ['{0} deltakere', '{0} participants'],
  person1: ['1 deltaker', '1 participant'], own: ['Bare deg', 'Only you'], now: ['Nå', 'Now'],
});

/** @type {Mounting | null} */
let mounted = null;

/** @param {HTMLElement} root @param {ViewContext} ctx */
async function mount(root, ctx) {
  const live = mounted = new Mounting();
  const lang = ctx.lang;
  const t = texts(T, lang);
  const locale = lang === 'en' ? 'en-GB' : 'nb-NO';
  const when = (/** @type {number} */ ms, /** @type {Intl.DateTimeFormatOptions} */ o) => new Intl.DateTimeFormat(locale, o).format(new Date(ms));
  const provider = (/** @type {string | null | undefined} */ p) => (p === 'microsoft' ? t('microsoft') : t('google'));
  const failure = (/** @type {unknown} */ e) => {
    const code = typeof e === 'string' ? e : String(e);
    return code in T.nb ? t(/** @type {any} */ (code)) : t('other', code);
  };

  const card = el('section', { class: 'm-section', id: 'kalender-kort', 'aria-labelledby': 'kalender-kort-tittel' });
  const status = new StatusLine('kalender-status');
  const events = el('section', { class: 'm-section', id: 'kalender-moter', 'aria-labelledby': 'kalender-moter-tittel' });
  const startStatus = new StatusLine('kalender-start-status');
  root.append(card, events);
  let connecting = false;
  /** @type {KalenderStatus | null} */
  let known = null;

  async function drawCard() {
    /** @type {KalenderStatus} */
    let s;
    try {
      s = await cmd.sorviKalenderStatus();
    } catch (e) {
      keepFocus(card, () => card.replaceChildren(el('h3', { id: 'kalender-kort-tittel' }, t('card')), errorLine(e)));
      return;
    }
    if (!live.alive) return;
    known = s;
    /** @type {Array<HTMLElement | null>} */
    const parts = [el('h3', { id: 'kalender-kort-tittel' }, t('card'))];
    if (s.tilkoblet) {
      parts.push(el('p', { id: 'kalender-tilkoblet' }, s.epost ? t('connectedAs', provider(s.leverandor), s.epost) : t('connected', provider(s.leverandor))));
      parts.push(el('p', { class: 'm-muted', id: 'kalender-lest' },
        s.hentet ? t('lastRead', when(s.hentet, { dateStyle: 'medium', timeStyle: 'short' })) : t('notRead')));
      parts.push(el('div', { class: 'm-actions' },
        button(t('refresh'), async () => {
          await cmd.sorviKalenderOppdater();
          status.note(t('refreshing'));
        }, { id: 'kalender-oppdater', class: 'm-quiet' }),
        button(t('disconnect'), async () => {
          try {
            await cmd.sorviKalenderKobleFra();
            status.ok(t('disconnected'));
          } catch (e) {
            status.error(failure(e));
          }
          await drawAll();
        }, { id: 'kalender-koble-fra', class: 'm-quiet' })));
    } else {
      if (s.utlopt) parts.push(el('p', { class: 'm-error', id: 'kalender-utlopt' }, t('ended', provider(s.leverandor))));
      if (!s.tilgjengelig.length) {
        parts.push(el('p', { id: 'kalender-ingen' }, t('none')));
      } else {
        parts.push(el('p', {}, t('notConnected')));
        parts.push(el('div', { class: 'm-actions' }, ...s.tilgjengelig.map((p) =>
          button(t('connectTo', provider(p)), () => connect(p), { id: 'kalender-koble-' + p, disabled: connecting }))));
      }
    }
    parts.push(status.node);
    keepFocus(card, () => card.replaceChildren(...present(...parts)));
  }

  /** @param {'google' | 'microsoft'} p */
  async function connect(p) {
    connecting = true;
    const cancel = button(t('cancel'), () => { void cmd.sorviKalenderAvbryt(); }, { id: 'kalender-avbryt', class: 'm-quiet' });
    keepFocus(card, () => card.replaceChildren(el('h3', { id: 'kalender-kort-tittel' }, t('card')), el('p', { role: 'status' }, t('waiting')),
      el('div', { class: 'm-actions' }, cancel), status.node));
    status.clear();
    cancel.focus();
    try {
      await cmd.sorviKalenderKobleTil(p);
      status.clear();
    } catch (e) {
      status.error(failure(e));
    } finally {
      connecting = false;
    }
    if (live.alive) await drawAll();
  }

  // Each drawing of the meetings counts; an answer to one that a newer one
  // has followed (a disconnect meanwhile, say) is not drawn.
  let drawing = 0;
  async function drawEvents() {
    const mine = ++drawing;
    // Meetings come from a connected calendar: without one there is no list
    // to speak of (and none at all in a build without calendars).
    events.hidden = !!known && !known.tilkoblet && !known.tilgjengelig.length;
    if (known && !known.tilkoblet) {
      keepFocus(events, () => events.replaceChildren(el('h3', { id: 'kalender-moter-tittel' }, t('events')),
        el('p', { class: 'm-muted', id: 'kalender-koble-forst' }, t('connectFirst')), startStatus.node));
      return;
    }
    const answer = await cmd.sorviKalenderKommende(UPCOMING).then((list) => ({ list }), (error) => ({ error }));
    if (!live.alive || mine !== drawing) return;
    if ('error' in answer) {
      keepFocus(events, () => events.replaceChildren(el('h3', { id: 'kalender-moter-tittel' }, t('events')), errorLine(answer.error)));
      return;
    }
    const list = answer.list;
    const now = Date.now();
    const rows = list.map((e) => {
      const live = e.start <= now && now < e.slutt;
      const who = e.antall_deltakere === 0 ? t('own') : e.antall_deltakere === 1 ? t('person1') : t('people', e.antall_deltakere);
      const start = button(t('start'), async () => {
        try {
          await cmd.sorviMoteStart(e.tittel, e.deltakere.join('\n'));
          ctx.navigate('opptak');
        } catch (err) {
          startStatus.error(codeText(err, lang));
        }
      }, { class: live ? '' : 'm-quiet', 'aria-label': t('startFor', e.tittel), dataset: { event: e.id } });
      return el('li', { class: 'm-event' + (live ? ' m-event-now' : ''), dataset: { id: e.id } },
        el('div', { class: 'm-event-when' },
          live ? el('strong', {}, t('now') + ' · ') : null,
          when(e.start, { weekday: 'short', day: 'numeric', month: 'short' }) + ' ' +
            when(e.start, { timeStyle: 'short' }) + '–' + when(e.slutt, { timeStyle: 'short' })),
        el('div', { class: 'm-event-title' }, e.tittel),
        el('div', { class: 'm-muted m-small' }, who + (e.deltakere.length ? ': ' + e.deltakere.join(', ') : '')),
        start);
    });
    keepFocus(events, () => events.replaceChildren(el('h3', { id: 'kalender-moter-tittel' }, t('events')),
      rows.length ? el('ul', { class: 'm-events', id: 'kalender-liste' }, ...rows) : emptyState(t('noEvents')),
      startStatus.node));
  }

  async function drawAll() {
    if (!connecting) await drawCard();
    await drawEvents();
  }

  ctx.on('sorvi-kalender', () => { void drawAll(); });
  await drawAll();
}

function unmount() {
  mounted?.stop();
  mounted = null;
}

export default {
  mount,
  unmount,
};
