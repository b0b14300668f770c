// Moderate written bokmål: radical forms ("jobba", "tida", "ei", "veit")
// become moderate ones ("jobbet", "tiden", "en", "vet").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sorvi_text::pipeline {
struct Pipeline;
}

namespace sorvi_text::moderat {

struct Entry {
    std::string moderate;
    std::optional<std::string> infinitive;  // after "å" or a modal verb
    bool verb = false;
    bool lower_only = false;  // also a name: replaced only in lower case
    bool operator==(const Entry&) const = default;
};
using Map = std::unordered_map<std::string, Entry>;

// Rows of a derived table ("kind<TAB>form") and then of a curated one
// ("kind<TAB>form<TAB>moderate<TAB>infinitive"), which replace derived rows;
// a curated "-" row removes its form. Other lines are ignored.
Map load_map(std::string_view derived, std::string_view curated);
// The built-in map from the embedded derived table and the curated table,
// built once.
const Map& builtin_map();
// The entry builtin_map() holds for `form`, found without building the map
// (the tables are read in place); under ScopedModeratForms, its map's.
std::optional<Entry> builtin_entry(std::string_view form);
// The curated table's text.
std::string_view curated_table();

// The text with moderate forms; the words of `keep` (lower case), quotations
// and technical tokens stay as written.
std::string apply(std::string_view text, const std::unordered_set<std::string>& keep);
// The words the stage leaves alone: the letter runs of the dictionary's
// enabled word and replacement entries, and with the built-in vocabulary
// on, the built-in names the text holds.
std::unordered_set<std::string> protected_words(const pipeline::Pipeline& state, std::string_view text);
// The words the spoken-symbol pass leaves alone: the built-in proper names,
// or with the built-in vocabulary on, the words of the text it knows.
std::unordered_set<std::string> words_to_keep(const pipeline::Pipeline& state, std::string_view text);

}  // namespace sorvi_text::moderat

namespace sorvi_text::testing {

// For tests: the moderate-forms map is built from `derived` rows and the
// curated table while this lives. Not for concurrent use with readers on
// other threads.
class ScopedModeratForms {
 public:
    explicit ScopedModeratForms(std::string_view derived);
    ~ScopedModeratForms();
    ScopedModeratForms(const ScopedModeratForms&) = delete;
    ScopedModeratForms& operator=(const ScopedModeratForms&) = delete;

 private:
    std::unique_ptr<moderat::Map> map_;
    const moderat::Map* previous_;
};

}  // namespace sorvi_text::testing
