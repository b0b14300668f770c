// Hiding national identity numbers before a text is stored, and the check
// of a rewritten (polished) text against the dictated one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvi_text/dict.h"

namespace sorvi_text {

// Every valid eleven-digit identity number ("DDMMYYIIIKK", optionally with
// one space, no-break space or hyphen after the sixth digit) becomes eleven
// bullets; other digit runs stay.
std::string mask_national_ids(std::string_view text);

enum class RewriteIssue {
    NumbersChanged,
    NegationLost,
    QuestionLost,
    EmDash,
    StraightQuote,
    EllipsisAdded,
    NameLost,
    ProtectedWordLost,
};

// "numbers-changed", "negation-lost", ...
std::string_view issue_code(RewriteIssue issue);

// A protected span of the source: byte offsets [first, second).
using ByteSpan = std::pair<std::size_t, std::size_t>;

// What a rewrite lost or added against its source, in rule order; nothing
// when every rule passes.
std::optional<std::vector<RewriteIssue>> check_rewrite(std::string_view source, std::span<const ByteSpan> protected_spans,
                                                       std::string_view rewrite,
                                                       std::span<const dict::DictEntry> entries);

}  // namespace sorvi_text
