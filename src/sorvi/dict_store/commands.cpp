/*
 * Carries out the page's word-list commands. Changes to the personal list go through change_list,
 * which loads, edits and saves under one lock, so two changes cannot overwrite each other.
 * WordLists::run picks the command by name, reads its arguments and wraps the result as a reply;
 * company, synchronisation and suggestion commands are handed to their own modules.
 */
#include "sorvi/dict_store/commands.h"

#include <algorithm>

#include "platform/base/log.h"
#include "sorvi/dict_store/bedrift.h"
#include "sorvi/dict_store/synk.h"
#include "sorvi_text/unicode.h"
#include "user_errors/user_errors.h"

namespace sorvi::dict_store {

namespace {

// Load, change and save the owner's list under the word-list lock; wakes
// the synchronisation after a save that went through. A failed save is
// answered as the code the page words; its path and reason are logged.
template <class Change>
std::expected<void, std::string> change_list(const WordListApp& app, Change&& change) {
    const auto owner = app.owner();
    std::expected<void, platform::FileError> saved;
    {
        std::lock_guard lk(word_list_lock());
        if (!app.data_dir) return std::unexpected(std::string("no app data"));
        auto data = app.data_dir();
        Entries list = data ? load_personal(*data, owner) : Entries{};
        // A refusal leaves before the save, so the file stays untouched and the synchronisation is
        // not woken.
        if (auto refused = change(list); !refused) return refused;
        saved = save_entries(app, owner, list);
    }
    if (!saved) {
        platform::log::error(kTarget, "Ordliste: the list could not be saved: {}", saved.error().message);
        return std::unexpected(std::string(user_errors::save_failure_code(saved.error().code)));
    }
    // Reached after the lock's scope has ended, so the synchronisation is not woken while this
    // thread still holds the list.
    synk::wake();
    return {};
}

}  // namespace

std::string get_sorvi_dictionary(const WordListApp& app) {
    const auto owner = app.owner();
    auto data = app.data_dir ? app.data_dir() : std::unexpected(std::string("no app data"));
    return entry_list_json(data ? load_personal(*data, owner) : Entries{});
}

// Merges into an entry with the same written word, or appends a new one. With "Oslo" spoken as
// "oslu" in the list, adding "oslo" with "Oslu" and "osslo" keeps the spelling "Oslo" and gives
// the forms "oslu", "osslo".
void add_to_list(Entries& list, const NewDictEntry& entry, std::int64_t now) {
    const std::string written(sorvi_text::trim(entry.written));
    std::vector<std::string> spoken;
    for (const auto& f : entry.spoken)
        if (auto t = sorvi_text::trim(f); !t.empty()) spoken.emplace_back(t);
    // A word that is blank after trimming leaves the list as it is and is not an error.
    if (written.empty()) return;
    const std::string low = sorvi_text::to_lower(written);
    for (auto& e : list) {
        if (sorvi_text::to_lower(e.written) != low) continue;
        // Adding a word that was switched off turns it on again. Its id, kind, source and time
        // stay as they were.
        e.enabled = true;
        // Each form is checked against the list as it grows, so repeats among the new forms are
        // dropped too.
        for (const auto& f : spoken)
            if (std::ranges::none_of(e.spoken, [&](const std::string& have) { return ascii_iequal(have, f); }))
                e.spoken.push_back(f);
        return;
    }
    const SorviDictSource source = entry.source.value_or(SorviDictSource::manuell);
    // Two words added in the same second share a base, so a number is appended until the id is
    // free: "manuell-1700000000", then "manuell-1700000000-2". Ids must differ because removal
    // erases every entry with the given id.
    const std::string base =
        std::string(source == SorviDictSource::rettet ? "rettet" : "manuell") + "-" + std::to_string(now);
    auto taken = [&](const std::string& id) {
        return std::ranges::any_of(list, [&](const SorviDictEntry& e) { return e.id == id; });
    };
    std::string id = base;
    for (std::uint64_t n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);
    list.push_back(SorviDictEntry{id, entry.kind, spoken, written, true, source, now});
}

std::expected<void, std::string> sorvi_dict_add(const WordListApp& app, const NewDictEntry& entry) {
    return change_list(app, [&](Entries& list) -> std::expected<void, std::string> {
        add_to_list(list, entry, app.unix_now());
        return {};
    });
}

std::expected<void, std::string> sorvi_dict_remove(const WordListApp& app, const std::string& id) {
    return change_list(app, [&](Entries& list) -> std::expected<void, std::string> {
        // An unknown id is refused, which also keeps change_list from saving an unchanged list.
        if (std::erase_if(list, [&](const SorviDictEntry& e) { return e.id == id; }) == 0)
            return std::unexpected(std::string("no such entry"));
        return {};
    });
}

command_frame::Answer WordLists::run(std::string_view command, const command_frame::Json& args, const std::string&) {
    // Shared ending of the commands without a result: null for success, otherwise the error text.
    auto done = [](const std::expected<void, std::string>& r) {
        return r ? command_frame::null_reply() : command_frame::fail(r.error());
    };
    // The list is already JSON text here, hence text_reply where other results are passed as
    // values.
    if (command == "get_sorvi_dictionary") return command_frame::text_reply(get_sorvi_dictionary(app_));
    if (command == "sorvi_dict_add") {
        auto entry = strict_json::read<NewDictEntry>(args.value("entry", command_frame::Json()));
        if (!entry) return command_frame::fail(command_frame::invalid_args(command, "entry", entry.error().to_string()));
        return done(sorvi_dict_add(app_, *entry));
    }
    // A missing "id" becomes an empty string and then goes through the ordinary search.
    if (command == "sorvi_dict_remove") return done(sorvi_dict_remove(app_, args.value("id", std::string())));
    if (command == "sorvi_ordliste_synk") return command_frame::value(synk::sorvi_ordliste_synk(app_));
    if (command == "get_sorvi_company_dictionary") {
        auto company = bedrift::get_sorvi_company_dictionary(app_);
        // Having no company list is a normal answer, sent as null and not as a failure.
        return company ? command_frame::value(strict_json::write(*company)) : command_frame::null_reply();
    }
    if (command == "sorvi_dict_suggestions") {
        auto s = rettinger::sorvi_dict_suggestions({app_, history_});
        return s ? command_frame::value(*s) : command_frame::fail(s.error());
    }
    if (command == "sorvi_dict_suggestion_dismiss") {
        std::optional<std::string> spoken;
        // Anything but a string, null included, counts as no spoken form given.
        if (auto it = args.find("spoken"); it != args.end() && it->is_string()) spoken = it->get<std::string>();
        return done(rettinger::sorvi_dict_suggestion_dismiss(app_, args.value("word", std::string()), spoken));
    }
    if (command == "sorvi_bedrift_ordliste_oppdater") return command_frame::value(bedrift::sorvi_bedrift_ordliste_oppdater(app_));
    return command_frame::fail("the word lists have no command " + std::string(command));
}

}  // namespace sorvi::dict_store
