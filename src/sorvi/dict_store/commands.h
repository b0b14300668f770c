#pragma once
// The word-list screen's commands over the personal list, and the service
// that answers every word-list command of the page.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_frame/services.h"
#include "sorvi/dict_store/shared.h"
#include "sorvi/rettinger/rettinger.h"

namespace sorvi::dict_store {

// What the Ordliste screen sends when the user adds a word.
struct NewDictEntry {
    SorviDictKind kind = SorviDictKind::ord;
    std::vector<std::string> spoken;
    std::string written;
    // rettet when the word comes from a suggestion built from the owner's
    // corrections; typed by hand otherwise.
    std::optional<SorviDictSource> source;
};
STRICT_JSON_RECORD(NewDictEntry, SJ_FIELD(kind).required(), SJ_FIELD(spoken), SJ_FIELD(written).required(),
                   SJ_FIELD(source))

// The owner's list in the page's entry-list JSON (no standard entries).
std::string get_sorvi_dictionary(const WordListApp& app);
// Adds a word to the Ordliste and uses it from the next dictation.
std::expected<void, std::string> sorvi_dict_add(const WordListApp& app, const NewDictEntry& entry);
// Removes a word from the Ordliste; it stops working from the next dictation.
std::expected<void, std::string> sorvi_dict_remove(const WordListApp& app, const std::string& id);

// The list change itself (clock seconds `now`), for the add command.
void add_to_list(Entries& list, const NewDictEntry& entry, std::int64_t now);

// Every word-list command of the page.
class WordLists final : public sorvi::ordliste::WordListService {
public:
    explicit WordLists(WordListApp app, std::function<std::shared_ptr<managers::history::HistoryManager>()> history = {})
        : app_(std::move(app)), history_(std::move(history)) {}
    command_frame::Answer run(std::string_view command, const command_frame::Json& args, const std::string& window) override;
    const WordListApp& app() const { return app_; }

private:
    WordListApp app_;
    std::function<std::shared_ptr<managers::history::HistoryManager>()> history_;
};

}  // namespace sorvi::dict_store
