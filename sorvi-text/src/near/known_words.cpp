/*
 * Decides whether a word is known, either as listed or as a listed stem with one ending. The list
 * is the embedded one, parsed at first use, unless a scoped set has been put in its place through
 * `g_override`.
 */
#include <array>
#include <atomic>

#include "sorvi_text/near.h"
#include "sorvi_text/unicode.h"
#include "sorvi_text/word_tables.h"

namespace sorvi_text::near {
namespace {

// At most one of these is taken off, so compound endings such as "ens" and "ets" need entries of
// their own.
constexpr std::array<std::string_view, 13> kEndings = {"s", "en", "et",  "er",   "ene", "ens", "ets",
                                                       "ers", "a", "e",  "ere", "este", "t"};

std::atomic<const WordSet*> g_override{nullptr};

const WordSet& embedded_words() {
    static const WordSet set = WordSet::from_lines(tables::known_words());
    return set;
}

}  // namespace

WordSet WordSet::from_lines(std::string_view text) {
    WordSet set;
    set.words_.reserve(text.size() / 9);
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Empty lines and lines that begin with "#" add no word.
        if (!line.empty() && line.front() != '#') set.words_.insert(line);
        start = end + 1;
    }
    return set;
}

const WordSet& builtin_words() {
    if (const WordSet* o = g_override.load(std::memory_order_acquire)) return *o;
    return embedded_words();
}

bool is_known_word(std::string_view word) {
    const WordSet& set = builtin_words();
    if (set.contains(word)) return true;
    for (const auto ending : kEndings) {
        if (!word.ends_with(ending)) continue;
        const std::string_view stem = word.substr(0, word.size() - ending.size());
        // The stem needs three characters: "bilene" is known through "bil", but "isen" is not
        // known through "is". A word that is itself an ending leaves an empty stem and fails here.
        if (char_count(stem) > 2 && set.contains(stem)) return true;
    }
    return false;
}

}  // namespace sorvi_text::near

namespace sorvi_text::testing {

ScopedKnownWords::ScopedKnownWords(std::initializer_list<std::string_view> words) {
    for (const auto w : words) {
        text_ += w;
        text_ += '\n';
    }
    // Made only when `text_` is complete, since later appends could move its buffer.
    set_ = std::make_unique<near::WordSet>(near::WordSet::from_lines(text_));
    previous_ = near::g_override.exchange(set_.get(), std::memory_order_acq_rel);
}

ScopedKnownWords::~ScopedKnownWords() { near::g_override.store(previous_, std::memory_order_release); }

}  // namespace sorvi_text::testing
