// The main window's frame: the navigation (one link per view, the current
// one marked, the window's title following it; in a narrow window folded
// into one button that names the current view and opens the list), the hash router
// ("#/<view id>" and, within a view, "#/<view id>/<rest>"), the page
// language from `app_language`, the banners shared by all views, and the
// mounting of one view at a time. The views are listed in views/registry.js.
import * as cmd from '/src/bindings/commands.js';
import { el } from './lib/dom.js';
import { keepFocus } from './lib/focus.js';
import { Listeners, on } from './lib/events.js';
import { bilingual, pageLanguage, texts } from './lib/i18n.js';
import { keepAtEnd, pagedTop } from './lib/paging.js';
import { installErrorReporting } from './lib/report.js';
import * as registry from './views/registry.js';

/** @typedef {import('/src/bindings/commands.js').AppSettings} AppSettings */
/** @typedef {import('./lib/i18n.js').Lang} Lang */

/**
 * What a view gets when it is mounted.
 * @typedef {Object} ViewContext
 * @property {Lang} lang the page language
 * @property {AppSettings | null} settings the settings as last read (null when they could not be read)
 * @property {unknown} settingsError why the settings could not be read
 * @property {string} path the route after the view's id: "" for "#/notater", "abc" for "#/notater/abc"
 * @property {(event: string, handler: (payload: any) => void) => void} on listens until the view is unmounted
 * @property {(route: string) => void} navigate goes to "#/<id>[/<rest>]"
 * @property {(name: string) => void} title names the view's own page in the window's title ("<name> – Vokra") in place
 *   of the view's label, at once when the view is drawn, else with its first frame
 * @property {() => Promise<AppSettings | null>} reloadSettings reads the settings again (ctx.settings follows)
 * @property {boolean} [onboarding] the view is a step of the onboarding, which finishes it
 * @property {Promise<any>} [early] what the view's `prefetch` asked for, sent with the settings' read
 */

/**
 * One view of the window as the navigation knows it (views/registry.js).
 * @typedef {Object} ViewEntry
 * @property {string} id the route ("#/<id>"), the section's id and the navigation link's ("nav-<id>")
 * @property {{ nb: string, en: string }} label the navigation's and the window title's text
 * @property {number} order the place in the navigation (smaller first)
 * @property {boolean} [hidden] reachable by its route but not listed in the navigation
 * @property {string} [styles] a stylesheet of the view's own, loaded once
 * @property {() => Promise<{ default: View }>} load the view's module, fetched the first time
 */

/**
 * One view of the window: its module's default export.
 * @typedef {Object} View
 * @property {(path: string) => Promise<any>} [prefetch] asks for the view's first data (its route's rest given) while
 *   the frame reads the settings; the mount finds the answer as `ctx.early`
 * @property {(root: HTMLElement, ctx: ViewContext) => void | Promise<void>} mount draws the view into its section
 * @property {() => void} [unmount] called before the section goes
 * @property {(path: string) => void} [update] the route changed within the view (else it is mounted anew)
 */

