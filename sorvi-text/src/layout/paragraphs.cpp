/*
 * Breaks long text into paragraphs where the topic seems to change. The input may carry a
 * private-use seam character between pieces; collect turns pieces into sentences and records which
 * of them open a new piece. paragraph_long_text then joins the sentences again, with a blank line
 * before one that opens a piece or starts with a topic phrase, provided enough words stand on both
 * sides. No seam is left in the result.
 */
#include <array>
#include <vector>

#include "sorvi_text/layout/message.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::layout {
namespace {

constexpr std::string_view kSeam = "\xEE\x80\x80";  // U+E000
// The limits are compared differently: 61 words are enough to start splitting, but a break needs
// more than 24 words before it and more than 7 from the new sentence onwards.
constexpr std::size_t kMinWords = 61;
constexpr std::size_t kMinParagraph = 24;
constexpr std::size_t kMinFollowing = 7;

constexpr std::array<std::string_view, 24> kTopicShifts = {
    "når det gjelder", "ellers",        "forresten",  "apropos",      "en annen ting", "en ting til",
    "noe annet",       "over til",      "så til",     "til slutt",    "i tillegg",     "angående",
    "og så en ting",   "det andre",     "det siste",  "neste sak",    "neste punkt",   "så har vi",
    "videre",          "dessuten",      "så var det", "en siste ting", "for det andre", "for det tredje"};

struct Sentence {
    std::string text;
    bool starts_piece = false;
    std::size_t words = 0;
};

std::string replace_seams(std::string_view text, std::string_view by) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0;;) {
        const auto at = text.find(kSeam, pos);
        out += text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
        if (at == std::string_view::npos) return out;
        out += by;
        pos = at + kSeam.size();
    }
}

bool ends_sentence(std::string_view s) {
    s = trim_end(s);
    return !s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?');
}

bool opens_topic(std::string_view sentence) {
    const std::string lower = to_lower(sentence);
    for (const auto phrase : kTopicShifts)
        if (lower.size() > phrase.size() && lower.starts_with(phrase) &&
            (lower[phrase.size()] == ' ' || lower[phrase.size()] == ','))
            return true;
    return false;
}

// Returns the sentences in order, with starts_piece set where a later piece follows a finished
// sentence. The loop runs with pos equal to the text size too, which covers empty text and a seam
// at the very end.
std::vector<Sentence> collect(std::string_view text) {
    std::vector<Sentence> out;
    bool first_piece = true;
    for (std::size_t pos = 0; pos <= text.size();) {
        auto at = text.find(kSeam, pos);
        if (at == std::string_view::npos) at = text.size();
        bool first_sentence = true;
        for (std::string& s : tokens::split_sentences(trim(text.substr(pos, at - pos)))) {
            if (first_sentence && !first_piece && !out.empty()) {
                if (ends_sentence(out.back().text)) {
                    out.push_back({std::move(s), true});
                } else {
                    // A seam inside an unfinished sentence is no break: "Vi møtes" and "i morgen."
                    // become "Vi møtes i morgen." again.
                    out.back().text = std::string(trim_end(out.back().text)) + " " + std::string(trim(s));
                }
            } else {
                out.push_back({std::move(s), false});
            }
            first_sentence = false;
        }
        first_piece = false;
        pos = at + kSeam.size();
    }
    return out;
}

}  // namespace

// A seam counts as a space when words are counted but is removed without one for short text and
// lists, so the input must have its own space beside a seam to keep words apart.
std::string paragraph_long_text(std::string_view text) {
    if (whitespace_word_count(replace_seams(text, " ")) < kMinWords || text.find("\n- ") != std::string_view::npos ||
        text.find("\n1. ") != std::string_view::npos)
        return replace_seams(text, "");

    std::vector<Sentence> sentences = collect(text);
    // following[j] is the number of words from sentence j to the end, that sentence included. The
    // extra last element stays 0, so the backward sum needs no special case.
    std::vector<std::size_t> following(sentences.size() + 1, 0);
    for (std::size_t j = sentences.size(); j-- > 0;) {
        sentences[j].words = whitespace_word_count(sentences[j].text);
        following[j] = following[j + 1] + sentences[j].words;
    }

    std::string out;
    std::size_t count = 0;
    for (std::size_t j = 0; j < sentences.size(); ++j) {
        const std::string_view s = trim(sentences[j].text);
        if (s.empty()) continue;
        const bool topic = sentences[j].starts_piece || opens_topic(s);
        if (j > 0 && (out.empty() || out.back() != '\n')) {
            if (topic && count > kMinParagraph && following[j] > kMinFollowing) {
                out += "\n\n";
                count = 0;
            } else {
                out += ' ';
            }
        }
        // A sentence may hold a blank line itself. Only the words after the last one belong to the
        // current paragraph, so the count starts over from there.
        if (const auto para = s.rfind("\n\n"); para != std::string_view::npos)
            count = whitespace_word_count(s.substr(para + 2));
        else
            count += sentences[j].words;
        out += s;
    }
    return out;
}

}  // namespace sorvi_text::layout
