// The settings' group «Finpuss og leverandører»: the language model on the
// computer (its download and server), the post-processing providers and
// their instructions, and the cloud.
import * as cmd from '/src/bindings/commands.js';
import { button, el, StatusLine } from '../../lib/dom.js';
import { on } from '../../lib/events.js';
import { answers, keepFocus } from '../../lib/focus.js';
import { formatNumber } from '../../lib/i18n.js';
import { L, MS, ON_OFF_AUTO, flag, idOf, rowOf, saving, sflag, snum, sorvi, spick, state } from './rows.js';

/** @typedef {import('./rows.js').Full} Full */
/** @typedef {import('./rows.js').Lang} Lang */
/** @typedef {import('./rows.js').Control} Control */
/** @typedef {import('./rows.js').Group} Group */
/** @typedef {import('./rows.js').SettingsContext} SettingsContext */

export default /** @satisfies {Group} */ ({ id: 'finpuss', label: L('Finpuss og leverandører', 'Polish and providers'), rows: [
  { kind: 'custom', path: 'polish_state', label: L('Finpuss på maskinen', 'Polish on the computer'), render: (c) => polishRow(c) },
  { kind: 'optbool', path: 'sorvi.polish.enabled', label: L('Finpuss teksten med en språkmodell', 'Polish the text with a language model'), options: ON_OFF_AUTO, write: sorvi('polish.enabled'),
    help: L('Automatisk: på når maskinen har minst 12 GB minne.', 'Automatic: on when the computer has at least 12 GB of memory.') },
  snum('polish.budget_ms', L('Lengste tid finpussen får', 'The longest time polishing may take'), { min: 100, max: 10000, step: 50, unit: MS }),
  spick('polish.chain', L('Slik finpusses teksten', 'How the text is polished'), [[null, L('Som standard', 'As the default')], ['stykkevis', L('Stykkevis (mindre modell)', 'Piece by piece (smaller model)')],
    ['helhet', L('Hele teksten (større modell)', 'The whole text (larger model)')]]),
  flag('post_process_enabled', L('Etterbehandle med en leverandør', 'Post-process with a provider'), (v) => cmd.changePostProcessEnabledSetting(v),
    L('Gjelder snarveien for diktering med etterbehandling.', 'Applies to the shortcut for dictation with post-processing.')),
  { kind: 'custom', path: 'post_process_provider_id', label: L('Leverandør', 'Provider'), render: (c) => providerRows(c) },
  { kind: 'custom', path: 'post_process_prompts', label: L('Instrukser', 'Instructions'), render: (c) => promptRows(c) },
  sflag('mote.referat_claude', L('Skriv møtereferater med skytjenesten', 'Write meeting minutes with the cloud service')),
  { kind: 'optbool', path: 'sorvi.sky.paa', label: L('Diktering i skyen', 'Dictation in the cloud'), options: ON_OFF_AUTO, write: sorvi('sky.paa'),
    help: L('Automatisk: når du er logget inn og skyen er tilgjengelig.', 'Automatic: when you are signed in and the cloud is available.') },
  { kind: 'text', path: 'sorvi.sky.adresse', label: L('Egen adresse for skyen', 'Own address of the cloud'), help: L('Tomt: den innebygde tjenesten.', 'Empty: the built-in service.'),
    write: (v) => sorvi('sky.adresse')(v === '' ? null : v) },
] });

/** @param {number} bytes @param {Lang} lg */
const size = (bytes, lg) => (bytes >= 1024 ** 3 ? formatNumber(bytes / 1024 ** 3, lg, 1) + ' GB' : formatNumber(bytes / 1024 ** 2, lg, 0) + ' MB');

