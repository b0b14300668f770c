/*
 * Helpers that judge and cut text at word and sentence level, working on byte offsets but decoding
 * whole characters where a letter matters. They keep no state. The two technical tests build on
 * each other: is_technical_before_marks strips closing marks and then asks is_technical_token.
 */
#include "sorvi_text/tokens.h"

#include "sorvi_text/unicode.h"

namespace sorvi_text::tokens {

// The two sides differ: ".", "-" and "/" glue a word only from before, so "/oslo" touches while
// "oslo." and "oslo/" do not.
bool touches_word(std::string_view text, std::size_t start, std::size_t end) {
    if (start > 0) {
        const char32_t c = decode_at(text, prev_char_start(text, start)).cp;
        if (is_alphanumeric(c) || c == U'_' || c == U'-' || c == U'.' || c == U'/' || c == U'@') return true;
    }
    if (end < text.size()) {
        const char32_t c = decode_at(text, end).cp;
        if (is_alphanumeric(c) || c == U'@' || c == U'_') return true;
    }
    return false;
}

std::string restore_placeholder(const std::vector<std::string>& saved, char32_t c) {
    // The lower bound is tested before the subtraction, which is unsigned and would wrap. A
    // placeholder with no saved entry comes back as its own character.
    if (c >= kPlaceholderFirst && c <= kPlaceholderLast && c - kPlaceholderFirst < saved.size())
        return saved[c - kPlaceholderFirst];
    return utf8(c);
}

std::string capitalize_first(std::string_view text) {
    if (text.empty()) return {};
    const auto d = decode_at(text, 0);
    return to_upper(text.substr(0, d.len)) + std::string(text.substr(d.len));
}

// A sentence ends at a mark followed by white space and a capital, so "Hei. Du" gives "Hei." and
// "Du", while "kl. 12" and "3.5" stay whole. The white space at a cut is dropped; white space at
// either end of the text is kept.
std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        i += d.len;
        if (d.cp != U'.' && d.cp != U'!' && d.cp != U'?') continue;
        std::size_t j = i;
        while (j < text.size()) {
            const auto w = decode_at(text, j);
            if (!is_whitespace(w.cp)) break;
            j += w.len;
        }
        if (j == i || j >= text.size() || !is_uppercase(decode_at(text, j).cp)) continue;
        out.emplace_back(text.substr(begin, i - begin));
        begin = j;
        i = j;
    }
    if (begin < text.size()) out.emplace_back(text.substr(begin));
    return out;
}

bool is_technical_token(std::string_view word) {
    for (const char c : word)
        if (c == '/' || c == '=' || c == '@' || c == '\\' || c == '_' || c == '`') return true;
    if (word.starts_with('-') || (word.size() >= 4 && word.starts_with("http"))) return true;
    // An inner "." only: ".bashrc" reads as a word with a leading mark.
    if (word.find('.', 1) == std::string_view::npos) return false;
    // A word that ends in its dot is no token by this test: "firma.no" passes, "bl.a." does not.
    const auto last = last_char(word);
    return last && is_alphanumeric(*last);
}

bool is_technical_before_marks(std::string_view word) {
    static constexpr std::string_view kEndings[] = {
        "no", "com", "net", "org", "io", "ai", "se", "dk", "fi", "de", "uk", "eu", "info", "app", "dev", "pdf",
        "csv", "docx", "xlsx", "pptx", "txt", "json", "py", "md", "html", "js", "ts", "rs"};
    while (!word.empty() && std::string_view(".,:;!?").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    // Once the marks are off, a token with a dot must also have a listed ending. "firma.no," is
    // cut to "firma.no" and passes on "no"; "bl.a." is cut to "bl.a" and fails on "a". A token
    // with no dot, such as "og/eller", passes at once.
    if (is_technical_token(word)) {
        const auto dot = word.rfind('.');
        if (dot == std::string_view::npos) return true;
        const std::string ending = to_lower(word.substr(dot + 1));
        for (const auto e : kEndings)
            if (ending == e) return true;
    }
    return false;
}

}  // namespace sorvi_text::tokens
