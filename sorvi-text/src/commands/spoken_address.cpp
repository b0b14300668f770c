#include "spoken_address.h"

#include <array>
#include <vector>

#include "../text_util.h"
#include "sorvi_text/layout/names.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::commands::address {
namespace {

struct Piece {
    std::string_view word;
    std::size_t end;  // offset after the word, where its dot (if any) begins
};

constexpr std::array<std::string_view, 34> kTopLevel = {
    "no", "com", "net", "org", "io", "ai", "dk", "se", "fi", "is", "nl", "de", "fr", "es", "eu", "uk", "us",
    "ca", "ch", "at", "be", "pl", "co", "app", "dev", "me", "info", "biz", "nu", "edu", "gov", "online", "shop",
    "email"};
// Country codes that may follow a top-level part; not the ones that are
// also Norwegian words a next sentence starts with.
constexpr std::array<std::string_view, 11> kTrailingCodes = {"no", "uk", "dk", "fi", "nl", "fr", "eu",
                                                             "us", "ch", "pl", "au"};

// The words of `spoken` and where each ends.
std::vector<Piece> pieces(std::string_view spoken) {
    std::vector<Piece> out;
    bool word = true;  // the words alternate with the spoken dots
    for (const auto piece : split_whitespace(spoken)) {
        if (word) out.push_back({piece, static_cast<std::size_t>(piece.data() - spoken.data()) + piece.size()});
        word = !word;
    }
    return out;
}

// A word a sentence ends on, never a part of an address.
bool ends_sentence(std::string_view word) {
    const std::string lower = to_lower(word);
    return detail::contains(layout::NON_NAME_WORDS, lower) || detail::contains(layout::FUNCTION_WORDS, lower) ||
           detail::contains(layout::SIGNOFF_STOP_WORDS, lower) || detail::contains(layout::INTERJECTIONS, lower);
}

}  // namespace

std::size_t start_of(std::string_view spoken) {
    const auto words = pieces(spoken);
    const std::size_t n = words.size();
    // Two words, and a "www" before them ("ola.nordmann", "www.nav.no").
    const std::size_t most = n >= 3 && detail::equal_ascii_nocase(words[n - 3].word, "www") ? 3 : 2;
    std::size_t first = n > most ? n - most : 0;
    for (std::size_t i = first; i + 1 < n; ++i)
        if (ends_sentence(words[i].word)) first = i + 1;
    return static_cast<std::size_t>(words[first].word.data() - spoken.data());
}

std::size_t domain_length(std::string_view spoken) {
    const auto words = pieces(spoken);
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (!detail::contains(kTopLevel, to_lower(words[i].word))) continue;
        while (i + 1 < words.size() && detail::contains(kTrailingCodes, to_lower(words[i + 1].word))) ++i;
        return words[i].end;
    }
    return spoken.size();
}

std::string joined(std::string_view spoken) {
    std::string out;
    bool word = true;
    for (const auto piece : split_whitespace(spoken)) {
        out += word ? piece : std::string_view(".");
        word = !word;
    }
    return out;
}

}  // namespace sorvi_text::commands::address
