#include <array>
#include <vector>

#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/commands.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::commands {
namespace {

const LazyPattern kEllipsis(R"(\s*(?:\.\.\.+|…)\s*([\p{L}\p{N}]?))");
const LazyPattern kStrikeLast(R"((?i)^(?:stryk|slett) det(?: siste)?[.!]?$)");
const LazyPattern kForget(R"((?i)^glem det[.!]?$)");
const LazyPattern kTrailingBreak(R"((?i)(?:^|[\s.,:;!?]+)(ny linje|nytt avsnitt)[\s.,:;!]*$)");
const LazyPattern kLeadingBreak(R"((?i)^[\s.,]*(ny linje|nytt avsnitt)(?:[\s.,:;!]+|$))", nullptr, Pattern::Jit::Off);

std::string build_protected_phrases() {
    const char* parts[] = {
        R"((?:sette|satte|satt|setter|setta) punktum for\b)",
        R"((?:sette|satte|satt|setter) spørsmålstegn ved\b)",
        R"(i parentes bemerket\b)",
        R"((?:et|ett|hvert|ingen|noe|mange) (?:punktum|komma|kolon|semikolon|spørsmålstegn|utropstegn)\b)",
        R"(med ordet \w+)",
        R"(ordet \w+)",
        R"((?:et|ett|hvert|eget|dette|det|helt) nytt avsnitt\b)",
        R"((?:en|ei|den|denne|vår|deres|hans|hennes|sin|si|egen|hver|ingen|noen|helt) nye? linje\b)",
        R"(i anførselstegn\b)",
        R"((?:et|ett|eit|det|dette|hvert|noen|mange|ingen) smilefjes\b)",
        R"(punktum finale\b)",
        R"((?:punktum|komma|kolon|semikolon|spørsmålstegn|utropstegn)(?:,| og| eller) (?:punktum|komma|kolon|semikolon|spørsmålstegn|utropstegn)\b)",
    };
    // One word boundary before all of them: PCRE2 tests it once a position.
    return "(?i)\\b(?:" + join_alternatives(parts) + ")";
}

const LazyPattern kProtectedPhrases(build_protected_phrases);

constexpr std::array<std::string_view, 18> kConnectives = {
    "og", "at", "da", "om", "jo", "så", "men", "som", "for", "når", "hvis", "mens", "bare", "eller", "fordi", "altså",
    "liksom", "dersom"};

// Whether `text` may end in kTrailingBreak: past the ASCII signs and spaces
// it lets follow, the text ends in a command's last letters or in a
// non-ASCII character (a space or sign of another block). PCRE2 would try
// the pattern at every sign and space of the text.
bool may_end_in_break(std::string_view text) {
    std::size_t e = text.size();
    while (e > 0 && std::string_view(" \t\n\v\f\r.,:;!").find(text[e - 1]) != std::string_view::npos) --e;
    if (e > 0 && static_cast<unsigned char>(text[e - 1]) >= 0x80) return true;
    if (e < 3) return false;
    const std::string last = detail::ascii_lower(text.substr(e - 3, 3));
    return last == "nje" || last == "itt";
}

// The start of `text` that holds kLeadingBreak's match if the whole text
// has one (and may hold one the whole has not): the command opens with an
// ASCII letter right after the run of spaces and signs, which is no longer
// than the run of ASCII spaces, signs and non-ASCII bytes here; the command
// and a sign after it take fewer than 32 bytes. A long text is not summed
// up for the pattern's needles.
std::string_view leading_part(std::string_view text) {
    std::size_t run = 0;
    while (run < text.size() && (static_cast<unsigned char>(text[run]) >= 0x80 ||
                                 std::string_view(" \t\n\v\f\r.,").find(text[run]) != std::string_view::npos))
        ++run;
    return text.substr(0, run + 32);
}

std::string_view break_of(std::string_view command) {
    return to_lower(command) == "nytt avsnitt" ? std::string_view("\n\n") : std::string_view("\n");
}

}  // namespace

const Pattern& protected_phrases() { return *kProtectedPhrases; }

