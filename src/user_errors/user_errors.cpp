/*
 * Maps failure kinds, error texts and errno values to what the user is told: sentences in
 * Norwegian or English, or short codes that do not depend on the language. The functions keep no
 * state. Two language rules live side by side, and each function that writes a sentence follows
 * one of them: is_norwegian picks Norwegian for Norwegian codes alone, while page_norwegian picks
 * it for all but English. They agree on "nb" and "en" but part on "de", so a new text must take
 * the rule of the place where it is shown.
 */
#include "user_errors/user_errors.h"

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "platform/base/private_file.h"

namespace user_errors {
namespace {

// A shortcut's id with the words that fit after "used for" in English and after "brukes allerede
// til" in Norwegian, so the names are lower-case phrases and not titles.
struct BindingName {
    std::string_view id, en, nb;
};
// The size is written out: a fifth row without raising it does not compile, and raising it without
// a row leaves an entry with an empty id and empty names, which an empty holder would match.
constexpr std::array<BindingName, 4> kBindings{{
    {"transcribe", "dictation", "diktering"},
    {"transcribe_with_post_process", "dictation with post-processing", "diktering med etterbehandling"},
    {"cancel", "cancel", "avbryt"},
    {"mote_demp", "muting yourself in a meeting", "å dempe deg selv i et møte"},
}};

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The page's rule: Norwegian unless the interface is English.
bool page_norwegian(std::string_view lang) {
    // The size is checked first because two characters are indexed. An empty or one-character code
    // is not English by this test and so gives Norwegian, as do "de" and "sv"; "en-GB" and "EN"
    // give English.
    return !(lang.size() >= 2 && ascii_lower(lang[0]) == 'e' && ascii_lower(lang[1]) == 'n');
}

}  // namespace

// Only the first two characters count, so "nn-NO" and "NB" pass. Shorter codes give false and
// thereby English, the reverse of page_norwegian.
bool is_norwegian(std::string_view lang) {
    if (lang.size() < 2) return false;
    const std::string head{ascii_lower(lang[0]), ascii_lower(lang[1])};
    return head == "nb" || head == "no" || head == "nn";
}

// Sorts by a phrase in the engine's error, matched word for word: if the wording changes where the
// error is made, the update case silently turns into the general advice. The error text itself is
// not shown to the user.
std::string engine_error_text(std::string_view lang, std::string_view error, std::string_view app_name) {
    const bool nb = is_norwegian(lang);
    if (error.find("was updated or moved while it was running") != std::string_view::npos)
        return nb ? fmt::format("{} er oppdatert. Start på nytt for å bruke den nye versjonen.", app_name)
                  : fmt::format("{} was updated. Restart to use the new version.", app_name);
    return nb ? fmt::format("Prøv igjen. Skjer det igjen, start {} på nytt.", app_name)
              : fmt::format("Try again. If it happens again, restart {}.", app_name);
}

// Begins in lower case, so it can follow words that the caller has already written; the sentences
// of shortcut_error_text do the same.
std::string microphone_error_text(std::string_view lang) {
    return is_norwegian(lang) ? "mikrofonen svarte ikke. Prøv igjen." : "the microphone did not respond. Try again.";
}

// Each kind has its own sentence because the user's next step differs: check the path, save in
// another format, make room on the disk. The product name is written into the texts, not passed in
// as in engine_error_text.
std::string import_error_text(std::string_view lang, ImportFailure kind) {
    const bool nb = page_norwegian(lang);
    switch (kind) {
        case ImportFailure::NoDecoder:
            return nb ? "Vokra kan ikke lese lydfiler her: bibliotekene for lyd og video (FFmpeg) mangler på maskinen."
                      : "Vokra cannot read audio files here: the audio and video libraries (FFmpeg) are missing on this computer.";
        case ImportFailure::NotOpened:
            return nb ? "Filen kunne ikke åpnes. Sjekk at den finnes, og at du har lov til å lese den."
                      : "The file could not be opened. Check that it exists, and that you may read it.";
        case ImportFailure::NotMedia:
            return nb ? "Filen er ikke en lyd- eller videofil Vokra kan lese." : "The file is not an audio or video file Vokra can read.";
        case ImportFailure::NoAudio:
            return nb ? "Vokra fant ingen lyd i filen å transkribere." : "Vokra found no audio in the file to transcribe.";
        case ImportFailure::Unsupported:
            return nb ? "Lyden i filen er i et format Vokra ikke kan lese. Lagre den som WAV eller MP3, og prøv igjen."
                      : "The file's audio is in a format Vokra cannot read. Save it as WAV or MP3, and try again.";
        case ImportFailure::Damaged:
            return nb ? "Lyden i filen kunne ikke leses helt; filen kan være skadet."
                      : "The file's audio could not be read through; the file may be damaged.";
        case ImportFailure::NotKept:
            return nb ? "Lyden kunne ikke legges i historikken. Sjekk at det er plass på disken, og prøv igjen."
                      : "The audio could not be put in the history. Check that there is room on the disk, and try again.";
    }
    // Reached by a value that no case lists; without it control would run off the end of the
    // function, which is undefined.
    return nb ? "Filen kunne ikke transkriberes." : "The file could not be transcribed.";
}

// An empty place means there is no path to offer, so the sentence only says that the folder was
// not found. Otherwise the path is given, so that the user can open it by hand.
std::string open_folder_error_text(std::string_view lang, std::string_view where) {
    const bool nb = page_norwegian(lang);
    if (where.empty()) return nb ? "Vokra fant ikke mappen." : "Vokra could not find the folder.";
    return nb ? fmt::format("Vokra fikk ikke åpnet mappen her. Du finner den i {}.", where)
              : fmt::format("Vokra could not open the folder here. You find it in {}.", where);
}

// The address is part of the sentence so that the user can write from another program. It should
// not be empty: unlike open_folder_error_text, there is no other sentence for that case.
std::string mail_error_text(std::string_view lang, std::string_view address) {
    const bool nb = page_norwegian(lang);
    return nb ? fmt::format("Vokra fikk ikke åpnet noe e-postprogram her. Skriv til {}.", address)
              : fmt::format("Vokra could not open a mail program here. Write to {}.", address);
}

// The text promises what the next start does with a damaged history, so it must change together
// with that behaviour.
std::string history_damaged_text(std::string_view lang) {
    return page_norwegian(lang)
               ? "Historikken er skadet og kan ikke leses nå. Start Vokra på nytt: da tar Vokra vare på alt som "
                 "fortsatt kan leses, og legger den skadde fila til side."
               : "The history is damaged and cannot be read now. Start Vokra again: Vokra then keeps everything "
                 "that can still be read, and puts the damaged file aside.";
}

// error.holder is read for UsedBy alone. A holder of "mote_demp" gives, in English, "those keys
// are already used for muting yourself in a meeting."
std::string shortcut_error_text(std::string_view lang, const ShortcutError& error) {
    const bool nb = is_norwegian(lang);
    switch (error.kind) {
        case ShortcutFailure::UsedBy: {
            // This name stands when the holder is not in kBindings, so a shortcut without a row
            // there still gives a whole sentence and its raw id is not shown. The view points at
            // literals, so it is still valid in the format call.
            std::string_view name = nb ? "noe annet" : "something else";
            for (const auto& b : kBindings)
                if (b.id == error.holder) name = nb ? b.nb : b.en;
            return nb ? fmt::format("tastene brukes allerede til {}.", name)
                      : fmt::format("those keys are already used for {}.", name);
        }
        case ShortcutFailure::Empty: return nb ? "trykk tastene du vil bruke." : "press the keys you want to use.";
        case ShortcutFailure::FnKey:
            return nb ? "Fn-tasten kan ikke brukes her. Prøv en annen kombinasjon."
                      : "the Fn key cannot be used here. Try another combination.";
        case ShortcutFailure::NoMainKey:
            return nb ? "snarveien trenger en tast i tillegg til Ctrl, Alt, Shift og Super."
                      : "the shortcut needs a key besides Ctrl, Alt, Shift and Super.";
        case ShortcutFailure::NotKeys:
            return nb ? "det er ikke en tastekombinasjon. Trykk tastene du vil bruke."
                      : "that is not a key combination. Press the keys you want to use.";
        case ShortcutFailure::HeldElsewhere:
            return nb ? "et annet program bruker allerede de tastene. Prøv en annen kombinasjon."
                      : "another program already uses those keys. Try another combination.";
        case ShortcutFailure::Failed: break;
    }
    return nb ? "tastene kunne ikke tas i bruk. Prøv en annen kombinasjon."
              : "those keys could not be set up. Try another combination.";
}

// Sorts by the wording of the error, with case, as engine_error_text does. Without a display a new
// try would end the same way, so that text leaves out the advice to try again.
std::string copy_error_text(std::string_view lang, std::string_view error) {
    const bool nb = is_norwegian(lang);
    if (has(error, "no clipboard") || has(error, "There is no clipboard"))
        return nb ? "Kunne ikke kopiere: uten skjerm finnes det ingen utklippstavle."
                  : "Could not copy: without a display there is no clipboard.";
    return nb ? "Kunne ikke kopiere til utklippstavlen. Prøv igjen." : "Could not copy to the clipboard. Try again.";
}

// Gives a code that is the same in all languages, for callers that must tell the kinds apart
// without reading a sentence. The codes are all different, and renaming one breaks whatever
// compares against it. The views point at string literals, so they do not expire.
std::string_view download_failure_code(DownloadFailure kind) {
    switch (kind) {
        case DownloadFailure::NoNetwork: return "ingen_nett";
        case DownloadFailure::CutShort: return "brutt";
        case DownloadFailure::NotAllowedHost: return "ikke_tillatt";
        case DownloadFailure::HubRefused: return "avvist";
        case DownloadFailure::NotVerified: return "ikke_bekreftet";
        // save_failure_code uses this same code for a full disk, so the two must be renamed
        // together.
        case DownloadFailure::DiskFull: return "disken_full";
        case DownloadFailure::Cancelled: return "avbrutt";
        case DownloadFailure::Failed: return "feilet";
        case DownloadFailure::NoFileHost: return "ingen_adresse";
        case DownloadFailure::FileHostRefused: return "adresse_avvist";
        case DownloadFailure::FileHostNoFile: return "adresse_uten_fil";
        case DownloadFailure::UnknownModel: return "ukjent_modell";
        case DownloadFailure::Downloading: return "lastes_ned";
        case DownloadFailure::NoSource: return "ingen_kilde";
        case DownloadFailure::WrongFormat: return "feil_format";
        case DownloadFailure::Changed: return "endret";
        case DownloadFailure::SourceFolder: return "kildemappe";
    }
    return "feilet";
}

// The sentences for the kinds that download_failure_code turns into codes. A new kind needs an
// entry in both functions, or it is reported as a plain failure.
std::string download_error_text(std::string_view lang, DownloadFailure kind) {
    const bool nb = page_norwegian(lang);
    switch (kind) {
        case DownloadFailure::NoNetwork:
            return nb ? "Ingen kontakt med nettet. Sjekk tilkoblingen og prøv igjen."
                      : "No network connection. Check it and try again.";
        case DownloadFailure::CutShort:
            return nb ? "Nedlastingen stoppet før filen var hel. Prøv igjen."
                      : "The download stopped before the file was complete. Try again.";
        // Two kinds concern a refused address and differ in where the user can change it: this one
        // points at HF_ENDPOINT, FileHostRefused at the address under the settings.
        case DownloadFailure::NotAllowedHost:
            return nb ? "Vokra henter ikke modeller fra den adressen. Sjekk HF_ENDPOINT."
                      : "Vokra does not fetch models from that address. Check HF_ENDPOINT.";
        case DownloadFailure::HubRefused:
            return nb ? "Modellbiblioteket avviste nedlastingen. Prøv igjen senere."
                      : "The model hub refused the download. Try again later.";
        case DownloadFailure::NotVerified:
            return nb ? "Filen kunne ikke bekreftes og ble ikke tatt i bruk."
                      : "The file could not be verified and was not used.";
        case DownloadFailure::DiskFull:
            return nb ? "Disken er full. Frigjør plass og prøv igjen." : "The disk is full. Free some space and try again.";
        case DownloadFailure::Cancelled: return nb ? "Nedlastingen ble avbrutt." : "The download was cancelled.";
        case DownloadFailure::NoFileHost:
            return nb ? "Denne modellen kan ikke lastes ned: ingen adresse å hente modellfiler fra er satt."
                      : "This model cannot be downloaded: no address to fetch model files from is set.";
        case DownloadFailure::FileHostRefused:
            return nb ? "Vokra henter ikke modeller fra adressen for modellfiler. Sjekk den under Innstillinger › Avansert."
                      : "Vokra does not fetch models from the address of model files. Check it under Settings › Advanced.";
        case DownloadFailure::FileHostNoFile:
            return nb ? "Adressen for modellfiler ga ikke denne filen. Sjekk at adressen under Innstillinger › Avansert er riktig."
                      : "The address of model files did not give this file. Check that the address under Settings › Advanced is right.";
        case DownloadFailure::UnknownModel:
            return nb ? "Vokra kjenner ikke den modellen." : "Vokra does not know that model.";
        case DownloadFailure::Downloading:
            return nb ? "Modellen lastes ned allerede." : "The model is being downloaded already.";
        case DownloadFailure::NoSource:
            return nb ? "Denne modellen kan ikke lastes ned: den har ingen adresse å hentes fra."
                      : "This model cannot be downloaded: it has no address to be fetched from.";
        case DownloadFailure::WrongFormat:
            return nb ? "Filen som ble lastet ned, er ikke en modell Vokra kan bruke, og ble ikke tatt i bruk."
                      : "The downloaded file is not a model Vokra can use, and was not used.";
        case DownloadFailure::Changed:
            return nb ? "Filen på nettet er en annen enn den som ble lastet ned første gang, og ble ikke tatt i bruk."
                      : "The file online is not the one first downloaded, and was not used.";
        case DownloadFailure::SourceFolder:
            return nb ? "Mappen som SORVI_DIZUDIV_KILDE peker på (med full sti), har ikke modellens fil som en vanlig fil. Ingenting ble tatt i bruk."
                      : "The folder SORVI_DIZUDIV_KILDE names (by its full path) does not hold the model's file as a regular file. Nothing was used.";
        case DownloadFailure::Failed: break;
    }
    return nb ? "Nedlastingen mislyktes. Prøv igjen." : "The download failed. Try again.";
}

namespace {

// Takes the language as a finished choice, because its two callers decide it by different rules.
// Retry has the same words as the closing line, so an unlisted kind also tells the user to try
// again.
std::string load_hint(bool nb, LoadFailure kind, std::string_view product) {
    const std::string p(product);
    switch (kind) {
        case LoadFailure::Missing:
            return nb ? "Modellen mangler på denne maskinen." : "The model is missing on this computer.";
        case LoadFailure::Retry: return nb ? "Prøv igjen, eller start " + p + " på nytt." : "Try again, or restart " + p + ".";
        case LoadFailure::Replaced:
            return nb ? p + " er oppdatert. Start på nytt for å bruke den nye versjonen."
                      : p + " was updated. Restart to use the new version.";
        case LoadFailure::Downloading:
            return nb ? "Modellen lastes fortsatt ned. Prøv igjen når nedlastingen er ferdig."
                      : "The model is still downloading. Try again when the download is done.";
        case LoadFailure::FileMissing:
            return nb ? "Modellfilen er borte eller ikke hel. Last ned modellen på nytt."
                      : "The model's file is gone or not whole. Download the model again.";
        case LoadFailure::NotAModel:
            return nb ? "Filen er ikke en talemodell " + p + " kan lese. Slett den og last den ned på nytt, eller velg en annen modell."
                      : "The file is not a speech model " + p + " can read. Delete it and download it again, or choose another model.";
        case LoadFailure::OutOfMemory:
            return nb ? "Maskinen har ikke nok ledig minne til denne modellen. Lukk noen programmer, eller velg en mindre modell."
                      : "The computer does not have enough free memory for this model. Close some programs, or choose a smaller model.";
        case LoadFailure::EngineStopped:
            return nb ? "Talemotoren stoppet underveis. Prøv igjen, eller start " + p + " på nytt."
                      : "The speech engine stopped on the way. Try again, or restart " + p + ".";
    }
    return nb ? "Prøv igjen, eller start " + p + " på nytt." : "Try again, or restart " + p + ".";
}

}  // namespace

// Gives the hint alone, by the strict rule: for "de" and Missing it is "The model is missing on
// this computer."
std::string load_failure_text(std::string_view lang, LoadFailure kind, std::string_view product) {
    return load_hint(is_norwegian(lang), kind, product);
}

// Puts the failure before the hint and goes by page_norwegian. For "de" and Missing the result is
// "Modellen kunne ikke lastes. Modellen mangler på denne maskinen.", where load_failure_text
// answers in English.
std::string model_load_error_text(std::string_view lang, LoadFailure why, std::string_view product) {
    const bool nb = page_norwegian(lang);
    // The parentheses matter: + binds tighter than ?:, so without them the hint would be joined to
    // the English sentence alone and lost in Norwegian. Both parts use the same nb, so the
    // languages cannot mix.
    return (nb ? "Modellen kunne ikke lastes. " : "The model could not be loaded. ") + load_hint(nb, why, product);
}

// LoadFailed carries no cause here; model_load_error_text is the function that takes a LoadFailure
// and explains it.
std::string model_error_text(std::string_view lang, ModelFailure kind) {
    const bool nb = page_norwegian(lang);
    switch (kind) {
        case ModelFailure::UnknownModel: return nb ? "Vokra kjenner ikke den modellen." : "Vokra does not know that model.";
        case ModelFailure::NotDownloaded:
            return nb ? "Modellen er ikke lastet ned ennå. Last den ned først."
                      : "The model is not downloaded yet. Download it first.";
        case ModelFailure::FileTranscribing:
            return nb ? "Modellen kan ikke byttes mens en fil transkriberes. Prøv igjen når den er ferdig."
                      : "The model cannot change while a file is being transcribed. Try again when it is done.";
        case ModelFailure::LoadInProgress:
            return nb ? "En modell lastes allerede. Prøv igjen når den er klar."
                      : "A model is being loaded already. Try again when it is ready.";
        case ModelFailure::LoadFailed:
            return nb ? "Modellen kunne ikke lastes. Prøv igjen, eller slett den og last den ned på nytt."
                      : "The model could not be loaded. Try again, or delete it and download it again.";
        case ModelFailure::UnloadFailed:
            return nb ? "Modellen er i bruk og kunne ikke frigjøres, så den ble ikke slettet. Prøv igjen."
                      : "The model is in use and could not be released, so it was not deleted. Try again.";
        case ModelFailure::DeleteFailed:
            return nb ? "Modellfilene kunne ikke slettes. Prøv igjen." : "The model's files could not be deleted. Try again.";
        case ModelFailure::NothingToRenew:
            return nb ? "Denne modellen har ingen første nedlasting å sammenligne med, så det er ingenting å fornye."
                      : "This model has no first download to compare with, so there is nothing to renew.";
        case ModelFailure::RenewFailed:
            return nb ? "Vokra kunne ikke glemme den første nedlastingen av modellen. Prøv igjen."
                      : "Vokra could not forget the model's first download. Try again.";
    }
    return nb ? "Det gikk ikke. Prøv igjen." : "That did not work. Try again.";
}

// Takes an errno value, which the caller must keep right after the failing call, as later calls
// may overwrite it.
std::string_view save_failure_code(int err) {
    // ELOOP means that the path has too many symbolic links, or that an open which refuses links
    // met one. It has its own code because neither rights nor free space would help.
    if (err == ELOOP) return "lagre_lenker";
    if (platform::is_out_of_space(err)) return "disken_full";
    // A read-only file system counts as a refusal, like missing rights: all three values give
    // "lagre_nektet".
    if (err == EACCES || err == EPERM || err == EROFS) return "lagre_nektet";
    return "lagre_feil";
}

// Does not receive the address and so cannot repeat it, which keeps a user name or password typed
// into it out of the message.
std::string file_host_error_text(std::string_view lang, FileHostFault fault) {
    const bool nb = page_norwegian(lang);
    switch (fault) {
        case FileHostFault::NotHttps:
            return nb ? "Adressen for modellfiler må begynne med https:// (http:// bare til denne maskinen)."
                      : "The address of model files must begin with https:// (http:// only to this computer).";
        case FileHostFault::Credentials:
            return nb ? "Adressen for modellfiler kan ikke inneholde brukernavn eller passord."
                      : "The address of model files cannot hold a user name or password.";
        // Leaves the switch for the closing sentence, which spells out the expected form and so
        // suits an address that could not be understood.
        case FileHostFault::NotAnAddress: break;
    }
    return nb ? "Adressen for modellfiler er ikke en gyldig nettadresse: skriv den som https://vert/mappe, uten mellomrom, ? eller #."
              : "The address of model files is not a valid web address: write it as https://host/folder, without spaces, ? or #.";
}

}  // namespace user_errors
