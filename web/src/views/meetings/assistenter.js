// «Assistenter og team»: whether AI assistants on this machine may read
// the meetings (the local tool server), Claude Desktop connected or not,
// the lines for Claude Code and the web assistants, the minutes sync with
// the account; and the team folders with colleagues' summaries.
import * as cmd from '/src/bindings/commands.js';
import { button, el, emptyState, errorLine, StatusLine } from '../../lib/dom.js';
import { keepFocus } from '../../lib/focus.js';
import { bilingual, texts } from '../../lib/i18n.js';
import { copyText, lengthText, Mounting, present, shortStart } from './shared.js';

/** @typedef {import('../../frame.js').ViewContext} ViewContext */
/** @typedef {import('/src/bindings/commands.js').McpStatus} McpStatus */
/** @typedef {import('/src/bindings/commands.js').TeamListe} TeamListe */

const T = bilingual({
  card: ['KI-assistenter', 'AI assistants'],
  local: ['La KI-assistenter på denne maskinen lese møtene mine', 'Let AI assistants on this machine read my meetings'],
  localHelp: ['Assistentene får bare lese: titler, referater og (om du vil) transkripsjoner.',
    'The assistants can only read: titles, minutes and (if you like) transcripts.'],
  desktop: ['Claude Desktop', 'Claude Desktop'], koblet: ['Koblet til.', 'Connected.'],
  ikke_koblet: ['Ikke koblet til.', 'Not connected.'],
  ingen_claude: ['Claude Desktop er ikke installert på denne maskinen.', 'Claude Desktop is not installed on this machine.'],
  connect: ['Koble til Claude Desktop', 'Connect Claude Desktop'],
  disconnect: ['Koble fra Claude Desktop', 'Disconnect Claude Desktop'], code: ['Claude Code', 'Claude Code'],
  codeHelp: ['Kjør denne linjen i et terminalvindu:', 'Run this line in a terminal:'],
  web: ['ChatGPT og Claude på nettet', 'ChatGPT and Claude on the web'],
  webHelp: ['Legg til denne adressen som tilkobling (krever «Synk referater»):',
    'Add this address as a connector (needs «Sync minutes»):'],
  copy: ['Kopier', 'Copy'], copied: ['Kopiert.', 'Copied.'],
  sync: ['Synk referater med kontoen', 'Sync minutes with the account'],
  withTranscript: ['Ta med transkripsjonen', 'Include the transcript'],
  syncHelp: ['Referatene lagres i kontoen din, så assistenter på nettet og teammappene kan bruke dem.',
    'The minutes are kept in your account, so web assistants and team folders can use them.'],
  lastSync: ['Sist synkronisert {0}: {1} møter i kontoen.', 'Last synced {0}: {1} meetings in the account.'],
  neverSynced: ['Ikke synkronisert ennå.', 'Not synced yet.'],
  syncFailed: ['Siste synkronisering feilet: {0}', 'The last sync failed: {0}'], team: ['Team', 'Team'],
  teamRefresh: ['Hent teammappene nå', 'Fetch the team folders now'], teamNone: ['Ingen teammapper', 'No team folders'],
  teamNoneHelp: ['Teammapper lages på kontosiden. Kollegenes referater i dem vises her.',
    "Team folders are made on the account page. Colleagues' minutes in them show here."],
  teamSyncOff: ['Slå på «Synk referater» for å legge møter i en teammappe.',
    'Turn on «Sync minutes» to file meetings in a team folder.'],
  role_les: ['du kan lese', 'you can read'], role_skriv: ['du kan legge møter her', 'you can file meetings here'],
  role_none: ['ingen tilgang', 'no access'], summaries: ['{0} referater', '{0} minutes'], by: ['av {0}', 'by {0}'],
  decisions: ['Beslutninger', 'Decisions'], tasks: ['Oppgaver', 'Tasks'], points: ['Hovedpunkter', 'Main points'],
  admin: ['Du administrerer et team: mappene styres på kontosiden.',
    'You administer a team: the folders are managed on the account page.'],
  ingen_mappe: ['Vokra finner ikke datamappen sin.', 'Vokra cannot find its data folder.'],
  skrivefeil: ['Innstillingen kunne ikke lagres.', 'The setting could not be saved.'],
  ikke_innlogget: ['Logg inn for å synke referatene.', 'Sign in to sync the minutes.'],
  av: ['Slå først på at assistenter får lese møtene.', 'First allow assistants to read the meetings.'],
  ugyldig_fil: ['Oppsettsfilen til Claude Desktop er ikke gyldig JSON, så Vokra endret den ikke.',
    "Claude Desktop's settings file is not valid JSON, so Vokra left it alone."],
  flytt_appen: ['Flytt Vokra til en fast mappe før du kobler til Claude.',
    'Move Vokra to a fixed folder before connecting Claude.'],
  ingen_sti: ['Vokra finner ikke sin egen programfil.', 'Vokra cannot find its own program file.'],
  other: ['Noe gikk galt ({0}).', 'Something went wrong ({0}).'],
  nett: ['nettet svarte ikke', 'the network did not answer'],
  server: ['tjenesten svarte med en feil', 'the service answered with an error'],
  innlogging: ['innloggingen gikk ut', 'the sign-in expired'],
});

