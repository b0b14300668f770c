// The views of the main window, one line each: `export { default as <name> }
// from './<route>.js';` (a view's file is named by its route; the meeting
// views and what they share are in meetings/). The navigation orders them by
// their `order`.

// Dictation: the state, the history, the word lists, the notes.
export { default as diktering } from './diktering.js';
export { default as historikk } from './historikk.js';
export { default as ordlister } from './ordlister.js';
export { default as notater } from './notater.js';

// Meetings, search, chat, calendar and assistants.
export { default as moter } from './meetings/moter.js';
export { default as opptak } from './meetings/opptak.js';
export { default as mote } from './meetings/mote.js';
export { default as sok } from './meetings/sok.js';
export { default as kalender } from './meetings/kalender.js';
export { default as assistenter } from './meetings/assistenter.js';

// Account, cloud, onboarding, updates and support.
export { default as konto } from './konto.js';
export { default as sky } from './sky.js';
export { default as komIGang } from './kom-i-gang.js';
export { default as hjelp } from './hjelp.js';

// Models and settings.
export { default as modeller } from './modeller.js';
export { default as innstillinger } from './innstillinger.js';
