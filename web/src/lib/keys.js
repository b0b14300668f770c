// Key combinations as a Linux keyboard names them: the stored form
// ("ctrl_left+shift_left+space", "option+shift+space", "command+k") shown
// as "Venstre Ctrl + Venstre Shift + Mellomrom", "Alt + Shift + Space",
// "Super + K".
import { el } from './dom.js';
import { bilingual } from './i18n.js';

/** @typedef {import('./i18n.js').Lang} Lang */

const MODIFIERS = {
  ctrl: 'Ctrl', control: 'Ctrl', shift: 'Shift', option: 'Alt', opt: 'Alt', alt: 'Alt', altgr: 'AltGr',
  command: 'Super', cmd: 'Super', super: 'Super', win: 'Super', windows: 'Super', meta: 'Super', fn: 'Fn', function: 'Fn',
};

const NAMES = bilingual({
  space: ['Mellomrom', 'Space'], return: ['Enter', 'Enter'], enter: ['Enter', 'Enter'], tab: ['Tab', 'Tab'],
  escape: ['Esc', 'Esc'], esc: ['Esc', 'Esc'], delete: ['Tilbake', 'Backspace'],
  backspace: ['Tilbake', 'Backspace'], forwarddelete: ['Delete', 'Delete'], del: ['Delete', 'Delete'],
  insert: ['Insert', 'Insert'], home: ['Home', 'Home'], end: ['End', 'End'],
  pageup: ['Page Up', 'Page Up'], pagedown: ['Page Down', 'Page Down'], left: ['Pil venstre', 'Left arrow'],
  right: ['Pil høyre', 'Right arrow'], up: ['Pil opp', 'Up arrow'], down: ['Pil ned', 'Down arrow'],
  capslock: ['Caps Lock', 'Caps Lock'], printscreen: ['Print Screen', 'Print Screen'], contextmenu: ['Meny', 'Menu'],
  pause: ['Pause', 'Pause'], numlock: ['Num Lock', 'Num Lock'],
  scrolllock: ['Scroll Lock', 'Scroll Lock'], dictation: ['Diktering', 'Dictation'], left_side: ['Venstre', 'Left'],
  right_side: ['Høyre', 'Right'], keypad: ['Numerisk', 'Keypad'],
  mouseleft: ['Venstre museknapp', 'Left mouse button'], mouseright: ['Høyre museknapp', 'Right mouse button'],
  mousemiddle: ['Midtre museknapp', 'Middle mouse button'],
  mousex1: ['Museknapp 4', 'Mouse button 4'], mousex2: ['Museknapp 5', 'Mouse button 5'], none: ['Ingen', 'None'],
});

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

const GROUP_OF = /** @type {Record<string, string>} */ ({
  ctrl: 'ctrl', control: 'ctrl', option: 'option', opt: 'option', alt: 'option', shift: 'shift',
  command: 'command', cmd: 'command', super: 'command', win: 'command', windows: 'command', meta: 'command',
});
const GROUP_WORDS = ['ctrl', 'option', 'shift', 'command'];

/**
 * A combination's parts: the sides named for each modifier group
 * ("left", "right", or "both" for a word without a side), fn, and the key.
 * @param {string} text
 */
function comboParts(text) {
  /** @type {Record<string, 'left' | 'right' | 'both'>} */
  const sides = {};
  let fn = false;
  /** @type {string | null} */
  let key = null;
  for (const part of String(text || '').toLowerCase().split('+').map((p) => p.trim()).filter(Boolean)) {
    const side = /^(.*?)[_]?(left|right)$/.exec(part);
    const group = GROUP_OF[side && side[1] ? side[1] : part];
    if (side && side[1] && group) {
      const s = /** @type {'left' | 'right'} */ (side[2]);
      sides[group] = sides[group] && sides[group] !== s ? 'both' : s;
    } else if (group) sides[group] = 'both';
    else if (part === 'fn' || part === 'function') fn = true;
    else key = part;
  }
  return { sides, fn, key };
}

/**
 * Whether a combination is modifiers alone ("ctrl_right", "ctrl+shift"),
 * without a key and without fn (which no Linux desktop reports).
 * @param {string} binding
 */
export function modifiersOnly(binding) {
  const p = comboParts(binding);
  return p.key === null && !p.fn && Object.keys(p.sides).length > 0;
}

/**
 * Whether keys held as a key event names them (its `hotkey_string`: a
 * group's word without a side is both sides held) fire a binding, by the
 * key hook's rule: a modifier named with a side needs that side (the other
 * may be held too), one named without a side needs either, one not named
 * must not be held; fn and the key must be the same.
 * @param {string} held
 * @param {string} binding
 */
export function heldFires(held, binding) {
  const h = comboParts(held);
  const b = comboParts(binding);
  if (h.fn !== b.fn || h.key !== b.key) return false;
  return GROUP_WORDS.every((g) => {
    const want = b.sides[g];
    const have = h.sides[g];
    if (!want) return !have;
    if (!have) return false;
    return want === 'both' || have === 'both' || have === want;
  });
}

/**
 * Follows the keys a recording sees, so that a group held on both sides is
 * recorded with the side pressed last (a synthetic right Ctrl comes with a
 * left one pressed first). `next` takes each event's `hotkey_string` and
 * whether it went down, and answers the combination to record.
 */
export function sideRecorder() {
  /** @type {Record<string, 'left' | 'right' | 'both'>} */
  let before = {};
  /** @type {Record<string, 'left' | 'right'>} */
  const last = {};
  return {
    /** @param {string} held @param {boolean} down */
    next(held, down) {
      const { sides } = comboParts(held);
      for (const g of GROUP_WORDS) {
        const now = sides[g];
        if (!now) delete last[g];
        else if (now !== 'both') last[g] = now;
        else if (down && before[g] && before[g] !== 'both') last[g] = before[g] === 'left' ? 'right' : 'left';
      }
      before = sides;
      return String(held || '').split('+').map((part) => {
        const g = GROUP_OF[part.trim().toLowerCase()];
        return g && sides[g] === 'both' && last[g] ? `${g}_${last[g]}` : part;
      }).join('+');
    },
  };
}