/** @type {Mounting | null} */
let mounted = null;

/** @param {HTMLElement} root @param {ViewContext} ctx */
async function mount(root, ctx) {
  const live = mounted = new Mounting();
  const lang = ctx.lang;
  const t = texts(T, lang);
  const failure = (/** @type {unknown} */ e) => {
    const code = typeof e === 'string' ? e : String(e);
    return code in T.nb ? t(/** @type {any} */ (code)) : t('other', code);
  };
  const card = el('section', { class: 'm-section', id: 'assistenter-kort', 'aria-labelledby': 'assistenter-tittel' });
  const team = el('section', { class: 'm-section', id: 'team', 'aria-labelledby': 'team-tittel' });
  const status = new StatusLine('assistenter-status');
  const teamStatus = new StatusLine('team-status');
  root.append(card, team);

  /** @param {string} id @param {string} text */
  function copyLine(id, text) {
    const line = new StatusLine(id + '-status');
    return el('div', { class: 'm-copy-line' }, el('code', { id }, text),
      button(t('copy'), async () => {
        try {
          await copyText(text);
          line.ok(t('copied'));
        } catch (e) {
          line.error(e);
        }
      }, { class: 'm-quiet', 'aria-label': `${t('copy')}: ${text}` }), line.node);
  }

  /** @param {McpStatus} s */
  function drawCard(s) {
    const local = /** @type {HTMLInputElement} */ (el('input', { type: 'checkbox', id: 'mcp-lokal', checked: s.lokal }));
    local.addEventListener('change', () => act(() => cmd.sorviMcpSetLokal(local.checked)));
    const sync = /** @type {HTMLInputElement} */ (el('input', { type: 'checkbox', id: 'mcp-synk', checked: s.synk }));
    const transcript = /** @type {HTMLInputElement} */ (el('input', { type: 'checkbox', id: 'mcp-transkript', checked: s.synk_transkript, disabled: !s.synk }));
    sync.addEventListener('change', () => act(() => cmd.sorviMcpSetSynk(sync.checked, sync.checked && transcript.checked)));
    transcript.addEventListener('change', () => act(() => cmd.sorviMcpSetSynk(sync.checked, transcript.checked)));
    const info = s.synk_info;
    const desktop = s.claude_desktop;
    keepFocus(card, () => card.replaceChildren(...present(
      el('h3', { id: 'assistenter-tittel' }, t('card')),
      el('div', { class: 'm-check' }, local, el('label', { for: 'mcp-lokal' }, t('local'))),
      el('p', { class: 'm-hint' }, t('localHelp')),
      el('h4', {}, t('desktop')),
      el('p', { id: 'claude-desktop' }, t(/** @type {any} */ (desktop in T.nb ? desktop : 'ikke_koblet'))),
      desktop === 'ingen_claude' ? null : el('div', { class: 'm-actions' }, desktop === 'koblet'
        ? button(t('disconnect'), () => act(() => cmd.sorviMcpFjernClaude()), { id: 'claude-fjern', class: 'm-quiet' })
        : button(t('connect'), () => act(() => cmd.sorviMcpKobleClaude()), { id: 'claude-koble', disabled: !s.lokal })),
      el('h4', {}, t('code')), el('p', { class: 'm-hint' }, t('codeHelp')), copyLine('claude-code', s.claude_code),
      el('h4', {}, t('web')), el('p', { class: 'm-hint' }, t('webHelp')), copyLine('mcp-url', s.url),
      el('h4', {}, t('sync')),
      el('div', { class: 'm-check' }, sync, el('label', { for: 'mcp-synk' }, t('sync'))),
      el('div', { class: 'm-check m-indent' }, transcript, el('label', { for: 'mcp-transkript' }, t('withTranscript'))),
      el('p', { class: 'm-hint' }, t('syncHelp')),
      el('p', { class: info.feil ? 'm-error' : 'm-muted', id: 'synk-info' },
        info.feil ? t('syncFailed', failure(info.feil)) : info.sist ? t('lastSync', shortStart(info.sist, lang), info.antall) : t('neverSynced')),
      status.node)));
  }

  /** @param {() => Promise<McpStatus>} f */
  async function act(f) {
    try {
      const s = await f();
      status.clear();
      if (live.alive) drawCard(s);
    } catch (e) {
      // The card is drawn again as it is stored (a switch the call refused
      // goes back) before the refusal is shown, so the two are seen together.
      try {
        const s = await cmd.sorviMcpStatus();
        if (live.alive) drawCard(s);
      } catch { /* the card stays */ }
      status.error(failure(e));
    }
  }

  /** @param {TeamListe} list */
  function drawTeam(list) {
    const parts = [el('h3', { id: 'team-tittel' }, t('team')),
      el('div', { class: 'm-actions' }, button(t('teamRefresh'), async () => {
        try {
          drawTeam(await cmd.sorviTeamOppdater());
        } catch (e) {
          teamStatus.error(e);
        }
      }, { id: 'team-oppdater', class: 'm-quiet' })), teamStatus.node];
    if (list.admin) parts.push(el('p', { class: 'm-hint' }, t('admin')));
    if (!list.synk) parts.push(el('p', { class: 'm-hint', id: 'team-synk-av' }, t('teamSyncOff')));
    if (!list.mapper.length) {
      parts.push(emptyState(t('teamNone'), t('teamNoneHelp')));
    } else {
      for (const f of list.mapper) {
        const role = f.rolle === 'les' ? t('role_les') : f.rolle === 'skriv' ? t('role_skriv') : t('role_none');
        const summaries = list.referater.filter((r) => r.mappe === f.id);
        parts.push(el('section', { class: 'm-team-folder', dataset: { id: f.id }, 'aria-label': f.navn },
          el('h4', {}, f.navn), el('p', { class: 'm-muted m-small' }, `${role} · ${t('summaries', f.antall)}`),
          el('ul', { class: 'm-team-summaries' }, ...summaries.map((r) => {
            const items = (/** @type {string} */ title, /** @type {any[]} */ ps) => ps.length
              ? el('div', {}, el('strong', {}, title), el('ul', {}, ...ps.map((p) =>
                el('li', {}, p.tekst, p.hvem || p.frist ? ` (${[p.hvem, p.frist].filter(Boolean).join(', ')})` : ''))))
              : null;
            return el('li', { class: 'm-team-summary' },
              el('details', {}, el('summary', {}, el('span', { class: 'm-team-title' }, r.tittel),
                el('span', { class: 'm-muted m-small' }, ` · ${shortStart(r.startet, lang)} · ${lengthText(r.varighet_min * 60, lang)} · ${t('by', r.forfatter)}`)),
              r.deltakere.length ? el('p', { class: 'm-muted m-small' }, r.deltakere.join(', ')) : null,
              r.sammendrag ? el('p', {}, r.sammendrag) : null,
              items(t('decisions'), r.beslutninger), items(t('tasks'), r.oppgaver), items(t('points'), r.hovedpunkter)));
          }))));
      }
    }
    keepFocus(team, () => team.replaceChildren(...parts));
  }

  ctx.on('sorvi-team', (list) => { if (list && live.alive) drawTeam(list); });
  try {
    drawCard(await cmd.sorviMcpStatus());
  } catch (e) {
    keepFocus(card, () => card.replaceChildren(el('h3', { id: 'assistenter-tittel' }, t('card')), errorLine(e)));
  }
  try {
    drawTeam(await cmd.sorviTeamList());
  } catch (e) {
    keepFocus(team, () => team.replaceChildren(el('h3', { id: 'team-tittel' }, t('team')), errorLine(e)));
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
