#pragma once
// The word list dictation reads: the personal and the company copy as last
// published, and the tables rebuilt from their combined list whenever one
// of them changes (the clean pass's state, the vocabulary terms, the polish
// vocabulary, the user's spelling of the product name). Nobody on the
// dictation path reads a word-list file.
//
// Lock order: word_list_lock(), then publish_lock(), then the tables' own.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "sorvi/dict_store/entries.h"
#include "sorvi/polish/text/prompts.h"
#include "sorvi_text/pipeline.h"

namespace sorvi::konto {
class Konto;
}

namespace sorvi::dict_store {

// What the word lists reach of the running application: its data folder,
// its account (none: nobody is signed in) and its clock.
struct WordListApp {
    std::function<std::expected<fs::path, std::string>()> data_dir;
    // The account as it stands (none: nobody can be signed in).
    std::function<std::shared_ptr<konto::Konto>()> account;
    std::shared_ptr<platform::Clock> clock;  // the process clock when unset
    // Each back-end request's whole exchange.
    std::chrono::milliseconds request_timeout{20'000};

    platform::Clock& time() const;
    // Unix seconds now; 0 before 1970.
    std::int64_t unix_now() const;
    struct Identity {
        std::string user_id;
        std::optional<std::string> access_token;
    };
    // After loading the stored session once.
    std::optional<Identity> identity() const;
    std::optional<std::string> owner() const;
};

// Creates the folder (0700) or gives an existing one 0700.
std::expected<void, std::string> ensure_private_folder(const fs::path& dir);

// Stores the owner's list and, when the owner is the signed-in one (or
// there is none and nobody is signed in), publishes it. A present file that
// cannot be read is first moved aside as "<file>.korrupt-<unix seconds>".
// A failure's code is the system's errno where a file could not be written
// (0 otherwise).
std::expected<void, platform::FileError> save_entries(const WordListApp& app, const std::optional<std::string>& owner,
                                                      const Entries& entries);

// Replace one copy and rebuild every table.
void publish_personal(const Entries& entries);
namespace bedrift {
void refresh_shared(const Entries& entries);
}
// The command-line transcription mode: its list, for the rest of the
// process; company publishes are ignored from then on.
void fix_by_command_line(const Entries& entries);
bool fixed_by_command_line();
std::mutex& publish_lock();

// The combined list: personal entries, then the company entries that are
// no duplicate, erstatt forms the personal list claims removed.
Entries combined_list(const Entries& personal, const Entries& company);

// ---- the tables ----
std::shared_ptr<const sorvi_text::pipeline::Pipeline> dictionary_table();
std::vector<std::string> vocabulary_table();
std::vector<polish::VocabularyEntry> polish_vocabulary_table();
std::optional<std::string> product_name_table();
Entries personal_copy();
Entries company_copy();

// For tests: empty copies and tables, the command-line flag cleared.
void reset_shared_for_tests();

}  // namespace sorvi::dict_store