const T = bilingual({
  views: ['Visninger', 'Views'], product: ['Vokra', 'Vokra'], viewsHere: ['Visninger: ', 'Views: '],
  mic: ['Mikrofonen kunne ikke åpnes da Vokra startet. Opptaket starter i stedet når du dikterer.',
    'The microphone could not be opened when Vokra started. Recording starts when you dictate instead.'],
  recordings: ['Vokra kan ikke skrive i opptaksmappen {0}: {1}. Diktatene blir bare holdt i minnet og er borte om Vokra stopper midt i et opptak. Gi mappen skrivetilgang og start Vokra på nytt.',
    'Vokra cannot write into the recordings folder {0}: {1}. Dictations are held in memory only and are lost if Vokra stops in the middle of a take. Make the folder writable and start Vokra again.'],
  // Why the recordings folder cannot be written, by the kind the program names.
  ingen_tilgang: ['Vokra har ikke tilgang til den', 'Vokra has no access to it'],
  skrivebeskyttet: ['disken er skrivebeskyttet', 'the disk is read-only'],
  ikke_mappe: ['det er en fil, ikke en mappe', 'it is a file, not a folder'],
  finnes_ikke: ['den finnes ikke', 'it does not exist'],
  disken_full: ['disken er full', 'the disk is full'],
  feil: ['systemet nektet', 'the system refused'],
  openData: ['Åpne datamappen', 'Open the data folder'],
  openFailed: ['Datamappen kunne ikke åpnes.', 'The data folder could not be opened.'],
  // A store found damaged: what it is, how many of its records were read and
  // kept, and where the damaged file is kept.
  damaged: ['{0} var skadet. Vokra leste og beholdt {1}. Den skadde fila er tatt vare på uendret som {2}; det som ikke kunne leses, ligger bare der.',
    '{0} was damaged. Vokra read and kept {1}. The damaged file is kept unchanged as {2}; what could not be read is only there.'],
  store_historikk: ['Historikken', 'The history'],
  store_ordliste: ['Ordlisten', 'The word list'],
  store_mapper: ['Listen over møtemapper', 'The list of meeting folders'],
  store_notat: ['Et notat', 'A note'],
  store_mote: ['Opplysningene om et møte', 'The record of a meeting'],
  store_talere: ['Navnene på talerne i et møte', 'The speakers\' names of a meeting'],
  store_replikker: ['Hvem som sa hva i et møte', 'Who said what in a meeting'],
  store_referat: ['Referatet av et møte', 'The minutes of a meeting'],
  store_motenotater: ['Notatene dine i et møte', 'Your notes in a meeting'],
  store_tilbakemelding: ['Tommelen din på et møtereferat', 'Your thumb on a meeting\'s minutes'],
  store_tilbakemeldinger: ['Tellingen av tomlene på møtereferatene', 'The count of thumbs on meeting minutes'],
  store_ordforslag: ['Ordforslagene du har avvist', 'The word suggestions you dismissed'],
  store_assistenter: ['Valgene dine for assistentenes tilgang', 'Your choices for the assistants\' access'],
  store_notatsletting: ['Listen over notater du har slettet', 'The list of notes you deleted'],
  store_transkript: ['Utskriften av et møte', 'The transcript of a meeting'],
  store_deler: ['Det Sky alt hadde skrevet av et møte', 'What the cloud had already transcribed of a meeting'],
  store_innstillinger: ['Innstillingene', 'The settings'],
  store_modeller: ['Det Vokra husker om kilden til en modellfil', 'What Vokra keeps of a model file\'s source'],
  store_ordlistesynk: ['Det Vokra husker om siste synkronisering av ordlisten', 'What Vokra keeps of the word list\'s last sync'],
  store_motesynk: ['Vokras liste over møtereferater sendt til kontoen', 'Vokra\'s list of the meeting minutes sent to the account'],
  store_notatsynk: ['Valget ditt om å synkronisere notatene', 'Your choice to sync your notes'],
  store_eier: ['Det Vokra husker om sist brukte konto', 'What Vokra keeps of the account last used'],
  store_installasjon: ['Nøkkelen til tilbakemeldingene dine fra denne maskinen', 'The key to your feedback from this computer'],
  store_latens: ['Loggen over diktatenes ventetid', 'The log of dictation latency'],
  store_other: ['En fil Vokra lagrer i', 'A file Vokra keeps'],
  kept_historikk: ['{0} diktater', '{0} dictations'],
  kept_ordliste: ['{0} ord', '{0} words'],
  kept_mapper: ['{0} mapper', '{0} folders'],
  kept_notat: ['det som fortsatt kunne leses av teksten', 'what of its text could still be read'],
  kept_mote: ['det som fortsatt kunne leses', 'what could still be read'],
  kept_talere: ['{0} navn', '{0} names'],
  kept_replikker: ['hvem som sa {0} av replikkene', 'who said {0} of the lines'],
  kept_referat: ['det som fortsatt kunne leses av det', 'what of them could still be read'],
  kept_motenotater: ['det som fortsatt kunne leses av dem', 'what of them could still be read'],
  kept_tilbakemelding: ['det som fortsatt kunne leses av den', 'what of it could still be read'],
  kept_tilbakemeldinger: ['{0} av tellingene', '{0} of the counts'],
  kept_ordforslag: ['{0} av dem', '{0} of them'],
  kept_assistenter: ['{0} av valgene; de andre står som før du valgte', '{0} of the choices; the others are as they were before you chose'],
  kept_notatsletting: ['{0} av dem, så de ikke kommer tilbake fra kontoen', '{0} of them, so that they do not come back from the account'],
  kept_transkript: ['{0} replikker', '{0} lines'],
  kept_deler: ['{0} deler, og sender bare resten på nytt', '{0} parts, and sends only the rest again'],
  kept_innstillinger: ['{0} innstillinger', '{0} settings'],
  kept_modeller: ['{0} av opplysningene, men ikke nok til å kjenne igjen fila: neste nedlasting sjekker den på nytt', '{0} of its details, but not enough to know the file again: the next download checks it anew'],
  kept_ordlistesynk: ['{0} av ordene. Ord som bare kontoen har, hentes ikke hit før de endres der, så ingen ord du har slettet kommer tilbake', '{0} of the words. Words only the account holds are not fetched here until they change there, so that no word you deleted comes back'],
  kept_motesynk: ['det om {0} av dem. Et referat Vokra ikke lenger vet at det har sendt, blir liggende på kontoen selv om møtet slettes her', 'that of {0} of them. Minutes Vokra no longer knows it sent stay on the account even when the meeting is deleted here'],
  kept_notatsynk: ['det', 'it'],
  kept_eier: ['det som fortsatt kunne leses, og det du har laget uten konto, blir der det er', 'what could still be read, and what you made without an account stays where it is'],
  kept_installasjon: ['den', 'it'],
  kept_latens: ['{0} målinger', '{0} measurements'],
  kept_other: ['{0} oppføringer', '{0} entries'],
  damagedNone: ['{0} var skadet, og ingenting i den kunne leses. Den skadde fila er tatt vare på uendret som {1}.',
    '{0} was damaged, and nothing in it could be read. The damaged file is kept unchanged as {1}.'],
  // Of a store the account holds too: read from it again.
  // Of the feedback key: a new one is made, not tied to the feedback sent before.
  damagedNewKey: ['{0} var skadet, og ingenting i fila kunne leses. Vokra har laget en ny, så det du sender nå, blir ikke knyttet til det du sendte før. Den skadde fila er tatt vare på uendret som {1}.',
    '{0} was damaged, and nothing in the file could be read. Vokra made a new one, so what you send now is not tied to what you sent before. The damaged file is kept unchanged as {1}.'],
  // Of the word list's sync state: the account's words are held back.
  damagedHeldBack: ['{0} var skadet, og ingenting i fila kunne leses. Ord som bare kontoen har, hentes ikke hit før de endres der, så ingen ord du har slettet kommer tilbake. Den skadde fila er tatt vare på uendret som {1}.',
    '{0} was damaged, and nothing in the file could be read. Words only the account holds are not fetched here until they change there, so that no word you deleted comes back. The damaged file is kept unchanged as {1}.'],
  damagedFromAccount: ['{0} var skadet, og ingenting i fila kunne leses. Vokra henter det fra kontoen din igjen neste gang den synkroniserer. Den skadde fila er tatt vare på uendret som {1}.',
    '{0} was damaged, and nothing in the file could be read. Vokra reads it from your account again the next time it syncs. The damaged file is kept unchanged as {1}.'],
});

