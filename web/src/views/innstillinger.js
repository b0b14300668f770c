// The settings, whole: every field of the application's settings and of the
// product's, grouped as a user thinks of them (one file a group in
// innstillinger/, "#/innstillinger/<group>" scrolls to it), each with a label
// in words and written through its own command the moment it changes (the
// product fields through set_sorvi_settings). A row shows its outcome in a
// line of its own. Keys are shown as a Linux keyboard names them; a
// combination that another action already uses is refused before it is saved.
import * as cmd from '/src/bindings/commands.js';
import { el, errorText } from '../lib/dom.js';
import { texts } from '../lib/i18n.js';
import avansert from './innstillinger/avansert.js';
import diktering, { stopShortcuts } from './innstillinger/diktering.js';
import finpuss from './innstillinger/finpuss.js';
import generelt from './innstillinger/generelt.js';
import innliming from './innstillinger/innliming.js';
import mikrofon from './innstillinger/mikrofon.js';
import personvern from './innstillinger/personvern.js';
import { plainRow, state } from './innstillinger/rows.js';
import tekst from './innstillinger/tekst.js';
import { T } from './innstillinger/texts.js';

/** @typedef {import('./innstillinger/rows.js').Full} Full */
/** @typedef {import('./innstillinger/rows.js').Group} Group */
/** @typedef {import('./innstillinger/rows.js').SettingsContext} SettingsContext */
/** @typedef {import('../frame.js').ViewContext} ViewContext */

/** The groups in the order the view shows them. @type {Group[]} */
const GROUPS = [generelt, diktering, innliming, mikrofon, tekst, finpuss, personvern, avansert];

/** @param {HTMLElement} section @param {ViewContext} ctx */
async function draw(section, ctx) {
  const s = ctx.settings;
  if (!s) {
    section.append(el('p', { class: 'm-error' }, errorText(ctx.settingsError)));
    return;
  }
  const t = texts(T, ctx.lang);
  /** @type {SettingsContext} */
  const sc = { lang: ctx.lang, settings: /** @type {Full} */ (s), t };
  const locked = await cmd.isUpdateChecksLocked().catch(() => false);
  // Post-processing needs a provider that can answer: here the only one
  // the settings keep is Apple Intelligence, which this computer lacks.
  const noProvider = (s.post_process_providers || []).every((p) => p.id === 'apple_intelligence') &&
    !(await cmd.checkAppleIntelligenceAvailable().catch(() => false));
  const nav = el('nav', { class: 's-groups', 'aria-label': t('groups') },
    el('ul', {}, ...GROUPS.map((g) => el('li', {}, el('a', { href: `#/innstillinger/${g.id}`, id: 'settings-go-' + g.id }, g.label[ctx.lang])))));
  const body = el('div', { class: 'm-view-body s-body' }, nav);
  for (const g of GROUPS) {
    const group = el('section', { class: 'm-section s-group', id: 'settings-' + g.id, 'aria-labelledby': 'settings-' + g.id + '-title' },
      el('h3', { id: 'settings-' + g.id + '-title' }, g.label[ctx.lang]));
    for (const c of g.rows) {
      const row = c.kind === 'custom' ? await /** @type {any} */ (c.render)(sc) : plainRow(c, sc);
      const unavailable = (c.path === 'update_checks_enabled' && locked) ? t('locked')
        : (c.path === 'post_process_enabled' && noProvider) ? t('noProvider') : '';
      if (unavailable) {
        const box = /** @type {HTMLInputElement | null} */ (row.querySelector('input'));
        if (box) box.disabled = true;
        row.querySelector('.s-control')?.append(el('p', { class: 'm-muted s-help' }, unavailable));
      }
      group.append(row);
    }
    body.append(group);
  }
  section.append(body);
}

/** @param {string} path */
function scrollTo(path) {
  const target = path ? document.getElementById('settings-' + path) || document.getElementById(path) : null;
  if (target) target.scrollIntoView({ block: 'start' });
}

export default {
  /** @param {HTMLElement} section @param {ViewContext} ctx */
  async mount(section, ctx) {
    state.context = ctx;
    await draw(section, ctx);
    scrollTo(ctx.path);
  },
  /** @param {string} path */
  update(path) {
    scrollTo(path);
  },
  unmount() {
    stopShortcuts();
    for (const off of state.listeners.splice(0)) off();
    state.context = null;
  },
};
