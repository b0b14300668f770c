/*
 * Text passes that take a view and hand back a new string, leaving the input as it was. Spacing
 * and the line break of a sign-off are found with patterns, while style is a plain byte or
 * character edit. No pass here calls another, so the order they run in is up to the caller.
 */
#include "sorvi_text/text_services.h"

#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::numbers::render {
std::string render_numbers(std::string_view text, const NumberStyle&) { return std::string(text); }
std::string render_structures(std::string_view text) { return std::string(text); }
}  // namespace sorvi_text::numbers::render

namespace sorvi_text::moderat {
std::unordered_set<std::string> protected_words(const pipeline::Pipeline& state, std::string_view) {
    return state.user_words;
}
std::string apply(std::string_view text, const std::unordered_set<std::string>&) { return std::string(text); }
}  // namespace sorvi_text::moderat

namespace sorvi_text::grammar {
std::string mark_questions(std::string_view text) { return std::string(text); }
}  // namespace sorvi_text::grammar

namespace sorvi_text::typo {
namespace {
const LazyPattern kBlankRun(R"([ \t]+)");
const LazyPattern kSpaceBeforeMark(R"( +([,.!?:;]))");
}  // namespace

std::string tidy_spacing(std::string_view text) {
    // Blank runs go first, since the second pattern takes spaces but no tabs: "Hei \t !" becomes
    // "Hei !" and then "Hei!". Line breaks are in neither pattern and stay.
    const std::string single = kBlankRun->replace_all(text, " ");
    return kSpaceBeforeMark->replace_all(single, [](const Captures& m) { return std::string(m[1]); });
}
}  // namespace sorvi_text::typo

namespace sorvi_text::layout {
namespace {
// "hilsen" counts only after a mark and white space, while "mvh" and "mdh" need just white space
// before them. The name must be a single lower-case word that ends the text, with at most one "."
// or "!" after it.
const LazyPattern kSignoffLowerName(
    R"((?s)^(.*(?:[.!?,]\s+(?i:hilsen|mvh\.?|mdh\.?)|\s(?i:mvh\.?|mdh\.?))) (\p{Ll}[\p{L}-]+)([.!]?)$)");
}  // namespace

std::string apply_layout(std::string_view text, bool) { return std::string(text); }
std::string apply_lists(std::string_view text) { return std::string(text); }

std::string apply_message_layout(std::string_view text) {
    const auto m = kSignoffLowerName->find(text);
    if (!m) return std::string(text);
    // The space between the first two groups gives way to the line break: "Vi ses. Hilsen kari!"
    // becomes "Vi ses. Hilsen", a new line and "Kari!".
    return std::string((*m)[1]) + "\n" + tokens::capitalize_first((*m)[2]) + std::string((*m)[3]);
}

std::string apply_style(std::string_view text, const pipeline::CleanOptions& o) {
    if (o.style == 0) {
        std::string out(text);
        // The byte for "!" is never part of a longer UTF-8 character, so a byte loop will do.
        // "Hei!!" becomes "Hei..", of the same length.
        for (char& c : out)
            if (c == '!') c = '.';
        return out;
    }
    // Only the first character is lowered, cut at its decoded length: "Ærlig talt" becomes "ærlig
    // talt". The empty check comes before decode_at, which needs a character at offset 0.
    if (o.style == 2 && o.layout_kind == 2 && o.chat_lowercase && !text.empty()) {
        const auto d = decode_at(text, 0);
        return to_lower(text.substr(0, d.len)) + std::string(text.substr(d.len));
    }
    return std::string(text);
}
}  // namespace sorvi_text::layout
