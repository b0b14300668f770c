#pragma once
// Short user-facing sentences in place of technical error texts, in
// Norwegian or English after the interface language.
#include <string>
#include <string_view>

#include "app_identity.h"

namespace user_errors {

// Norwegian for an `app_language` that begins with "nb", "no" or "nn"
// (ASCII case ignored); English otherwise.
bool is_norwegian(std::string_view app_language);

// The text for a failed transcription; never contains `error` itself.
std::string engine_error_text(std::string_view app_language, std::string_view error,
                              std::string_view app_name = vokra::kProductName);

// The detail of a recording that could not start (the microphone's error
// is logged, not shown).
std::string microphone_error_text(std::string_view app_language);

// Why keys were refused as a shortcut, named where the refusal is made.
enum class ShortcutFailure {
    Empty,          // no keys
    FnKey,          // the Fn key, which the global-shortcut service cannot hold
    NoMainKey,      // modifiers alone
    NotKeys,        // not a combination of keys the key hook knows
    UsedBy,         // another action of the program holds them (`holder`)
    HeldElsewhere,  // another program holds them
    Failed,         // anything else: the key hook not running, the system's refusal
};

// A refused shortcut: its kind, its text for the log, and for UsedBy the
// id of the binding that holds the keys (empty when not known).
struct ShortcutError {
    ShortcutFailure kind = ShortcutFailure::Failed;
    std::string text;
    std::string holder;

    ShortcutError() = default;
    ShortcutError(ShortcutFailure k, std::string t, std::string h = {})
        : kind(k), text(std::move(t)), holder(std::move(h)) {}
    bool operator==(const ShortcutError&) const = default;
};

// The text for a keyboard shortcut that was refused: what happened (the
// keys another action holds, none pressed, not a key combination, held by
// another program, ...), never the error text itself.
std::string shortcut_error_text(std::string_view app_language, const ShortcutError& error);

// Why a file chosen for transcription could not be taken in.
enum class ImportFailure {
    NoDecoder,    // the libraries that decode audio are not on this machine
    NotOpened,    // the file could not be opened (gone, or no leave to read it)
    NotMedia,     // no audio or video file the decoder knows
    NoAudio,      // no audio the decoder can read in it
    Unsupported,  // its audio is in a format the decoder cannot decode
    Damaged,      // its audio could not be read through
    NotKept,      // its audio could not be written into the history
};
// One line for the page, after the page's rule for the language; never the
// error's own text.
std::string import_error_text(std::string_view app_language, ImportFailure kind);

// A folder of the program's that could not be opened for the user (no
// program opens it here): where it is, when that is known.
std::string open_folder_error_text(std::string_view app_language, std::string_view where);
// The support mail that could not be opened (no mail program here): the
// address to write to instead.
std::string mail_error_text(std::string_view app_language, std::string_view address);

// History whose database SQLite finds damaged while the program runs: that
// a restart keeps what still reads and puts the damaged file aside, after
// the page's rule for the language; never SQLite's own text.
std::string history_damaged_text(std::string_view app_language);

// The text for a copy to the clipboard that failed; never the error itself.
std::string copy_error_text(std::string_view app_language, std::string_view error);

// Why a model download failed, as a user can act on it.
// CutShort: the transfer ended before the file was whole; NotAllowedHost:
// the hub's address (HF_ENDPOINT) is one the program does not fetch from.
enum class DownloadFailure {
    NoNetwork,
    CutShort,
    NotAllowedHost,
    HubRefused,
    NotVerified,
    DiskFull,
    Cancelled,
    Failed,
    NoFileHost,       // the file is fetched from the product's model-file host, and none is set
    FileHostRefused,  // the model-file host's address (the setting) is one the program does not fetch from
    FileHostNoFile,   // the model-file host answered, but not with the file (a 404, say): its address is likely wrong
    UnknownModel,     // no model has the id
    Downloading,      // the model is being downloaded already
    NoSource,         // the model has no address to be fetched from (a file of the user's own)
    WrongFormat,      // the file is not a model file of the kind the program reads
    Changed,          // the host's file is not the one its first download pinned
    SourceFolder,     // the folder named in the hub's place (a full path) holds no regular file of the model's name
};

// A download's failure: its kind, named where the failure is made, and its
// text for the log.
struct DownloadError {
    DownloadFailure kind = DownloadFailure::Failed;
    std::string text;
    bool operator==(const DownloadError&) const = default;
};

// "ingen_nett", "brutt", "ikke_tillatt", "avvist", "ikke_bekreftet", "disken_full", "avbrutt", "feilet",
// "ingen_adresse", "adresse_avvist", "adresse_uten_fil", "ukjent_modell", "lastes_ned", "ingen_kilde", "feil_format",
// "endret".
std::string_view download_failure_code(DownloadFailure kind);
// One short line for the page, Norwegian unless `app_language` begins with
// "en" (the page's own rule); never contains the error text itself.
std::string download_error_text(std::string_view app_language, DownloadFailure kind);

// Why a speech model did not load, as a user can act on it.
enum class LoadFailure {
    Missing,        // not in the list, or not downloaded
    Retry,          // anything else: trying again, or a restart, may do
    Replaced,       // the program was updated or moved while it ran
    Downloading,    // its download has not ended
    FileMissing,    // its file is gone or not whole
    NotAModel,      // the file is no model the engine reads
    OutOfMemory,    // too little memory for it
    EngineStopped,  // the engine's worker did not start, crashed or did not answer
};
// What to do about a failed load, in the interface's language (Norwegian
// after is_norwegian), said after the page's "the model could not be
// loaded"; never the error's own text. `product` is the program's name.
std::string load_failure_text(std::string_view app_language, LoadFailure kind,
                              std::string_view product = vokra::kProductName);

// Why a command on one model (choosing, deleting, renewing its pin) was
// refused, as a user can act on it.
enum class ModelFailure {
    UnknownModel,      // no model has the id
    NotDownloaded,     // chosen before it is on disk
    FileTranscribing,  // a file is being transcribed with the model in use
    LoadInProgress,    // another model is being loaded
    LoadFailed,        // the engine could not load it
    UnloadFailed,      // the model in use could not be released before its deletion
    DeleteFailed,      // its files could not be removed
    NothingToRenew,    // no first download is pinned for it
    RenewFailed,       // the pin could not be forgotten
};
// One short line for the page, after the page's rule for the language;
// never the refusal's own text.
std::string model_error_text(std::string_view app_language, ModelFailure kind);
// A choice of a model whose load failed for `why`: that it could not be
// loaded and what to do, after the page's rule for the language.
std::string model_load_error_text(std::string_view app_language, LoadFailure why,
                                  std::string_view product = vokra::kProductName);

// Why a file of the program's own (a word list, a note, a meeting's names)
// could not be saved, as the code the page words (an errno value in):
// "lagre_lenker" (every name the file may be kept under is a link to a file
// elsewhere), "disken_full", "lagre_nektet" (no leave to write there),
// "lagre_feil" (anything else). The file's path and the system's text are
// for the log.
std::string_view save_failure_code(int err);

// Why an address for model files cannot be used: not a web address (blank
// space, a query or fragment, no host), not https (plain http only to this
// machine), or one that holds a user name or password.
enum class FileHostFault { NotAnAddress, NotHttps, Credentials };
// The refusal of the setting, after the page's rule for the language.
std::string file_host_error_text(std::string_view app_language, FileHostFault fault);

}  // namespace user_errors
