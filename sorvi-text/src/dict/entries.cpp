/*
 * Reads a JSON list of dictionary entries and holds the standard list in the same format.
 * parse_entries hands the text to the JSON library's event parser through an iterator that notes
 * how far it has read. EntryReader receives the events, tracks its place in the list and builds
 * one entry at a time; a callback that returns false stops the parse. The first error is then
 * joined with a line and column worked out from the last byte read. The result is either the full
 * list or one message, not a partial list.
 */
#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "sorvi_text/dict.h"
#include "sorvi_text/standard_words.h"

namespace sorvi_text::dict {
namespace {

// Every entry "Ord", no spoken forms, enabled, "Import", added 29 October 2026.
constexpr std::string_view kStandardList = R"json([
  {"id": "standard-ki", "kind": "Ord", "spoken": [], "written": "KI", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-chatgpt", "kind": "Ord", "spoken": [], "written": "ChatGPT", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-copilot", "kind": "Ord", "spoken": [], "written": "Copilot", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-gemini", "kind": "Ord", "spoken": [], "written": "Gemini", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-google", "kind": "Ord", "spoken": [], "written": "Google", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-gmail", "kind": "Ord", "spoken": [], "written": "Gmail", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-chrome", "kind": "Ord", "spoken": [], "written": "Chrome", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-microsoft", "kind": "Ord", "spoken": [], "written": "Microsoft", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-outlook", "kind": "Ord", "spoken": [], "written": "Outlook", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-excel", "kind": "Ord", "spoken": [], "written": "Excel", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-powerpoint", "kind": "Ord", "spoken": [], "written": "PowerPoint", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-onedrive", "kind": "Ord", "spoken": [], "written": "OneDrive", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-sharepoint", "kind": "Ord", "spoken": [], "written": "SharePoint", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-linkedin", "kind": "Ord", "spoken": [], "written": "LinkedIn", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-facebook", "kind": "Ord", "spoken": [], "written": "Facebook", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-instagram", "kind": "Ord", "spoken": [], "written": "Instagram", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-youtube", "kind": "Ord", "spoken": [], "written": "YouTube", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-tiktok", "kind": "Ord", "spoken": [], "written": "TikTok", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-whatsapp", "kind": "Ord", "spoken": [], "written": "WhatsApp", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-snapchat", "kind": "Ord", "spoken": [], "written": "Snapchat", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-iphone", "kind": "Ord", "spoken": [], "written": "iPhone", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-ipad", "kind": "Ord", "spoken": [], "written": "iPad", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-macbook", "kind": "Ord", "spoken": [], "written": "MacBook", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-android", "kind": "Ord", "spoken": [], "written": "Android", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-vipps", "kind": "Ord", "spoken": [], "written": "Vipps", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-bankid", "kind": "Ord", "spoken": [], "written": "BankID", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-altinn", "kind": "Ord", "spoken": [], "written": "Altinn", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-nav", "kind": "Ord", "spoken": [], "written": "NAV", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-skatteetaten", "kind": "Ord", "spoken": [], "written": "Skatteetaten", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-tripletex", "kind": "Ord", "spoken": [], "written": "Tripletex", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-visma", "kind": "Ord", "spoken": [], "written": "Visma", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000},
  {"id": "standard-poweroffice", "kind": "Ord", "spoken": [], "written": "PowerOffice", "enabled": true, "scope": "Personlig", "source": "Import", "added": 1793232000}
]
)json";

// The position here is the number kept in `field_`. The cases in EntryReader, kExpected in
// mismatch and the `seen_` flags all rely on this order.
constexpr std::array<std::string_view, 8> kFields = {"id",      "kind",  "spoken", "written",
                                                     "enabled", "scope", "source", "added"};

// A byte iterator that records how far the reader has looked, so that an
// error found in a value can be placed.
class TrackedIterator {
 public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedIterator() = default;
    // Copies made by the parser share the same `seen` pointer, so they all report to one place.
    // The variable it points to must outlive the parse.
    TrackedIterator(const char* p, const char** seen) : p_(p), seen_(seen) {}
    reference operator*() const {
        // Stores the position just past the furthest byte read and never moves it back, even if an
        // older copy is read later.
        if (seen_ && p_ + 1 > *seen_) *seen_ = p_ + 1;
        return *p_;
    }
    TrackedIterator& operator++() {
        ++p_;
        return *this;
    }
    TrackedIterator operator++(int) {
        auto old = *this;
        ++p_;
        return old;
    }
    bool operator==(const TrackedIterator& o) const { return p_ == o.p_; }

 private:
    const char* p_ = nullptr;
    const char** seen_ = nullptr;
};

std::string ticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// The index of the name is cast straight to the enum, so a name array must follow the enum's
// values from 0 upwards. Names are compared exactly, case included.
template <class Enum, std::size_t N>
std::optional<Enum> variant_of(std::string_view name, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<Enum>(i);
    return std::nullopt;
}

