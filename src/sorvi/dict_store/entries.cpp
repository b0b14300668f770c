/*
 * Reads, repairs and writes the word-list files, and holds the comparisons and the built-in list
 * that the other word-list code builds on. Loading first tries a strict reading in which each
 * element must succeed; only if that fails, and the file is the program's own, are the readable
 * entries salvaged and written back. Entries go to the page, to the file and to the text engine in
 * three separate forms, so a new field has to be carried through each of them. Callers that change
 * a list hold word_list_lock from load to save.
 */
#include "sorvi/dict_store/entries.h"

#include <algorithm>

#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/eier/delete_owner.h"
#include "sorvi/mote/privat.h"
#include "sorvi_text/unicode.h"

namespace sorvi::dict_store {

namespace {

using strict_json::Value;

// The id comes from the 0-based position, so the third element becomes "import-2". Fields not set
// here keep the defaults of SorviDictEntry.
SorviDictEntry legacy_entry(std::size_t position, std::string written) {
    SorviDictEntry e;
    e.id = "import-" + std::to_string(position);
    e.written = std::move(written);
    e.source = SorviDictSource::import;
    return e;
}

bool accepted_source(const std::string& s) {
    for (auto name : {"manuell", "rettet", "import", "Manuell", "Rettet", "Import"})
        if (s == name) return true;
    return false;
}

// One element of the file's list, or the reader's reason.
std::expected<SorviDictEntry, std::string> read_element(const Value& v, std::size_t position) {
    if (v.is_string()) return legacy_entry(position, v.get<std::string>());
    if (v.is_object()) {
        // A "write" string marks the older object form.
        // {"write":"Oslo","sounds_like":["oslo","osslo"]} gives the word "Oslo" with the single
        // form "osslo", as a form equal to the word adds nothing.
        if (auto w = v.find("write"); w != v.end() && w->is_string()) {
            SorviDictEntry e = legacy_entry(position, w->get<std::string>());
            if (auto s = v.find("sounds_like"); s != v.end() && s->is_array())
                for (const auto& form : *s)
                    if (form.is_string() && !ascii_iequal(form.get_ref<const std::string&>(), e.written))
                        e.spoken.push_back(form.get<std::string>());
            return e;
        }
        // Changes a copy so that an unknown source name is read as "import". Without this, one
        // unfamiliar name would fail the entry and with it the strict reading of the whole list.
        Value copy = v;
        if (auto s = copy.find("source"); s != copy.end() && s->is_string() && !accepted_source(s->get<std::string>()))
            *s = "import";
        auto r = strict_json::read<SorviDictEntry>(copy);
        if (!r) return std::unexpected(r.error().message);
        return std::move(*r);
    }
    auto r = strict_json::read<SorviDictEntry>(v);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

Value file_value(const SorviDictEntry& e) {
    // Stored form: keys in byte order (nlohmann's default object).
    return Value{{"added", e.added},
                 {"enabled", e.enabled},
                 {"id", e.id},
                 {"kind", std::string(strict_json::enum_name(e.kind))},
                 {"source", std::string(strict_json::enum_name(e.source))},
                 {"spoken", e.spoken},
                 {"written", e.written}};
}

}  // namespace

// Kind and source are converted by number, so the enumerators here and in the engine must keep the
// same order; a change on one side would compile and silently swap meanings.
sorvi_text::dict::DictEntry to_engine(const SorviDictEntry& e) {
    sorvi_text::dict::DictEntry d;
    d.id = e.id;
    d.kind = static_cast<sorvi_text::dict::DictKind>(e.kind);
    d.spoken = e.spoken;
    d.written = e.written;
    d.enabled = e.enabled;
    d.source = static_cast<sorvi_text::dict::DictSource>(e.source);
    d.added = e.added;
    return d;
}

SorviDictEntry from_engine(const sorvi_text::dict::DictEntry& d) {
    return SorviDictEntry{d.id,      static_cast<SorviDictKind>(d.kind), d.spoken, d.written, d.enabled,
                          static_cast<SorviDictSource>(d.source), d.added};
}

std::string owner_file_stem(std::string_view owner) { return eier::owner_file_stem(owner); }

// Without an owner the list is one file directly in the data folder; with an owner it is
// "ordlister/<stem>.json".
fs::path dictionary_path(const fs::path& data_dir, const std::optional<std::string>& owner) {
    if (!owner) return data_dir / "dictionary.json";
    return data_dir / "ordlister" / (owner_file_stem(*owner) + ".json");
}

// Replaces only the last extension: "ordlister/abc.json" with "bedrift.json" gives
// "ordlister/abc.bedrift.json". The standard library adds the dot.
fs::path sibling_path(const fs::path& list_path, std::string_view extension) {
    fs::path p = list_path;
    p.replace_extension(std::string(extension));
    return p;
}

// Gives the entries, or an error text that begins with the path. With own_store false a damaged
// file is only reported; with true it is repaired in place and *repaired is set once that has
// succeeded.
std::expected<Entries, std::string> load_entries(const fs::path& path, bool* repaired, bool own_store) {
    if (repaired) *repaired = false;
    const std::string where = path.string() + ": ";
    // An account's list "ordlister/<owner>.json" is named like another
    // account's, and holds nothing that tells whose it is: no file an
    // earlier version kept beside it is taken for it.
    const bool owners_list = path.parent_path().filename() == "ordlister" && path.stem().string().find('.') == std::string::npos;
    auto text = platform::read_own_file(path, platform::TakeBack::yes,
                                        owners_list ? platform::EarlierKept{} : platform::any_earlier_kept);
    if (!text) {
        std::error_code ec(text.error().code, std::generic_category());
        return std::unexpected(where + ec.message());
    }
    auto v = strict_json::parse(*text);
    if (v) {
        const Value* list = nullptr;
        // Both a bare array and an object with an "entries" array are accepted; entries_file_text
        // writes the second.
        if (v->is_array()) {
            list = &*v;
        } else if (v->is_object()) {
            auto it = v->find("entries");
            if (it != v->end() && it->is_array()) list = &*it;
        }
        if (list) {
            Entries out;
            out.reserve(list->size());
            bool whole = true;
            // The strict pass stops at the first unreadable element and its partial result is
            // thrown away; the salvage below starts again from the text.
            for (std::size_t i = 0; i < list->size() && whole; ++i) {
                auto e = read_element((*list)[i], i);
                if (e)
                    out.push_back(std::move(*e));
                else
                    whole = false;
            }
            if (whole) return out;
        }
    }
    if (!own_store) return std::unexpected(where + (v ? std::string("not a word list") : v.error().to_string()));
    // A damaged list (cut, garbled, a byte that is no UTF-8, an entry that
    // does not read) keeps every entry that still reads; the file is kept
    // aside before what was read is written in its place.
    const auto salvaged = strict_json::salvage_list(*text, "entries");
    Entries out;
    // Positions now count the salvaged items, so an old-style entry that follows a lost one gets a
    // lower "import-" number than it would have had.
    for (std::size_t i = 0; i < salvaged.items.size(); ++i)
        if (auto e = read_element(salvaged.items[i], i)) out.push_back(std::move(*e));
    const fs::path own = platform::own_place(path).path;
    auto kept = platform::damaged::repair(own, "ordliste", out.size(), entries_file_text(out), *text);
    // If the repair fails, the salvaged entries are not returned, so no caller takes a partial
    // list for the stored one.
    if (!kept) return std::unexpected(where + (v ? "damaged" : v.error().to_string()) + "; " + kept.error().message);
    std::error_code ec;
    // Done only after the list has been replaced. The error code is ignored: a sibling that is
    // missing or cannot be deleted does not undo the repair.
    fs::remove(sibling_path(path, "synk.json"), ec);
    if (repaired) *repaired = true;
    return out;
}

std::string entries_file_text(const Entries& entries) {
    Value list = Value::array();
    for (const auto& e : entries) list.push_back(file_value(e));
    const Value file{{"entries", std::move(list)}, {"version", 1}};
    // Bytes that are not valid UTF-8 are replaced; with the library's default handler dump would
    // throw on them.
    return file.dump(2, ' ', false, Value::error_handler_t::replace);
}

// The path is put into the message for the log, while the numeric code is passed on unchanged,
// since change_list derives the page's error code from it.
std::expected<void, platform::FileError> write_entries(const fs::path& path, const Entries& entries) {
    auto w = platform::write_private_file(path, entries_file_text(entries));
    if (!w) {
        std::error_code ec(w.error().code, std::generic_category());
        return std::unexpected(platform::FileError{path.string() + ": " + ec.message(), w.error().code});
    }
    return {};
}

// Built once, on first use, and shared as a constant afterwards. If the built-in JSON does not
// parse, the list is empty.
const Entries& standard_entries() {
    static const Entries list = [] {
        Entries out;
        if (auto parsed = sorvi_text::dict::parse_entries(sorvi_text::dict::standard_list_json()))
            for (const auto& d : *parsed) out.push_back(from_engine(d));
        return out;
    }();
    return list;
}

Entries load_personal(const fs::path& data_dir, const std::optional<std::string>& owner) {
    auto loaded = load_entries(dictionary_path(data_dir, owner));
    if (!loaded) return {};
    const Entries& standard = standard_entries();
    // Drops stored copies of built-in entries, but only while they are still identical. A copy the
    // user has switched off differs in enabled, so it stays and later hides the built-in one in
    // with_standard_entries.
    std::erase_if(*loaded, [&](const SorviDictEntry& e) {
        return e.id.starts_with("standard-") &&
               std::ranges::any_of(standard, [&](const SorviDictEntry& s) { return same_entry(e, s); });
    });
    return std::move(*loaded);
}

// Folds only A to Z and compares the other bytes as they are: "OSLO" equals "oslo", but "Å" does
// not equal "å". Use word_key where such letters must match.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return low(x) == low(y);
    });
}

