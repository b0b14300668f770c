/*
 * Runs the dictionary entries over a text in order, each on the result of those before it, and
 * returns the new text with the number of replacements.
 */
#include <string>

#include "sorvi_text/dict.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::dict {
ExactResult Dictionary::replace_exact(const std::vector<ExactEntry>& entries, std::string_view text) {
    const std::string lower = to_lower(text);
    ExactResult r{std::string(text), 0};
    for (const auto& e : entries) {
        // The key is looked up in the lowercased input, a cheap filter before the pattern runs.
        if (!e.pattern || lower.find(e.key) == std::string::npos) continue;
        if (e.whole_only) {
            const std::string_view core = trim_non_alphanumeric(trim(r.text));
            const auto m = e.pattern->find(core);
            if (m && m->start() == 0 && m->end() == core.size() && !core.empty()) {
                // Swaps the whole text, so punctuation trimmed from core goes too.
                r.text = e.written;
                ++r.count;
            }
            continue;
        }
        std::uint32_t replaced = 0;
        const std::string_view current = r.text;
        std::string next = e.pattern->replace_all(current, [&](const Captures& m) {
            // Giving back m[0] keeps this match without counting it.
            if (tokens::touches_word(current, m.start(), m.end())) return std::string(m[0]);
            ++replaced;
            return e.written;
        });
        if (replaced > 0) {
            r.text = std::move(next);
            r.count += replaced;
        }
    }
    return r;
}

}  // namespace sorvi_text::dict