/** @param {SettingsContext} sc */
function polishRow(sc) {
  const { t, lang: lg } = sc;
  const line = new StatusLine('settings-polish-line');
  const actions = el('span', { class: 'm-actions s-inline' });
  const box = el('div', { class: 's-polish', id: 'set-polish-state' }, line.node, actions);
  const status = new StatusLine();
  const draw = async () => {
    try {
      const s = await cmd.sorviDizudivStatus();
      const model = s.chain === 'helhet' ? 'Gemma 4 E4B' : 'Qwen3.5 2B';
      const server = t(/** @type {any} */ (s.server === 'ready' ? 'running' : s.server));
      if (!s.server_available) line.error(t('noServer'));
      else if (s.downloading) line.note(t('downloading', size(s.downloaded_bytes, lg), size(s.model_bytes, lg)));
      else if (!s.model_downloaded) line.note(t('notDownloaded', `${model}, ${size(s.model_bytes, lg)}`));
      else if (!s.enabled) line.note(t('polishOff'));
      else if (s.server === 'ready') line.ok(t('ready'));
      else line.note(t('serverState', server));
      actions.replaceChildren(
        s.downloading ? button(t('cancelDownload'), () => { void cmd.sorviDizudivCancelDownload().then(draw); }, { class: 'm-quiet', id: 'settings-polish-cancel' })
          : !s.model_downloaded ? button(t('download'), () => { status.clear(); cmd.sorviDizudivDownload().then(draw, (e) => { status.error(e); void draw(); }); void draw(); }, { id: 'settings-polish-download' }) : '',
        button(t('meetingModel'), () => { status.clear(); cmd.sorviMoteModellDownload().then(draw, (e) => { status.error(e); void draw(); }); }, { class: 'm-quiet', id: 'settings-meeting-model' }));
    } catch (e) {
      line.error(e);
    }
  };
  line.note(t('polishLoading'));
  void draw();
  state.listeners.push(on('sorvi-dizudiv-download-progress', () => { void draw(); }));
  box.append(status.node);
  return box;
}

// The on-device provider: the system's own model, with no key to enter and
// no address a user can reach; on a computer without it, nothing answers.
const ON_DEVICE = 'apple_intelligence';