std::string word_key(std::string_view text) { return sorvi_text::to_lower(sorvi_text::trim(text)); }

// Trims and collapses white space: "  god   dag " becomes "god dag". Text of white space alone
// gives an empty string.
std::string clean_spaces(std::string_view text) {
    std::string out;
    for (auto piece : sorvi_text::split_whitespace(text)) {
        if (piece.empty()) continue;
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

// The user's entries come first and win by written word. Kind and enabled are not looked at, so a
// disabled user entry also keeps the built-in one out.
Entries with_standard_entries(const Entries& user) {
    Entries out = user;
    std::vector<std::string> keys;
    keys.reserve(user.size());
    for (const auto& e : user) keys.push_back(word_key(e.written));
    for (const auto& s : standard_entries())
        if (std::ranges::find(keys, word_key(s.written)) == keys.end()) out.push_back(s);
    return out;
}

// The engine's own form of the built-in list, parsed once; a list that does not parse gives an
// empty dictionary.
const sorvi_text::dict::Dictionary& standard_dictionary() {
    static const sorvi_text::dict::Dictionary d = [] {
        auto parsed = sorvi_text::dict::parse_entries(sorvi_text::dict::standard_list_json());
        return parsed ? sorvi_text::dict::Dictionary(std::move(*parsed)) : sorvi_text::dict::Dictionary();
    }();
    return d;
}

// Compares content and ignores id, source and time. Spoken forms must match exactly, in order and
// case.
bool same_entry(const SorviDictEntry& a, const SorviDictEntry& b) {
    return a.kind == b.kind && a.enabled == b.enabled &&
           sorvi_text::trim(a.written) == sorvi_text::trim(b.written) && a.spoken == b.spoken;
}

// Tells whether two entries compete for the same place. Snippets are known by their first spoken
// form, other kinds by the written word, so a plain word and a replacement both written "Oslo"
// share a key.
bool same_key(const SorviDictEntry& a, const SorviDictEntry& b) {
    const bool sa = a.kind == SorviDictKind::tekstbit, sb = b.kind == SorviDictKind::tekstbit;
    if (sa && sb) {
        // A snippet without a spoken form has no key and matches nothing, not even itself.
        if (a.spoken.empty() || b.spoken.empty()) return false;
        return word_key(a.spoken.front()) == word_key(b.spoken.front());
    }
    if (sa != sb) return false;
    return word_key(a.written) == word_key(b.written);
}

strict_json::Ordered entry_list_value(const Entries& entries) { return strict_json::write(entries); }

// The page's form is the list alone, without the "entries" and "version" members that the file
// has.
std::string entry_list_json(const Entries& entries) { return strict_json::dump(entry_list_value(entries)); }

// One mutex for every owner's list. It is not recursive, so code running under it, such as the
// change passed to change_list, must not take it again.
std::mutex& word_list_lock() {
    static std::mutex mu;
    return mu;
}

}  // namespace sorvi::dict_store
