// The speech models' descriptions in both of the window's languages. The
// native model list carries each description in the language it was written
// in (the catalogue's in English, the Norwegian models' in Norwegian); each
// pair here is [English, Norwegian].
const PAIRS = [
  ['Fast and fairly accurate.', 'Rask og ganske nøyaktig.'],
  ['Good accuracy, medium speed', 'God nøyaktighet, middels fart.'],
  ['Balanced accuracy and speed.', 'Balanse mellom nøyaktighet og fart.'],
  ['Good accuracy, but slow.', 'God nøyaktighet, men treg.'],
  ['Optimized for Taiwanese Mandarin. Code-switching support.', 'Laget for taiwansk mandarin. Takler skifte mellom språk.'],
  ['Best all-around choice for English dictation', 'Det beste allround-valget for diktering på engelsk.'],
  ['Fast and accurate transcription in many European languages', 'Rask og nøyaktig tale til tekst på mange europeiske språk.'],
  ['Tiny, fast, and runs well on any hardware', 'Liten, rask og går godt på alle maskiner.'],
  ['Consistently strong in many languages, best for Greek and Polish', 'Jevnt god på mange språk, best på gresk og polsk.'],
  ['Broadest language support, but may run a bit slow', 'Flest språk, men kan gå litt tregt.'],
  ['Multilingual, very accurate in Italian and Spanish. Best on a fast processor with many cores.',
    'Flerspråklig, svært nøyaktig på italiensk og spansk. Best på en rask prosessor med mange kjerner.'],
  ['Best accuracy across 25 European languages', 'Best nøyaktighet på 25 europeiske språk.'],
  ['Fast and accurate, great overall multilingual pick', 'Rask og nøyaktig, et godt flerspråklig valg.'],
  ['Excellent English only model, runs on any hardware', 'Svært god modell for bare engelsk, går på alle maskiner.'],
  ['Best for Chinese, Cantonese, and Asian languages with English', 'Best for kinesisk, kantonesisk og asiatiske språk med engelsk.'],
  ['Best for Japanese, good at Thai, Indonesian, Malay', 'Best for japansk, god på thai, indonesisk og malayisk.'],
  ['Most accurate small model for European languages', 'Den mest nøyaktige lille modellen for europeiske språk.'],
  ['Very accurate English, but slow. Best on a fast processor with many cores.', 'Svært nøyaktig engelsk, men treg. Best på en rask prosessor med mange kjerner.'],
  ['Best for Arabic and Arabic/English speakers', 'Best for arabisk og for dem som blander arabisk og engelsk.'],
  ['Good for Mandarin, English, Japanese', 'God for mandarin, engelsk og japansk.'],
  ['Russian only.', 'Bare russisk.'],
  ['Best for Russian dictation. English may be unreliable.', 'Best for diktering på russisk. Engelsk kan bli upålitelig.'],
  ['Extremely fast English transcription', 'Svært rask tale til tekst på engelsk.'],
  ['For clinicians dictating notes. Poor on general speech', 'For helsepersonell som dikterer journalnotater. Svak på vanlig tale.'],
  ['Tiny English model, virtually instant on any processor', 'Liten engelsk modell, nesten umiddelbar på alle prosessorer.'],
  ['For overlapping speakers in meetings, not for solo dictation', 'For møter der folk snakker i munnen på hverandre, ikke for diktering alene.'],
  ['Top accuracy across languages. Best on a fast processor with many cores.', 'Topp nøyaktighet på mange språk. Best på en rask prosessor med mange kjerner.'],
  ['Instant Mandarin, Japanese, Korean on any machine. Weak Cantonese', 'Umiddelbar mandarin, japansk og koreansk på alle maskiner. Svak på kantonesisk.'],
  ['Accurate with translation support. Best on a fast processor with many cores.', 'Nøyaktig og kan oversette. Best på en rask prosessor med mange kjerner.'],
  ['Wide language support in a relatively small model.', 'Mange språk i en forholdsvis liten modell.'],
  ['Accurate in many languages, but slow. Best on a fast processor with many cores.', 'Nøyaktig på mange språk, men treg. Best på en rask prosessor med mange kjerner.'],
  ['Taiwan Mandarin with English mixed in. Traditional script, no punctuation',
    'Taiwansk mandarin med innslag av engelsk. Tradisjonelle tegn, uten tegnsetting.'],
  ['Most languages at usable accuracy. Best on a fast processor with many cores.', 'De fleste språk med brukbar nøyaktighet. Best på en rask prosessor med mange kjerner.'],
  ['Shared spoken-language detector for multilingual transcription models', 'Felles språkgjenkjenning for flerspråklige talemodeller.'],
  ['Writes every word. Punctuation and capitals come from NB-Whisper base.',
    'Skriver alle ordene. Tegn og store bokstaver hentes fra NB-Whisper base.'],
  ['Accurate Norwegian speech to text. Sets punctuation and capitals itself.',
    'Nøyaktig norsk tale til tekst. Setter tegn og store bokstaver selv.'],
  ['Fast Norwegian speech to text for machines with less memory.', 'Rask norsk tale til tekst for maskiner med mindre minne.'],
  ['Small model that puts punctuation and capitals on the words of NB-Whisper medium verbatim.',
    'Liten modell som setter tegn og store bokstaver på ordene fra NB-Whisper medium ordrett.'],
  ['Not officially supported', 'Ikke offisielt støttet'],
];
// Descriptions with a part of their own (a repository's name): the English
// and the Norwegian form, "{0}" the part.
const FORMS = [
  ['From Hugging Face cache: {0}', 'Fra mellomlageret til Hugging Face: {0}'],
];

/** @type {Map<string, [string, string]>} */
const BY_TEXT = new Map();
for (const p of PAIRS) {
  BY_TEXT.set(p[0], /** @type {[string, string]} */ (p));
  BY_TEXT.set(p[1], /** @type {[string, string]} */ (p));
}

/**
 * A model's description in the window's language; one this table does not
 * know stays as the model list gives it.
 * @param {string} text @param {'nb' | 'en'} lang
 */
export function modelDescription(text, lang) {
  const p = BY_TEXT.get(text);
  if (p) return p[lang === 'nb' ? 1 : 0];
  for (const form of FORMS) {
    for (const side of form) {
      const [head, tail] = side.split('{0}');
      if (text.length > head.length + tail.length && text.startsWith(head) && text.endsWith(tail)) {
        return form[lang === 'nb' ? 1 : 0].replace('{0}', text.slice(head.length, text.length - tail.length));
      }
    }
  }
  return text;
}

/**
 * A model's name as the model list gives it, from its id (the id itself
 * when the list does not hold it or cannot be read).
 * @param {string} id
 */
export async function modelName(id) {
  if (!id) return id;
  try {
    const { getAvailableModels } = await import('/src/bindings/commands.js');
    const m = (await getAvailableModels()).find((x) => x.id === id);
    return (m && m.name) || id;
  } catch {
    return id;
  }
}
