// «Søk og chat»: the search over the meetings (title, participants, folder,
// notes, minutes, speakers' names and the transcript, newest first), each
// hit with the places its words were found; and the meetings chat, answered
// through Vokra Sky with the meetings it drew on and, in each, the
// transcript lines that hold the question's words, which open the line.
import * as cmd from '/src/bindings/commands.js';
import { button, el, emptyState, StatusLine } from '../../lib/dom.js';
import { bilingual, texts } from '../../lib/i18n.js';
import { marked, Mounting, queryWords, shortStart } from './shared.js';

/** @typedef {import('../../frame.js').ViewContext} ViewContext */
/** @typedef {import('/src/bindings/commands.js').MoteMeta} MoteMeta */
/** @typedef {import('/src/bindings/commands.js').MoteDetalj} MoteDetalj */
/** @typedef {import('/src/bindings/commands.js').ChatTur} ChatTur */

const QUESTION_CHARS = 1000;
// The hits whose places are looked up (each reads its meeting once).
const DETAILED_HITS = 20;
const PLACES_PER_HIT = 3;

const T = bilingual({
  search: ['Søk i møtene', 'Search the meetings'], searchLabel: ['Søkeord', 'Search words'], go: ['Søk', 'Search'],
  hits: ['{0} møter funnet', '{0} meetings found'], hit1: ['1 møte funnet', '1 meeting found'],
  noHits: ['Ingen møter har alle ordene.', 'No meeting has all the words.'],
  noHitsHelp: ['Søket finner ord i tittel, deltakere, mappe, notater, referat, talernavn og transkripsjon.',
    'The search finds words in the title, participants, folder, notes, minutes, speaker names and transcript.'],
  in: ['i {0}', 'in {0}'], title: ['tittelen', 'the title'], people: ['deltakerne', 'the participants'],
  notes: ['notatene', 'the notes'], minutes: ['referatet', 'the minutes'],
  transcript: ['transkripsjonen', 'the transcript'],
  chat: ['Spør om møtene', 'Ask about the meetings'], question: ['Spørsmål', 'Question'], ask: ['Spør', 'Ask'],
  asking: ['Spør Vokra Sky …', 'Asking Vokra Cloud …'], you: ['Du', 'You'], answer: ['Vokra', 'Vokra'],
  sources: ['Hentet fra', 'Drawn from'],
  linesIn: ['Linjer i «{0}» som nevner det du spurte om', 'Lines in «{0}» that mention what you asked'],
  clear: ['Ny samtale', 'New conversation'],
  tooLong: ['Spørsmålet har {0} tegn: bare de første 1000 blir sendt. Hele teksten står igjen i feltet.',
    'The question has {0} characters: only the first 1000 are sent. The whole text stays in the field.'],
  chatHint: ['Chatten svarer gjennom Vokra Sky, ut fra møtene dine og kollegenes referater i teammappene.',
    "The chat answers through Vokra Cloud, from your meetings and colleagues' minutes in the team folders."],
  tom: ['Skriv et spørsmål.', 'Type a question.'],
  krever_sky: ['Chatten går gjennom Vokra Sky. Slå på Sky og logg inn for å spørre; ingenting ble sendt.',
    'The chat goes through Vokra Cloud. Turn the cloud on and sign in to ask; nothing was sent.'],
  ingen_treff: ['Ingenting i møtene passer til spørsmålet, så ingenting ble sendt.',
    'Nothing in the meetings matches the question, so nothing was sent.'],
  konto: ['Logg inn på nytt for å bruke chatten.', 'Sign in again to use the chat.'],
  nett: ['Vokra Sky svarer ikke. Sjekk nettet og prøv igjen.', 'Vokra Cloud does not answer. Check the network and try again.'],
  for_lang: ['Spørsmålet med utdragene ble for langt.', 'The question with its excerpts was too long.'],
  grense: ['Du har brukt opp spørsmålene for nå. Prøv igjen senere.', 'You have used up the questions for now. Try again later.'],
  opptatt: ['Vokra Sky er opptatt. Prøv igjen om litt.', 'Vokra Cloud is busy. Try again in a moment.'],
  feil: ['Svaret kunne ikke leses. Prøv igjen.', 'The answer could not be read. Try again.'],
  other: ['Noe gikk galt ({0}).', 'Something went wrong ({0}).'],
});

/** @type {Mounting | null} */
let mounted = null;

/**
 * Where the words stand in one meeting: up to three places, transcript
 * lines first (they open the line).
 * @param {MoteDetalj} d @param {string[]} words @param {(k: any, ...a: any[]) => string} t
 */
