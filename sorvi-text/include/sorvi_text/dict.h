// The user's dictionary as the clean pass uses it: exact replacement of
// spoken forms by written forms, and the near-match seam.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sorvi_text/pattern.h"

namespace sorvi_text::dict {

// One dictionary row as the word lists hand it over.
struct DictEntry {
    std::vector<std::string> spoken;  // spoken forms
    std::string written;
    bool enabled = true;
    int kind = 0;  // 2: a text snippet
};

// One spoken form of an enabled entry.
struct ExactEntry {
    std::string key;      // the spoken form, lower case
    std::string written;  // replaces a match
    std::shared_ptr<const Pattern> pattern;
    bool whole_only = false;  // replaces only a dictation that is this form alone
};

struct ExactResult {
    std::string text;
    std::uint32_t count = 0;
};

// Snippets longer than this (characters) replace only a whole dictation.
inline constexpr std::size_t kWholeOnlyLength = 60;

class Dictionary {
 public:
    Dictionary() = default;
    // Builds the exact entries: one per spoken form of an enabled entry, a
    // case-insensitive pattern over the escaped words joined by "[\s-]+",
    // bounded by \b. Forms without words are skipped.
    static Dictionary build(const std::vector<DictEntry>& entries);

    const std::vector<ExactEntry>& exact_entries() const { return exact_; }

    static ExactResult replace_exact(const std::vector<ExactEntry>& entries, std::string_view text);

    // Near matches and homonyms. The near-match rules are not built yet:
    // the text passes unchanged.
    std::string apply(std::string_view text) const { return std::string(text); }

 private:
    std::vector<ExactEntry> exact_;
};

}  // namespace sorvi_text::dict
