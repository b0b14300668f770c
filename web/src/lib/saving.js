// A store's failed save as the user reads it: the native side answers why in
// a code (the file's path and the system's reason are in the log), and the
// page words it in the window's language.
import { errorText } from './dom.js';
import { bilingual } from './i18n.js';

/** @typedef {import('./i18n.js').Lang} Lang */

export const SAVE_FAILURES = bilingual({
  lagre_feil: ['Endringen kunne ikke lagres.', 'The change could not be saved.'],
  lagre_lenker: ['Endringen kunne ikke lagres: alle navnene Vokra kan lagre filen under, er lenker til filer andre steder. Loggen sier hvor.',
    'The change could not be saved: every name Vokra can keep the file under is a link to a file elsewhere. The log says where.'],
  disken_full: ['Endringen kunne ikke lagres: disken er full. Frigjør plass og prøv igjen.',
    'The change could not be saved: the disk is full. Free some space and try again.'],
  lagre_nektet: ['Endringen kunne ikke lagres: Vokra får ikke skrive i mappen sin. Loggen sier hvilken.',
    'The change could not be saved: Vokra may not write in its folder. The log says which.'],
});

/**
 * A rejection as a line: a failed save's code in words, any other text as
 * it is.
 * @param {unknown} e @param {Lang} lang
 */
export function saveErrorText(e, lang) {
  const text = errorText(e);
  const set = /** @type {Record<string, string>} */ (SAVE_FAILURES[lang] || SAVE_FAILURES.nb);
  return Object.prototype.hasOwnProperty.call(set, text) ? set[text] : text;
}