// The stores the window names, each with the words for what was kept;
// another is «a file Vokra keeps».
const DAMAGED_STORES = /** @type {const} */ ({
  historikk: ['store_historikk', 'kept_historikk'], ordliste: ['store_ordliste', 'kept_ordliste'],
  mapper: ['store_mapper', 'kept_mapper'], notat: ['store_notat', 'kept_notat'], mote: ['store_mote', 'kept_mote'],
  talere: ['store_talere', 'kept_talere'], replikker: ['store_replikker', 'kept_replikker'],
  referat: ['store_referat', 'kept_referat'], deler: ['store_deler', 'kept_deler'],
  motenotater: ['store_motenotater', 'kept_motenotater'], tilbakemelding: ['store_tilbakemelding', 'kept_tilbakemelding'],
  tilbakemeldinger: ['store_tilbakemeldinger', 'kept_tilbakemeldinger'], ordforslag: ['store_ordforslag', 'kept_ordforslag'],
  assistenter: ['store_assistenter', 'kept_assistenter'], notatsletting: ['store_notatsletting', 'kept_notatsletting'],
  transkript: ['store_transkript', 'kept_transkript'],
  innstillinger: ['store_innstillinger', 'kept_innstillinger'],
  modeller: ['store_modeller', 'kept_modeller'], ordlistesynk: ['store_ordlistesynk', 'kept_ordlistesynk'],
  motesynk: ['store_motesynk', 'kept_motesynk'],
  notatsynk: ['store_notatsynk', 'kept_notatsynk'], eier: ['store_eier', 'kept_eier'],
  installasjon: ['store_installasjon', 'kept_installasjon'], latens: ['store_latens', 'kept_latens'],
  other: ['store_other', 'kept_other'],
});

