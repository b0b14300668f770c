/*
 * Assembles what the model reads from the fixed texts and the caller's data. The whole-text path
 * yields one system prompt string, with the spoken-forms line swapped on request and a sorted word
 * list at the end; the piece path yields a full message list in which example pairs pose as
 * earlier user and assistant turns. Both build fresh strings and share no state.
 */
#include "sorvi/polish/text/prompts.h"

#include <algorithm>

#include "sorvi/polish/text/prompt_texts.h"
#include "sorvi_text/unicode.h"

namespace polish {

std::string build_system_prompt(const std::vector<VocabularyEntry>& entries, bool keep_spoken_forms) {
    std::string prompt(text::detail::kWholeTextPrompt);
    if (!keep_spoken_forms) {
        const auto& from = text::detail::kSpokenFormsLine;
        for (auto at = prompt.find(from); at != std::string::npos; at = prompt.find(from, at)) {
            prompt.replace(at, from.size(), text::detail::kModerateLine);
            // Continues after the inserted text, so the replacement itself is never searched
            // again.
            at += text::detail::kModerateLine.size();
        }
    }
    if (entries.empty()) return prompt;

    struct Keyed {
        std::string lower;
        const VocabularyEntry* entry;
    };
    std::vector<Keyed> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.push_back({sorvi_text::to_lower(e.written), &e});
    // Sorting makes the prompt independent of the caller's order; the written form breaks ties
    // such as "Slack" and "slack".
    std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
        if (a.lower != b.lower) return a.lower < b.lower;
        return a.entry->written < b.entry->written;
    });

    prompt += "\n\nOrdliste (navn og ord som skal skrives nøyaktig slik):\n";
    bool first = true;
    for (const auto& [lower, entry] : sorted) {
        if (!first) prompt += '\n';
        first = false;
        prompt += "- ";
        prompt += entry->written;
        std::string heard;
        for (const auto& s : entry->spoken) {
            // A spoken form that differs only in case tells the model nothing: "Kari" with "kari"
            // and "kåri" lists just "kåri".
            if (sorvi_text::to_lower(s) == lower) continue;
            if (!heard.empty()) heard += ", ";
            heard += s;
        }
        if (!heard.empty()) prompt += " (kan bli hørt som: " + heard + ")";
    }
    return prompt;
}

}  // namespace polish

namespace polish::text {

std::string wrap_piece(std::string_view piece) {
    std::string s = "<tekst>\n";
    s += piece;
    s += "\n</tekst>";
    return s;
}

std::vector<ChatMessage> build_piece_messages(const std::vector<ExamplePair>& examples, std::string_view piece) {
    std::vector<ChatMessage> messages;
    // The 2 covers the system message and the final piece.
    messages.reserve(2 + 2 * (detail::kPieceExamples.size() + examples.size()));
    messages.push_back({"system", std::string(detail::kPiecePrompt)});
    for (const auto& e : detail::kPieceExamples) {
        messages.push_back({"user", wrap_piece(e.input)});
        messages.push_back({"assistant", std::string(e.output)});
    }
    for (const auto& e : examples) {
        messages.push_back({"user", wrap_piece(e.input)});
        messages.push_back({"assistant", e.output});
    }
    messages.push_back({"user", wrap_piece(piece)});
    return messages;
}

}  // namespace polish::text
