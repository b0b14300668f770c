// The views of the main window, one entry each: its route (`id`, which
// names its file; the meeting views and what they share are in meetings/),
// the navigation's label, its place in the navigation (`order`), whether it
// is listed there, its stylesheet, and its module, loaded when the view is
// first shown: the window's first view needs only its own.

/** @type {import('../frame.js').ViewEntry[]} */
export const views = [
  // Dictation: the state, the history, the word lists, the notes.
  { id: 'diktering', label: { nb: 'Diktering', en: 'Dictation' }, order: 10, styles: '/src/views/diktering.css', load: () => import('./diktering.js') },
  { id: 'historikk', label: { nb: 'Historikk', en: 'History' }, order: 20, styles: '/src/views/historikk.css', load: () => import('./historikk.js') },
  { id: 'ordlister', label: { nb: 'Ordlister', en: 'Word lists' }, order: 30, styles: '/src/views/ordlister.css', load: () => import('./ordlister.js') },
  { id: 'notater', label: { nb: 'Notater', en: 'Notes' }, order: 40, styles: '/src/views/notater.css', load: () => import('./notater.js') },

  // Meetings, search, chat, calendar and assistants.
  { id: 'moter', label: { nb: 'Møter', en: 'Meetings' }, order: 50, styles: '/src/views/meetings/meetings.css', load: () => import('./meetings/moter.js') },
  { id: 'opptak', label: { nb: 'Opptak', en: 'Recording' }, order: 51, hidden: true, styles: '/src/views/meetings/meetings.css', load: () => import('./meetings/opptak.js') },
  { id: 'mote', label: { nb: 'Møte', en: 'Meeting' }, order: 52, hidden: true, styles: '/src/views/meetings/meetings.css', load: () => import('./meetings/mote.js') },
  { id: 'sok', label: { nb: 'Søk og chat', en: 'Search and chat' }, order: 53, styles: '/src/views/meetings/meetings.css', load: () => import('./meetings/sok.js') },
  { id: 'kalender', label: { nb: 'Kalender', en: 'Calendar' }, order: 54, styles: '/src/views/meetings/meetings.css', load: () => import('./meetings/kalender.js') },
  { id: 'assistenter', label: { nb: 'Assistenter og team', en: 'Assistants and team' }, order: 55, styles: '/src/views/meetings/meetings.css', load: () => import('./meetings/assistenter.js') },

  // Account, cloud, onboarding, updates and support.
  { id: 'konto', label: { nb: 'Konto', en: 'Account' }, order: 70, styles: '/src/views/konto.css', load: () => import('./konto.js') },
  { id: 'sky', label: { nb: 'Sky', en: 'Cloud' }, order: 72, styles: '/src/views/konto.css', load: () => import('./sky.js') },
  { id: 'kom-i-gang', label: { nb: 'Kom i gang', en: 'Get started' }, order: 74, styles: '/src/views/konto.css', load: () => import('./kom-i-gang.js') },
  { id: 'hjelp', label: { nb: 'Oppdateringer og hjelp', en: 'Updates and support' }, order: 80, styles: '/src/views/konto.css', load: () => import('./hjelp.js') },

  // Models and settings.
  { id: 'modeller', label: { nb: 'Modeller', en: 'Models' }, order: 90, load: () => import('./modeller.js') },
  { id: 'innstillinger', label: { nb: 'Innstillinger', en: 'Settings' }, order: 100, styles: '/src/views/innstillinger.css', load: () => import('./innstillinger.js') },
];