// The stores with words of their own for nothing read.
/** @type {Record<string, 'damagedFromAccount' | 'damagedNewKey' | 'damagedHeldBack'>} */
const NOTHING_READ = { notatsynk: 'damagedFromAccount', installasjon: 'damagedNewKey', ordlistesynk: 'damagedHeldBack' };

const WHY_UNWRITABLE = ['ingen_tilgang', 'skrivebeskyttet', 'ikke_mappe', 'finnes_ikke', 'disken_full', 'feil'];

const views = [...registry.views].sort((a, b) => a.order - b.order || a.id.localeCompare(b.id));
const byId = new Map(views.map((v) => [v.id, v]));

/** @type {Lang} */
let lang = 'nb';
/** @type {AppSettings | null} */
let settings = null;
/** @type {unknown} */
let settingsError = null;
/** @type {string | null} */
let defaultRoute = null;
// The settings the start has just read: the first view is mounted with
// them instead of a second read one round trip later.
let startSettings = false;

// The frame's markup is in the page as served (index.html).
/** @param {string} id */
const part = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
const nav = part('nav');
const navList = el('ul', { class: 'm-nav-list', id: 'nav-list' });
// The navigation folded into one line (a narrow window): a button that
// names the current view and opens the list below it, over the view.
const navHere = el('span', { class: 'm-nav-here' });
const navToggle = el('button', { type: 'button', class: 'm-nav-toggle', id: 'nav-toggle', 'aria-expanded': 'false', 'aria-controls': 'nav-list' },
  el('span', { class: 'm-nav-burger', 'aria-hidden': 'true' }), navHere);
const banners = part('banners');
const main = part('main');

/** @type {{ view: ViewEntry, module: View, section: HTMLElement, listeners: Listeners } | null} */
let current = null;
let generation = 0;
// The language the navigation was last drawn in.
/** @type {Lang} */
let navLang = lang;
const loadedStyles = new Set();

async function readSettings() {
  try {
    settings = await cmd.getAppSettings();
    settingsError = null;
  } catch (e) {
    settingsError = e;
  }
  if (settings) lang = pageLanguage(settings.app_language);
  document.documentElement.lang = lang === 'en' ? 'en' : 'nb';
  return settings;
}