template <std::size_t N>
std::string expected_variants(const std::array<std::string_view, N>& names) {
    // With one name the text is "expected `Personlig`"; with several it is "expected one of `Ord`,
    // `Erstatt`, `Tekstbit`".
    std::string out = N == 1 ? "expected " : "expected one of ";
    for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + ticked(names[i]);
    return out;
}

// Reordering these three arrays would change which enum value each name gives.
constexpr std::array<std::string_view, 3> kKinds = {"Ord", "Erstatt", "Tekstbit"};
constexpr std::array<std::string_view, 1> kScopes = {"Personlig"};
constexpr std::array<std::string_view, 3> kSources = {"Manuell", "Rettet", "Import"};

// Checks structure and types as the events arrive, without building a JSON tree. Its state is not
// reset afterwards, so one reader serves one parse.
class EntryReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
    std::vector<DictEntry> entries;
    std::string error;  // without its position

    // No known field accepts null, so it passes only as the value of an unknown key.
    bool null() override { return skipping_scalar() || mismatch("null"); }
    bool boolean(bool v) override {
        if (skipping_scalar()) return true;
        // The comma expression stores the value and then returns true, which lets the parser go
        // on. Field 4 is "enabled".
        if (depth_ == 2 && field_ == 4) return entry_.enabled = v, true;
        return mismatch(v ? "boolean `true`" : "boolean `false`");
    }
    // The library reports negative integers here and the others through number_unsigned, so
    // "added" has to be handled in both.
    bool number_integer(number_integer_t v) override {
        if (skipping_scalar()) return true;
        if (depth_ == 2 && field_ == 7) return entry_.added = v, true;
        return mismatch("integer `" + std::to_string(v) + "`");
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (skipping_scalar()) return true;
        const std::string text = "integer `" + std::to_string(v) + "`";
        if (depth_ != 2 || field_ != 7) return mismatch(text);
        // The largest value accepted is 9223372036854775807. One more still fits the unsigned type
        // but would not fit `added`, so it is refused before the cast.
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("invalid value: " + text + ", expected i64");
        entry_.added = static_cast<std::int64_t>(v);
        return true;
    }
    bool number_float(number_float_t, const string_t& text) override {
        // A number with a decimal point is refused even when it is whole: "added": 5.0 gives
        // "invalid type: floating point `5.0`, expected i64".
        return skipping_scalar() || mismatch("floating point `" + text + "`");
    }
    bool string(string_t& v) override {
        if (skipping_scalar()) return true;
        // Strings inside "spoken" are kept in the order they are listed, repeats included.
        if (depth_ == 3) return entry_.spoken.push_back(std::move(v)), true;
        if (depth_ == 2) switch (field_) {
                case 0: return entry_.id = std::move(v), true;
                case 1: return variant(v, kKinds, entry_.kind);
                case 3: return entry_.written = std::move(v), true;
                case 5: return variant(v, kScopes, entry_.scope);
                case 6: return variant(v, kSources, entry_.source);
                default: break;
            }
        // Reached when a string stands where another type belongs, such as "enabled": "yes", which
        // gives "invalid type: string `yes`, expected a boolean".
        return mismatch("string " + ticked(v));
    }
    // JSON text has no binary values, but the handler interface requires this method.
    bool binary(binary_t&) override { return skipping_scalar() || mismatch("byte array"); }

    bool start_object(std::size_t) override {
        if (skipping_start()) return true;
        // An object is accepted only as a direct element of the list, not at the top level or
        // inside an entry.
        if (depth_ != 1) return mismatch("map");
        depth_ = 2;
        entry_ = DictEntry{};
        // Clearing the flags here keeps a field seen in one entry from hiding its absence in the
        // next.
        seen_ = {};
        return true;
    }
    bool end_object() override {
        if (skipping_end()) return true;
        // Every field is required. They are checked in kFields order, so {} reports "missing field
        // `id`" whatever else is absent.
        for (std::size_t f = 0; f < kFields.size(); ++f)
            if (!seen_[f]) return fail("missing field " + ticked(kFields[f]));
        entries.push_back(std::move(entry_));
        depth_ = 1;
        return true;
    }
    bool start_array(std::size_t) override {
        if (skipping_start()) return true;
        // The first bracket opens the list itself; after that, only "spoken" may hold an array.
        if (depth_ == 0) return depth_ = 1, true;
        if (depth_ == 2 && field_ == 2) return depth_ = 3, true;
        return mismatch("sequence");
    }
    bool end_array() override {
        if (skipping_end()) return true;
        // Closing "spoken" returns to its entry, and closing the list returns to the outside. The
        // parser has already made sure that brackets match.
        depth_ = depth_ == 3 ? 2 : 0;
        return true;
    }
    bool key(string_t& k) override {
        // Keys inside a skipped value are ignored, even when they share a name with a known field.
        if (skip_depth_ > 0) return true;
        const auto it = std::find(kFields.begin(), kFields.end(), k);
        // An unknown key is not an error; the flag makes the next value, of whatever type,
        // disappear. `field_` keeps its old number.
        if (it == kFields.end()) return skip_next_ = true, true;
        field_ = static_cast<int>(it - kFields.begin());
        // Only known fields are checked for repeats. The same unknown key may occur several times.
        if (seen_[static_cast<std::size_t>(field_)]) return fail("duplicate field " + ticked(k));
        seen_[static_cast<std::size_t>(field_)] = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
        error = ex.what();
        // Cuts the library's prefix with its own position at the first colon and space, leaving
        // "syntax error ...". parse_entries adds the position in its own form.
        if (const auto cut = error.find(": "); cut != std::string::npos) error = error.substr(cut + 2);
        return false;
    }

 private:
    // The value of an unknown key is skipped whole, whatever its type.
    bool skipping_scalar() {
        // Inside a skipped container a scalar changes nothing; only brackets move the depth.
        if (skip_depth_ > 0) return true;
        if (!skip_next_) return false;
        skip_next_ = false;
        return true;
    }
    bool skipping_start() {
        // For an unknown key with the value [1, {"y": 2}] the depth goes 1, 2, 1, 0, and normal
        // reading resumes after the last bracket.
        if (skip_depth_ > 0) return ++skip_depth_, true;
        if (!skip_next_) return false;
        skip_next_ = false;
        skip_depth_ = 1;
        return true;
    }
    // The bracket that brings the depth to 0 still belongs to the skipped value, so true is
    // returned for it too. Otherwise end_array or end_object would act on it.
    bool skipping_end() { return skip_depth_ > 0 && (--skip_depth_, true); }

    template <class Enum, std::size_t N>
    bool variant(const std::string& v, const std::array<std::string_view, N>& names, Enum& out) {
        if (const auto e = variant_of<Enum>(v, names)) return out = *e, true;
        return fail("unknown variant " + ticked(v) + ", " + expected_variants(names));
    }
    bool mismatch(const std::string& what) {
        static constexpr std::array<std::string_view, 8> kExpected = {
            "a string", "a string", "a sequence", "a string", "a boolean", "a string", "a string", "i64"};
        // What was expected follows from the depth, and from the field only inside an entry. The
        // list [5] gives "invalid type: integer `5`, expected struct DictEntry".
        const std::string_view expected = depth_ == 0   ? "a sequence"
                                          : depth_ == 1 ? "struct DictEntry"
                                          : depth_ == 3 ? "a string"
                                                        : kExpected[static_cast<std::size_t>(field_)];
        return fail("invalid type: " + what + ", expected " + std::string(expected));
    }
    // Returns false so that a callback can record the message and stop the parser in one
    // statement.
    bool fail(std::string text) {
        error = std::move(text);
        return false;
    }

    int depth_ = 0;  // 0 outside, 1 in the list, 2 in an entry, 3 in its "spoken"
    // Index in kFields of the latest known key. It means something only inside an entry.
    int field_ = 0;
    // Set by an unknown key and cleared by the value that follows it.
    bool skip_next_ = false;
    // Number of open brackets in the value being skipped; 0 when nothing is being skipped.
    int skip_depth_ = 0;
    std::array<bool, 8> seen_{};
    DictEntry entry_;
};

