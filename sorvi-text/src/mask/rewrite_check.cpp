/*
 * Compares a rewritten text with its source and reports what was lost or wrongly added. The checks
 * are independent and work on plain counts and substrings, so they notice a missing number or name
 * but not a changed meaning. check_rewrite adds an issue kind at most once, and issue_code turns a
 * kind into its text code.
 */
#include <algorithm>
#include <array>

#include "../text_util.h"
#include "sorvi_text/mask.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text {
namespace {

constexpr std::array<std::string_view, 5> kNegations = {"ikke", "ikkje", "aldri", "ingen", "ingenting"};

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Digit strings of the text, sorted: runs of digits and spaces, spaces
// removed (no-break spaces count as spaces).
std::vector<std::string> numbers_of(std::string_view text) {
    // Sorting makes the comparison ignore order but still count duplicates. Since spaces join
    // digits, "12 30" gives "1230", while "12.30" gives "12" and "30", and the two count as
    // different.
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) out.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it must be cleared before it collects
        // digits again.
        current.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        i += d.len;
        if (d.cp >= '0' && d.cp <= '9') current += static_cast<char>(d.cp);
        else if (d.cp != ' ' && d.cp != 0xA0 && d.cp != 0x202F) flush();
    }
    flush();
    std::sort(out.begin(), out.end());
    return out;
}

// Only the total matters: replacing "ikke" with "aldri" keeps it at one. A hyphen ends a word, so
// "ikke-røyker" counts as a negation.
std::size_t negations_in(std::string_view text) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !is_alphanumeric(decode_at(text, i).cp)) i += decode_at(text, i).len;
        const std::size_t start = i;
        while (i < text.size() && is_alphanumeric(decode_at(text, i).cp)) i += decode_at(text, i).len;
        if (i > start && detail::contains(kNegations, to_lower(text.substr(start, i - start)))) ++n;
    }
    return n;
}

// In UTF-8 a byte of the form 10xxxxxx continues a character, so an offset pointing at one lies
// inside a letter.
bool on_boundary(std::string_view text, std::size_t pos) {
    return pos == text.size() || (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80);
}

bool has_ellipsis(std::string_view text) { return has(text, "...") || has(text, "…"); }

}  // namespace

std::string_view issue_code(RewriteIssue issue) {
    static constexpr std::array<std::string_view, 8> codes = {
        "numbers-changed", "negation-lost",  "question-lost", "em-dash",
        "straight-quote",  "ellipsis-added", "name-lost",     "protected-word-lost"};
    // The enum value is the index, so the codes must keep the order of the RewriteIssue
    // enumerators, and a new one needs its code at the same position.
    return codes[static_cast<std::size_t>(issue)];
}

std::optional<std::vector<RewriteIssue>> check_rewrite(std::string_view source, std::span<const ByteSpan> protected_spans,
                                                       std::string_view rewrite,
                                                       std::span<const dict::DictEntry> entries) {
    std::vector<RewriteIssue> issues;
    if (numbers_of(source) != numbers_of(rewrite)) issues.push_back(RewriteIssue::NumbersChanged);
    if (negations_in(rewrite) < negations_in(source)) issues.push_back(RewriteIssue::NegationLost);
    if (std::ranges::count(rewrite, '?') < std::ranges::count(source, '?')) issues.push_back(RewriteIssue::QuestionLost);
    // An em dash is reported even when the source has one, unlike the quote and ellipsis below.
    if (has(rewrite, "—")) issues.push_back(RewriteIssue::EmDash);
    if (has(rewrite, "\"") && !has(source, "\"")) issues.push_back(RewriteIssue::StraightQuote);
    if (has_ellipsis(rewrite) && !has_ellipsis(source)) issues.push_back(RewriteIssue::EllipsisAdded);

    const auto lost_name = std::ranges::find_if(entries, [&](const dict::DictEntry& e) {
        return e.enabled && e.kind != dict::DictKind::Tekstbit && has(source, e.written) && !has(rewrite, e.written);
    });
    if (lost_name != entries.end()) issues.push_back(RewriteIssue::NameLost);

    // Spans are byte offsets into the source, end excluded. One that is reversed, too long or cuts
    // a character is skipped, not reported; the range test also keeps substr from throwing.
    const auto lost_span = std::ranges::find_if(protected_spans, [&](const ByteSpan& s) {
        if (s.second < s.first || s.second > source.size() || !on_boundary(source, s.first) ||
            !on_boundary(source, s.second))
            return false;
        return !has(rewrite, source.substr(s.first, s.second - s.first));
    });
    if (lost_span != protected_spans.end()) issues.push_back(RewriteIssue::ProtectedWordLost);

    // The caller gets nullopt when nothing was found, never an empty vector.
    if (issues.empty()) return std::nullopt;
    return issues;
}

}  // namespace sorvi_text
