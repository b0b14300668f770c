// The views of the main window, one line each: `export { default as <name> }
// from './<file>.js';`. The navigation orders them by their `order`.

// Dictation: the state, the history, the word lists, the notes.
export { default as diktering } from './dictation.js';
export { default as historikk } from './history.js';
export { default as ordlister } from './words.js';
export { default as notater } from './notes.js';

// Meetings, search, chat, calendar and assistants.
export { default as moter } from './meetings.js';
export { default as opptak } from './recording.js';
export { default as mote } from './meeting.js';
export { default as sok } from './search.js';
export { default as kalender } from './calendar.js';
export { default as assistenter } from './assistants.js';

// Account, cloud, onboarding, updates and support.
export { default as konto } from './account.js';
export { default as sky } from './cloud.js';
export { default as komIGang } from './onboarding.js';
export { default as hjelp } from './support.js';

// Models and settings.
export { default as modeller } from './models.js';
export { default as innstillinger } from './settings.js';
