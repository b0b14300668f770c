#include <string>

#include "sorvi_text/dict.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::dict {
namespace {

// The spoken form cut into words at white space and hyphens.
std::vector<std::string_view> spoken_words(std::string_view form) {
    std::vector<std::string_view> words;
    for (std::string_view piece : split_whitespace(form)) {
        std::size_t start = 0;
        while (start <= piece.size()) {
            const auto dash = piece.find('-', start);
            const auto end = dash == std::string_view::npos ? piece.size() : dash;
            if (end > start) words.push_back(piece.substr(start, end - start));
            if (dash == std::string_view::npos) break;
            start = dash + 1;
        }
    }
    return words;
}

}  // namespace

Dictionary Dictionary::build(const std::vector<DictEntry>& entries) {
    Dictionary d;
    for (const auto& e : entries) {
        if (!e.enabled) continue;
        const bool whole_only = e.kind == 2 && char_count(e.written) > kWholeOnlyLength;
        for (const auto& form : e.spoken) {
            const auto words = spoken_words(form);
            if (words.empty()) continue;
            std::string body;
            for (const auto w : words) {
                if (!body.empty()) body += R"([\s-]+)";
                body += escape_pattern(w);
            }
            auto compiled = Pattern::compile(R"((?i)\b)" + body + R"(\b)");
            if (!compiled) continue;  // user text that PCRE2 refuses (too long): the form is left out
            d.exact_.push_back({to_lower(trim(form)), e.written,
                                std::make_shared<const Pattern>(std::move(*compiled)), whole_only});
        }
    }
    return d;
}

ExactResult Dictionary::replace_exact(const std::vector<ExactEntry>& entries, std::string_view text) {
    const std::string lower = to_lower(text);
    ExactResult r{std::string(text), 0};
    for (const auto& e : entries) {
        if (!e.pattern || lower.find(e.key) == std::string::npos) continue;
        if (e.whole_only) {
            const std::string_view core = trim_non_alphanumeric(trim(r.text));
            const auto m = e.pattern->find(core);
            if (m && m->start() == 0 && m->end() == core.size() && !core.empty()) {
                r.text = e.written;
                ++r.count;
            }
            continue;
        }
        std::uint32_t replaced = 0;
        const std::string_view current = r.text;
        std::string next = e.pattern->replace_all(current, [&](const Captures& m) {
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