std::string position(std::string_view json, std::size_t offset) {
    offset = std::min(offset, json.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (json[i] == '\n') {
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(json[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<std::vector<DictEntry>, std::string> parse_entries(std::string_view json) {
    EntryReader reader;
    const char* seen = json.data();
    const bool ok = nlohmann::json::sax_parse(TrackedIterator(json.data(), &seen),
                                              TrackedIterator(json.data() + json.size(), &seen), &reader);
    if (ok) return std::move(reader.entries);
    // Guarantees that a failure has some text in front of its position.
    if (reader.error.empty()) reader.error = "invalid entry list";
    return std::unexpected(reader.error + position(json, static_cast<std::size_t>(seen - json.data())));
}

// The view refers to a constant, so it stays valid for the whole run.
std::string_view standard_list_json() { return kStandardList; }

std::span<const std::string_view> standard_written_forms() {
    // Parsed once, on the first call. The views in `written` point into the strings of this list,
    // so it must be initialised first and stay unchanged. It covers the whole standard list, with
    // the entries merged_list leaves out, and is empty if parsing fails.
    static const std::vector<DictEntry> entries = parse_entries(kStandardList).value_or(std::vector<DictEntry>{});
    static const std::vector<std::string_view> written = [] {
        std::vector<std::string_view> out;
        for (const auto& e : entries) out.push_back(e.written);
        return out;
    }();
    return written;
}

}  // namespace sorvi_text::dict