/** @param {string} hash @returns {{ id: string, path: string }} */
function parseRoute(hash) {
  const m = /^#\/([a-z0-9-]+)(?:\/(.*))?$/.exec(hash);
  return m ? { id: m[1], path: m[2] ? decodeURIComponent(m[2]) : '' } : { id: '', path: '' };
}

function drawNav() {
  navLang = lang;
  const t = texts(T, lang);
  nav.setAttribute('aria-label', t('views'));
  navList.replaceChildren(...views.filter((v) => !v.hidden).map((v) =>
    el('li', {}, el('a', { href: '#/' + v.id, id: 'nav-' + v.id, class: 'm-nav-link' }, v.label[lang]))));
  nav.replaceChildren(el('h1', {}, t('product')), navToggle, navList);
  markNav();
}

function markNav() {
  for (const a of navList.querySelectorAll('a')) {
    const here = current !== null && a.id === 'nav-' + current.view.id;
    a.classList.toggle('active', here);
    if (here) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const t = texts(T, lang);
  navHere.replaceChildren(el('span', { class: 'm-visually-hidden' }, t('viewsHere')), current ? current.view.label[lang] : t('views'));
  foldNav();
}

/** Whether the navigation is folded into its button (the window is narrow). */
const navFolded = () => navToggle.getClientRects().length > 0;
const navOpen = () => nav.classList.contains('m-open');
/**
 * Opens or closes the folded navigation's list; closed, the focus that was
 * in the list goes back to the button (unless it is going elsewhere).
 * @param {boolean} [open]
 * @param {boolean} [refocus]
 */
function foldNav(open = false, refocus = true) {
  if (open === navOpen()) return;
  const inList = refocus && navList.contains(document.activeElement);
  nav.classList.toggle('m-open', open);
  navToggle.setAttribute('aria-expanded', String(open));
  if (open) {
    const to = /** @type {HTMLElement | null} */ (navList.querySelector('a.active') ?? navList.querySelector('a'));
    to?.focus();
  } else if (inList && navFolded()) navToggle.focus();
}

/** The folded navigation's keys: Escape closes it, the arrows, Home and End go from link to link. @param {KeyboardEvent} ev */
function navKey(ev) {
  if (!navOpen() || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
    foldNav(false);
    navToggle.focus();
    return;
  }
  const links = [...navList.querySelectorAll('a')];
  // On the button, -1: the first link is the next one down.
  const at = links.indexOf(/** @type {HTMLAnchorElement} */ (ev.target));
  const to = ({ ArrowDown: Math.min(links.length - 1, at + 1), ArrowUp: Math.max(0, at - 1), Home: 0, End: links.length - 1 })[ev.key];
  if (to === undefined) return;
  ev.preventDefault();
  links[to]?.focus();
}

/** @param {ViewEntry} view */
function loadStyles(view) {
  if (!view.styles || loadedStyles.has(view.styles)) return;
  loadedStyles.add(view.styles);
  document.head.append(el('link', { rel: 'stylesheet', href: view.styles }));
}

/** @param {ViewEntry} view */
function unmountCurrent(view) {
  if (!current) return;
  current.listeners.stop();
  try {
    current.module.unmount?.();
  } finally {
    current.section.remove();
    current = null;
  }
  void view;
}

/**
 * The view an address shows and the path within it: its route's, or the
 * default view's without one.
 * @param {string} hash
 */
function routeOf(hash) {
  const r = parseRoute(hash);
  if (byId.has(r.id)) return r;
  if (defaultRoute === null) defaultRoute = settings && settings.onboarding_completed !== true ? 'kom-i-gang' : 'diktering';
  return { id: byId.has(defaultRoute) ? defaultRoute : views[0].id, path: '' };
}

/**
 * Shows the view of the address's route (the default view without one).
 * @param {{ focus?: boolean, remount?: boolean }} [how]
 */
async function route(how = {}) {
  const { id, path } = routeOf(location.hash);
  const view = /** @type {ViewEntry} */ (byId.get(id));
  // A route within the view shown is the view's own (its mount stays the
  // current one: the title it gives its new page is the window's).
  if (current && current.view === view && !how.remount) {
    if (current.module.update) current.module.update(path);
    else if (path !== current.section.dataset.path) await remount(view, path, ++generation, how);
    return;
  }
  await remount(view, path, ++generation, how);
}

/**
 * @param {ViewEntry} view
 * @param {string} path
 * @param {number} mine
 * @param {{ focus?: boolean }} how
 */
async function remount(view, path, mine, how) {
  unmountCurrent(view);
  const module = (await view.load()).default;
  if (mine !== generation) return;
  // The view's first reads go out beside the settings' read. A view left
  // before its mount leaves the answer unheard.
  const early = module.prefetch?.(path);
  early?.catch(() => {});
  // Each view starts from the settings as they are now (for the first view,
  // as the start read them a moment ago).
  if (startSettings) startSettings = false;
  else await readSettings();
  if (mine !== generation) return;
  loadStyles(view);
  const heading = el('h2', { class: 'm-view-title', tabindex: '-1', id: view.id + '-title' }, view.label[lang]);
  const section = el('section', { id: view.id, class: 'm-view', 'aria-labelledby': view.id + '-title', dataset: { path } }, heading);
  const listeners = new Listeners();
  current = { view, module, section, listeners };
  // The window's title: the view's label, or the name the view gives its page.
  let name = view.label[lang];
  let drawn = false;
  main.append(section);
  markNav();
  document.body.dataset.view = view.id;
  /** @type {ViewContext} */
  const ctx = {
    lang, settings, settingsError, path, early,
    on: (event, handler) => listeners.on(event, handler),
    // A view turns the page only while the address is still its own: the
    // address the user has just asked for (the page turns to it a moment
    // later) is not taken from them by a view that is going.
    navigate: (r) => {
      if (mine !== generation || routeOf(location.hash).id !== view.id) return;
      location.hash = r.startsWith('#') ? r : '#/' + r;
    },
    title: (n) => {
      name = n;
      if (drawn && mine === generation) document.title = `${name} – Vokra`;
    },
    reloadSettings: async () => {
      const s = await readSettings();
      ctx.settings = s;
      ctx.settingsError = settingsError;
      return s;
    },
  };
  try {
    await module.mount(section, ctx);
  } finally {
    if (mine === generation) {
      drawn = true;
      document.title = `${name} – Vokra`;
      // The new view is told by its heading's focus, unless the focus is in
      // the view already: a field the view chose, or one the user clicked
      // into while the view was drawn, keeps it and what is typed there.
      if (how.focus && !section.contains(document.activeElement)) heading.focus();
      document.body.dataset.ready = '1';
    }
  }
}

async function start() {
  installErrorReporting();
  // The module of the view the address names (a returning user's default
  // without one) is fetched beside the settings' read.
  (byId.get(parseRoute(location.hash).id) ?? byId.get('diktering'))?.load().catch(() => {});
  startSettings = (await readSettings()) !== null;
  drawNav();
  window.addEventListener('hashchange', () => { void route({ focus: true }); });
  // Page Down, Page Up, Home and End scroll the view from where the browser
  // scrolls nothing: the page's body (the focus after a click on text, or
  // lost with a control that went) and the navigation. Keys a view took
  // itself (their default prevented) are left alone.
  document.addEventListener('keydown', (ev) => {
    const at = /** @type {Node} */ (ev.target);
    if (at !== document.body && at !== document.documentElement && !nav.contains(at)) return;
    // The open list over the view keeps the keys.
    if (navOpen() && nav.contains(at)) return;
    const top = pagedTop(main, ev);
    if (top === null) return;
    ev.preventDefault();
    main.scrollTo({ top, behavior: 'instant' });
    if (ev.key === 'End') keepAtEnd(main);
  });
  // Space follows a navigation link as Enter does.
  nav.addEventListener('keydown', (ev) => {
    const a = /** @type {HTMLElement} */ (ev.target);
    if (ev.key === ' ' && a.tagName === 'A') {
      ev.preventDefault();
      a.click();
    }
    navKey(ev);
  });
  // The folded navigation opens from its button and closes once a link is
  // chosen (the current view's too), or the focus or a click goes elsewhere.
  navToggle.addEventListener('click', () => foldNav(!navOpen()));
  navList.addEventListener('click', (ev) => {
    if (/** @type {HTMLElement} */ (ev.target).closest('a')) foldNav(false);
  });
  nav.addEventListener('focusout', (ev) => {
    const to = /** @type {Node | null} */ (ev.relatedTarget);
    if (to && !nav.contains(to)) foldNav(false, false);
  });
  document.addEventListener('pointerdown', (ev) => {
    if (!nav.contains(/** @type {Node} */ (ev.target))) foldNav(false, false);
  });
  // A window grown past the fold keeps no list open for its next narrowing.
  window.addEventListener('resize', () => { if (!navFolded()) foldNav(false, false); });
  // The banners shown, each drawn from what it was told: drawn again in
  // the window's new language.
  /** @type {Array<() => HTMLElement>} */
  const shown = [];
  const banner = (/** @type {() => HTMLElement} */ draw) => {
    shown.push(draw);
    banners.append(draw());
  };
  // The language the window is drawn in is the one to compare with: a view's
  // own read of the settings after its write may have taken in the new one
  // before this event comes.
  on('settings-changed', async (payload) => {
    if (!payload || payload.setting !== 'app_language') return;
    await readSettings();
    if (lang === navLang) return;
    drawNav();
    keepFocus(banners, () => banners.replaceChildren(...shown.map((draw) => draw())));
    await route({ remount: true });
  });
  // The always-on microphone did not open (the system's words are in the log).
  on('microphone-unavailable', () => {
    banner(() => el('div', { class: 'm-banner', role: 'alert', id: 'banner-mic' }, texts(T, lang)('mic')));
  });
  on('recordings-unwritable', (payload) => banner(() => {
    const t = texts(T, lang);
    const note = el('span', { class: 'm-small' });
    const open = el('button', { type: 'button', class: 'm-quiet', id: 'banner-open-data' }, t('openData'));
    open.addEventListener('click', () => { cmd.openAppDataDir().catch(() => { note.textContent = ' ' + t('openFailed'); }); });
    return el('div', { class: 'm-banner', role: 'alert', id: 'banner-recordings' },
      t('recordings', String(payload && payload.folder), t(WHY_UNWRITABLE.includes(payload && payload.kind) ? payload.kind : 'feil')), ' ', open, note);
  }));
  // A store found damaged: what was kept, and where the damaged file is.
  on('store-damaged', (payload) => banner(() => {
    const t = texts(T, lang);
    const named = typeof payload?.store === 'string' && Object.hasOwn(DAMAGED_STORES, payload.store);
    const store = /** @type {keyof typeof DAMAGED_STORES} */ (named ? payload.store : 'other');
    const [name, what] = DAMAGED_STORES[store];
    const kept = Number(payload && payload.kept) || 0;
    const where = String(payload && payload.kept_as);
    const none = Object.hasOwn(NOTHING_READ, store) ? NOTHING_READ[store] : 'damagedNone';
    return el('div', { class: 'm-banner', role: 'alert', 'data-store': store },
      kept > 0 ? t('damaged', t(name), t(what, kept), where) : t(none, t(name), where));
  }));
  // The first view has the focus too (its heading, or the field it gives
  // it to), so that the keyboard scrolls it and Tab goes through it.
  await route({ focus: true });
}

void start();
