// The settings' group «Personvern og lagring»: how long texts and recordings
// are kept, learning from corrections, meetings' sound and measurements.
import * as cmd from '/src/bindings/commands.js';
import { L, info, num, pick, sflag, spick } from './rows.js';

/** @typedef {import('./rows.js').Group} Group */

export default /** @satisfies {Group} */ ({ id: 'personvern', label: L('Personvern og lagring', 'Privacy and storage'), rows: [
  spick('privacy.history_retention', L('Behold tekst', 'Keep text'), [['hours24', L('24 timer', '24 hours')], ['days7', L('7 dager', '7 days')], ['days30', L('30 dager', '30 days')],
    ['dont_keep', L('Ikke lagre', "Don't keep")]], L('Eldre diktater slettes, unntatt de du beholder eller har rettet.', 'Older dictations are deleted, except those you keep or corrected.')),
  spick('privacy.audio_retention', L('Behold lydopptak', 'Keep recordings'), [['off', L('Av (lagres ikke)', 'Off (not stored)')], ['days3', L('3 dager', '3 days')]]),
  sflag('privacy.learn_from_corrections', L('Lær av rettelsene mine', 'Learn from my corrections')),
  sflag('mote.behold_lyd', L('Behold lyden fra møter', 'Keep the sound of meetings')),
  sflag('mote.andre_talere', L('Skill ut de andre som snakker i møter', 'Tell the other speakers apart in meetings')),
  sflag('diag.save_latency', L('Lagre målinger av ventetid', 'Store measurements of waiting time')),
  info('sorvi.diag.consent_date', L('Samtykke til målinger gitt', 'Consent to measurements given'), (s, lang) => (s.sorvi.diag.consent_date ? s.sorvi.diag.consent_date : (lang === 'en' ? 'Not given' : 'Ikke gitt'))),
  num('history_limit', L('Eldre grense for antall diktater', 'Older limit on the number of dictations'), (v) => cmd.updateHistoryLimit(v), { min: 0, max: 100000, step: 1 },
    L('Fra en tidligere versjon; oppryddingen følger «Behold tekst».', 'From an earlier version; the clean-up follows «Keep text».')),
  pick('recording_retention_period', L('Eldre valg for lydopptak', 'Older choice for recordings'), [['never', L('Aldri slett', 'Never delete')], ['preserve_limit', L('Etter grensen over', 'By the limit above')],
    ['days3', L('3 dager', '3 days')], ['weeks2', L('2 uker', '2 weeks')], ['months3', L('3 måneder', '3 months')]], (v) => cmd.updateRecordingRetentionPeriod(v),
    L('Fra en tidligere versjon; oppryddingen følger «Behold lydopptak».', 'From an earlier version; the clean-up follows «Keep recordings».')),
] });
