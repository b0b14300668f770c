// Key combinations as a Linux keyboard names them: the stored form
// ("ctrl_left+shift_left+space", "option+shift+space", "command+k") shown
// as "Venstre Ctrl + Venstre Shift + Mellomrom", "Alt + Shift + Space",
// "Super + K".
import { el } from './dom.js';

/** @typedef {import('./i18n.js').Lang} Lang */

const MODIFIERS = {
  ctrl: 'Ctrl', control: 'Ctrl', shift: 'Shift', option: 'Alt', opt: 'Alt', alt: 'Alt', altgr: 'AltGr',
  command: 'Super', cmd: 'Super', super: 'Super', win: 'Super', windows: 'Super', meta: 'Super', fn: 'Fn', function: 'Fn',
};

const NAMES = {
  nb: {
    space: 'Mellomrom', return: 'Enter', enter: 'Enter', tab: 'Tab', escape: 'Esc', esc: 'Esc', delete: 'Tilbake',
    backspace: 'Tilbake', forwarddelete: 'Delete', del: 'Delete', insert: 'Insert', home: 'Home', end: 'End',
    pageup: 'Page Up', pagedown: 'Page Down', left: 'Pil venstre', right: 'Pil høyre', up: 'Pil opp', down: 'Pil ned',
    capslock: 'Caps Lock', printscreen: 'Print Screen', contextmenu: 'Meny', pause: 'Pause', numlock: 'Num Lock',
    scrolllock: 'Scroll Lock', dictation: 'Diktering', left_side: 'Venstre', right_side: 'Høyre', keypad: 'Numerisk',
    mouseleft: 'Venstre museknapp', mouseright: 'Høyre museknapp', mousemiddle: 'Midtre museknapp',
    mousex1: 'Museknapp 4', mousex2: 'Museknapp 5', none: 'Ingen',
  },
  en: {
    space: 'Space', return: 'Enter', enter: 'Enter', tab: 'Tab', escape: 'Esc', esc: 'Esc', delete: 'Backspace',
    backspace: 'Backspace', forwarddelete: 'Delete', del: 'Delete', insert: 'Insert', home: 'Home', end: 'End',
    pageup: 'Page Up', pagedown: 'Page Down', left: 'Left arrow', right: 'Right arrow', up: 'Up arrow', down: 'Down arrow',
    capslock: 'Caps Lock', printscreen: 'Print Screen', contextmenu: 'Menu', pause: 'Pause', numlock: 'Num Lock',
    scrolllock: 'Scroll Lock', dictation: 'Dictation', left_side: 'Left', right_side: 'Right', keypad: 'Keypad',
    mouseleft: 'Left mouse button', mouseright: 'Right mouse button', mousemiddle: 'Middle mouse button',
    mousex1: 'Mouse button 4', mousex2: 'Mouse button 5', none: 'None',
  },
};

/**
 * The names of the keys of a stored combination, in order.
 * @param {string} binding
 * @param {Lang} lang
 * @returns {string[]}
 */
export function keyNames(binding, lang) {
  const n = /** @type {Record<string, string>} */ (NAMES[lang] || NAMES.nb);
  return String(binding || '').split('+').map((p) => p.trim()).filter(Boolean).map((part) => {
    const lower = part.toLowerCase();
    const side = /^(.*?)[_]?(left|right)$/.exec(lower);
    if (side && side[1] && /** @type {Record<string, string>} */ (MODIFIERS)[side[1]]) {
      return `${n[side[2] + '_side']} ${/** @type {Record<string, string>} */ (MODIFIERS)[side[1]]}`;
    }
    const mod = /** @type {Record<string, string>} */ (MODIFIERS)[lower];
    if (mod) return mod;
    if (n[lower]) return n[lower];
    const pad = /^keypad(.+)$/.exec(lower);
    if (pad) return `${n.keypad} ${pad[1].replace(/^decimal$/, ',').replace(/^multiply$/, '*').replace(/^plus$/, '+')
      .replace(/^minus$/, '-').replace(/^divide$/, '/').replace(/^enter$/, 'Enter').replace(/^equals$/, '=')}`;
    if (/^f\d{1,2}$/.test(lower)) return lower.toUpperCase();
    return part.length === 1 ? part.toUpperCase() : part.charAt(0).toUpperCase() + part.slice(1);
  });
}

/** The combination as one line of text: "Venstre Ctrl + Mellomrom". @param {string} binding @param {Lang} lang */
export function keyText(binding, lang) {
  const names = keyNames(binding, lang);
  return names.length ? names.join(' + ') : /** @type {Record<string, string>} */ (NAMES[lang] || NAMES.nb).none;
}

/** The combination as key caps. @param {string} binding @param {Lang} lang */
export function keyCaps(binding, lang) {
  const names = keyNames(binding, lang);
  // Read out as one text; the caps themselves are for the eye.
  const caps = el('span', { class: 'm-keycaps' }, el('span', { class: 'm-visually-hidden m-keys-text' }, keyText(binding, lang)));
  names.forEach((name, i) => {
    if (i) caps.append(el('span', { class: 'm-keyplus', 'aria-hidden': 'true' }, '+'));
    caps.append(el('kbd', { 'aria-hidden': 'true' }, name));
  });
  if (!names.length) caps.append(el('span', { 'aria-hidden': 'true' }, keyText(binding, lang)));
  return caps;
}