/** @param {SettingsContext} sc */
async function providerRows(sc) {
  const { t } = sc;
  const onDeviceHere = await cmd.checkAppleIntelligenceAvailable().catch(() => false);
  const lg = sc.lang;
  const s = sc.settings;
  const box = el('div', { class: 's-providers', id: 'set-providers' });
  const status = new StatusLine('settings-provider-status');
  const sel = /** @type {HTMLSelectElement} */ (el('select', { id: idOf('post_process_provider_id') },
    ...s.post_process_providers.map((p) => el('option', { value: p.id, selected: p.id === s.post_process_provider_id }, p.label || p.id))));
  const detail = el('div', { class: 's-provider-detail' });
  // One line for the provider's fields; it stays across redraws.
  const line = new StatusLine('settings-provider-line');
  const drawDetail = () => {
    const settings = /** @type {Full} */ (state.context && state.context.settings ? state.context.settings : s);
    const p = settings.post_process_providers.find((x) => x.id === sel.value);
    if (!p) { detail.replaceChildren(); return; }
    /** @type {HTMLElement[]} */
    const parts = [];
    const field = (/** @type {string} */ id, /** @type {string} */ label, /** @type {HTMLElement} */ control, /** @type {string} */ path) =>
      el('div', { class: 's-row', dataset: { setting: path, kind: 'provider' } }, el('label', { for: id, class: 's-label' }, label), el('div', { class: 's-control' }, control));
    if (p.id === ON_DEVICE) {
      if (!onDeviceHere) parts.push(el('p', { class: 'm-muted', id: 'settings-provider-absent' }, t('onDeviceAbsent', p.label || p.id)));
    } else if (p.allow_base_url_edit || p.id === 'custom') {
      const url = /** @type {HTMLInputElement} */ (el('input', { type: 'url', id: 'settings-provider-url', value: p.base_url, class: 's-text' }));
      url.addEventListener('change', () => { void saving(line, () => cmd.changePostProcessBaseUrlSetting(p.id, url.value.trim())); });
      parts.push(field('settings-provider-url', t('baseUrl'), url, `post_process_providers.${p.id}.base_url`));
    } else {
      parts.push(el('p', { class: 'm-muted' }, p.base_url));
    }
    if (p.id === 'custom') {
      const fmt = /** @type {HTMLSelectElement} */ (el('select', { id: 'settings-provider-format' },
        el('option', { value: 'openai', selected: p.api_format === 'openai' }, 'OpenAI (chat completions)'),
        el('option', { value: 'anthropic', selected: p.api_format === 'anthropic' }, 'Anthropic (Messages)')));
      fmt.addEventListener('change', () => { void saving(line, () => cmd.changePostProcessApiFormatSetting(p.id, /** @type {any} */ (fmt.value))); });
      parts.push(field('settings-provider-format', t('apiFormat'), fmt, `post_process_providers.${p.id}.api_format`));
    }
    if (p.id === ON_DEVICE) {
      parts.push(el('p', { class: 'm-muted', id: 'settings-provider-no-key' }, t('noKeyNeeded')));
    } else {
      const key = /** @type {HTMLInputElement} */ (el('input', { type: 'password', id: 'api-key-value', autocomplete: 'off', class: 's-text' }));
      const hasKey = Boolean(settings.post_process_api_keys[p.id]);
      const keyForm = el('form', { id: 'api-key', class: 's-key' }, key, el('button', { type: 'submit' }, t('saveKey')),
        el('span', { class: 'm-muted' }, hasKey ? t('keySet') : t('keyNone')));
      keyForm.addEventListener('submit', (ev) => {
        ev.preventDefault();
        void saving(line, () => cmd.changePostProcessApiKeySetting(p.id, key.value)).then((done) => {
          if (!done) return;
          key.value = '';
          drawDetail();
        });
      });
      parts.push(field('api-key-value', t('apiKey'), keyForm, `post_process_api_keys.${p.id}`));
    }
    // Where the on-device provider is not, neither is its model: the stored
    // name is no model that can answer here.
    if (p.id === ON_DEVICE && !onDeviceHere) {
      parts.push(field('settings-provider-model', t('model'), el('output', { id: 'settings-provider-model', class: 's-info' }, t('noModelHere')), `post_process_models.${p.id}`));
      detail.replaceChildren(...parts, line.node);
      return;
    }
    const model = /** @type {HTMLInputElement} */ (el('input', { type: 'text', id: 'settings-provider-model', value: settings.post_process_models[p.id] || '', list: 'settings-provider-models', class: 's-text', autocomplete: 'off' }));
    const models = el('datalist', { id: 'settings-provider-models' });
    model.addEventListener('change', () => { void saving(line, () => cmd.changePostProcessModelSetting(p.id, model.value.trim())); });
    const fetchButton = button(t('fetchModels'), async () => {
      line.clear();
      try {
        const names = await cmd.fetchPostProcessModels(p.id);
        models.replaceChildren(...names.map((n) => el('option', { value: n })));
        if (!names.length) line.note(t('fetchedNone'));
        else line.ok(names.length === 1 ? t('fetchedOne') : t('fetched', names.length));
      } catch (e) {
        line.error(e);
      }
    }, { class: 'm-quiet', id: 'settings-provider-fetch' });
    parts.push(field('settings-provider-model', t('model'), el('span', { class: 's-inline' }, model, models, fetchButton), `post_process_models.${p.id}`));
    parts.push(el('p', { class: 'm-muted s-help' }, [p.supports_structured_output ? t('structured') : '', p.models_endpoint ? t('endpoint', p.models_endpoint) : ''].filter(Boolean).join(' · ')));
    detail.replaceChildren(...parts, line.node);
  };
  sel.addEventListener('change', () => { void saving(status, () => cmd.setPostProcessProvider(sel.value)).then(drawDetail); });
  drawDetail();
  const c = /** @type {Control} */ ({ kind: 'select', path: 'post_process_provider_id', label: L('Leverandør', 'Provider') });
  box.append(rowOf(c, sc, sel, status), detail);
  return box;
}