std::string resolve_ellipses(std::string_view text) {
    const std::string out = kEllipsis->replace_all(text, [text](const Captures& m) -> std::string {
        const std::string_view next = m[1];
        if (!next.empty()) return (starts_with_upper(next) ? ". " : " ") + std::string(next);
        if (m.end() >= text.size()) return ".";
        switch (text[m.end()]) {
            case ':': case ';': case '!': case ',': case '.': case '?': return "";
            default: return ". ";
        }
    });
    return std::string(trim(out));
}

std::string apply_sentence_edits(std::string_view text, bool forget_command) {
    std::vector<std::string> kept;
    for (const auto& sentence : tokens::split_sentences(text)) {
        const std::string_view s = trim(sentence);
        if (kStrikeLast->is_match(s)) {
            if (!kept.empty()) kept.pop_back();
        } else if (builtin::RESTART_COMMAND->is_match(s) || (forget_command && kForget->is_match(s))) {
            kept.clear();
        } else {
            kept.emplace_back(s);
        }
    }
    std::string out;
    for (const auto& s : kept) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

bool is_only_connectives(std::string_view text) {
    // Five runs tell that there are too many.
    const Pattern& word_run = *builtin::WORD_RUN;
    std::vector<Captures> runs;
    for (auto m = word_run.find(text); m && runs.size() <= 4; m = word_run.find(text, m->end())) runs.push_back(*m);
    if (runs.size() < 2 || runs.size() > 4 || trim_end(text).ends_with('?')) return false;
    for (const auto& r : runs) {
        const std::string w = to_lower(r[0]);
        bool found = false;
        for (const auto c : kConnectives) found = found || w == c;
        if (!found) return false;
    }
    return true;
}

std::string apply_voice_commands(std::string_view cleaned, std::string_view raw, bool enabled) {
    if (!enabled) return std::string(cleaned);
    const std::string lower = to_lower(raw);
    if (lower.find("ny linje") == std::string::npos && lower.find("nytt avsnitt") == std::string::npos)
        return std::string(cleaned);
    // Masking only takes text away (a phrase becomes one sign that no
    // command pattern reads) and a phrase neither starts nor ends in white
    // space: a command the masked text begins or ends with is one the raw
    // text begins or ends with too. Without one there, nothing is masked.
    const std::string_view whole = trim(raw);
    if (!kLeadingBreak->find(leading_part(whole)) && !(may_end_in_break(whole) && kTrailingBreak->find(whole)))
        return std::string(cleaned);
    const std::string masked_full = kProtectedPhrases->replace_all(raw, "\x01");
    std::string remainder(trim(masked_full));
    std::string_view leading, trailing;
    if (const auto m = may_end_in_break(remainder) ? kTrailingBreak->find(remainder) : std::nullopt) {
        trailing = break_of((*m)[1]);
        remainder.resize(m->start());
    }
    if (const auto m = kLeadingBreak->find(remainder)) {
        leading = break_of((*m)[1]);
        remainder.erase(0, m->end());
    }
    if (leading.empty() && trailing.empty()) return std::string(cleaned);
    if (!has_alphanumeric_char(remainder)) return std::string(leading.size() >= trailing.size() ? leading : trailing);
    std::string body(trim(cleaned));
    if (!trailing.empty() && body.ends_with(',')) body.back() = '.';
    return std::string(leading) + body + std::string(trailing);
}

ListItems::ListItems(std::string_view text, const Pattern& split) : text_(text), split_(split) {}

std::optional<std::string> ListItems::next() {
    while (!done_) {
        std::string_view piece;
        if (const auto m = split_.find(text_, pos_); m && !(m->start() == m->end() && m->end() >= text_.size())) {
            piece = text_.substr(pos_, m->start() - pos_);
            pos_ = m->end() > m->start() ? m->end() : m->end() + decode_at(text_, m->end()).len;
        } else {
            piece = text_.substr(pos_ < text_.size() ? pos_ : text_.size());
            done_ = true;
        }
        piece = trim(piece);
        while (!piece.empty() && (piece.back() == '.' || piece.back() == ',')) piece.remove_suffix(1);
        if (!piece.empty()) return std::string(piece);
    }
    return std::nullopt;
}

}  // namespace sorvi_text::commands