function places(d, words, t) {
  /** @type {Array<{ where: string, text: string, sid?: string, tid?: string }>} */
  const out = [];
  const has = (/** @type {string} */ s) => words.some((w) => s.toLowerCase().includes(w));
  for (const r of d.transkript) {
    if (out.length >= PLACES_PER_HIT) break;
    if (has(r.tekst)) out.push({ where: t('transcript'), text: r.tekst, sid: r.sid, tid: r.tid });
  }
  if (out.length < PLACES_PER_HIT && d.notater && has(d.notater)) {
    const line = d.notater.split('\n').find(has) || d.notater;
    out.push({ where: t('notes'), text: line.trim() });
  }
  if (out.length < PLACES_PER_HIT && d.kopi) {
    const line = d.kopi.split('\n').slice(1).find(has);
    if (line) out.push({ where: t('minutes'), text: line });
  }
  return out;
}

/** @param {HTMLElement} root @param {ViewContext} ctx */
async function mount(root, ctx) {
  const live = mounted = new Mounting();
  const lang = ctx.lang;
  const t = texts(T, lang);
  /** @type {Map<string, MoteMeta>} */
  let metas = new Map();
  const loadMetas = async () => {
    metas = new Map((await cmd.sorviMoteList()).map((m) => [m.id, m]));
  };
  const metasReady = loadMetas().catch(() => {});

  // ---- the search ----
  const query = /** @type {HTMLInputElement} */ (el('input', { type: 'search', id: 'sok-ord', 'aria-label': t('searchLabel') }));
  const searchForm = /** @type {HTMLFormElement} */ (el('form', { class: 'm-inline-form', id: 'sok-skjema', role: 'search' }, query, el('button', { type: 'submit' }, t('go'))));
  const summary = el('p', { class: 'm-muted', id: 'sok-antall', 'aria-live': 'polite' });
  const hits = el('ol', { class: 'm-hits', id: 'sok-treff' });
  const searchStatus = new StatusLine('sok-status');
  let searchRun = 0;
  searchForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const mine = ++searchRun;
    const words = queryWords(query.value);
    try {
      const [ids] = await Promise.all([cmd.sorviMoteSok(query.value), metasReady]);
      if (mine !== searchRun || !live.alive) return;
      if (ids.some((i) => !metas.has(i))) await loadMetas();
      searchStatus.clear();
      summary.textContent = ids.length === 1 ? t('hit1') : t('hits', ids.length);
      hits.replaceChildren(...ids.map((id, n) => hitRow(id, words, n < DETAILED_HITS)));
      if (!ids.length) hits.replaceChildren(el('li', {}, emptyState(t('noHits'), t('noHitsHelp'))));
    } catch (e) {
      searchStatus.error(e);
    }
  });

  /** @param {string} id @param {string[]} words @param {boolean} detailed */
  function hitRow(id, words, detailed) {
    const m = metas.get(id);
    const title = m ? m.tittel : id;
    const where = el('ul', { class: 'm-places' });
    const li = el('li', { class: 'm-hit', dataset: { id } },
      el('a', { href: '#/mote/' + encodeURIComponent(id), class: 'm-hit-title' }, ...marked(title, words)),
      m ? el('span', { class: 'm-muted' }, ' · ' + shortStart(m.startet, lang)) : null,
      m && m.deltakere && words.some((w) => (m.deltakere || '').toLowerCase().includes(w))
        ? el('p', { class: 'm-hit-people' }, t('in', t('people')) + ': ', ...marked((m.deltakere || '').replace(/\n/g, ', '), words)) : null,
      where);
    if (detailed && words.length) {
      cmd.sorviMoteGet(id, null).then((d) => {
        if (!d || !live.alive) return;
        for (const p of places(d, words, t)) {
          where.append(el('li', {},
            el('span', { class: 'm-muted' }, `${t('in', p.where)}${p.tid ? ' ' + p.tid : ''}: `),
            p.sid ? el('a', { href: `#/mote/${encodeURIComponent(id)}/${encodeURIComponent(p.sid)}`, class: 'm-place' }, ...marked(p.text, words))
              : el('span', { class: 'm-place' }, ...marked(p.text, words))));
        }
      }).catch(() => {});
    }
    return li;
  }

  // ---- the chat ----
  /** @type {ChatTur[]} */
  let history = [];
  const thread = el('ol', { class: 'm-chat', id: 'chat-samtale', 'aria-live': 'polite' });
  const question = /** @type {HTMLTextAreaElement} */ (el('textarea', { id: 'chat-sporsmal', rows: 3, 'aria-describedby': 'chat-hjelp' }));
  const ask = el('button', { type: 'submit', id: 'chat-spor' }, t('ask'));
  const chatStatus = new StatusLine('chat-status');
  const lengthNote = el('p', { class: 'm-hint', id: 'chat-lengde', 'aria-live': 'polite' });
  const chatForm = /** @type {HTMLFormElement} */ (el('form', { id: 'chat-skjema' },
    el('label', { for: 'chat-sporsmal' }, t('question')), question, lengthNote,
    el('div', { class: 'm-actions' }, ask, button(t('clear'), () => { history = []; thread.replaceChildren(); chatStatus.clear(); }, { class: 'm-quiet', id: 'chat-ny' }))));
  const measure = () => {
    const n = [...question.value.trim()].length;
    lengthNote.textContent = n > QUESTION_CHARS ? t('tooLong', n.toLocaleString(lang === 'en' ? 'en-GB' : 'nb-NO')) : '';
  };
  question.addEventListener('input', measure);
  question.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      chatForm.requestSubmit();
    }
  });
  chatForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    measure();
    const asked = question.value;
    ask.setAttribute('disabled', '');
    chatStatus.note(t('asking'));
    try {
      const svar = await cmd.sorviMoteChat(asked, history);
      if (!live.alive) return;
      chatStatus.clear();
      const sent = [...asked.trim()].slice(0, QUESTION_CHARS).join('');
      history = [...history, { rolle: 'bruker', tekst: sent }, { rolle: 'assistent', tekst: svar.svar }];
      thread.append(
        el('li', { class: 'm-turn m-turn-you' }, el('span', { class: 'm-who' }, t('you')), el('p', {}, sent)),
        answerItem(svar, queryWords(sent)));
      question.value = '';
      measure();
    } catch (e) {
      const code = typeof e === 'string' ? e : String(e);
      chatStatus.error(code in T.nb ? t(/** @type {any} */ (code)) : t('other', code));
    } finally {
      ask.removeAttribute('disabled');
    }
  });

  /** @param {any} svar @param {string[]} words */
  function answerItem(svar, words) {
    const sources = el('ul', { class: 'm-sources' });
    for (const k of svar.kilder) {
      const lines = el('ul', { class: 'm-cited' });
      sources.append(el('li', { dataset: { id: k.id } },
        el('a', { href: '#/mote/' + encodeURIComponent(k.id), class: 'm-source' }, k.tittel), k.dato ? ` (${k.dato})` : '', lines));
      const contentWords = words.filter((w) => [...w].length > 3);
      if (!contentWords.length) continue;
      cmd.sorviMoteGet(k.id, null).then((d) => {
        if (!d || !live.alive) return;
        const found = places(d, contentWords, t).filter((p) => p.sid);
        if (!found.length) return;
        lines.before(el('p', { class: 'm-muted m-small' }, t('linesIn', k.tittel)));
        for (const p of found) {
          lines.append(el('li', {}, el('a', {
            href: `#/mote/${encodeURIComponent(k.id)}/${encodeURIComponent(/** @type {string} */ (p.sid))}`, class: 'm-cited-line', dataset: { sid: p.sid },
          }, el('span', { class: 'm-line-time' }, p.tid || ''), ' ', ...marked(p.text, contentWords))));
        }
      }).catch(() => {});
    }
    return el('li', { class: 'm-turn m-turn-answer' }, el('span', { class: 'm-who' }, t('answer')), el('p', { class: 'm-answer' }, svar.svar),
      svar.kilder.length ? el('div', {}, el('p', { class: 'm-muted' }, t('sources')), sources) : null);
  }

  root.append(
    el('section', { class: 'm-section', 'aria-labelledby': 'sok-tittel' },
      el('h3', { id: 'sok-tittel' }, t('search')), searchForm, searchStatus.node, summary, hits),
    el('section', { class: 'm-section', 'aria-labelledby': 'chat-tittel' },
      el('h3', { id: 'chat-tittel' }, t('chat')), el('p', { class: 'm-hint', id: 'chat-hjelp' }, t('chatHint')),
      thread, chatForm, chatStatus.node));
  if (ctx.path) {
    query.value = ctx.path;
    searchForm.requestSubmit();
  }
  query.focus();
}

function unmount() {
  mounted?.stop();
  mounted = null;
}

export default {
  mount,
  unmount,
};