// The instruction the settings come with.
const BUILT_IN_PROMPT = { id: 'default_improve_transcriptions', name: 'Improve Transcriptions' };

/** @param {SettingsContext} sc */
function promptRows(sc) {
  const { t } = sc;
  const box = el('div', { class: 's-prompts', id: 'set-prompts', dataset: { setting: 'post_process_prompts', kind: 'prompts' } });
  const status = new StatusLine('settings-prompt-status');
  // The instruction whose deletion is asked: «Slett» asks in its place, with
  // the focus on «Ikke slett»; Escape answers no.
  let asking = '';
  // Drawn again after each change: the control the user is on keeps the focus.
  const draw = () => keepFocus(box, drawNow);
  const drawNow = () => {
    const s = /** @type {Full} */ (state.context && state.context.settings ? state.context.settings : sc.settings);
    const items = s.post_process_prompts.map((p) => {
      // The built-in instruction's stored name is English; as long as it is
      // the user's still, it is named in the window's language.
      const shown = p.id === BUILT_IN_PROMPT.id && p.name === BUILT_IN_PROMPT.name ? t('builtInPrompt') : p.name;
      const name = /** @type {HTMLInputElement} */ (el('input', { type: 'text', value: shown, 'aria-label': `${t('promptName')}: ${shown}`, class: 's-text' }));
      const text = /** @type {HTMLTextAreaElement} */ (el('textarea', { rows: '3', 'aria-label': `${t('promptText')}: ${shown}` }));
      text.value = p.prompt;
      const selected = s.post_process_selected_prompt_id === p.id;
      return el('li', { class: 's-prompt' + (selected ? ' s-selected' : ''), dataset: { id: p.id } }, name, text,
        el('span', { class: 'm-actions' },
          button(selected ? t('using') : t('use'), () => { void saving(status, () => cmd.setPostProcessSelectedPrompt(p.id)).then(draw); },
            { class: selected ? '' : 'm-quiet', 'aria-pressed': selected ? 'true' : 'false', 'aria-label': `${t('use')}: ${shown}`, dataset: { focusKey: 'use' } }),
          // A name left as shown stays the stored one.
          button(t('savePrompt'), () => { void saving(status, () => cmd.updatePostProcessPrompt(p.id, name.value === shown ? p.name : name.value, text.value)).then(draw); },
            { class: 'm-quiet', 'aria-label': `${t('savePrompt')}: ${shown}`, dataset: { focusKey: 'save' } }),
          ...(asking === p.id ? Object.values(answers({ yes: t('confirmDeletePrompt'), no: t('keepPrompt'), asker: 'delete',
            onYes: () => { asking = ''; void saving(status, () => cmd.deletePostProcessPrompt(p.id)).then(draw); },
            onNo: () => { asking = ''; draw(); },
            yesAttrs: { class: 'm-danger s-prompt-delete-yes', 'aria-label': `${t('confirmDeletePrompt')}: ${shown}` },
            noAttrs: { 'aria-label': `${t('keepPrompt')}: ${shown}` } }))
            : [button(t('deletePrompt'), () => { asking = p.id; draw(); },
              { class: 'm-quiet', 'aria-label': `${t('deletePrompt')}: ${shown}`, dataset: { focusKey: 'delete' } })])));
    });
    box.replaceChildren(el('ul', { class: 's-prompt-list' }, ...items),
      el('span', { class: 'm-actions' }, button(t('addPrompt'), () => {
        void saving(status, () => cmd.addPostProcessPrompt(t('newPrompt'), '${output}')).then(draw);
      }, { class: 'm-quiet', id: 'settings-prompt-add' }), status.node));
  };
  draw();
  return box;
}
